/*
 * Checks the log line, the failed check and the throwing guard by what reaches standard error and
 * how the process ends. Messages that return are captured in this process and matched against a
 * shared header pattern. Those that exit run in a child process through EXPECT_EXIT. Under a guard
 * the failure arrives as a CheckError, which CheckErrorOf turns into text that can be compared.
 */
#include "nimra/utils/logging.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zelvar {
namespace nimra {
namespace {

// A message is written when its LogMessage is destroyed, at the end of the logging statement, so
// the line is complete once body returns. The body must not let an exception out, or the capture
// is never collected.
std::string Captured(const std::function<void()>& body) {
  testing::internal::CaptureStderr();
  body();
  return testing::internal::GetCapturedStderr();
}

// Holds one capture group, the thread id, so groups that a test appends start at m[2].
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
  // The offset is the distance from this statement to the NIMRA_CHECK below and must change when
  // lines are added or removed between them.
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
  // Near misses on either side: other case, one letter short, a trailing blank, a leading letter.
  // They would catch a comparison by prefix, by suffix or without regard to case.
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
  // The increment sits in the message text, so evaluated would become 1 if the text were built for
  // a condition that holds.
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
    // Both writers must finish inside the captured body, or their last lines would miss the
    // capture.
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
    // Lines of the two threads may interleave, but each thread's own numbers must run 0, 1, 2 and
    // so on. Together with the final count of 4000 this rules out lost, repeated and reordered
    // lines.
    EXPECT_EQ(std::stoi(m[3]), next[who]) << line;
    ++next[who];
    ++count;
  }
  EXPECT_EQ(count, 2 * kLines);
}

// The text of the CheckError that `body` throws; "none" when it throws
// none.
std::string CheckErrorOf(const std::function<void()>& body) {
  // Only CheckError is caught; another exception type passes through to the caller.
  try {
    body();
  } catch (const CheckError& e) {
    return e.what();
  }
  return "none";
}

// Under a guard a failed check and a FATAL message throw the message text
// (without time stamp, thread and severity) and write nothing; other
// severities still write their line. Guards nest: the outer one still
// holds after an inner one ends.
TEST(NimraLogTest, ChecksThrowTheirTextWhileAGuardLives) {
  ScopedThrowingChecks outer;
  const std::string line = std::to_string(__LINE__ + 6);
  std::string what;
  const std::string out = Captured([&] {
    { ScopedThrowingChecks inner; }
    // CheckErrorOf sits inside Captured so that the exception is caught before it can skip the end
    // of the capture.
    what = CheckErrorOf([] {
      int rows = 3;
      NIMRA_CHECK(rows == 4) << "dims " << rows << " " << 4;
    });
  });
  EXPECT_EQ(what, "Check failed at nimra/utils/logging_test:" + line +
                      " dims 3 4");
  EXPECT_EQ(out, "");
  EXPECT_EQ(CheckErrorOf([] { NIMRA_LOG("FATAL") << "Cannot load 99"; }),
            "Cannot load 99");
  std::string warning;
  const std::string written = Captured([&] {
    warning = CheckErrorOf([] { NIMRA_LOG("WARNING") << "still here"; });
  });
  EXPECT_EQ(warning, "none");
  EXPECT_NE(written.find("WARNING  still here\n"), std::string::npos)
      << written;
}

// A guard covers its own thread only, and only while it lives; a check
// that fails while an exception unwinds the stack (in a destructor) ends
// the process rather than throwing a second exception.
TEST(NimraLogTest, ChecksEndTheProcessOutsideTheGuard) {
  EXPECT_EXIT(
      {
        { ScopedThrowingChecks ended; }
        NIMRA_CHECK(false) << "after the guard";
      },
      testing::ExitedWithCode(1), "FATAL  Check failed at .* after the guard\n$");
  // The guard count is thread_local, so it is 0 on the new thread while the main thread holds 1,
  // and the check there exits.
  EXPECT_EXIT(
      {
        ScopedThrowingChecks guard;
        std::thread([] { NIMRA_CHECK(false) << "other thread"; }).join();
      },
      testing::ExitedWithCode(1), "FATAL  Check failed at .* other thread\n$");
  // A destructor is noexcept by default, so a CheckError leaving this one would terminate the
  // process instead of reaching a handler.
  struct CheckingOnDestruction {
    ~CheckingOnDestruction() { NIMRA_CHECK(false) << "while unwinding"; }
  };
  EXPECT_EXIT(
      {
        ScopedThrowingChecks guard;
        try {
          // The throw below destroys this object before the handler is entered. One exception is
          // then uncaught, so LogMessage writes its line and exits with status 1 despite the
          // guard.
          CheckingOnDestruction checking;
          throw std::runtime_error("first");
        } catch (const std::runtime_error&) {
        }
      },
      testing::ExitedWithCode(1),
      "FATAL  Check failed at .* while unwinding\n$");
}

}  // namespace
}  // namespace nimra
}  // namespace zelvar
