/* The call sites of the site fixtures (site_fixture.c, site_fixture.cpp):
   each marked call records its return address, and the program prints the
   address of each as an address of its ELF file, with the calling function's,
   and its own build ID, for the tests to compare with what the node names. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <elf.h>
#include <link.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

enum { SITES = 4 };
static void* returned_to[SITES];
static void* called_from[SITES];

__attribute__((noinline)) static int record_call(int site, void* caller) {
  returned_to[site] = __builtin_return_address(0);
  called_from[site] = caller;
  return site + 1;
}

static uintptr_t g_bias;
static char g_build_id[128];

static int find_main_program(struct dl_phdr_info* info, size_t size, void* data) {
  (void)size;
  (void)data;
  g_bias = info->dlpi_addr;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)* phdr = &info->dlpi_phdr[i];
    if (phdr->p_type != PT_NOTE) continue;
    const char* at = (const char*)(info->dlpi_addr + phdr->p_vaddr);
    const char* end = at + phdr->p_memsz;
    while (at + sizeof(ElfW(Nhdr)) <= end) {
      const ElfW(Nhdr)* note = (const ElfW(Nhdr)*)at;
      const char* name = at + sizeof *note;
      const unsigned char* desc = (const unsigned char*)name + ((note->n_namesz + 3) & ~3u);
      if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 && memcmp(name, "GNU", 4) == 0) {
        for (unsigned j = 0; j < note->n_descsz && j < 60; ++j) {
          sprintf(g_build_id + 2 * j, "%02x", desc[j]);
        }
      }
      at = (const char*)desc + ((note->n_descsz + 3) & ~3u);
    }
  }
  return 1; /* the first object is the program */
}

static void print_sites(void) {
  dl_iterate_phdr(find_main_program, NULL);
  printf("build_id %s\n", g_build_id);
  for (int i = 0; i < SITES; ++i) {
    printf("site%d 0x%lx 0x%lx\n", i, (unsigned long)((uintptr_t)returned_to[i] - g_bias),
           (unsigned long)((uintptr_t)called_from[i] - g_bias));
  }
}
