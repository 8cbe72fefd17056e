// Finding the MPI entry points the tracing library calls (dravi/dravi.c):
// the next definition of a wrapped call, and the PMPI_ functions of the
// library's own questions. Internal to the library; thread-safe.
#pragma once

#include <stdatomic.h>
#include <stdbool.h>

// Whether `address` is in this library.
bool defined_here(void* address);
// `symbol` as the objects loaded after this library see it, each in its own
// scope (itself and its dependencies).
void* find_in_local_scopes(const char* symbol);
// For an MPI_ name: its next definition, with its PMPI_ function as the
// fallback; looked up once into `slot`, with errno kept. Ends the process as
// the dynamic linker would when neither exists.
void* resolve(_Atomic(void*)* slot, const char* name);

// The entry point a wrapper calls, with the type of the function.
#define REAL(name)                                           \
  ({                                                         \
    static _Atomic(void*) slot_;                             \
    (__typeof__(&name))resolve(&slot_, #name);               \
  })

// The library's own questions go to the PMPI_ function directly: another
// profiling tool sees only the program's calls.
#define PROFILING(name)                                      \
  ({                                                         \
    static _Atomic(void*) slot_;                             \
    (__typeof__(&P##name))resolve(&slot_, "P" #name);        \
  })
