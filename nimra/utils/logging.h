// The NN engine's own log line and check. Every engine message goes to
// standard error as one line: local time with milliseconds, the thread id in
// brackets, the severity and the text. A "FATAL" message ends the process
// with exit status 1 once the line is written.
//
//   NIMRA_LOG("WARNING") << "model version " << version;
//   NIMRA_CHECK(a.ndims() == 2) << "dims " << a.ndims();
//
// A failed check writes "Check failed at <unit>:<line> <text>", where <unit>
// is the checking source file's path from the project root without its
// extension ("nimra/core/tensor"). The names differ from the system logger's
// so that engine units can include both.
//
// A thread that reads a model file holds a ScopedThrowingChecks: its failed
// checks and FATAL messages then throw CheckError instead, so that a file the
// engine cannot use fails the load rather than ending the host.
#ifndef NIMRA_UTILS_LOGGING_H_
#define NIMRA_UTILS_LOGGING_H_

#include <sstream>
#include <stdexcept>
#include <string>

namespace zelvar {
namespace nimra {

// What a failed check or a FATAL message raises on a thread that holds a
// ScopedThrowingChecks: the message without time stamp, thread and severity
// ("Check failed at nimra/core/graph:229 Can not find x node in Graph.").
class CheckError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// While one lives, failed checks and FATAL messages of its thread throw
// CheckError (and write nothing) instead of ending the process. Guards nest.
// A check that fails while an exception unwinds the stack still ends the
// process, since a second exception would abort it.
class ScopedThrowingChecks {
 public:
  ScopedThrowingChecks();
  ~ScopedThrowingChecks();
  ScopedThrowingChecks(const ScopedThrowingChecks&) = delete;
  ScopedThrowingChecks& operator=(const ScopedThrowingChecks&) = delete;
};

class LogMessage {
 public:
  explicit LogMessage(const std::string& severity);
  // Throws CheckError for a FATAL message under a ScopedThrowingChecks.
  ~LogMessage() noexcept(false);
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;

  std::ostream& stream() { return stream_; }

 private:
  bool fatal_;
  size_t header_size_;  // of time stamp, thread and severity
  std::string severity_;
  std::ostringstream stream_;
};

namespace internal {

// Turns a stream expression into void so it can stand in a conditional.
struct LogMessageVoidify {
  void operator&(std::ostream&) {}
};

// The path of `file` (a __FILE__ value) from the project root, without its
// extension: "/src/nimra/core/tensor.cc" gives "nimra/core/tensor".
std::string UnitPath(const char* file);

}  // namespace internal
}  // namespace nimra
}  // namespace zelvar

#define NIMRA_LOG(severity) ::zelvar::nimra::LogMessage(severity).stream()

// The condition is evaluated first; nothing of the message (its text
// included) is evaluated when it holds.
#define NIMRA_CHECK(condition)                                           \
  (condition) ? (void)0                                                  \
              : ::zelvar::nimra::internal::LogMessageVoidify() &         \
                    ::zelvar::nimra::LogMessage("FATAL").stream()        \
                        << "Check failed at "                            \
                        << ::zelvar::nimra::internal::UnitPath(__FILE__) \
                        << ":" << __LINE__ << " "

#endif  // NIMRA_UTILS_LOGGING_H_
