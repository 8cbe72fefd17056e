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

#include "io.h"
#include "log.h"

namespace agent {
namespace {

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

// A module's search, reached through its libdwfl user data.
struct Search {
  const SearchApi* api = nullptr;
  dev_t device = 0;  // the module's file, never its own debug file
  ino_t inode = 0;
  // The module's .gnu_debuglink.
  bool has_link = false;
  std::string link;
  GElf_Word link_crc = 0;
  bool alt_given = false;  // a dwz file was handed to the library
};

int find_debug_file(Dwfl_Module* module, void** userdata, const char* name, Dwarf_Addr base,
                    const char* file_name, const char* link, GElf_Word crc, char** found);

}  // namespace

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
  Search search;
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

std::string hex(const unsigned char* bytes, int length) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < length; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 0xf];
  }
  return text;
}

template <typename F>
bool find(void* library, const char* symbol, F* function) {
  *function = reinterpret_cast<F>(dlsym(library, symbol));
  return *function != nullptr;
}

// Where the system keeps debug files, as libdwfl's default path names it.
constexpr char DEBUG_DIRECTORY[] = "/usr/lib/debug";

// Opens `path` as a module is opened: a regular file only, and never waiting
// (a FIFO would hold the resolver until someone wrote to it).
bool open_regular(const std::string& path, UniqueFd* fd, struct stat* status,
                  std::string* error) {
  fd->reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd->valid()) {
    *error = errno_text(errno);
    return false;
  }
  if (::fstat(fd->get(), status) != 0 || !S_ISREG(status->st_mode)) {
    fd->reset();
    *error = "not a regular file";
    return false;
  }
  return true;
}

// The CRC-32 of a whole file, as .gnu_debuglink records it: libdwfl keeps
// its own (__libdwfl_crc32_file) to itself.
bool file_crc(int fd, uint32_t* crc) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> entries{};
    for (uint32_t i = 0; i < entries.size(); ++i) {
      uint32_t c = i;
      for (int bit = 0; bit < 8; ++bit) c = (c & 1) != 0 ? 0xedb88320 ^ (c >> 1) : c >> 1;
      entries[i] = c;
    }
    return entries;
  }();
  uint32_t c = 0xffffffff;
  unsigned char buffer[16384];
  for (off_t at = 0;;) {
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    for (ssize_t i = 0; i < got; ++i) c = table[(c ^ buffer[i]) & 0xff] ^ (c >> 8);
    at += got;
  }
  *crc = c ^ 0xffffffff;
  return true;
}

bool has_build_id(const SearchApi& api, int fd, const void* id, ssize_t length) {
  Elf* elf = api.elf_begin(fd, ELF_C_READ_MMAP, nullptr);
  if (elf == nullptr) return false;
  const void* bits = nullptr;
  const bool same = api.elf_build_id(elf, &bits) == length && std::memcmp(bits, id, length) == 0;
  api.elf_end(elf);
  return same;
}

// DEBUG_DIRECTORY/.build-id/xx/yyyy.debug; none for an ID libdwfl would
// not look up.
void add_build_id_path(const void* id, ssize_t length, std::vector<std::string>* paths) {
  if (length < 3 || length > 64) return;
  const auto* bits = static_cast<const unsigned char*>(id);
  paths->push_back(std::string(DEBUG_DIRECTORY) + "/.build-id/" + hex(bits, 1) + "/" +
                   hex(bits + 1, static_cast<int>(length - 1)) + ".debug");
}

std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Where libdwfl's search by name (its path ":.debug:/usr/lib/debug") looks
// for the debug file `link` of the module at `path`: the module's
// directory, its .debug/, then DEBUG_DIRECTORY followed by the module's
// directory and each shorter tail of it. `also` (none when empty) follows
// `link` in the last two.
void add_link_paths(const std::string& path, const std::string& link, const std::string& also,
                    std::vector<std::string>* paths) {
  const std::string directory = directory_of(path);
  paths->push_back(directory + "/" + link);
  std::vector<std::string> names = {link};
  if (!also.empty()) names.push_back(also);
  for (const std::string& name : names) paths->push_back(directory + "/.debug/" + name);
  if (directory.empty() || directory[0] != '/') return;
  for (size_t at = 0;; at = directory.find('/', at + 1)) {
    const std::string tail = at == std::string::npos ? "" : directory.substr(at);
    for (const std::string& name : names) paths->push_back(DEBUG_DIRECTORY + tail + "/" + name);
    if (at == std::string::npos) break;
  }
}

// Where libdwfl and libdw look for the dwz file `alt` of the DWARF of the
// file at `path`.
void add_alt_paths(const std::string& path, const std::string& alt,
                   std::vector<std::string>* paths) {
  const std::string directory = directory_of(path);
  const std::string base = alt.substr(alt.rfind('/') + 1);
  paths->push_back(alt[0] == '/' ? alt : directory + "/" + alt);
  paths->push_back(directory + "/.dwz/" + base);
  paths->push_back(directory + "/.debug/" + alt);
  paths->push_back(DEBUG_DIRECTORY + ("/" + base));
  paths->push_back(DEBUG_DIRECTORY + ("/.dwz/" + base));
}

// The first of `paths` that is a regular file other than the module and
// passes `valid`, with its name in `found` (malloc'd: the library frees it
// and owns the descriptor); -1 when none is.
template <typename Valid>
int first_valid(const Search& search, const std::vector<std::string>& paths, Valid valid,
                char** found) {
  for (const std::string& path : paths) {
    UniqueFd fd;
    struct stat status;
    std::string error;
    if (!open_regular(path, &fd, &status, &error)) continue;
    if (status.st_dev == search.device && status.st_ino == search.inode) continue;
    if (!valid(fd.get())) continue;
    *found = strdup(path.c_str());
    return *found != nullptr ? fd.release() : -1;
  }
  return -1;
}

int find_linked_file(Dwfl_Module* module, const Search& search, const char* file_name,
                     const char* link, GElf_Word crc, char** found) {
  const SearchApi& api = *search.api;
  const unsigned char* id = nullptr;
  GElf_Addr at = 0;
  const int length = api.module_build_id(module, &id, &at);
  // As libdwfl: a module with a build ID takes a file of that ID only, one
  // without it a file of the link's CRC.
  auto valid = [&](int fd) {
    uint32_t sum = 0;
    if (length > 0) return has_build_id(api, fd, id, length);
    return link == nullptr || crc == 0 || (file_crc(fd, &sum) && sum == crc);
  };
  std::vector<std::string> paths;
  if (length > 0) add_build_id_path(id, length, &paths);
  // Without a link, the module's name with ".debug", or as it is but
  // elsewhere.
  const std::string path = file_name;
  const std::string base = path.substr(path.rfind('/') + 1);
  const std::string name = link != nullptr ? link : base + ".debug";
  const std::string also = link != nullptr ? "" : base;
  add_link_paths(path, name, also, &paths);
  // A module reached by a symbolic link may keep its debug file by its
  // target.
  char* real = realpath(file_name, nullptr);
  if (real != nullptr && path != real) add_link_paths(real, name, also, &paths);
  std::free(real);
  return first_valid(search, paths, valid, found);
}

int find_alt_file(Dwfl_Module* module, Search* search, const char* file_name, char** found) {
  const SearchApi& api = *search->api;
  // The library holds the DWARF by now: it asks for a dwz file only then.
  Dwarf_Addr bias = 0;
  Dwarf* dwarf = api.module_getdwarf(module, &bias);
  const char* alt = nullptr;
  const void* id = nullptr;
  const ssize_t length = dwarf != nullptr ? api.dwarf_altlink(dwarf, &alt, &id) : -1;
  if (length <= 0 || alt == nullptr || alt[0] == '\0') return -1;
  std::vector<std::string> paths;
  add_build_id_path(id, length, &paths);
  add_alt_paths(file_name, alt, &paths);
  auto valid = [&](int fd) { return has_build_id(api, fd, id, length); };
  const int fd = first_valid(*search, paths, valid, found);
  search->alt_given = fd >= 0;
  return fd;
}

// libdwfl's own search (dwfl_standard_find_debuginfo) opens what it finds
// with a blocking open(), and with DEBUGINFOD_URLS set waits on the network
// for a server's answer: this one looks in the same places, opens each file
// as the module is opened, and never asks a server.
int find_debug_file(Dwfl_Module* module, void** userdata, const char* /*name*/,
                    Dwarf_Addr /*base*/, const char* file_name, const char* link, GElf_Word crc,
                    char** found) {
  auto* search = static_cast<Search*>(*userdata);
  if (search == nullptr || file_name == nullptr) return -1;
  // Asked with another name than the module's .gnu_debuglink, the library
  // looks for the dwz file (.gnu_debugaltlink) of the DWARF it holds.
  const bool own = link == nullptr || (search->has_link && search->link == link &&
                                       search->link_crc == crc);
  return own ? find_linked_file(module, *search, file_name, link, crc, found)
             : find_alt_file(module, search, file_name, found);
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
