// Messages of the speech-toolkit code (namespace kaldi): errors that print and
// then throw, warnings, log lines and verbose lines, all on standard error
// with a short "KIND (program function():dir/file.cc:line) " prefix.
//
//   KALDI_ERR << "Bad dimension " << dim;      // prints, then throws
//   KALDI_WARN << "Skipping " << key;
//   KALDI_VLOG(2) << Describe(x);              // evaluated only at verbose >=
//   2 KALDI_ASSERT(n > 0);                       // prints and aborts on
//   failure
#ifndef UTIL_KALDI_ERROR_H_
#define UTIL_KALDI_ERROR_H_

#include <cstdint>
#include <sstream>
#include <string>

#include "base/log_line.h"

namespace kaldi {

// The toolkit's program name ("prog:"), null until the option parser sets it
// from argv[0]; the option parser is its only writer.
extern char* g_program_name;
// The toolkit's verbose level, set through the standard option "verbose".
extern int32_t g_kaldi_verbose_level;

// g_program_name, or "" while it is unset. Never null.
const char* GetProgramName();

// A pointer into `path` keeping its last two '/'-separated components
// ("a/b/c/d" -> "c/d"; "/name" and "name" stay whole).
const char* GetShortFileName(const char* path);

// Prints its text and a newline to std::cerr when it ends, then throws
// std::runtime_error carrying the printed text (without the newline) unless
// an exception is already propagating, in which case it only prints.
class KaldiErrorMessage {
 public:
  KaldiErrorMessage(const char* func, const char* file, int32_t line);
  ~KaldiErrorMessage() noexcept(false);
  KaldiErrorMessage(const KaldiErrorMessage&) = delete;
  KaldiErrorMessage& operator=(const KaldiErrorMessage&) = delete;
  std::ostream& stream() { return line_.stream(); }

 private:
  zelvar::internal::LogLine line_;
};

// Prints "WARNING (...) text" as one line to standard error.
class KaldiWarnMessage {
 public:
  KaldiWarnMessage(const char* func, const char* file, int32_t line);
  ~KaldiWarnMessage();
  KaldiWarnMessage(const KaldiWarnMessage&) = delete;
  KaldiWarnMessage& operator=(const KaldiWarnMessage&) = delete;
  std::ostream& stream() { return line_.stream(); }

 private:
  zelvar::internal::LogLine line_;
};

// Prints "LOG (...) text" as one line to standard error.
class KaldiLogMessage {
 public:
  KaldiLogMessage(const char* func, const char* file, int32_t line);
  ~KaldiLogMessage();
  KaldiLogMessage(const KaldiLogMessage&) = delete;
  KaldiLogMessage& operator=(const KaldiLogMessage&) = delete;
  std::ostream& stream() { return line_.stream(); }

 private:
  zelvar::internal::LogLine line_;
};

// Prints "VLOG[v] (...) text" as one line to standard error. The level test
// is made at the call site (KALDI_VLOG), not here.
class KaldiVlogMessage {
 public:
  KaldiVlogMessage(const char* func, const char* file, int32_t line,
                   int32_t verbose_level);
  ~KaldiVlogMessage();
  KaldiVlogMessage(const KaldiVlogMessage&) = delete;
  KaldiVlogMessage& operator=(const KaldiVlogMessage&) = delete;
  std::ostream& stream() { return line_.stream(); }

 private:
  zelvar::internal::LogLine line_;
};

// Prints "KALDI_ASSERT: at prog func:dir/file:line, failed: cond" and aborts.
[[noreturn]] void KaldiAssertFailure_(const char* func, const char* file,
                                      int32_t line, const char* cond_str);

}  // namespace kaldi

#define KALDI_ERR \
  ::kaldi::KaldiErrorMessage(__func__, __FILE__, __LINE__).stream()
#define KALDI_WARN \
  ::kaldi::KaldiWarnMessage(__func__, __FILE__, __LINE__).stream()
#define KALDI_LOG \
  ::kaldi::KaldiLogMessage(__func__, __FILE__, __LINE__).stream()

// The test comes first: a suppressed message is never built and the
// expressions streamed into it are not evaluated.
#define KALDI_VLOG(v)                             \
  if (!(::kaldi::g_kaldi_verbose_level >= (v))) { \
  } else                                          \
    ::kaldi::KaldiVlogMessage(__func__, __FILE__, __LINE__, (v)).stream()

#define KALDI_ASSERT(cond)                                               \
  do {                                                                   \
    if (!(cond))                                                         \
      ::kaldi::KaldiAssertFailure_(__func__, __FILE__, __LINE__, #cond); \
  } while (0)

#endif  // UTIL_KALDI_ERROR_H_
