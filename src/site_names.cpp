#include "site_names.h"

#include <malloc.h>

#include <chrono>
#include <cstdio>

#include "log.h"

namespace agent {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What the log says of a site once named.
std::string describe(const SiteName& name) {
  if (!name.error.empty()) return "names not known: " + name.error;
  if (name.site.empty()) return name.function.empty() ? "no symbols" : name.function;
  return (name.function.empty() ? "" : name.function + " ") + "at " + name.site;
}

}  // namespace

std::string decode_site_module(std::string_view text) {
  std::string path;
  path.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const int high = i + 2 < text.size() && text[i] == '%' ? hex_digit(text[i + 1]) : -1;
    const int low = high >= 0 ? hex_digit(text[i + 2]) : -1;
    if (low < 0) {
      path += text[i];
      continue;
    }
    path += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return path;
}

SiteNames::SiteNames(std::string library) : library_(std::move(library)) {}

SiteNames::~SiteNames() {
  std::thread resolver;
  {
    MutexLock lock(&mutex_);
    stopping_ = true;
    resolver = std::move(resolver_);
  }
  queued_.notify_all();
  named_.notify_all();
  if (resolver.joinable()) resolver.join();
}

std::string SiteNames::id_of(const SiteKey& key) {
  return key.module + '\0' + key.build_id + '\0' + std::to_string(key.offset);
}

std::vector<std::optional<SiteName>> SiteNames::name(const std::vector<SiteKey>& keys,
                                                     double max_wait) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(max_wait));
  std::vector<std::string> ids;
  ids.reserve(keys.size());
  for (const SiteKey& key : keys) ids.push_back(id_of(key));
  std::vector<std::optional<SiteName>> names(keys.size());
  MutexLock lock(&mutex_);
  if (queue(keys, ids)) {
    queued_.notify_one();
    // A wait, even one past its deadline, lets the resolver in: with none
    // asked for, the answer is the cache as it was.
    while (max_wait > 0 && !stopping_ && any_pending(ids) &&
           named_.wait_until(&mutex_, deadline)) {
    }
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    auto found = names_.find(ids[i]);
    if (found != names_.end()) names[i] = found->second;
  }
  return names;
}

bool SiteNames::queue(const std::vector<SiteKey>& keys, const std::vector<std::string>& ids) {
  bool waiting = false;
  for (size_t i = 0; i < keys.size(); ++i) {
    const SiteKey& key = keys[i];
    if (key.module.size() > MAX_PATH_BYTES || key.build_id.size() > MAX_BUILD_ID_BYTES) continue;
    if (names_.count(ids[i]) != 0) continue;
    if (pending_.count(ids[i]) != 0) {
      waiting = true;
      continue;
    }
    if (stopping_ || queue_.size() == MAX_QUEUED) continue;
    queue_.push_back(key);
    pending_.insert(ids[i]);
    waiting = true;
    if (!resolver_.joinable()) resolver_ = std::thread([this] { resolve_loop(); });
  }
  return waiting;
}

bool SiteNames::any_pending(const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    if (pending_.count(id) != 0) return true;
  }
  return false;
}

void SiteNames::keep(const std::string& id, SiteName name) {
  // Each entry costs its texts and about as much again in the containers.
  auto cost = [](const std::string& id, const SiteName& name) {
    return 2 * id.size() + name.site.size() + name.function.size() + name.error.size() + 128;
  };
  const size_t bytes = cost(id, name);
  while (!oldest_.empty() &&
         (names_.size() >= MAX_NAMES || name_bytes_ + bytes > MAX_NAME_BYTES)) {
    auto old = names_.find(oldest_.front());
    name_bytes_ -= cost(old->first, old->second);
    names_.erase(old);
    oldest_.pop_front();
  }
  names_.emplace(id, std::move(name));
  oldest_.push_back(id);
  name_bytes_ += bytes;
}

void SiteNames::resolve_loop() {
  set_thread_name("sites");
  // The reader and the library's modules are this thread's alone.
  ElfNames reader(library_);
  for (;;) {
    SiteKey key;
    bool idle = false;
    {
      MutexLock lock(&mutex_);
      idle = queue_.empty();
    }
    // Sites come in bursts (a trace pass): between them, what the library
    // read of the modules goes back to the system (the heap's free pages
    // with it), and is read again for the next burst, which costs
    // milliseconds a module.
    if (idle) {
      reader.close_all();
      malloc_trim(0);
    }
    {
      MutexLock lock(&mutex_);
      while (!stopping_ && queue_.empty()) queued_.wait(&mutex_);
      if (stopping_) return;
      key = std::move(queue_.front());
      queue_.pop_front();
    }
    SiteName name = reader.name(key);
    char offset[32];
    snprintf(offset, sizeof offset, "0x%llx", static_cast<unsigned long long>(key.offset));
    LOG_INFO("Named call site %s+%s: %s", log_excerpt(key.module, 512), offset,
             log_excerpt(describe(name), 1024));
    const std::string id = id_of(key);
    {
      MutexLock lock(&mutex_);
      pending_.erase(id);
      keep(id, std::move(name));
    }
    named_.notify_all();
  }
}

}  // namespace agent
