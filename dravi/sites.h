// Where a traced call was made from, as the node can name it: the module of
// the process that holds the call's return address (its file's path and
// build ID) and the address's offset in that file. Used by the consumer of
// the rings alone, under its lock: not thread-safe.
#pragma once

#include <stdint.h>

// The longest escaped module path a trace carries; a module whose path is
// longer gives no site (rather than a path cut short).
#define SITE_PATH_CAPACITY 1024
#define SITE_CAPACITY (SITE_PATH_CAPACITY + 128)

// Writes ";site_module:PATH;site_build_id:HEX;site_offset:0xHEX" for
// `address` at `out` (site_build_id only where the file has one), at most
// SITE_CAPACITY bytes; nothing when no module holds it. Returns the end.
char* put_site(char* out, uintptr_t address);

// Modules may have been loaded or unloaded since the last look: checked
// before a drain's first site.
void sites_recheck(void);
