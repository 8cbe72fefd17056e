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

// The component's log callback carries no object: one for the process.
Mutex g_last_mutex;
std::string g_last_message GUARDED_BY(g_last_mutex);

void set_last_message(const std::string& message) {
  MutexLock lock(&g_last_mutex);
  g_last_message = message;
}

// The component's messages go to the log only: before the log is set up,
// standard error carries the agent's own start-up lines alone, and the last
// message is kept for a reason the agent may give.
void forward_log(int level, const char* source_file, const char* function,
                 int line, const char* message) {
  set_last_message(message);
  LogLevel agent_level = to_level(level);
  if (!log_configured() || !log_enabled(agent_level)) return;
  log_record(agent_level, source_file, function, line, message);
}

void loader_failed(const std::string& error) {
  set_last_message(error);
  if (log_configured()) LOG_ERROR("%s", error);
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
  void* create_symbol = nullptr;
  if (library != nullptr) {
    dlerror();
    create_symbol = dlsym(library, HTTPS_CLIENT_CREATE_SYMBOL);
  }
  if (create_symbol == nullptr) {
    loader_failed("Failed to load the HTTPS component " + library_path_ + ": " + loader_error());
    return false;
  }
  auto create = reinterpret_cast<decltype(&agent_https_client_create)>(create_symbol);
  client_.reset(create(forward_log));
  if (!client_) {
    loader_failed("The HTTPS component " + library_path_ + " could not make a client");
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
  HTTPSAnswer answer;
  return PostWithAnswer(url, data, &answer);
}

bool HttpsComponent::PostWithAnswer(const std::string& url, const std::string& data,
                                    HTTPSAnswer* answer) {
  *answer = HTTPSAnswer();
  HTTPSClient* client = ready_.load(std::memory_order_acquire);
  if (client == nullptr) {
    LOG_DEBUG("Post to %s refused: the HTTPS component is not set up", url);
    return false;
  }
  return client->PostWithAnswer(url, data, answer);
}

std::string HttpsComponent::last_message() {
  MutexLock lock(&g_last_mutex);
  return g_last_message;
}

}  // namespace agent
