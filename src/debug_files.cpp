#include "debug_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace agent {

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

std::string hex(const unsigned char* bytes, int length) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < length; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 0xf];
  }
  return text;
}

namespace {

// Where the system keeps debug files, as libdwfl's default path names it.
constexpr char DEBUG_DIRECTORY[] = "/usr/lib/debug";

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
int first_valid(const DebugSearch& search, const std::vector<std::string>& paths, Valid valid,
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

int find_linked_file(Dwfl_Module* module, const DebugSearch& search, const char* file_name,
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

int find_alt_file(Dwfl_Module* module, DebugSearch* search, const char* file_name, char** found) {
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

}  // namespace

// libdwfl's own search (dwfl_standard_find_debuginfo) opens what it finds
// with a blocking open(), and with DEBUGINFOD_URLS set waits on the network
// for a server's answer: this one looks in the same places, opens each file
// as the module is opened, and never asks a server.
int find_debug_file(Dwfl_Module* module, void** userdata, const char* /*name*/,
                    Dwarf_Addr /*base*/, const char* file_name, const char* link, GElf_Word crc,
                    char** found) {
  auto* search = static_cast<DebugSearch*>(*userdata);
  if (search == nullptr || file_name == nullptr) return -1;
  // Asked with another name than the module's .gnu_debuglink, the library
  // looks for the dwz file (.gnu_debugaltlink) of the DWARF it holds.
  const bool own = link == nullptr || (search->has_link && search->link == link &&
                                       search->link_crc == crc);
  return own ? find_linked_file(module, *search, file_name, link, crc, found)
             : find_alt_file(module, search, file_name, found);
}

}  // namespace agent
