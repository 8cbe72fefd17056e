// The one logger of the agent ("agent"). Before config_logging() records of
// WARNING and above go to standard error as bare text and the rest is dropped;
// afterwards they go to standard output (debug only) and then to the log file.
// Thread-safe: one mutex guards the outputs, so lines never interleave.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "mutex.h"

namespace agent {

enum class LogLevel { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40 };

// Adds standard output at DEBUG when `debug` is set, then the file at DEBUG or
// INFO. Replaces outputs from an earlier call. False when the file cannot be
// opened (a symbolic link is never followed); the standard output part still
// applies then, and WARNING and ERROR lines go to standard error instead.
bool config_logging(const std::string& file_path, bool debug = false);

// Back to the state before config_logging(); lets tests start afresh.
void reset_logging();

// Names the calling thread in log lines (and in the kernel, up to 15 bytes).
void set_thread_name(const std::string& name);

bool log_enabled(LogLevel level);

// Whether config_logging() has given the logger its outputs.
bool log_configured();

// Substitutes each "%s" with the next argument and "%%" with "%". A message
// without arguments is taken as it stands.
std::string format_log_message(std::string_view fmt,
                               const std::vector<std::string>& args);

void log_record(LogLevel level, const char* source_file, const char* function,
                int line, const std::string& message);

// Text from a peer made fit for one log line: control characters escaped
// (\n, \xHH), so it cannot forge lines, at most `max_bytes` of it kept, and
// the full length said when cut.
std::string log_excerpt(std::string_view text, size_t max_bytes = 512);

// Lets at most `burst` events through in each `period_s` window; the rest
// are counted. Thread-safe.
class RateLimit {
 public:
  RateLimit(int burst, double period_s) : burst_(burst), period_s_(period_s) {}
  // True when this event may be reported; *suppressed (optional) is set to
  // how many were held back since the last one let through.
  bool allow(long* suppressed = nullptr);

 private:
  const int burst_;
  const double period_s_;
  Mutex mutex_;
  double window_start_ GUARDED_BY(mutex_) = -1e300;
  int in_window_ GUARDED_BY(mutex_) = 0;
  long held_back_ GUARDED_BY(mutex_) = 0;
};

inline std::string to_log_text(std::string_view s) { return std::string(s); }
inline std::string to_log_text(const char* s) { return s; }
template <typename T, typename = std::enable_if_t<std::is_arithmetic_v<T>>>
std::string to_log_text(T value) {
  return std::to_string(value);
}

template <typename... Args>
void log_at(LogLevel level, const char* source_file, const char* function,
            int line, std::string_view fmt, const Args&... args) {
  if (!log_enabled(level)) return;
  std::string message = sizeof...(args) == 0
                            ? std::string(fmt)
                            : format_log_message(fmt, {to_log_text(args)...});
  log_record(level, source_file, function, line, message);
}

}  // namespace agent

#define LOG_DEBUG(...) \
  ::agent::log_at(::agent::LogLevel::DEBUG, __FILE__, __func__, __LINE__, __VA_ARGS__)
#define LOG_INFO(...) \
  ::agent::log_at(::agent::LogLevel::INFO, __FILE__, __func__, __LINE__, __VA_ARGS__)
#define LOG_WARNING(...) \
  ::agent::log_at(::agent::LogLevel::WARNING, __FILE__, __func__, __LINE__, __VA_ARGS__)
#define LOG_ERROR(...) \
  ::agent::log_at(::agent::LogLevel::ERROR, __FILE__, __func__, __LINE__, __VA_ARGS__)
