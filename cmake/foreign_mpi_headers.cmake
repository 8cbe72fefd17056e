# Open MPI's header for a cross build; sets MPI_C_INCLUDE_DIRS. Debian's
# libopenmpi-dev cannot be installed for a second architecture beside the
# host's (it would remove the host's Open MPI), so scripts/install-deps.sh
# --arm64 only downloads the target's package into apt's archive cache, and
# it is unpacked here into the build tree. Only its headers are used: the
# tracing library links no MPI library.
if(CMAKE_LIBRARY_ARCHITECTURE STREQUAL "aarch64-linux-gnu")
  set(debian_arch arm64)
else()
  message(FATAL_ERROR "no Debian architecture known for '${CMAKE_LIBRARY_ARCHITECTURE}'")
endif()
set(include_dir lib/${CMAKE_LIBRARY_ARCHITECTURE}/openmpi/include)
if(EXISTS "/usr/${include_dir}/mpi.h")
  set(MPI_C_INCLUDE_DIRS "/usr/${include_dir}")
  return()
endif()

set(AGENT_MPI_DEB_DIR /var/cache/apt/archives CACHE PATH
    "Where scripts/install-deps.sh puts the target's libopenmpi-dev package")
file(GLOB debs "${AGENT_MPI_DEB_DIR}/libopenmpi-dev_*_${debian_arch}.deb")
if(NOT debs)
  message(FATAL_ERROR "no libopenmpi-dev_*_${debian_arch}.deb in ${AGENT_MPI_DEB_DIR}: "
          "run scripts/install-deps.sh --${debian_arch}")
endif()
list(SORT debs COMPARE NATURAL)
list(GET debs -1 deb)
set(unpacked "${CMAKE_BINARY_DIR}/openmpi-${debian_arch}")
if(NOT EXISTS "${unpacked}/usr/${include_dir}/mpi.h" OR "${deb}" IS_NEWER_THAN "${unpacked}/.stamp")
  file(REMOVE_RECURSE "${unpacked}")
  execute_process(COMMAND dpkg-deb -x "${deb}" "${unpacked}" RESULT_VARIABLE failed)
  if(failed OR NOT EXISTS "${unpacked}/usr/${include_dir}/mpi.h")
    message(FATAL_ERROR "cannot unpack Open MPI's header from ${deb}")
  endif()
  file(TOUCH "${unpacked}/.stamp")
endif()
set(MPI_C_INCLUDE_DIRS "${unpacked}/usr/${include_dir}")
message(STATUS "Open MPI header for ${debian_arch}: ${deb}")
