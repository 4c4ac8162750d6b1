#include "base/log_lite.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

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

LogMessage::LogMessage(const std::string& severity, const std::string& file,
                       int line)
    : fatal_(severity == "FATAL"), severity_(severity) {
  if (LogLevelString2int(severity_) >= min_log_level) {
    PrintType();
    PrintDate();
    PrintThreadId();
    PrintFileInfo(file, line);
  }
}

LogMessage::~LogMessage() {
  if (LogLevelString2int(severity_) >= min_log_level) {
    const std::string text = stream_.str();
    // A limit of 0 cannot cut the text into pieces (it would never advance):
    // the line is printed whole, as without a limit.
    if (text.size() <= max_char_per_line || max_char_per_line == 0) {
      Print(text);
    } else {
      for (size_t pos = 0; pos < text.size(); pos += max_char_per_line) {
        Print(text.substr(pos, max_char_per_line));
      }
    }
  }
  if (fatal_) exit(1);
}

int LogMessage::LogLevelString2int(const std::string& severity) {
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

void LogMessage::PrintType() {
  if (!severity_.empty()) stream_ << severity_[0];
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
  stream_ << buffer;
}

void LogMessage::PrintThreadId() {
  const int pid = ProcessId();
  if (g_log_tid == 0) {
    g_log_tid = static_cast<int>(syscall(SYS_gettid)) - pid + 1;
  }
  stream_ << " " << pid << "/" << g_log_tid << " ";
}

void LogMessage::PrintFileInfo(const std::string& file, int line) {
  // Keep the last three path components; a name with fewer (or whose third
  // separator from the end is its first character) is printed whole.
  size_t pos = std::string::npos;
  bool shorten = true;
  for (int i = 0; i < 3; ++i) {
    pos = file.rfind('/', i == 0 ? std::string::npos : pos - 1);
    if (pos == std::string::npos || pos == 0) { shorten = false; break; }
  }
  stream_ << (shorten ? file.substr(pos + 1) : file) << ":" << line << "] ";
}

void LogMessage::Print(const std::string& text) {
  if (redirect_ && PrintToFile(text)) return;
  std::cerr << (text + "\n");
}

bool LogMessage::PrintToFile(const std::string& text) {
  MutexLock lock(&mutex_);
  if (!ofs_.good()) return false;
  const std::streamoff position = ofs_.tellp();
  const uint64_t written = position < 0 ? 0 : static_cast<uint64_t>(position);
  if (written + text.size() + 1 > max_size_) {
    ofs_.close();
    std::rename(log_file_.c_str(), (log_file_ + ".old").c_str());
    ofs_.clear();
    ofs_.open(log_file_, std::ios::out | std::ios::trunc);
    if (!ofs_.good()) return false;
  }
  ofs_ << (text + "\n");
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
