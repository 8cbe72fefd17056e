// ElfNames: the names of an address in an ELF file on disk (source line,
// function, or why none can be known), read with elfutils' libdwfl, which it
// loads with dlopen at its first use. Owns the library's open modules, at most
// MAX_OPEN_MODULES. Every file it reads (a module, its debug files) is opened
// only if regular and never waited for, and no debuginfod server is asked.
// Not thread-safe: one thread (the resolver) uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "io.h"

namespace agent {

// What names a call site: the tracing library's module path (decoded), the
// module's build ID (lower-case hex; empty when it has none) and the return
// address as an address of the ELF file.
struct SiteKey {
  std::string module;
  std::string build_id;
  uint64_t offset = 0;
  bool operator==(const SiteKey&) const = default;
};

// The names of a site. `site` is "FILE:LINE" when the module has line
// information; `function` is demangled, "FUNC+0xN" without line information,
// empty for a stripped module; `error` says why nothing can be known.
struct SiteName {
  std::string site;
  std::string function;
  std::string error;
};

class ElfNames {
 public:
  // Each text of a name is cut to this many bytes.
  static constexpr size_t MAX_TEXT_BYTES = 1024;
  // Modules open at once; one more closes them all and starts afresh.
  static constexpr size_t MAX_OPEN_MODULES = 32;

  // `library` is what dlopen() is given ("libdw.so.1").
  explicit ElfNames(std::string library);
  ~ElfNames();
  ElfNames(const ElfNames&) = delete;
  ElfNames& operator=(const ElfNames&) = delete;

  // The names of the call whose return address `key` gives: those of
  // key.offset - 1, the call instruction's last byte.
  SiteName name(const SiteKey& key);

  // Closes every open module, giving back what the library read of them.
  void close_all();

 private:
  struct Api;
  struct Module;
  // Loads the library on the first call; false once it failed.
  bool load();
  // The open module of `key`, or null with `name->error` set.
  Module* open(const SiteKey& key, SiteName* name);
  // Hands `fd`, the file at `path`, to the library as `module`'s; false with
  // the library's error.
  bool report(const std::string& path, UniqueFd fd, Module* module);
  // Finds the module's DWARF, in a separate debug file if need be, and
  // whether it may be read.
  void find_dwarf(Module* module);
  // The name of the innermost inlined function that holds `address`
  // (libdwfl's address); empty when no inlined function holds it.
  std::string inlined_function(Module* module, uint64_t address);

  const std::string library_;
  bool tried_ = false;
  std::string load_error_;
  std::unique_ptr<Api> api_;
  // By path and build ID: a file replaced by another build is opened anew.
  std::unordered_map<std::string, std::unique_ptr<Module>> modules_;
};

}  // namespace agent
