#include "nimra/utils/logging.h"

#include <pthread.h>
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <iostream>
#include <vector>

namespace zelvar {
namespace nimra {

namespace {

// The number of ScopedThrowingChecks alive on this thread.
thread_local int throwing_checks = 0;

}  // namespace

ScopedThrowingChecks::ScopedThrowingChecks() { ++throwing_checks; }

ScopedThrowingChecks::~ScopedThrowingChecks() { --throwing_checks; }

LogMessage::LogMessage(const std::string& severity)
    : fatal_(severity == "FATAL"), severity_(severity) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  time_t seconds = now.tv_sec;
  struct tm local;
  localtime_r(&seconds, &local);
  char stamp[80];
  snprintf(stamp, sizeof(stamp), "%04d-%02d-%02d %02d:%02d:%02d.%03d",
           local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
           local.tm_min, local.tm_sec, static_cast<int>(now.tv_usec / 1000));
  stream_ << stamp << "["
          << static_cast<unsigned long>(pthread_self())  // NOLINT
          << "] " << severity_ << "  ";
  header_size_ = stream_.str().size();
}

LogMessage::~LogMessage() noexcept(false) {
  // Not while an exception unwinds the stack (a check in a destructor):
  // a second one would abort the process.
  if (fatal_ && throwing_checks > 0 && std::uncaught_exceptions() == 0) {
    throw CheckError(stream_.str().substr(header_size_));
  }
  // One insertion per line, so that lines of different threads never mix.
  std::string line = stream_.str();
  line += '\n';
  std::cerr << line;
  if (fatal_) exit(1);
}

namespace internal {

namespace {

// Resolves "." and ".." components of an absolute path lexically.
std::string Normalize(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out;
  for (const std::string& part : parts) out += "/" + part;
  return out;
}

}  // namespace

std::string UnitPath(const char* file) {
  // __FILE__ is absolute, or relative to the build directory where the
  // compiler runs (a compiler cache may rewrite absolute paths so).
  std::string path(file);
  if (path.empty() || path[0] != '/') path = NIMRA_BUILD_DIR "/" + path;
  path = Normalize(path);
  const std::string root = Normalize(NIMRA_SOURCE_ROOT) + "/";
  if (path.compare(0, root.size(), root) == 0) path.erase(0, root.size());
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    path.erase(dot);
  }
  return path;
}

}  // namespace internal
}  // namespace nimra
}  // namespace zelvar
