// The modules of the process, as the dynamic loader lists them, taken once
// and again whenever it has loaded or unloaded one since (its counters of
// both tell). Each module's escaped path and build ID are worked out when
// it is listed, so that a trace's site costs a binary search.
#define _GNU_SOURCE

#include "sites.h"

#include <elf.h>
#include <link.h>
#include <stdbool.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

struct module {
  uintptr_t start, end;  // the run-time addresses of its loaded segments
  uintptr_t bias;        // run-time address minus file address
  char path[SITE_PATH_CAPACITY + 1];  // escaped; empty when too long
  char build_id[2 * 64 + 1];          // lower-case hex, empty for none
};

static struct module* modules;
static size_t module_count, module_capacity;
static unsigned long long loader_adds, loader_subs;
static bool listed;

// The node socket splits traces at this word, and pairs at ';' and ':'.
static const char WORD[] = "operation";

static char* put_escaped(char* out, unsigned char byte) {
  static const char hex[] = "0123456789ABCDEF";
  *out++ = '%';
  *out++ = hex[byte >> 4];
  *out++ = hex[byte & 15];
  return out;
}

// `path` as a trace value into `out` (SITE_PATH_CAPACITY + 1 bytes); empty
// when the escaped path does not fit.
static void escape_path(const char* path, char* out) {
  char* end = out;
  for (const char* p = path; *p != '\0'; ++p) {
    if (end + 3 > out + SITE_PATH_CAPACITY) {
      out[0] = '\0';
      return;
    }
    unsigned char byte = (unsigned char)*p;
    if (byte < 0x21 || byte > 0x7E || byte == '%' || byte == ';' || byte == ':' ||
        strncmp(p, WORD, sizeof WORD - 1) == 0) {
      end = put_escaped(end, byte);
    } else {
      *end++ = (char)byte;
    }
  }
  *end = '\0';
}

// The GNU build ID among the module's notes, as hex into `out`.
static void find_build_id(const struct dl_phdr_info* info, char* out) {
  out[0] = '\0';
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)* ph = &info->dlpi_phdr[i];
    if (ph->p_type != PT_NOTE) continue;
    size_t align = ph->p_align == 8 ? 8 : 4;
    const char* note = (const char*)(info->dlpi_addr + ph->p_vaddr);
    const char* notes_end = note + ph->p_memsz;
    while (note + sizeof(ElfW(Nhdr)) <= notes_end) {
      const ElfW(Nhdr)* header = (const ElfW(Nhdr)*)note;
      const char* name = note + sizeof *header;
      const unsigned char* desc =
          (const unsigned char*)name + ((header->n_namesz + align - 1) & ~(align - 1));
      const char* next = (const char*)desc + ((header->n_descsz + align - 1) & ~(align - 1));
      if (next > notes_end) break;
      if (header->n_type == NT_GNU_BUILD_ID && header->n_namesz == 4 &&
          memcmp(name, "GNU", 4) == 0 && header->n_descsz <= 64) {
        for (size_t b = 0; b < header->n_descsz; ++b) {
          static const char hex[] = "0123456789abcdef";
          out[2 * b] = hex[desc[b] >> 4];
          out[2 * b + 1] = hex[desc[b] & 15];
        }
        out[2 * header->n_descsz] = '\0';
        return;
      }
      note = next;
    }
  }
}

// The program's own file: the loader names it "".
static void program_path(char* out, size_t capacity) {
  ssize_t length = readlink("/proc/self/exe", out, capacity - 1);
  out[length > 0 ? length : 0] = '\0';
}

static int list_module(struct dl_phdr_info* info, size_t size, void* data) {
  (void)size;
  (void)data;
  loader_adds = info->dlpi_adds;
  loader_subs = info->dlpi_subs;
  if (module_count == module_capacity) {
    size_t capacity = module_capacity == 0 ? 64 : 2 * module_capacity;
    struct module* grown = realloc(modules, capacity * sizeof *grown);
    if (grown == NULL) return 1;
    modules = grown;
    module_capacity = capacity;
  }
  struct module* m = &modules[module_count];
  m->start = UINTPTR_MAX;
  m->end = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)* ph = &info->dlpi_phdr[i];
    if (ph->p_type != PT_LOAD) continue;
    uintptr_t start = info->dlpi_addr + ph->p_vaddr;
    if (start < m->start) m->start = start;
    if (start + ph->p_memsz > m->end) m->end = start + ph->p_memsz;
  }
  if (m->start >= m->end) return 0;
  m->bias = info->dlpi_addr;
  char path[4096];
  if (info->dlpi_name == NULL || info->dlpi_name[0] == '\0') {
    program_path(path, sizeof path);
  } else {
    strncpy(path, info->dlpi_name, sizeof path - 1);
    path[sizeof path - 1] = '\0';
  }
  escape_path(path, m->path);
  find_build_id(info, m->build_id);
  if (m->path[0] != '\0') ++module_count;
  return 0;
}

static int by_start(const void* a, const void* b) {
  uintptr_t x = ((const struct module*)a)->start, y = ((const struct module*)b)->start;
  return x < y ? -1 : x > y;
}

static void list_modules(void) {
  module_count = 0;
  dl_iterate_phdr(list_module, NULL);
  qsort(modules, module_count, sizeof *modules, by_start);
  listed = true;
}

static int read_counters(struct dl_phdr_info* info, size_t size, void* data) {
  (void)size;
  unsigned long long* counters = data;
  counters[0] = info->dlpi_adds;
  counters[1] = info->dlpi_subs;
  return 1;
}

void sites_recheck(void) {
  if (!listed) return;
  unsigned long long counters[2] = {loader_adds, loader_subs};
  dl_iterate_phdr(read_counters, counters);
  if (counters[0] != loader_adds || counters[1] != loader_subs) listed = false;
}

static const struct module* module_of(uintptr_t address) {
  if (!listed) list_modules();
  size_t low = 0, high = module_count;
  while (low < high) {
    size_t middle = low + (high - low) / 2;
    if (modules[middle].start <= address) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  if (low == 0 || address >= modules[low - 1].end) return NULL;
  return &modules[low - 1];
}

char* put_site(char* out, uintptr_t address) {
  const struct module* m = address != 0 ? module_of(address) : NULL;
  if (m == NULL) return out;
  static const char hex[] = "0123456789abcdef";
  memcpy(out, ";site_module:", 13);
  out += 13;
  size_t length = strlen(m->path);
  memcpy(out, m->path, length);
  out += length;
  if (m->build_id[0] != '\0') {
    memcpy(out, ";site_build_id:", 15);
    out += 15;
    length = strlen(m->build_id);
    memcpy(out, m->build_id, length);
    out += length;
  }
  memcpy(out, ";site_offset:0x", 15);
  out += 15;
  uintptr_t offset = address - m->bias;
  char digits[2 * sizeof offset];
  char* p = digits + sizeof digits;
  do {
    *--p = hex[offset & 15];
    offset >>= 4;
  } while (offset != 0);
  length = (size_t)(digits + sizeof digits - p);
  memcpy(out, p, length);
  return out + length;
}
