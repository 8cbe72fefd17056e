// HTTPSClient over libcurl. Each post runs on an easy handle taken from a
// small pool, so concurrent posts proceed in parallel and a thread that posts
// again usually gets back the handle, and thereby the kept-alive connection,
// it used before. The pool and the settings are guarded by one mutex that is
// never held during network I/O.
#include <curl/curl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "https_client.h"
#include "tls_files.h"

namespace https {
namespace {

constexpr long kConnectTimeoutMs = 3000;
constexpr long kPostTimeoutMs = 10000;
// Three threads post in the local master; one spare.
constexpr size_t kMaxIdleHandles = 4;
constexpr size_t kMaxLoggedAnswer = 200;

enum Level { kDebug = 10, kInfo = 20, kWarning = 30, kError = 40 };

// Where posts go and with which TLS files; fixed once made.
struct Settings {
  std::string origin;  // "https://host:port"
  TlsFiles tls;
};

// One easy handle with the buffers its callbacks write to.
struct Handle {
  ~Handle() { curl_easy_cleanup(curl); }
  CURL* curl = nullptr;
  std::shared_ptr<const Settings> settings;
  char error[CURL_ERROR_SIZE] = {};
  std::string answer;  // the start of the server's answer, for the log
};

size_t keep_answer_start(char* data, size_t size, size_t count, void* user) {
  auto* answer = static_cast<std::string*>(user);
  size_t bytes = size * count;
  if (answer->size() < kMaxLoggedAnswer) {
    answer->append(data, std::min(bytes, kMaxLoggedAnswer - answer->size()));
  }
  return bytes;
}

// What kind of failure a post met, in the words a user looks for; empty
// when the text of libcurl says it best.
std::string failure_kind(CURLcode rc, const std::string& text, bool client_cert) {
  // A server that refuses the client's certificate says so in an alert that
  // may come only with the first read after the handshake, or just closes.
  for (const char* alert : {"certificate required", "bad certificate", "alert unknown ca",
                            "certificate unknown"}) {
    if (text.find(alert) != std::string::npos) return "client certificate refused by the server";
  }
  if (rc == CURLE_SSL_CONNECT_ERROR || rc == CURLE_RECV_ERROR || rc == CURLE_SEND_ERROR ||
      rc == CURLE_GOT_NOTHING) {
    return client_cert ? "TLS connection closed by the server, which may refuse the client "
                         "certificate"
                       : "TLS connection closed by the server, which may require a client "
                         "certificate (none is set up)";
  }
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST: return "name resolution failed";
    case CURLE_COULDNT_CONNECT: return "connection refused";
    case CURLE_OPERATION_TIMEDOUT: return "timed out";
    case CURLE_PEER_FAILED_VERIFICATION: return "TLS verification of the server failed";
    case CURLE_SSL_CACERT_BADFILE: return "CA file unusable";
    case CURLE_SSL_CERTPROBLEM: return "client certificate unusable";
    case CURLE_SSL_CONNECT_ERROR: return "TLS handshake failed";
    default: return "";
  }
}

bool valid_host_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ||
         c == ':' || c == '%' || c == '_';
}

// The host part of the URL: IPv6 literals in brackets, a zone's "%" encoded.
// False for text that would change the meaning of the URL.
bool host_for_url(std::string ip, std::string* host) {
  if (ip.size() > 2 && ip.front() == '[' && ip.back() == ']') {
    ip = ip.substr(1, ip.size() - 2);
  }
  if (ip.empty()) return false;
  for (char c : ip) {
    if (!valid_host_char(c)) return false;
  }
  if (ip.find(':') == std::string::npos) {
    *host = ip;
    return true;
  }
  *host = "[";
  for (char c : ip) *host += c == '%' ? std::string("%25") : std::string(1, c);
  *host += "]";
  return true;
}

class CurlHttpsClient final : public HTTPSClient {
 public:
  explicit CurlHttpsClient(HTTPSClientLogFn log);
  ~CurlHttpsClient() override;

  bool SetInfo(const std::string& ip, int port,
               const std::string& workDir) override;
  bool PostToQuorvin(const std::string& url, const std::string& data) override;
  bool PostWithAnswer(const std::string& url, const std::string& data,
                      HTTPSAnswer* answer) override;

 private:
  bool configure(const std::string& ip, int port, const std::string& work_dir);
  bool post(const std::string& url, const std::string& data, HTTPSAnswer* answer);
  std::unique_ptr<Handle> acquire();
  std::unique_ptr<Handle> make_handle(std::shared_ptr<const Settings> settings);
  void release(std::unique_ptr<Handle> handle);
  void log(int level, const char* function, int line,
           const std::string& message) const;

  const HTTPSClientLogFn log_;
  curl_slist* headers_ = nullptr;  // read-only after construction

  std::mutex mutex_;
  std::shared_ptr<const Settings> settings_;   // guarded by mutex_
  std::vector<std::unique_ptr<Handle>> idle_;  // guarded by mutex_
};

#define HTTPS_LOG(level, message) log(level, __func__, __LINE__, message)

CurlHttpsClient::CurlHttpsClient(HTTPSClientLogFn log) : log_(log) {
  // "Expect:" stops curl from waiting for a "100 Continue" on larger bodies.
  for (const char* header : {"Content-Type: application/json",
                             "Accept: application/json", "Expect:"}) {
    headers_ = curl_slist_append(headers_, header);
  }
}

CurlHttpsClient::~CurlHttpsClient() {
  idle_.clear();
  curl_slist_free_all(headers_);
}

void CurlHttpsClient::log(int level, const char* function, int line,
                          const std::string& message) const {
  if (log_ != nullptr) log_(level, __FILE__, function, line, message.c_str());
}

bool CurlHttpsClient::SetInfo(const std::string& ip, int port,
                              const std::string& workDir) {
  try {
    return configure(ip, port, workDir);
  } catch (const std::exception& e) {
    HTTPS_LOG(kError, std::string("HTTPS set-up failed: ") + e.what());
    return false;
  }
}

bool CurlHttpsClient::PostToQuorvin(const std::string& url,
                                    const std::string& data) {
  HTTPSAnswer answer;
  return PostWithAnswer(url, data, &answer);
}

bool CurlHttpsClient::PostWithAnswer(const std::string& url, const std::string& data,
                                     HTTPSAnswer* answer) {
  *answer = HTTPSAnswer();
  try {
    return post(url, data, answer);
  } catch (const std::exception& e) {
    HTTPS_LOG(kDebug, "Post to " + url + " failed: " + e.what());
    return false;
  }
}

bool CurlHttpsClient::configure(const std::string& ip, int port,
                                const std::string& work_dir) {
  auto settings = std::make_shared<Settings>();
  std::string host;
  if (!host_for_url(ip, &host)) {
    HTTPS_LOG(kError, "HTTPS server address '" + ip + "' is not a host name or IP address");
    return false;
  }
  if (port < 1 || port > 65535) {
    HTTPS_LOG(kError, "HTTPS server port " + std::to_string(port) +
                          " is outside 1-65535");
    return false;
  }
  struct stat st;
  if (stat(work_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    HTTPS_LOG(kError, "HTTPS directory " + work_dir + " is not a directory");
    return false;
  }
  std::string error;
  if (!find_tls_files(work_dir, &settings->tls, &error)) {
    HTTPS_LOG(kError, "HTTPS set-up failed: " + error);
    return false;
  }
  settings->origin = "https://" + host + ":" + std::to_string(port);
  const TlsFiles& tls = settings->tls;
  HTTPS_LOG(kInfo, "HTTPS posts go to " + settings->origin + "; trusted: " +
                       (tls.ca_file.empty() ? "system store" : tls.ca_file) +
                       "; client certificate: " +
                       (tls.cert_file.empty() ? "none" : tls.cert_file));
  std::vector<std::unique_ptr<Handle>> old;  // cleaned up outside the lock
  std::lock_guard<std::mutex> lock(mutex_);
  settings_ = std::move(settings);
  old.swap(idle_);
  return true;
}

bool CurlHttpsClient::post(const std::string& url, const std::string& data,
                           HTTPSAnswer* answer) {
  if (url.empty() || url.front() != '/') {
    HTTPS_LOG(kDebug, "Post to '" + url + "' refused: not a path");
    return false;
  }
  std::unique_ptr<Handle> handle = acquire();
  if (!handle) return false;
  const std::string target = handle->settings->origin + url;
  handle->error[0] = '\0';
  handle->answer.clear();
  CURL* curl = handle->curl;
  CURLcode rc = curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
  if (rc == CURLE_OK) rc = curl_easy_setopt(curl, CURLOPT_POSTFIELDS, data.data());
  if (rc == CURLE_OK) {
    rc = curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                          static_cast<curl_off_t>(data.size()));
  }
  if (rc == CURLE_OK) rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  const std::string reason = handle->error[0] ? handle->error : curl_easy_strerror(rc);
  const bool client_cert = !handle->settings->tls.cert_file.empty();
  const std::string ca_file = handle->settings->tls.ca_file;
  answer->text = std::move(handle->answer);
  release(std::move(handle));
  if (rc != CURLE_OK) {
    const std::string kind = failure_kind(rc, reason, client_cert);
    // An unknown issuer is mostly a CA file missing or not the server's.
    const std::string trusted =
        rc != CURLE_PEER_FAILED_VERIFICATION ? ""
        : ca_file.empty() ? " (trusted: the system's store, as the HTTPS directory has no ca.crt)"
                          : " (trusted: " + ca_file + " alone)";
    answer->text = (kind.empty() ? "" : kind + ": ") + reason + trusted;
    HTTPS_LOG(kDebug, "Post to " + target + " failed: " + answer->text);
    return false;
  }
  answer->status = status;
  if (status < 200 || status > 299) {
    HTTPS_LOG(kDebug, "Post to " + target + " answered with status " +
                          std::to_string(status) + ": " + answer->text);
    return false;
  }
  return true;
}

std::unique_ptr<Handle> CurlHttpsClient::acquire() {
  std::shared_ptr<const Settings> settings;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!idle_.empty()) {
      std::unique_ptr<Handle> handle = std::move(idle_.back());
      idle_.pop_back();
      return handle;
    }
    settings = settings_;
  }
  if (!settings) {
    HTTPS_LOG(kDebug, "Post refused: the HTTPS client is not set up");
    return nullptr;
  }
  return make_handle(std::move(settings));
}

void CurlHttpsClient::release(std::unique_ptr<Handle> handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A handle made for earlier settings, or one too many, is cleaned up when
  // `handle` goes out of scope, after the lock.
  if (handle->settings == settings_ && idle_.size() < kMaxIdleHandles) {
    idle_.push_back(std::move(handle));
  }
}

std::unique_ptr<Handle> CurlHttpsClient::make_handle(
    std::shared_ptr<const Settings> settings) {
  auto handle = std::make_unique<Handle>();
  handle->curl = curl_easy_init();
  handle->settings = std::move(settings);
  CURL* c = handle->curl;
  const TlsFiles& tls = handle->settings->tls;
  bool ok =
      c != nullptr &&
      // Timers by polling rather than SIGALRM: several threads post at once.
      curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kPostTimeoutMs) == CURLE_OK &&
      // The server is named by address; a proxy from the environment would
      // send the reports elsewhere.
      curl_easy_setopt(c, CURLOPT_PROXY, "") == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_POST, 1L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers_) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, keep_answer_start) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_WRITEDATA, &handle->answer) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_ERRORBUFFER, handle->error) == CURLE_OK &&
      // An operator's ca.crt is the only trust anchor: the system's CA
      // directory, which libcurl searches beside it by default, is dropped.
      (tls.ca_file.empty() ||
       (curl_easy_setopt(c, CURLOPT_CAINFO, tls.ca_file.c_str()) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_CAPATH, nullptr) == CURLE_OK)) &&
      (tls.cert_file.empty() ||
       (curl_easy_setopt(c, CURLOPT_SSLCERT, tls.cert_file.c_str()) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_SSLCERTTYPE, "PEM") == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_SSLKEY, tls.key_file.c_str()) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_SSLKEYTYPE, "PEM") == CURLE_OK));
  if (!ok) {
    HTTPS_LOG(kDebug, "Post refused: this libcurl lacks an option the HTTPS client needs");
    return nullptr;
  }
  return handle;
}

std::once_flag g_curl_init_once;
CURLcode g_curl_init = CURLE_FAILED_INIT;

}  // namespace
}  // namespace https

extern "C" HTTPSClient* agent_https_client_create(HTTPSClientLogFn log) {
  // libcurl is set up once for the process and never torn down: the library
  // stays loaded until the process ends.
  std::call_once(https::g_curl_init_once, [] {
    // libcurl opens SSLKEYLOGFILE, when set, at its set-up and writes every
    // TLS secret there: hidden from it for that moment, then put back for
    // the rank's program, which inherits the launcher's environment.
    const char* keylog = getenv("SSLKEYLOGFILE");
    const std::string saved = keylog != nullptr ? keylog : "";
    if (keylog != nullptr) unsetenv("SSLKEYLOGFILE");
    https::g_curl_init = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (keylog != nullptr) setenv("SSLKEYLOGFILE", saved.c_str(), 1);
  });
  if (https::g_curl_init != CURLE_OK) {
    if (log != nullptr) {
      log(https::kError, __FILE__, __func__, __LINE__,
          (std::string("libcurl initialisation failed: ") +
           curl_easy_strerror(https::g_curl_init)).c_str());
    }
    return nullptr;
  }
  try {
    return new https::CurlHttpsClient(log);
  } catch (const std::exception&) {
    return nullptr;
  }
}
