// SiteNames: the local master's cache of call sites' names. Each site (module,
// build ID, offset) is named once, failures included, by a resolver thread of
// its own (ElfNames, started on the first site not in the cache), so that the
// ranks of one program cost one resolution per site and the trace reporter
// never reads a file. Thread-safe: one mutex guards the cache and the queue;
// nothing is read under it.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "elf_names.h"
#include "mutex.h"

namespace agent {

// The text of a site_module value as the path it stands for: each "%XX" (two
// hex digits) as that byte, anything else, a malformed "%" included, as is.
std::string decode_site_module(std::string_view text);

class SiteNames {
 public:
  // The memory bound: names kept, and bytes of their keys and texts (the
  // oldest names go first); sites waiting for the resolver (more stay
  // unnamed until asked again); a key's path and build ID (a longer one is
  // not read: no file has such a path, no ELF note such an ID).
  static constexpr size_t MAX_NAMES = 4096;
  static constexpr size_t MAX_NAME_BYTES = 4 << 20;
  static constexpr size_t MAX_QUEUED = 1024;
  static constexpr size_t MAX_PATH_BYTES = 4096;
  static constexpr size_t MAX_BUILD_ID_BYTES = 128;

  // `library` is libdwfl's shared library, loaded at the first resolution.
  explicit SiteNames(std::string library = "libdw.so.1");
  // Stops the resolver: a resolution in progress completes first.
  ~SiteNames();
  SiteNames(const SiteNames&) = delete;
  SiteNames& operator=(const SiteNames&) = delete;

  // The names of `keys`, in their order, null for those not named yet.
  // Those not in the cache are queued for the resolver, as many as the queue
  // takes, and waited for at most `max_wait` seconds in all (not at all
  // with 0).
  std::vector<std::optional<SiteName>> name(const std::vector<SiteKey>& keys, double max_wait);

 private:
  static std::string id_of(const SiteKey& key);
  // Queues the keys (of cache keys `ids`) not named yet; true when any of
  // them is waiting for the resolver.
  bool queue(const std::vector<SiteKey>& keys, const std::vector<std::string>& ids)
      REQUIRES(mutex_);
  bool any_pending(const std::vector<std::string>& ids) REQUIRES(mutex_);
  void keep(const std::string& id, SiteName name) REQUIRES(mutex_);
  void resolve_loop();

  const std::string library_;
  Mutex mutex_;
  CondVar queued_;  // a site to name, or the stop
  CondVar named_;   // a site named
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread resolver_ GUARDED_BY(mutex_);  // started with the first site to name
  std::deque<SiteKey> queue_ GUARDED_BY(mutex_);
  std::unordered_set<std::string> pending_ GUARDED_BY(mutex_);  // queued or being named
  std::unordered_map<std::string, SiteName> names_ GUARDED_BY(mutex_);
  std::deque<std::string> oldest_ GUARDED_BY(mutex_);  // names_' keys, oldest first
  size_t name_bytes_ GUARDED_BY(mutex_) = 0;
};

}  // namespace agent
