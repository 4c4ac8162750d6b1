// Logging for all of the system's own code: one zelvar::LogMessage per
// statement, written to standard error (or a size-capped log file) as one
// line with a fixed prefix, and the LOG / VLOG / CHECK / CHECK_NOTNULL macros.
//
//   LOG("INFO") << "loaded " << n << " states";
//   VLOG(2) << "expensive " << Describe(x);   // Describe runs only when v >= 2
//   CHECK(fd >= 0) << " while opening " << path;
//
// A "FATAL" message, a failed CHECK and a null CHECK_NOTNULL end the process
// with exit status 1 right after the line is written. A line is composed in a
// per-thread buffer (base/log_line.h): logging allocates nothing unless the
// line outgrows it.
#ifndef BASE_LOG_LITE_H_
#define BASE_LOG_LITE_H_

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "base/log_line.h"
#include "base/mutex.h"

// The verbosity flag `v`. The variable is the graph library's own (defined in
// libfst), so `--v=N` sets one number that both loggers read.
extern int32_t FLAGS_v;

namespace zelvar {

// The per-thread number printed in the prefix; 0 until first computed.
extern thread_local int g_log_tid;

class LogMessage {
 public:
  // `file` must outlive the message (a literal such as __FILE__ does).
  LogMessage(std::string_view severity, const char* file, int line);
  ~LogMessage();
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;

  std::ostream& stream() { return line_.stream(); }

  // "FATAL" 3, "ERROR" and "DFATAL" 2, "WARNING" 1, anything else 0.
  static int LogLevelString2int(std::string_view severity);
  // 1 "WARNING", 2 "ERROR", 3 "FATAL", every other value "INFO".
  static std::string LogLevelInt2String(int level);

  // Sends later lines to `path` (appending or truncating), rotating it to
  // `path`.old when it would grow past `max_size` bytes; "/dev/tty" sends
  // them back to standard error. False when the file cannot be opened.
  static bool Redirect(const std::string& path, bool append, uint64_t max_size);

  static int min_log_level;
  static uint64_t max_char_per_line;
  static uint64_t max_size_;
  static bool redirect_;
  static std::string log_file_;
  static std::ofstream ofs_;
  static Mutex mutex_;

 private:
  void PrintType(std::string_view severity);
  void PrintDate();
  void PrintThreadId();
  void PrintFileInfo(const char* file, int line);
  // Writes `size` bytes ending in the line's newline in one piece.
  static void Print(const char* text, size_t size);
  // False when the line could not go to the file (it then goes to stderr).
  static bool PrintToFile(const char* text, size_t size);

  const int level_;
  const bool fatal_;
  internal::LogLine line_;
};

namespace internal {

// Turns a stream expression into void so it can stand in a conditional.
struct LogMessageVoidify {
  void operator&(std::ostream&) {}
};

template <typename T>
T* CheckNotNull(const char* file, int line, const char* text, T* ptr) {
  if (ptr == nullptr) {
    LogMessage("FATAL", __FILE__, __LINE__).stream()
        << text << ":" << file << ":" << line;
  }
  return ptr;
}

}  // namespace internal
}  // namespace zelvar

#define LOG(severity) \
  ::zelvar::LogMessage((severity), __FILE__, __LINE__).stream()

#define VLOG(n)                              \
  !(::FLAGS_v >= (n))                        \
      ? (void)0                              \
      : ::zelvar::internal::LogMessageVoidify() & LOG("INFO")

#define CHECK(condition)                                              \
  (condition) ? (void)0                                               \
              : ::zelvar::internal::LogMessageVoidify() &             \
                    LOG("FATAL") << "Check failed at " << __FILE__ << ":" \
                                 << __LINE__

#define CHECK_NOTNULL(ptr)                                              \
  ::zelvar::internal::CheckNotNull(__FILE__, __LINE__,                  \
                                   "'" #ptr "' must not be NULL", (ptr))

#endif  // BASE_LOG_LITE_H_
