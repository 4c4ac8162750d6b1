// Test helper: checks that the usage text the flags print (ShowUsage) lists a
// table of flags, each with its type, default and help line, so that a test
// of a library's start-up flags need only give the table.
#ifndef BASE_FLAGS_USAGE_FOR_TEST_H_
#define BASE_FLAGS_USAGE_FOR_TEST_H_

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "base/flags_lite.h"

namespace zelvar {
namespace test_support {

// One flag as the usage text shows it. A null `default_text` stands for a
// URL of the configuration service, whose host is not fixed: the default
// then only has to be a quoted "http://" text.
struct FlagEntry {
  const char* name;
  const char* type;
  const char* default_text;
  const char* help;
};

// What ShowUsage prints (to stderr).
inline std::string UsageOutput() {
  ::testing::internal::CaptureStderr();
  ShowUsage();
  return ::testing::internal::GetCapturedStderr();
}

// Expects `usage` to hold the line "--name: type = T, default = D" of
// `flag`, followed by its help line.
inline void ExpectFlagListed(const std::string& usage, const FlagEntry& flag) {
  SCOPED_TRACE(flag.name);
  const std::string head = std::string("]     --") + flag.name +
                           ": type = " + flag.type + ", default = ";
  const size_t at = usage.find(head);
  ASSERT_NE(at, std::string::npos) << usage.substr(0, 600);
  const size_t line_end = usage.find('\n', at);
  const std::string default_text =
      usage.substr(at + head.size(), line_end - at - head.size());
  if (flag.default_text != nullptr) {
    EXPECT_EQ(default_text, flag.default_text);
  } else {
    EXPECT_EQ(default_text.rfind("\"http://", 0), 0u) << default_text;
  }
  const std::string help_line = std::string("\n      ") + flag.help + "\n";
  EXPECT_EQ(usage.compare(line_end, help_line.size(), help_line), 0)
      << usage.substr(line_end, help_line.size());
}

// ExpectFlagListed for every entry of `flags`.
// Parses `args` (the program name first) with SetFlags removing what it
// reads, and expects every flag to be taken without a word on stderr.
inline void ExpectFlagsAcceptedSilently(std::vector<std::string> args) {
  std::vector<char*> array;
  for (std::string& arg : args) array.push_back(&arg[0]);
  array.push_back(nullptr);
  int argc = static_cast<int>(args.size());
  char** argv = array.data();
  ::testing::internal::CaptureStderr();
  SetFlags("", &argc, &argv, true);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(argc, 1);
}

template <size_t N>
void ExpectFlagsListed(const std::string& usage, const FlagEntry (&flags)[N]) {
  for (const FlagEntry& flag : flags) ExpectFlagListed(usage, flag);
}

}  // namespace test_support
}  // namespace zelvar

#endif  // BASE_FLAGS_USAGE_FOR_TEST_H_
