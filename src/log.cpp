/*
 * Formats log records and writes them to a file, to stdout when debugging, and to stderr as a
 * fallback. One process-wide set of outputs behind a mutex is filled by config_logging and cleared
 * by reset_logging, and log_record picks the destinations from it. An atomic threshold mirrors
 * that setup, so log_enabled can answer without the lock. log_record does not consult the
 * threshold itself.
 */
#include "log.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>

#include "io.h"
#include "mutex.h"

namespace agent {
namespace {

struct Outputs {
  Mutex mutex;
  // Kept apart from the file's validity: it is true even when the file failed to open, and
  // log_record then sends full lines to stderr.
  bool configured GUARDED_BY(mutex) = false;
  bool to_stdout GUARDED_BY(mutex) = false;
  LogLevel file_level GUARDED_BY(mutex) = LogLevel::INFO;
  UniqueFd file GUARDED_BY(mutex);
};

Outputs& outputs() {
  // Never destroyed: threads that outlive main() may still log at exit.
  static Outputs* instance = new Outputs;
  return *instance;
}

// The lowest level any output takes; read without the lock on every record.
std::atomic<int> g_threshold{static_cast<int>(LogLevel::WARNING)};

thread_local std::string t_thread_name;

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::DEBUG: return "DEBUG";
    case LogLevel::INFO: return "INFO";
    case LogLevel::WARNING: return "WARNING";
    case LogLevel::ERROR: return "ERROR";
  }
  return "?";
}

std::string thread_name() {
  if (!t_thread_name.empty()) return t_thread_name;
  long tid = syscall(SYS_gettid);
  // On Linux the first thread's ID equals the process ID.
  if (tid == getpid()) return "main";
  return "thread-" + std::to_string(tid);
}

// "agent" from ".../src/agent.cpp".
std::string_view module_name(std::string_view path) {
  // The directory goes first, so a dot in it is not taken for the extension: "a.b/log" gives
  // "log".
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  size_t dot = path.rfind('.');
  if (dot != std::string_view::npos) path = path.substr(0, dot);
  return path;
}

std::string timestamp() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  localtime_r(&ts.tv_sec, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  // Written over strftime's terminator. The division truncates, so 999999999 ns gives ",999" and
  // never a fourth digit.
  snprintf(buf + n, sizeof buf - n, ",%03ld", ts.tv_nsec / 1000000);
  return buf;
}

std::string format_line(LogLevel level, const char* source_file,
                        const char* function, int line,
                        const std::string& message) {
  std::string out;
  out.reserve(96 + message.size());
  out += '[' + timestamp() + "] [";
  out += level_name(level);
  out += "] [processID:" + std::to_string(getpid()) + "] [";
  out += thread_name() + "] [";
  out += module_name(source_file);
  out += ':';
  out += function;
  out += ':' + std::to_string(line) + "] ";
  out += message;
  out += '\n';
  return out;
}

}  // namespace

bool config_logging(const std::string& file_path, bool debug) {
  Outputs& o = outputs();
  MutexLock lock(&o.mutex);
  o.configured = true;
  o.to_stdout = debug;
  o.file_level = debug ? LogLevel::DEBUG : LogLevel::INFO;
  o.file.reset(::open(file_path.c_str(),
                      O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644));
  // Changed under the lock, so that concurrent calls cannot leave the threshold of one with the
  // outputs of another.
  g_threshold = static_cast<int>(o.file_level);
  return o.file.valid();
}

void reset_logging() {
  Outputs& o = outputs();
  MutexLock lock(&o.mutex);
  o.configured = false;
  o.to_stdout = false;
  o.file.reset();
  g_threshold = static_cast<int>(LogLevel::WARNING);
}

void set_thread_name(const std::string& name) {
  t_thread_name = name;
  // Linux takes at most 15 bytes and a terminator, and rejects a longer name outright. Log lines
  // keep the full name.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

bool log_configured() {
  Outputs& o = outputs();
  MutexLock lock(&o.mutex);
  return o.configured;
}

bool log_enabled(LogLevel level) {
  // Relaxed order is enough because the outputs are read under the mutex; a thread may merely see
  // a new threshold a little late.
  return static_cast<int>(level) >= g_threshold.load(std::memory_order_relaxed);
}

std::string format_log_message(std::string_view fmt,
                               const std::vector<std::string>& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] == '%' && i + 1 < fmt.size()) {
      char c = fmt[i + 1];
      // A "%s" with no argument left is copied as it stands, as is any other "%x" pair; surplus
      // arguments are ignored. Inserted text is not scanned again, so a "%s" inside an argument
      // stays.
      if (c == 's' && next < args.size()) {
        out += args[next++];
        ++i;
        continue;
      }
      if (c == '%') {
        out += '%';
        ++i;
        continue;
      }
    }
    out += fmt[i];
  }
  return out;
}

std::string log_excerpt(std::string_view text, size_t max_bytes) {
  std::string out;
  // The limit counts input bytes, not escaped output: "ab", a line break and "cd" with a limit of
  // 3 give "ab\n... (5 bytes)", the break written as two characters.
  const std::string_view kept = text.substr(0, max_bytes);
  out.reserve(kept.size() + 32);
  for (char c : kept) {
    // With a signed char, bytes from 0x80 up would be negative and pass for control characters;
    // this way UTF-8 text stays readable.
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (u < 0x20 || u == 0x7f) {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", u);
      out += hex;
    } else {
      out += c;
    }
  }
  if (kept.size() < text.size()) {
    out += "... (" + std::to_string(text.size()) + " bytes)";
  }
  return out;
}

bool RateLimit::allow(long* suppressed) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const double now = static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
  MutexLock lock(&mutex_);
  // Windows are fixed, not sliding. With a burst of 2 and a period of 10 s, in a window opened at
  // 100 s, calls at 100 and 101 pass, 102 is held back, and 110 opens a new window and reports 1.
  if (now - window_start_ >= period_s_) {
    window_start_ = now;
    in_window_ = 0;
  }
  if (in_window_ >= burst_) {
    ++held_back_;
    return false;
  }
  ++in_window_;
  if (suppressed != nullptr) *suppressed = held_back_;
  held_back_ = 0;
  return true;
}

void log_record(LogLevel level, const char* source_file, const char* function,
                int line, const std::string& message) {
  Outputs& o = outputs();
  // Held across the writes, so lines of different threads do not mix; a blocked output therefore
  // holds up other logging threads too.
  MutexLock lock(&o.mutex);
  if (!o.configured) {
    if (level >= LogLevel::WARNING) write_all(STDERR_FILENO, message + "\n");
    return;
  }
  std::string text = format_line(level, source_file, function, line, message);
  if (o.to_stdout) write_all(STDOUT_FILENO, text);
  if (o.file.valid() && level >= o.file_level) {
    write_all(o.file.get(), text);
  } else if (!o.file.valid() && level >= LogLevel::WARNING) {
    // Without its file the agent's failures must still be seen somewhere.
    write_all(STDERR_FILENO, text);
  }
}

}  // namespace agent
