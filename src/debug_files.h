// The search for a module's separate debug files (.gnu_debuglink, the
// build-ID tree, dwz files) that the call-site resolver gives libdwfl instead
// of its own: the same places, each file opened only if it is a regular file
// and never waiting, and no debuginfod server asked. Functions only; each
// search belongs to one module of one thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include <elfutils/libdwelf.h>
#include <elfutils/libdwfl.h>

#include "io.h"

namespace agent {

// What the search for a module's debug files calls of the library.
struct SearchApi {
  decltype(&::dwfl_module_build_id) module_build_id;
  decltype(&::dwfl_module_getdwarf) module_getdwarf;
  decltype(&::dwelf_elf_gnu_debuglink) elf_debuglink;
  decltype(&::dwelf_elf_gnu_build_id) elf_build_id;
  decltype(&::dwelf_dwarf_gnu_debugaltlink) dwarf_altlink;
  decltype(&::elf_begin) elf_begin;
  decltype(&::elf_end) elf_end;
};

// A module's search, reached through its libdwfl user data; the caller fills
// it in as it opens the module.
struct DebugSearch {
  const SearchApi* api = nullptr;
  dev_t device = 0;  // the module's file, never its own debug file
  ino_t inode = 0;
  // The module's .gnu_debuglink.
  bool has_link = false;
  std::string link;
  GElf_Word link_crc = 0;
  bool alt_given = false;  // a dwz file was handed to the library
};

// Opens `path` as a module is opened: a regular file only, and never waiting
// (a FIFO would hold the resolver until someone wrote to it). False with the
// reason in `error`.
bool open_regular(const std::string& path, UniqueFd* fd, struct stat* status,
                  std::string* error);

// Lower-case hexadecimal, as build-ID paths spell an ID.
std::string hex(const unsigned char* bytes, int length);

// The find_debuginfo of the resolver's Dwfl_Callbacks; `*userdata` is the
// module's DebugSearch.
int find_debug_file(Dwfl_Module* module, void** userdata, const char* name, Dwarf_Addr base,
                    const char* file_name, const char* link, GElf_Word crc, char** found);

}  // namespace agent
