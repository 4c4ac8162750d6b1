#include "nimra/utils/logging.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zelvar {
namespace nimra {
namespace {

std::string Captured(const std::function<void()>& body) {
  testing::internal::CaptureStderr();
  body();
  return testing::internal::GetCapturedStderr();
}

const char kHeader[] = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\[(\d+)\] )";

TEST(NimraLogTest, LineHasTimeThreadSeverityAndText) {
  std::string out = Captured([] { NIMRA_LOG("WARNING") << "hello " << 42; });
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      out, m, std::regex(std::string("^") + kHeader + "WARNING  hello 42\n$")))
      << out;
  EXPECT_EQ(std::stoul(m[1]),
            static_cast<unsigned long>(pthread_self()));  // NOLINT
}

TEST(NimraLogTest, FailedCheckWritesOneLineAndExitsWithStatusOne) {
  const std::string line = std::to_string(__LINE__ + 8);
  const std::string pattern =
      "^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}"
      "\\[[0-9]+\\] FATAL  Check failed at nimra/utils/logging_test:" +
      line + " dims 3 4\n$";
  EXPECT_EXIT(
      {
        int rows = 3;
        NIMRA_CHECK(rows == 4) << "dims " << rows << " " << 4;
      },
      testing::ExitedWithCode(1), pattern);
}

TEST(NimraLogTest, FailedCheckWithoutTextEndsWithTheBlank) {
  EXPECT_EXIT(NIMRA_CHECK(1 + 1 == 3), testing::ExitedWithCode(1),
              "FATAL  Check failed at nimra/utils/logging_test:[0-9]+ \n$");
}

TEST(NimraLogTest, FatalMessageExitsAfterItsLine) {
  EXPECT_EXIT(NIMRA_LOG("FATAL") << "Cannot load 99",
              testing::ExitedWithCode(1), "\\] FATAL  Cannot load 99\n$");
}

TEST(NimraLogTest, TextWithNewlinesIsWrittenUnchangedPlusOneNewline) {
  std::string out =
      Captured([] { NIMRA_LOG("INFO") << "first\nsecond\n\nthird"; });
  EXPECT_TRUE(
      std::regex_match(out, std::regex(std::string("^") + kHeader +
                                       "INFO  first\nsecond\n\nthird\n$")))
      << out;
}

TEST(NimraLogTest, OnlyExactFatalEndsTheProcess) {
  for (const char* severity : {"fatal", "FATA", "ERROR", "FATAL ", "DFATAL"}) {
    std::string out = Captured([&] { NIMRA_LOG(severity) << "still here"; });
    EXPECT_TRUE(std::regex_match(
        out, std::regex(std::string("^") + kHeader + std::string(severity) +
                        "  still here\n$")))
        << out;
  }
}

TEST(NimraLogTest, HeldConditionBuildsNothing) {
  int evaluated = 0;
  std::string out =
      Captured([&] { NIMRA_CHECK(evaluated == 0) << "text " << ++evaluated; });
  EXPECT_EQ(evaluated, 0);
  EXPECT_EQ(out, "");
}

TEST(NimraLogTest, ConditionIsEvaluatedOnce) {
  int calls = 0;
  NIMRA_CHECK(++calls == 1);
  EXPECT_EQ(calls, 1);
}

TEST(NimraLogTest, TwoThreadsWriteOnlyWholeLines) {
  const int kLines = 2000;
  std::string out = Captured([&] {
    auto writer = [&](const char* name) {
      for (int i = 0; i < kLines; ++i) {
        NIMRA_LOG("INFO") << name << " line " << i << " of the test";
      }
    };
    std::thread a(writer, "alpha");
    std::thread b(writer, "beta");
    a.join();
    b.join();
  });
  std::regex whole(std::string("^") + kHeader +
                   "INFO  (alpha|beta) line (\\d+) of the test$");
  std::istringstream lines(out);
  std::string line;
  std::vector<int> next(2, 0);
  int count = 0;
  while (std::getline(lines, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
    int who = m[2] == "alpha" ? 0 : 1;
    EXPECT_EQ(std::stoi(m[3]), next[who]) << line;
    ++next[who];
    ++count;
  }
  EXPECT_EQ(count, 2 * kLines);
}

}  // namespace
}  // namespace nimra
}  // namespace zelvar
