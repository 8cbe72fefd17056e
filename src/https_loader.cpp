#include "https_loader.h"

#include <dlfcn.h>

#include "log.h"
#include "utils.h"

namespace agent {
namespace {

LogLevel to_level(int level) {
  if (level >= static_cast<int>(LogLevel::ERROR)) return LogLevel::ERROR;
  if (level >= static_cast<int>(LogLevel::WARNING)) return LogLevel::WARNING;
  if (level >= static_cast<int>(LogLevel::INFO)) return LogLevel::INFO;
  return LogLevel::DEBUG;
}

void forward_log(int level, const char* source_file, const char* function,
                 int line, const char* message) {
  LogLevel agent_level = to_level(level);
  if (!log_enabled(agent_level)) return;
  log_record(agent_level, source_file, function, line, message);
}

std::string loader_error() {
  const char* text = dlerror();
  return text != nullptr ? text : "unknown error";
}

}  // namespace

std::string default_https_library_path() {
  return get_work_directory() + "/lib/libagent_https.so";
}

HttpsComponent::HttpsComponent(std::string library_path)
    : library_path_(std::move(library_path)) {}

// The library itself stays loaded (see load()); only the client goes.
HttpsComponent::~HttpsComponent() = default;

bool HttpsComponent::load() {
  // Never closed: libcurl and OpenSSL keep process-wide state and threads
  // that may outlive any one client, and unloading code that a reporter
  // thread might still run is not worth the memory it would give back.
  void* library = dlopen(library_path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    LOG_ERROR("Failed to load the HTTPS component %s: %s", library_path_,
              loader_error());
    return false;
  }
  dlerror();
  auto create = reinterpret_cast<decltype(&agent_https_client_create)>(
      dlsym(library, HTTPS_CLIENT_CREATE_SYMBOL));
  if (create == nullptr) {
    LOG_ERROR("Failed to load the HTTPS component %s: %s", library_path_,
              loader_error());
    return false;
  }
  client_.reset(create(forward_log));
  if (!client_) {
    LOG_ERROR("The HTTPS component %s could not make a client", library_path_);
    return false;
  }
  return true;
}

bool HttpsComponent::SetInfo(const std::string& ip, int port,
                             const std::string& workDir) {
  MutexLock lock(&mutex_);
  ready_.store(nullptr, std::memory_order_release);
  if (!client_ && !load()) return false;
  if (!client_->SetInfo(ip, port, workDir)) return false;
  ready_.store(client_.get(), std::memory_order_release);
  return true;
}

bool HttpsComponent::PostToQuorvin(const std::string& url,
                                   const std::string& data) {
  HTTPSClient* client = ready_.load(std::memory_order_acquire);
  if (client == nullptr) {
    LOG_DEBUG("Post to %s refused: the HTTPS component is not set up", url);
    return false;
  }
  return client->PostToQuorvin(url, data);
}

}  // namespace agent
