// Helpers for tests of the configuration schemas: a fresh temporary file
// holding a given text, and a text parse that leaves required fields
// unchecked. Test programs only.
#ifndef BASE_FILE_PROTO_TEST_UTIL_H_
#define BASE_FILE_PROTO_TEST_UTIL_H_

#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/file/file.h"

namespace zelvar {

// Writes `text` to a new file under /tmp and returns its path (a failure to
// create or write it fails the calling test). The caller deletes the file.
inline std::string WriteTempFile(const std::string& text) {
  char path[] = "/tmp/zelvar_config_XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
  EXPECT_TRUE(File::WriteStringToFile(text, path, false));
  return path;
}

// Parses text without the check for required fields.
inline bool ParsePartial(const std::string& text,
                         google::protobuf::Message* m) {
  google::protobuf::TextFormat::Parser parser;
  parser.AllowPartialMessage(true);
  return parser.ParseFromString(text, m);
}

}  // namespace zelvar

#endif  // BASE_FILE_PROTO_TEST_UTIL_H_
