// The call-site fixtures (site_fixture.c, .cpp) from the tests' side: running
// one for the offsets of its sites, the line of each site's mark, and the
// site pairs the tracing library would append to a trace of that call.
// Needs SITE_FIXTURE_DIR. Functions only; safe from any thread.
#pragma once

#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace agent::testing {

inline std::string site_fixture(const std::string& name) {
  return std::string(SITE_FIXTURE_DIR) + "/" + name;
}

// What a fixture printed: its build ID, and for each site the return
// address and its function's start, as addresses of the ELF file.
struct FixtureSites {
  std::string build_id;
  std::vector<uint64_t> offsets;
  std::vector<uint64_t> functions;
};

// Runs the fixture at `path`; false with the reason in `error`.
inline bool run_site_fixture(const std::string& path, FixtureSites* sites, std::string* error) {
  ProcessResult run = run_process({path}, 30);
  if (run.exit_status != 0) {
    *error = path + " failed: " + run.err;
    return false;
  }
  std::istringstream lines(run.out);
  std::string word;
  // "build_id ID", with nothing after the space for a program without one.
  std::getline(lines, word);
  sites->build_id = word.substr(std::min(word.size(), sizeof "build_id"));
  for (unsigned long long offset, function; lines >> word >> std::hex >> offset >> function;) {
    sites->offsets.push_back(offset);
    sites->functions.push_back(function);
  }
  if (sites->offsets.size() != 4) *error = path + " printed: " + run.out;
  return sites->offsets.size() == 4;
}

// The line of `source` that holds the mark "SITE<site>"; 0 when none does.
inline int site_line(const std::string& source, int site) {
  std::ifstream file(source);
  const std::string mark = "SITE" + std::to_string(site);
  int number = 0;
  for (std::string line; std::getline(file, line);) {
    ++number;
    if (line.find(mark) != std::string::npos) return number;
  }
  return 0;
}

// A module path as the tracing library writes it into a trace.
inline std::string escape_site_module(const std::string& path) {
  std::string text;
  for (size_t i = 0; i < path.size(); ++i) {
    const unsigned char c = path[i];
    if (c < 0x21 || c > 0x7e || c == '%' || c == ';' || c == ':' ||
        path.compare(i, 9, "operation") == 0) {
      char escaped[4];
      snprintf(escaped, sizeof escaped, "%%%02X", c);
      text += escaped;
    } else {
      text += static_cast<char>(c);
    }
  }
  return text;
}

inline std::string hex_offset(uint64_t offset) {
  char text[24];
  snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(offset));
  return text;
}

// The pairs a trace of a call at `site` of the fixture at `path` ends with.
inline std::string site_pairs(const std::string& path, const FixtureSites& sites, int site) {
  return ";site_module:" + escape_site_module(path) + ";site_build_id:" + sites.build_id +
         ";site_offset:" + hex_offset(sites.offsets[site]);
}

// Why libdwfl's library cannot be loaded in this process (the arm64 build
// under qemu-user has none); empty when it can.
inline std::string libdw_missing() {
  if (dlopen("libdw.so.1", RTLD_NOW | RTLD_LOCAL) != nullptr) return "";
  const char* reason = dlerror();
  return std::string("libdw.so.1 cannot be loaded: ") + (reason ? reason : "?");
}

}  // namespace agent::testing
