/*
 * Composes each log line inside its message object and writes it out when that object is
 * destroyed. The constructor puts the prefix (severity letter, local time, process and thread
 * number, file and line) into the line, callers stream their text after it, and the destructor
 * hands the result to Print. Print tries the log file when output is redirected and falls back to
 * standard error. Limits and file are static state shared by all threads; writing, rotating and
 * switching the file happen under one mutex.
 */
#include "base/log_lite.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>

namespace zelvar {

thread_local int g_log_tid = 0;

int LogMessage::min_log_level = 0;
uint64_t LogMessage::max_char_per_line = UINT64_MAX;
uint64_t LogMessage::max_size_ = 20971520;
bool LogMessage::redirect_ = false;
std::string LogMessage::log_file_;
std::ofstream LogMessage::ofs_;
Mutex LogMessage::mutex_;

namespace {

int ProcessId() {
  static const int pid = getpid();
  return pid;
}

}  // namespace

LogMessage::LogMessage(std::string_view severity, const char* file, int line)
    : level_(LogLevelString2int(severity)), fatal_(severity == "FATAL") {
  if (level_ >= min_log_level) {
    PrintType(severity);
    PrintDate();
    PrintThreadId();
    PrintFileInfo(file, line);
  }
}

LogMessage::~LogMessage() {
  if (level_ >= min_log_level) {
    const size_t size = line_.size();
    // A limit of 0 cannot cut the text into pieces (it would never advance):
    // the line is printed whole, as without a limit.
    if (size <= max_char_per_line || max_char_per_line == 0) {
      // The newline may move the text to the heap, so data() and size() are read only after it is
      // added.
      line_.stream() << '\n';
      Print(line_.data(), line_.size());
    } else {
      for (size_t pos = 0; pos < size; pos += max_char_per_line) {
        std::string piece(line_.data() + pos,
                          std::min<uint64_t>(max_char_per_line, size - pos));
        piece += '\n';
        Print(piece.data(), piece.size());
      }
    }
  }
  // Outside the level test, so a FATAL message ends the process even when min_log_level hides its
  // text. exit runs static destructors, and that of ofs_ flushes what the log file still buffers.
  if (fatal_) exit(1);
}

int LogMessage::LogLevelString2int(std::string_view severity) {
  if (severity == "FATAL") return 3;
  if (severity == "ERROR" || severity == "DFATAL") return 2;
  if (severity == "WARNING") return 1;
  return 0;
}

std::string LogMessage::LogLevelInt2String(int level) {
  switch (level) {
    case 1: return "WARNING";
    case 2: return "ERROR";
    case 3: return "FATAL";
    default: return "INFO";
  }
}

void LogMessage::PrintType(std::string_view severity) {
  if (!severity.empty()) stream() << severity[0];
}

void LogMessage::PrintDate() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm_time;
  localtime_r(&tv.tv_sec, &tm_time);
  char buffer[80];
  snprintf(buffer, sizeof(buffer), "%02d%02d %02d:%02d:%02d.%06ld",
           tm_time.tm_mon + 1, tm_time.tm_mday, tm_time.tm_hour,
           tm_time.tm_min, tm_time.tm_sec, static_cast<long>(tv.tv_usec));
  stream() << buffer;
}

void LogMessage::PrintThreadId() {
  const int pid = ProcessId();
  if (g_log_tid == 0) {
    // On Linux the first thread's id equals the process id, so it shows 1; a thread with id pid +
    // 4 shows 5.
    g_log_tid = static_cast<int>(syscall(SYS_gettid)) - pid + 1;
  }
  stream() << " " << pid << "/" << g_log_tid << " ";
}

void LogMessage::PrintFileInfo(const char* file, int line) {
  // Keep the last three path components; a name with fewer (or whose third
  // separator from the end is its first character) is printed whole.
  const std::string_view name(file);
  size_t pos = std::string_view::npos;
  bool shorten = true;
  // In "a/b/c/d" the separators are found at 5, 3 and 1, which leaves "b/c/d". Stopping at 0 also
  // keeps pos - 1 from wrapping round to a search from the end.
  for (int i = 0; i < 3; ++i) {
    pos = name.rfind('/', i == 0 ? std::string_view::npos : pos - 1);
    if (pos == std::string_view::npos || pos == 0) { shorten = false; break; }
  }
  stream() << (shorten ? name.substr(pos + 1) : name) << ":" << line << "] ";
}

void LogMessage::Print(const char* text, size_t size) {
  if (redirect_ && PrintToFile(text, size)) return;
  std::cerr.write(text, static_cast<std::streamsize>(size));
}

bool LogMessage::PrintToFile(const char* text, size_t size) {
  MutexLock lock(&mutex_);
  if (!ofs_.good()) return false;
  const std::streamoff position = ofs_.tellp();
  const uint64_t written = position < 0 ? 0 : static_cast<uint64_t>(position);
  // Text that fills the file exactly to the cap stays; one byte more rotates first. Text longer
  // than the cap rotates even an empty file, then goes whole into the new one.
  if (written + size > max_size_) {
    ofs_.close();
    std::rename(log_file_.c_str(), (log_file_ + ".old").c_str());
    ofs_.clear();
    ofs_.open(log_file_, std::ios::out | std::ios::trunc);
    if (!ofs_.good()) return false;
  }
  ofs_.write(text, static_cast<std::streamsize>(size));
  return ofs_.good();
}

bool LogMessage::Redirect(const std::string& path, bool append,
                          uint64_t max_size) {
  MutexLock lock(&mutex_);
  max_size_ = max_size;
  if (ofs_.is_open()) ofs_.close();
  if (path == "/dev/tty") {
    redirect_ = false;
    return true;
  }
  ofs_.clear();
  // ate puts the position at the end at once, so tellp counts the existing bytes towards the cap.
  ofs_.open(path, std::ios::out | (append ? std::ios::app | std::ios::ate : std::ios::trunc));
  if (!ofs_.good()) {
    redirect_ = false;
    return false;
  }
  redirect_ = true;
  log_file_ = path;
  return true;
}

}  // namespace zelvar
