// The HTTPS component as the agent sees it: an HTTPSClient that loads the
// component's shared library on the first SetInfo and forwards to the client
// it makes. Only the local master calls SetInfo, so only it maps libcurl and
// OpenSSL. Thread-safe: PostToQuorvin from any number of threads once
// SetInfo has returned true.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "https_client.h"
#include "mutex.h"

namespace agent {

// get_work_directory() + "/lib/libagent_https.so".
std::string default_https_library_path();

class HttpsComponent : public HTTPSClient {
 public:
  explicit HttpsComponent(std::string library_path);
  ~HttpsComponent() override;

  // Loads the library when not loaded yet, then configures its client.
  // False, with an ERROR line naming the file, when the library cannot be
  // loaded or lacks its factory.
  bool SetInfo(const std::string& ip, int port,
               const std::string& workDir) override;
  // False until SetInfo has returned true.
  bool PostToQuorvin(const std::string& url, const std::string& data) override;
  bool PostWithAnswer(const std::string& url, const std::string& data,
                      HTTPSAnswer* answer) override;

  // The last message of any component in this process, or of its loading:
  // why the last call failed, for a report made before the log exists.
  static std::string last_message();

 private:
  bool load() REQUIRES(mutex_);

  const std::string library_path_;
  Mutex mutex_;  // serialises SetInfo
  std::unique_ptr<HTTPSClient> client_ GUARDED_BY(mutex_);
  std::atomic<HTTPSClient*> ready_{nullptr};  // client_ once set up, else null
};

}  // namespace agent
