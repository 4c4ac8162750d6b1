/*
 * Checks the logger from outside, by capturing standard error or reading the log file back and
 * matching the text against patterns. Tests that change the static settings of LogMessage or
 * FLAGS_v put them back, since later tests in the same process share them. Messages that end the
 * process run as death tests, in a child process whose exit status and output are compared. The
 * file tests share a fixture that returns output to standard error, and they flush the stream
 * before reading the file.
 */
#include "base/log_lite.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace zelvar {
namespace {

// The messages logged by `body` must be destroyed before it returns, because a line is written
// only then. Captures do not nest, so `body` must not start one.
std::string Captured(const std::function<void()>& body) {
  testing::internal::CaptureStderr();
  body();
  return testing::internal::GetCapturedStderr();
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison in the caller.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The process id in the name keeps test processes that run at the same time off each other's
// files.
std::string TempPath(const std::string& name) {
  return testing::TempDir() + "/log_lite_test_" + std::to_string(getpid()) +
         "_" + name;
}

TEST(LogLiteTest, LineFollowsTheFormatFieldByField) {
  // The number is taken one line above the LOG statement; the two lines must stay adjacent or the
  // comparison with the printed number fails.
  const int line = __LINE__ + 1;
  std::string out = Captured([] { LOG("INFO") << "hello " << 42; });
  std::regex format(R"(^I\d{4} \d{2}:\d{2}:\d{2}\.\d{6} (\d+)/1 (\S+):(\d+)\] hello 42\n$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(out, m, format)) << out;
  EXPECT_EQ(std::stoi(m[1]), getpid());
  EXPECT_EQ(std::stoi(m[3]), line);
  EXPECT_NE(m[2].str().find("log_lite_test.cc"), std::string::npos);
}

TEST(LogLiteTest, MainThreadNumberIsOneAndStable) {
  std::string out = Captured([] {
    LOG("INFO") << "a";
    LOG("WARNING") << "b";
  });
  // Finds the "pid/number " part of each prefix. The second line prints the number cached in
  // g_log_tid by then, so both matches must show 1.
  std::regex line(R"(\d+/(\d+) )");
  auto it = std::sregex_iterator(out.begin(), out.end(), line);
  ASSERT_NE(it, std::sregex_iterator());
  EXPECT_EQ((*it)[1], "1");
  ++it;
  ASSERT_NE(it, std::sregex_iterator());
  EXPECT_EQ((*it)[1], "1");
}

TEST(LogLiteTest, OtherThreadsShowTheirKernelDistance) {
  std::string out;
  testing::internal::CaptureStderr();
  // The join makes sure the worker's line is written before the capture ends. The worker has a
  // kernel id of its own, so its distance from the process id, plus one, is no longer the 1 of the
  // main thread.
  std::thread([] { LOG("INFO") << "worker"; }).join();
  out = testing::internal::GetCapturedStderr();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"( \d+/(\d+) )")));
  EXPECT_GT(std::stoi(m[1]), 1);
}

// A message object built directly with a chosen file name shows the
// shortened name in its prefix.
TEST(LogLiteTest, ShortensFileNameToLastThreeComponents) {
  // Covers both ways out of the shortening loop. "/b/c/d" has separators at 4, 2 and 0, and the
  // one at 0 stops the cut, so the leading slash stays; "b/c/d" and "d" run out of separators.
  // "/a/b/c/d" is cut after its third separator from the end, at 2.
  struct Case {
    const char* file;
    const char* shown;
  } cases[] = {
      {"a/b/c/d", "b/c/d"}, {"/a/b/c/d", "b/c/d"}, {"/b/c/d", "/b/c/d"},
      {"b/c/d", "b/c/d"},   {"d", "d"},
  };
  for (const Case& c : cases) {
    std::string out =
        Captured([&] { LogMessage("INFO", c.file, 7).stream() << "x"; });
    EXPECT_NE(out.find(std::string(" ") + c.shown + ":7] x\n"),
              std::string::npos)
        << c.file << " -> " << out;
  }
}

// Names are matched exactly and in upper case, so "fatal" counts as level 0 just like an unknown
// name. In the other direction, numbers outside 1 to 3 become "INFO".
TEST(LogLiteTest, SeverityLevelsAndLetters) {
  EXPECT_EQ(LogMessage::LogLevelString2int("FATAL"), 3);
  EXPECT_EQ(LogMessage::LogLevelString2int("ERROR"), 2);
  EXPECT_EQ(LogMessage::LogLevelString2int("DFATAL"), 2);
  EXPECT_EQ(LogMessage::LogLevelString2int("WARNING"), 1);
  EXPECT_EQ(LogMessage::LogLevelString2int("INFO"), 0);
  EXPECT_EQ(LogMessage::LogLevelString2int("NOTICE"), 0);
  EXPECT_EQ(LogMessage::LogLevelString2int("fatal"), 0);
  EXPECT_EQ(LogMessage::LogLevelInt2String(0), "INFO");
  EXPECT_EQ(LogMessage::LogLevelInt2String(-1), "INFO");
  EXPECT_EQ(LogMessage::LogLevelInt2String(7), "INFO");
  EXPECT_EQ(LogMessage::LogLevelInt2String(1), "WARNING");
  EXPECT_EQ(LogMessage::LogLevelInt2String(2), "ERROR");
  EXPECT_EQ(LogMessage::LogLevelInt2String(3), "FATAL");
}

// Only the exact text "FATAL" sets fatal_. DFATAL has the level of ERROR but prints its own first
// letter, D, and an unknown name likewise prints its N at level 0. Were either to exit, the whole
// test program would stop here.
TEST(LogLiteTest, DfatalAndMadeUpSeveritiesDoNotEndTheProcess) {
  std::string out = Captured([] {
    LOG("DFATAL") << "internal";
    LOG("NOTICE") << "made up";
  });
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(^D\d{4} .*\] internal\n)")));
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\nN\d{4} .*\] made up\n$)")));
}

TEST(LogLiteTest, VlogPrintsOnlyAtOrBelowTheFlagAndEvaluatesNothingOtherwise) {
  const int32_t saved = FLAGS_v;
  int evaluated = 0;
  // Counts how often the streamed operand is evaluated: 0 while the flag is 1, since 1 >= 2 is
  // false and the conditional skips the stream expression, then once when the flag is 2.
  auto count = [&evaluated] { return ++evaluated; };
  FLAGS_v = 1;
  std::string out = Captured([&] { VLOG(2) << "hidden " << count(); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(evaluated, 0);
  FLAGS_v = 2;
  out = Captured([&] { VLOG(2) << "shown " << count(); });
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(^I.*\] shown 1\n$)"))) << out;
  EXPECT_EQ(evaluated, 1);
  FLAGS_v = saved;
}

// The macros expand to conditional expressions, not to if statements, so each else below still
// belongs to the if written here. With an if inside the macro the else would bind to that one and
// the wrong branch would run.
TEST(LogLiteTest, VlogAndCheckAreSafeInsideIfElse) {
  bool reached_else = false;
  if (false)
    VLOG(100) << "never";
  else
    reached_else = true;
  EXPECT_TRUE(reached_else);
  if (true)
    CHECK(true) << "fine";
  else
    ADD_FAILURE();
}

TEST(LogLiteTest, MinLogLevelSuppressesPrefixAndLine) {
  // WARNING is level 1, below 2, so neither the constructor nor the destructor writes. The level
  // goes back to 0 before the expectation.
  LogMessage::min_log_level = 2;
  std::string out = Captured([] { LOG("WARNING") << "quiet"; });
  LogMessage::min_log_level = 0;
  EXPECT_EQ(out, "");
}

TEST(LogLiteTest, LongMessagesAreSplitIntoPiecesOfMaxCharPerLine) {
  LogMessage::max_char_per_line = 10;
  std::string out = Captured([] {
    // The message is a local variable, so it is destroyed and printed at the end of the lambda,
    // while the limit of 10 still holds and the capture is running.
    LogMessage message("INFO", "f", 1);
    message.stream() << "";  // the prefix alone decides the length
  });
  LogMessage::max_char_per_line = UINT64_MAX;
  // The prefix "I0315 14:07:09.123456 4242/1 f:1] " has a fixed shape; cut
  // into 10-character lines, every line but the last is exactly 10 long.
  std::vector<std::string> lines;
  size_t start = 0;
  // Collects the text before each newline. A prefix of 34 characters gives pieces of 10, 10, 10
  // and 4, each printed with a newline of its own.
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(out.substr(start, nl - start));
  }
  ASSERT_GE(lines.size(), 3u);
  for (size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 10u);
  EXPECT_LE(lines.back().size(), 10u);
  EXPECT_EQ(lines[0][0], 'I');
}

TEST(LogLiteTest, ZeroMaxCharPerLinePrintsTheLineWhole) {
  LogMessage::max_char_per_line = 0;
  std::string out = Captured([] { LOG("INFO") << "whole line"; });
  LogMessage::max_char_per_line = UINT64_MAX;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_NE(out.find("] whole line\n"), std::string::npos) << out;
}

// A line longer than the per-thread buffer moves to the heap and still
// leaves whole, in one line; the next short line is unharmed.
TEST(LogLiteTest, LineLongerThanTheThreadBufferIsLoggedWhole) {
  // Counting numbers make a lost or repeated block visible in the comparison. The text passes 6144
  // characters, so the buffer grows twice, from 2048 to 4096 and then to 8192, and the copy made
  // at each step is tested.
  std::string text;
  for (int i = 0; text.size() < 3 * internal::LogLineBuffer::kThreadBufferSize;
       ++i) {
    text += std::to_string(i) + ",";
  }
  std::string out = Captured([&] {
    LOG("WARNING") << text;
    LOG("INFO") << "short";
  });
  const size_t first_end = out.find('\n');
  ASSERT_NE(first_end, std::string::npos);
  const std::string first = out.substr(0, first_end);
  EXPECT_EQ(first[0], 'W');
  // Only the end of the line is compared, because the prefix changes with time and process. The
  // size test before it keeps the subtraction from wrapping below zero.
  const std::string tail = "] " + text;
  ASSERT_GT(first.size(), tail.size());
  EXPECT_EQ(first.substr(first.size() - tail.size()), tail);
  EXPECT_TRUE(std::regex_search(out.substr(first_end + 1),
                                std::regex(R"(^I\d{4} .*\] short\n$)")))
      << out.substr(first_end + 1);
}

// A value whose output logs a line of its own while the outer line is being
// built: both lines come out whole, the inner one first.
struct LogsWhilePrinted {};
// The inner message is destroyed at the end of its own statement, before the outer one is
// complete, hence its line comes first. It finds the thread buffer held by the outer line and
// therefore composes on the heap.
std::ostream& operator<<(std::ostream& os, const LogsWhilePrinted&) {
  LOG("INFO") << "inner " << 2;
  return os << "value";
}

TEST(LogLiteTest, LineLoggedWhileAnotherIsBuiltKeepsBothWhole) {
  std::string out = Captured(
      [] { LOG("WARNING") << "outer " << 1 << " " << LogsWhilePrinted() << "."; });
  EXPECT_TRUE(std::regex_match(
      out, std::regex(R"(^I\d{4} .*\] inner 2\nW\d{4} .*\] outer 1 value\.\n$)")))
      << out;
}

// Formatting set by one message does not reach the next.
TEST(LogLiteTest, EachLineStartsWithDefaultFormatting) {
  std::string out = Captured([] {
    LOG("INFO") << std::hex << 255;
    LOG("INFO") << 255;
  });
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(^I.*\] ff\nI.*\] 255\n$)")))
      << out;
}

TEST(LogLiteDeathTest, FatalEndsWithStatusOneAfterTheLine) {
  // EXPECT_EXIT runs the statement in a child process and searches its standard error. The pattern
  // uses [0-9] because \d is not part of POSIX regular expressions.
  EXPECT_EXIT(LOG("FATAL") << "stop here", testing::ExitedWithCode(1),
              "^F[0-9]{4} .*\\] stop here\n");
}

TEST(LogLiteDeathTest, CheckTextCarriesWholeFileNameAndGluedCallerText) {
  // No separator stands between the line number and the caller's text. The offset of 2 counts down
  // to the CHECK below, so no line may be added between them. The replacement further down escapes
  // the dots and other special characters of the path, so they match literally.
  const std::string expected = std::string("Check failed at ") + __FILE__ +
                               ":" + std::to_string(__LINE__ + 2) +
                               "Please provide a valid path";
  EXPECT_EXIT(CHECK(1 + 1 == 3) << "Please provide a valid path",
              testing::ExitedWithCode(1),
              std::regex_replace(expected, std::regex(R"([.+*?()\[\]])"),
                                 R"(\$&)"));
}

TEST(LogLiteDeathTest, CheckDoesNotPrintTheCondition) {
  // The newline must follow the line number directly, so a printed condition would break the
  // match.
  EXPECT_EXIT(CHECK(2 < 1), testing::ExitedWithCode(1),
              "Check failed at [^ ]+:[0-9]+\n$");
}

TEST(LogLiteDeathTest, CheckNotNullNamesTheExpressionAndTheCaller) {
  int* result = nullptr;
  // The prefix names log_lite.h, where CheckNotNull logs, and the text carries the caller's file
  // and line. The offset of 2 leads to the line holding CHECK_NOTNULL and must follow any change
  // in between.
  const int line = __LINE__ + 2;
  EXPECT_EXIT(
      CHECK_NOTNULL(result), testing::ExitedWithCode(1),
      "log_lite.h:[0-9]+\\] 'result' must not be NULL:.*log_lite_test.cc:" +
          std::to_string(line));
}

TEST(LogLiteTest, CheckNotNullYieldsThePointer) {
  int value = 5;
  int* p = &value;
  EXPECT_EQ(*CHECK_NOTNULL(p), 5);
}

class RedirectTest : public testing::Test {
 protected:
  // Runs even after a failed ASSERT, so no later test writes into this test's file or inherits its
  // small cap.
  void TearDown() override { LogMessage::Redirect("/dev/tty", false, 20971520); }
};

TEST_F(RedirectTest, RotatesOnlyWhenTheLineWouldPassTheCap) {
  const std::string path = TempPath("rotate.log");
  std::remove((path + ".old").c_str());
  // Every line is prefix + text; measure one line to set the cap exactly.
  ASSERT_TRUE(LogMessage::Redirect(path, false, 1 << 20));
  // The same file name, line number and text, after a date of fixed width, make each line of this
  // test equally long. The flush is needed because the stream buffers what it writes.
  LogMessage("INFO", "f", 1).stream() << "0123456789";
  LogMessage::ofs_.flush();
  const uint64_t line_size = ReadAll(path).size();  // includes the newline
  // Cap = two lines: the second line fills the file exactly, no rotation.
  ASSERT_TRUE(LogMessage::Redirect(path, false, 2 * line_size));
  LogMessage("INFO", "f", 1).stream() << "0123456789";
  // At this point the file holds line_size bytes, and line_size + line_size is not greater than
  // the cap of 2 * line_size, so it stays.
  LogMessage("INFO", "f", 1).stream() << "0123456789";
  LogMessage::ofs_.flush();
  EXPECT_EQ(ReadAll(path).size(), 2 * line_size);
  EXPECT_FALSE(std::ifstream(path + ".old").good());
  // The third would pass the cap by its whole size: rotate first.
  LogMessage("INFO", "f", 1).stream() << "9876543210";
  LogMessage::ofs_.flush();
  EXPECT_EQ(ReadAll(path + ".old").size(), 2 * line_size);
  EXPECT_NE(ReadAll(path).find("9876543210"), std::string::npos);
  EXPECT_EQ(ReadAll(path).size(), line_size);
}

TEST_F(RedirectTest, OverlongLineGoesToFreshFileAndSecondRotationReplacesOld) {
  const std::string path = TempPath("overlong.log");
  ASSERT_TRUE(LogMessage::Redirect(path, false, 10));
  LogMessage("INFO", "f", 1).stream() << "first";   // rotates an empty file
  LogMessage("INFO", "f", 1).stream() << "second";  // rotates "first"
  LogMessage::ofs_.flush();
  // The first rotation left an empty ".old"; finding "first" in it shows that the second rename
  // replaced that file.
  EXPECT_NE(ReadAll(path + ".old").find("first"), std::string::npos);
  EXPECT_NE(ReadAll(path).find("second"), std::string::npos);
}

TEST_F(RedirectTest, DevTtyReturnsToStandardErrorAndStillSetsTheCap) {
  // Redirect stores the cap before it looks at the path, so 1234 takes effect although no file is
  // opened.
  EXPECT_TRUE(LogMessage::Redirect("/dev/tty", false, 1234));
  EXPECT_EQ(LogMessage::max_size_, 1234u);
  EXPECT_FALSE(LogMessage::redirect_);
  std::string out = Captured([] { LOG("INFO") << "to stderr"; });
  EXPECT_NE(out.find("to stderr"), std::string::npos);
}

TEST_F(RedirectTest, MissingDirectoryFailsAndLinesKeepReachingStandardError) {
  EXPECT_FALSE(LogMessage::Redirect("/nonexistent-dir/x/log", false, 100));
  std::string out = Captured([] { LOG("INFO") << "still here"; });
  EXPECT_NE(out.find("still here"), std::string::npos);
}

TEST_F(RedirectTest, FailedReopenAfterRotationFallsBackToStandardError) {
  const std::string dir = TempPath("dir");
  mkdir(dir.c_str(), 0755);
  const std::string path = dir + "/log";
  ASSERT_TRUE(LogMessage::Redirect(path, false, 10));
  // Remove the directory so the reopen after rotation cannot succeed.
  std::remove(path.c_str());
  rmdir(dir.c_str());
  // The unlinked file is still open, so the stream looks good until the cap of 10 forces a
  // rotation. The reopen then fails for want of the directory, PrintToFile returns false and Print
  // sends the line to standard error.
  std::string out = Captured([] { LOG("INFO") << "not lost"; });
  EXPECT_NE(out.find("not lost"), std::string::npos);
}

TEST_F(RedirectTest, AppendKeepsEarlierContentAndCountsIt) {
  const std::string path = TempPath("append.log");
  {
    // The temporary stream closes at the end of the statement, so all 51 bytes are in the file
    // before Redirect opens it.
    std::ofstream(path) << std::string(50, 'x') << "\n";
  }
  ASSERT_TRUE(LogMessage::Redirect(path, true, 60));
  LogMessage("INFO", "f", 1).stream() << "next";  // 51 + line > 60: rotate
  LogMessage::ofs_.flush();
  EXPECT_EQ(ReadAll(path + ".old"), std::string(50, 'x') + "\n");
}

}  // namespace
}  // namespace zelvar
