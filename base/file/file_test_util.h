// Helpers for tests that read configuration files: a fresh temporary file
// holding a given text. Test programs only; the caller deletes the file.
#ifndef BASE_FILE_FILE_TEST_UTIL_H_
#define BASE_FILE_FILE_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/file/file.h"

namespace zelvar {

// Writes `text` to a new file under /tmp and returns its path (a failure to
// create or write it fails the calling test).
inline std::string WriteTempFile(const std::string& text) {
  char path[] = "/tmp/zelvar_config_XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
  EXPECT_TRUE(File::WriteStringToFile(text, path, false));
  return path;
}

}  // namespace zelvar

#endif  // BASE_FILE_FILE_TEST_UTIL_H_
