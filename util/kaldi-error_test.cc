/*
 * Checks the exact text that the message classes and macros put on standard error, and when they
 * throw, stay silent or abort. Most tests capture stderr, let a temporary message object die at
 * the end of its statement, and compare what was printed. The program name and verbose level are
 * process-wide globals, so the tests change them through scope objects that put them back.
 */
#include "util/kaldi-error.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace kaldi {
namespace {

// Sets the program name for one test and restores "unset" afterwards.
class ProgramNameScope {
 public:
  explicit ProgramNameScope(const char* name) {
    // The extra byte holds the terminating NUL. The block comes from malloc because the destructor
    // releases it with free.
    g_program_name = static_cast<char*>(std::malloc(std::strlen(name) + 1));
    std::strcpy(g_program_name, name);
  }
  ~ProgramNameScope() {
    std::free(g_program_name);
    // Resets to null, not to an earlier name, so these scopes must not be nested.
    g_program_name = nullptr;
  }
};

// Sets the verbose level for a block and restores the level it found, so scopes can be nested.
class VerboseScope {
 public:
  explicit VerboseScope(int32_t level) : saved_(g_kaldi_verbose_level) {
    g_kaldi_verbose_level = level;
  }
  ~VerboseScope() { g_kaldi_verbose_level = saved_; }

 private:
  int32_t saved_;
};

TEST(GetShortFileName, KeepsLastTwoComponents) {
  struct Case {
    const char* path;
    const char* expected;
  } cases[] = {
      {"a/b/c/d", "c/d"},     {"/a/b/c/d", "c/d"},
      {"/a/b", "a/b"},        {"a/b", "a/b"},
      {"name", "name"},       {"/name", "/name"},
      {"a/b//c", "/c"},       {"", ""},
      {"x/y/z.cc", "y/z.cc"},
  };
  for (const Case& c : cases) {
    const char* got = GetShortFileName(c.path);
    EXPECT_STREQ(got, c.expected) << c.path;
    // The result points into the argument, never a copy.
    EXPECT_GE(got, c.path);
    // Together with the check above, this pins the result inside the argument; for "" it may equal
    // the end, where the NUL stands.
    EXPECT_LE(got, c.path + std::strlen(c.path));
  }
}

TEST(GetProgramName, EmptyWhenUnsetOtherwiseTheName) {
  // Holds only while no earlier test leaves a program name behind.
  EXPECT_STREQ(GetProgramName(), "");
  ProgramNameScope scope("prog:");
  EXPECT_STREQ(GetProgramName(), "prog:");
}

TEST(KaldiWarnMessage, PrintsPrefixTextAndNewline) {
  testing::internal::CaptureStderr();
  // The temporary is destroyed at the semicolon, so its line is already printed when the captured
  // text is fetched.
  KaldiWarnMessage("Fn", "x/y/z.cc", 12).stream() << "text " << 3;
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "WARNING (Fn():y/z.cc:12) text 3\n");
}

TEST(KaldiMessages, ProgramNameStandsBeforeTheFunctionName) {
  ProgramNameScope scope("prog:");
  testing::internal::CaptureStderr();
  KaldiWarnMessage("Fn", "z.cc", 7).stream() << "w";
  KaldiLogMessage("Gn", "/z.cc", 8).stream() << "l";
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "WARNING (prog:Fn():z.cc:7) w\n"
            "LOG (prog:Gn():/z.cc:8) l\n");
}

TEST(KaldiMacros, UseTheCallingFunctionAndShortFileName) {
  testing::internal::CaptureStderr();
  KALDI_LOG << "hello";
  // Must stay directly below the KALDI_LOG line, whose number it computes. The expected function
  // is TestBody because googletest places the test's code in a method of that name.
  const int line = __LINE__ - 1;
  std::string expected = std::string("LOG (TestBody():") +
                         GetShortFileName(__FILE__) + ":" +
                         std::to_string(line) + ") hello\n";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
}

TEST(KaldiVlog, PrintsOnlyUpToTheVerboseLevel) {
  // Counts evaluations of the streamed expression, which shows that a suppressed message skips its
  // arguments as well as its output.
  int evaluated = 0;
  auto count = [&evaluated]() { return ++evaluated; };
  {
    VerboseScope verbose(0);
    testing::internal::CaptureStderr();
    KALDI_VLOG(1) << count();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(evaluated, 0);
  }
  {
    VerboseScope verbose(1);
    testing::internal::CaptureStderr();
    KALDI_VLOG(1) << "one";
    // Level 2 is above the verbose level of 1, so count() must not run.
    KALDI_VLOG(2) << count();
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.rfind("VLOG[1] (TestBody():", 0), 0u) << out;
    EXPECT_NE(out.find(") one\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("VLOG[2]"), std::string::npos) << out;
    EXPECT_EQ(evaluated, 0);
  }
}

TEST(KaldiVlog, IsSafeAsTheBodyOfAnIfWithElse) {
  VerboseScope verbose(0);
  bool else_taken = false;
  // The macro expands to an if with its own else, so the else below pairs with this if. Were the
  // macro a bare if, that else would pair with it, and at level 0 the false level test would set
  // else_taken.
  if (true)
    KALDI_VLOG(1) << "never";
  else
    else_taken = true;
  EXPECT_FALSE(else_taken);
}

TEST(KaldiErrorMessage, PrintsThenThrowsThePrintedText) {
  testing::internal::CaptureStderr();
  std::string what;
  try {
    // The exception leaves the temporary's destructor at the end of this statement, after the
    // whole text was streamed. ADD_FAILURE is reached only if nothing was thrown.
    KaldiErrorMessage("Fn", "a/b/c.cc", 5).stream() << "bad " << 1.5;
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    what = e.what();
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ERROR (Fn():b/c.cc:5) bad 1.5\n");
  EXPECT_EQ(what, "ERROR (Fn():b/c.cc:5) bad 1.5");
}

TEST(KaldiErrorMessage, MacroThrowsRuntimeError) {
  testing::internal::CaptureStderr();
  EXPECT_THROW(KALDI_ERR << "x", std::runtime_error);
  // Ends the capture and drops the text; only the exception type matters here.
  testing::internal::GetCapturedStderr();
}

// Raises a toolkit error from its destructor, as an object being destroyed
// while another exception unwinds the stack.
struct ErrorsWhileDestroyed {
  // This destructor is implicitly noexcept, so if the message threw here the program would
  // terminate instead of reaching the catch below.
  ~ErrorsWhileDestroyed() {
    KaldiErrorMessage("Dtor", "d.cc", 1).stream() << "during unwinding";
  }
};

TEST(KaldiErrorMessage, DuringUnwindingPrintsAndLetsTheFirstExceptionGo) {
  testing::internal::CaptureStderr();
  std::string what;
  try {
    // Constructed before the throw, so it is destroyed while "first" is propagating.
    ErrorsWhileDestroyed guard;
    throw std::logic_error("first");
  } catch (const std::logic_error& e) {
    what = e.what();
  }
  EXPECT_EQ(what, "first");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ERROR (Dtor():d.cc:1) during unwinding\n");
}

// Lines longer than the per-thread buffer leave whole, warnings and errors
// alike (the error's exception carries the whole text too).
TEST(KaldiMessages, LinesLongerThanTheThreadBufferLeaveWhole) {
  // Three times the buffer size forces the text past the per-thread buffer; the "|end" streamed
  // after it shows that later pieces are kept in order.
  const std::string text(
      3 * zelvar::internal::LogLineBuffer::kThreadBufferSize, 'x');
  testing::internal::CaptureStderr();
  KaldiWarnMessage("Fn", "z.cc", 7).stream() << text << "|end";
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "WARNING (Fn():z.cc:7) " + text + "|end\n");
  testing::internal::CaptureStderr();
  std::string what;
  try {
    KaldiErrorMessage("Fn", "z.cc", 8).stream() << text;
  } catch (const std::runtime_error& e) {
    what = e.what();
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ERROR (Fn():z.cc:8) " + text + "\n");
  EXPECT_EQ(what, "ERROR (Fn():z.cc:8) " + text);
}

TEST(KaldiAssertDeathTest, PrintsConditionAndAborts) {
  int n = 0;
  // The statement runs in a child process, and the pattern is matched against that child's stderr.
  // The ".*" covers the file and line.
  EXPECT_DEATH(KALDI_ASSERT(n > 0),
               "KALDI_ASSERT: at TestBody:.*, failed: n > 0");
  KALDI_ASSERT(n == 0);  // a holding condition does nothing
}

}  // namespace
}  // namespace kaldi
