/*
 * Builds toolkit messages in a line buffer and sends them to standard error when the message
 * object is destroyed. The constructors write the kind and a shared prefix, callers stream their
 * text after it, and the destructors print. An error then throws as well, while a failed assertion
 * prints directly and aborts the process.
 */
#include "util/kaldi-error.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <stdexcept>

namespace kaldi {

char* g_program_name = nullptr;
int32_t g_kaldi_verbose_level = 0;

const char* GetProgramName() {
  return g_program_name == nullptr ? "" : g_program_name;
}

const char* GetShortFileName(const char* path) {
  const char* last = std::strrchr(path, '/');
  if (last == nullptr || last == path) return path;
  // Walk back from the last slash to the character after the one before it.
  for (const char* p = last; p > path; --p) {
    // For "/a/b" the walk stops at 'a' and gives "a/b". For "a/b//c" it stops at once, because the
    // empty component between the two slashes counts, and gives "/c".
    if (p[-1] == '/') return p;
  }
  return path;
}

namespace {

// Writes "(" P F "():" S ":" L ") " after the kind, shared by all messages.
void WritePrefixTail(std::ostream& os, const char* func, const char* file,
                     int32_t line) {
  // Nothing is put between program and function name, so the program name has to bring its own
  // ':', as in "(prog:Fn():".
  os << " (" << GetProgramName() << func << "():" << GetShortFileName(file)
     << ":" << line << ") ";
}

// One write, so the line leaves in one piece. The text ends at its first
// NUL, as a C string would.
void PrintLine(zelvar::internal::LogLine* line) {
  // Measured before the newline is appended, so it equals size() - 1 below only if the text holds
  // no NUL. For "ab\0cd" it is 2 while size() becomes 6, and "ab" and the newline are written
  // separately.
  const size_t size = strnlen(line->data(), line->size());
  line->stream() << '\n';
  if (size == line->size() - 1) {
    std::fwrite(line->data(), 1, line->size(), stderr);
  } else {
    std::fwrite(line->data(), 1, size, stderr);
    std::fputc('\n', stderr);
  }
}

}  // namespace

KaldiErrorMessage::KaldiErrorMessage(const char* func, const char* file,
                                     int32_t line) {
  line_.stream() << "ERROR";
  WritePrefixTail(line_.stream(), func, file, line);
}

KaldiErrorMessage::~KaldiErrorMessage() noexcept(false) {
  const std::string text(line_.data(), line_.size());
  std::cerr << text;
  std::cerr << "\n";
  // A second exception leaving a destructor during unwinding would terminate the program. The
  // destructor is declared noexcept(false) because destructors are otherwise implicitly noexcept.
  if (std::uncaught_exceptions() == 0) throw std::runtime_error(text);
}

KaldiWarnMessage::KaldiWarnMessage(const char* func, const char* file,
                                   int32_t line) {
  line_.stream() << "WARNING";
  WritePrefixTail(line_.stream(), func, file, line);
}

KaldiWarnMessage::~KaldiWarnMessage() { PrintLine(&line_); }

KaldiLogMessage::KaldiLogMessage(const char* func, const char* file,
                                 int32_t line) {
  line_.stream() << "LOG";
  WritePrefixTail(line_.stream(), func, file, line);
}

KaldiLogMessage::~KaldiLogMessage() { PrintLine(&line_); }

KaldiVlogMessage::KaldiVlogMessage(const char* func, const char* file,
                                   int32_t line, int32_t verbose_level) {
  line_.stream() << "VLOG[" << verbose_level << "]";
  WritePrefixTail(line_.stream(), func, file, line);
}

KaldiVlogMessage::~KaldiVlogMessage() { PrintLine(&line_); }

void KaldiAssertFailure_(const char* func, const char* file, int32_t line,
                         const char* cond_str) {
  std::cerr << "KALDI_ASSERT: at " << GetProgramName() << func << ":"
            << GetShortFileName(file) << ":" << line << ", failed: " << cond_str
            << "\n";
  // std::abort runs no destructors and need not flush streams, so the text is pushed out first.
  std::cerr.flush();
  std::abort();
}

}  // namespace kaldi
