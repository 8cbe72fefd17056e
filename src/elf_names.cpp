#include "elf_names.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <dwarf.h>
#include <elfutils/libdwelf.h>
#include <elfutils/libdwfl.h>

#include "debug_files.h"
#include "io.h"
#include "log.h"

namespace agent {

// The few functions of libdwfl this reader calls, found with dlsym: the agent
// is never linked with libdw, so that only a master that names a site maps it.
struct ElfNames::Api {
  decltype(&::dwfl_begin) begin;
  decltype(&::dwfl_end) end;
  decltype(&::dwfl_errmsg) errmsg;
  decltype(&::dwfl_report_begin) report_begin;
  decltype(&::dwfl_report_elf) report_elf;
  decltype(&::dwfl_report_end) report_end;
  decltype(&::dwfl_module_getelf) module_getelf;
  decltype(&::dwfl_module_addrinfo) module_addrinfo;
  decltype(&::dwfl_module_getsrc) module_getsrc;
  decltype(&::dwfl_lineinfo) lineinfo;
  decltype(&::dwfl_line_comp_dir) line_comp_dir;
  decltype(&::dwfl_module_addrdie) module_addrdie;
  decltype(&::dwarf_getscopes) getscopes;
  decltype(&::dwarf_tag) tag;
  decltype(&::dwarf_attr_integrate) attr_integrate;
  decltype(&::dwarf_formstring) formstring;
  decltype(&::dwfl_module_info) module_info;
  SearchApi search;
  // Separate debug files (.gnu_debuglink, /usr/lib/debug/.build-id, dwz
  // files) are found where the system's debuggers find them, but by
  // find_debug_file.
  Dwfl_Callbacks callbacks{};
};

struct ElfNames::Module {
  Dwfl* dwfl = nullptr;
  Dwfl_Module* module = nullptr;
  GElf_Addr bias = 0;  // libdwfl's address of an address of the file
  DebugSearch search;
  // False when the DWARF refers to a dwz file that was not found: libdw
  // would look for it itself, with a blocking open().
  bool dwarf = true;
};

namespace {

std::string cut(std::string text) {
  if (text.size() > ElfNames::MAX_TEXT_BYTES) text.resize(ElfNames::MAX_TEXT_BYTES);
  return text;
}

std::string demangle(const char* symbol) {
  if (std::strncmp(symbol, "_Z", 2) != 0) return symbol;
  int status = 0;
  char* readable = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
  std::string name = status == 0 && readable != nullptr ? readable : symbol;
  std::free(readable);
  return name;
}

template <typename F>
bool find(void* library, const char* symbol, F* function) {
  *function = reinterpret_cast<F>(dlsym(library, symbol));
  return *function != nullptr;
}


}  // namespace

ElfNames::ElfNames(std::string library) : library_(std::move(library)) {}

ElfNames::~ElfNames() { close_all(); }

bool ElfNames::load() {
  if (tried_) return api_ != nullptr;
  tried_ = true;
  // Never closed, as the HTTPS component: the memory it would give back is
  // not worth unloading code once a site has been named.
  void* library = dlopen(library_.c_str(), RTLD_NOW | RTLD_LOCAL);
  auto api = std::make_unique<Api>();
  bool found = library != nullptr;
  if (found) {
    dlerror();
    found = find(library, "dwfl_begin", &api->begin) && find(library, "dwfl_end", &api->end) &&
            find(library, "dwfl_errmsg", &api->errmsg) &&
            find(library, "dwfl_report_begin", &api->report_begin) &&
            find(library, "dwfl_report_elf", &api->report_elf) &&
            find(library, "dwfl_report_end", &api->report_end) &&
            find(library, "dwfl_module_addrinfo", &api->module_addrinfo) &&
            find(library, "dwfl_module_getsrc", &api->module_getsrc) &&
            find(library, "dwfl_lineinfo", &api->lineinfo) &&
            find(library, "dwfl_line_comp_dir", &api->line_comp_dir) &&
            find(library, "dwfl_module_addrdie", &api->module_addrdie) &&
            find(library, "dwarf_getscopes", &api->getscopes) &&
            find(library, "dwarf_tag", &api->tag) &&
            find(library, "dwarf_attr_integrate", &api->attr_integrate) &&
            find(library, "dwarf_formstring", &api->formstring) &&
            find(library, "dwfl_module_info", &api->module_info) &&
            find(library, "dwfl_module_build_id", &api->search.module_build_id) &&
            find(library, "dwfl_module_getelf", &api->module_getelf) &&
            find(library, "dwfl_module_getdwarf", &api->search.module_getdwarf) &&
            find(library, "dwelf_elf_gnu_debuglink", &api->search.elf_debuglink) &&
            find(library, "dwelf_elf_gnu_build_id", &api->search.elf_build_id) &&
            find(library, "dwelf_dwarf_gnu_debugaltlink", &api->search.dwarf_altlink) &&
            // libelf's, found through libdw, which needs it.
            find(library, "elf_begin", &api->search.elf_begin) &&
            find(library, "elf_end", &api->search.elf_end) &&
            find(library, "dwfl_build_id_find_elf", &api->callbacks.find_elf);
  }
  api->callbacks.find_debuginfo = find_debug_file;
  if (!found) {
    const char* reason = dlerror();
    load_error_ = "cannot load " + library_ + ": " + (reason != nullptr ? reason : "unknown error");
    LOG_WARNING("Call sites cannot be named: %s", load_error_);
    return false;
  }
  api_ = std::move(api);
  return true;
}

void ElfNames::close_all() {
  for (auto& [path, module] : modules_) api_->end(module->dwfl);
  modules_.clear();
}

ElfNames::Module* ElfNames::open(const SiteKey& key, SiteName* name) {
  const std::string id = key.module + '\0' + key.build_id;
  auto found = modules_.find(id);
  if (found != modules_.end()) return found->second.get();
  // The path comes from a peer: opened as its debug files are.
  UniqueFd fd;
  struct stat status;
  std::string error;
  if (!open_regular(key.module, &fd, &status, &error)) {
    name->error = "cannot read " + key.module + ": " + error;
    return nullptr;
  }
  if (modules_.size() == MAX_OPEN_MODULES) close_all();
  auto module = std::make_unique<Module>();
  module->search.api = &api_->search;
  module->search.device = status.st_dev;
  module->search.inode = status.st_ino;
  module->dwfl = api_->begin(&api_->callbacks);
  if (module->dwfl == nullptr) {
    name->error = std::string("cannot read ") + key.module + ": " + api_->errmsg(-1);
    return nullptr;
  }
  if (!report(key.module, std::move(fd), module.get())) {
    name->error = std::string("cannot read ") + key.module + ": " + api_->errmsg(-1);
    api_->end(module->dwfl);
    return nullptr;
  }
  const unsigned char* bits = nullptr;
  GElf_Addr at = 0;
  const int length = api_->search.module_build_id(module->module, &bits, &at);
  if (hex(bits, length > 0 ? length : 0) != key.build_id) {
    name->error = key.module + " differs from the loaded module (build ID)";
    api_->end(module->dwfl);
    return nullptr;
  }
  find_dwarf(module.get());
  return modules_.emplace(id, std::move(module)).first->second.get();
}

bool ElfNames::report(const std::string& path, UniqueFd fd, Module* module) {
  api_->report_begin(module->dwfl);
  // The library takes the descriptor when it reports the module.
  module->module = api_->report_elf(module->dwfl, path.c_str(), path.c_str(), fd.get(), 0, false);
  if (module->module == nullptr) return false;
  fd.release();
  Elf* elf = nullptr;
  if (api_->report_end(module->dwfl, nullptr, nullptr) != 0 ||
      (elf = api_->module_getelf(module->module, &module->bias)) == nullptr) {
    return false;
  }
  // The module's search for its debug files, find_debug_file, reads it.
  void** userdata = nullptr;
  api_->module_info(module->module, &userdata, nullptr, nullptr, nullptr, nullptr, nullptr,
                    nullptr);
  *userdata = &module->search;
  const char* link = api_->search.elf_debuglink(elf, &module->search.link_crc);
  module->search.has_link = link != nullptr;
  module->search.link = link != nullptr ? link : "";
  return true;
}

void ElfNames::find_dwarf(Module* module) {
  Dwarf_Addr bias = 0;
  Dwarf* dwarf = api_->search.module_getdwarf(module->module, &bias);
  const char* alt = nullptr;
  const void* id = nullptr;
  // The dwz file the DWARF refers to was not found (or not safely): libdw
  // would look for it itself at the first reference, with a blocking
  // open(), so nothing of the DWARF is read.
  module->dwarf = dwarf != nullptr && (module->search.alt_given ||
                                       api_->search.dwarf_altlink(dwarf, &alt, &id) <= 0);
}

std::string ElfNames::inlined_function(Module* module, Dwarf_Addr address) {
  Dwarf_Addr bias = 0;
  Dwarf_Die* unit = api_->module_addrdie(module->module, address, &bias);
  if (unit == nullptr) return "";
  Dwarf_Die* scopes = nullptr;
  const int count = api_->getscopes(unit, address - bias, &scopes);
  std::string name;
  for (int i = 0; i < count && name.empty(); ++i) {
    const int tag = api_->tag(&scopes[i]);
    // The innermost function, an inlined one's name held by its origin.
    if (tag != DW_TAG_inlined_subroutine && tag != DW_TAG_subprogram) continue;
    Dwarf_Attribute attribute;
    const char* text = nullptr;
    if (api_->attr_integrate(&scopes[i], DW_AT_linkage_name, &attribute) != nullptr) {
      text = api_->formstring(&attribute);
    }
    if (text == nullptr && api_->attr_integrate(&scopes[i], DW_AT_name, &attribute) != nullptr) {
      text = api_->formstring(&attribute);
    }
    if (text == nullptr || tag == DW_TAG_subprogram) break;
    name = demangle(text);
  }
  std::free(scopes);
  return name;
}

SiteName ElfNames::name(const SiteKey& key) {
  SiteName name;
  if (!load()) {
    name.error = load_error_;
    return name;
  }
  Module* module = open(key, &name);
  if (module == nullptr || key.offset == 0) return name;
  const Dwarf_Addr address = key.offset - 1 + module->bias;
  GElf_Off offset = 0;
  GElf_Sym symbol;
  const char* function = api_->module_addrinfo(module->module, address, &offset, &symbol,
                                               nullptr, nullptr, nullptr);
  int line = 0;
  const char* file = nullptr;
  if (Dwfl_Line* entry =
          module->dwarf ? api_->module_getsrc(module->module, address) : nullptr) {
    file = api_->lineinfo(entry, nullptr, &line, nullptr, nullptr, nullptr);
    const char* directory = api_->line_comp_dir(entry);
    if (file != nullptr && line > 0) {
      name.site = file[0] != '/' && directory != nullptr && directory[0] == '/'
                      ? std::string(directory) + "/" + file
                      : file;
      name.site = cut(name.site + ":" + std::to_string(line));
    }
  }
  // A call in a function inlined into another is named by the inlined one,
  // whose lines it has.
  const std::string inlined = name.site.empty() ? "" : inlined_function(module, address);
  if (!inlined.empty()) {
    name.function = cut(inlined);
  } else if (function != nullptr) {
    // Without a line, the offset in the function places the call.
    name.function = cut(demangle(function));
    if (name.site.empty()) {
      char tail[32];
      snprintf(tail, sizeof tail, "+0x%llx", static_cast<unsigned long long>(offset + 1));
      name.function.resize(std::min(name.function.size(), MAX_TEXT_BYTES - sizeof tail));
      name.function += tail;
    }
  }
  return name;
}

}  // namespace agent
