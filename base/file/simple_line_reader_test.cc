/*
 * Checks the line reader's passes against small files and in-memory texts, with the expected lines
 * written out per case. Collector and lambdas record what a pass delivers, and can end it early.
 * The cases pin down where the passes differ: carriage returns, empty lines, NUL bytes and missing
 * files.
 */
#include "base/file/simple_line_reader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/file/file.h"

namespace file {
namespace {

using Strings = std::vector<std::string>;

class SimpleLineReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/line_reader_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { zelvar::File::DeleteRecursively(dir_); }

  std::string Write(const std::string& content) {
    // The counter gives each call a new name, f0, f1 and so on, so that files written in one test
    // do not replace each other.
    const std::string path = dir_ + "/f" + std::to_string(count_++);
    EXPECT_TRUE(zelvar::File::WriteStringToFile(content, path, false));
    return path;
  }

  std::string dir_;
  int count_ = 0;
};

// Collects what a pass delivers.
class Collector : public base::ResultCallback1<bool, const std::string&> {
 public:
  // A negative limit means that the pass is never stopped.
  explicit Collector(int limit = -1) : limit_(limit) {}
  bool Run(const std::string& line) override {
    lines.push_back(line);
    // The line is stored before the test, so with limit 2 the first call returns true (1 < 2), the
    // second returns false, and two lines are kept.
    return limit_ < 0 || static_cast<int>(lines.size()) < limit_;
  }
  void CheckIsRepeatable() const override {}
  Strings lines;

 private:
  int limit_;
};

TEST_F(SimpleLineReaderTest, InMemoryReadLines) {
  struct Case {
    const char* text;
    bool skip_empty;
    Strings lines;
  };
  // The first text splits into "a\r", "" and "b", and the carriage return is then removed. "\n"
  // splits into two empty pieces, of which the last is dropped, leaving one empty line.
  const Case cases[] = {
      {"a\r\n\nb", true, {"a", "b"}},
      // The in-memory pass delivers empty lines; PushLine drops them.
      {"a\r\n\nb", false, {"a", "", "b"}},
      {"a\n", true, {"a"}},
      {"a\n", false, {"a"}},
      {"", false, {}},
      {"\n", false, {""}},
      {"a\n\n", false, {"a", ""}},
  };
  for (const Case& c : cases) {
    // Old content must not show up in the result: ReadLines swaps its lines in and does not
    // append.
    Strings out = {"stale"};
    SimpleLineReader reader(c.text, c.skip_empty, "", true);
    EXPECT_TRUE(reader.ReadLines(&out));
    EXPECT_EQ(out, c.lines) << "'" << c.text << "' " << c.skip_empty;
  }
}

TEST_F(SimpleLineReaderTest, FilePassWithAndWithoutFinalNewline) {
  struct Case {
    const char* content;
    bool skip_empty;
    Strings lines;
  };
  const Case cases[] = {
      {"a\nb\n", true, {"a", "b"}},
      {"a\nb", true, {"a", "b"}},
      {"a\n\nb", true, {"a", "b"}},
      {"a\n\nb", false, {"a", "", "b"}},
      // The file pass keeps carriage returns.
      {"a\r\n\r\nb\r", true, {"a\r", "\r", "b\r"}},
      {"", true, {}},
  };
  // The same file goes through all three file passes, which must agree. Each pass has its own
  // reader, so no state carries over.
  for (const Case& c : cases) {
    const std::string path = Write(c.content);
    Strings out;
    SimpleLineReader reader(path, c.skip_empty);
    EXPECT_TRUE(reader.ReadLines(&out));
    EXPECT_EQ(out, c.lines) << "'" << c.content << "'";

    Collector collector;
    SimpleLineReader(path, c.skip_empty).ProcessLines(&collector);
    EXPECT_EQ(collector.lines, c.lines);

    Strings via_function;
    SimpleLineReader(path, c.skip_empty)
        .ProcessLines([&](const std::string& line) {
          via_function.push_back(line);
          return true;
        });
    EXPECT_EQ(via_function, c.lines) << "'" << c.content << "'";
  }
}

TEST_F(SimpleLineReaderTest, CommentPrefixIgnoresCase) {
  const std::string path = Write("#x\n #x\nREM x\nrem y\nkeep\n");
  Strings hash;
  SimpleLineReader(path, true, "#", false).ReadLines(&hash);
  // The prefix counts only at the very start of a line, so " #x" with its leading space is kept.
  EXPECT_EQ(hash, Strings({" #x", "REM x", "rem y", "keep"}));
  Strings rem;
  SimpleLineReader(path, true, "rem", false).ReadLines(&rem);
  EXPECT_EQ(rem, Strings({"#x", " #x", "keep"}));
}

TEST_F(SimpleLineReaderTest, PassesStopWhenTheCallbackSaysSo) {
  const std::string path = Write("a\nb\nc\n");
  // With limit 2 the pass ends after "b", and "c" is never delivered. A pass stopped this way
  // still returns true.
  Collector collector(2);
  EXPECT_TRUE(SimpleLineReader(path).ProcessLines(&collector));
  EXPECT_EQ(collector.lines, Strings({"a", "b"}));

  Collector in_memory(1);
  SimpleLineReader("x\ny\n", true, "", true).ProcessLines(&in_memory);
  EXPECT_EQ(in_memory.lines, Strings({"x"}));

  Strings seen;
  SimpleLineReader(path).ProcessLines([&](const std::string& line) {
    seen.push_back(line);
    return false;
  });
  EXPECT_EQ(seen, Strings({"a"}));
}

TEST_F(SimpleLineReaderTest, FunctionPassEndsLineAtNul) {
  // The length 9 is needed because the text contains a NUL, at which a plain literal conversion
  // would end.
  const std::string path = Write(std::string("ab\0cd\nef\n", 9));
  Strings seen;
  SimpleLineReader(path).ProcessLines([&](const std::string& line) {
    seen.push_back(line);
    return true;
  });
  EXPECT_EQ(seen, Strings({"ab", "ef"}));
}

// The first call swaps {"a"} out and leaves {"old"} in the reader's lines_. The second call pushes
// "a" behind it, which gives {"old", "a"}.
TEST_F(SimpleLineReaderTest, SecondReadLinesStartsFromPreviousOutput) {
  const std::string path = Write("a\n");
  SimpleLineReader reader(path);
  Strings first = {"old"};
  reader.ReadLines(&first);
  EXPECT_EQ(first, Strings({"a"}));
  Strings second;
  reader.ReadLines(&second);
  EXPECT_EQ(second, Strings({"old", "a"}));
}

TEST_F(SimpleLineReaderTest, MissingFileEndsTheProcess) {
  const std::string path = dir_ + "/none";
  Strings out;
  // The statement runs in a child process, so the exit does not end the test program. The last
  // argument is a pattern searched for in the child's stderr.
  EXPECT_EXIT(SimpleLineReader(path).ReadLines(&out),
              ::testing::ExitedWithCode(1),
              "Read file failed, " + path + " not exists.");
  EXPECT_EXIT(SimpleLineReader(path).OpenFile(), ::testing::ExitedWithCode(1),
              "fail to open file:" + path);
  // The callback pass simply yields nothing.
  Collector collector;
  EXPECT_TRUE(SimpleLineReader(path).ProcessLines(&collector));
  EXPECT_TRUE(collector.lines.empty());
}

TEST(MemberResultCallbackTest, RunsTheBoundMemberRepeatedly) {
  struct Counter {
    bool Add(const std::string& s) {
      total += s.size();
      return total < 5;
    }
    size_t total = 0;
  } counter;
  // With del false, Run never deletes the object, which is why it may live on the stack here.
  base::_MemberResultCallback_0_1<false, bool, Counter, const std::string&>
      callback(&counter, &Counter::Add);
  EXPECT_TRUE(callback.Run("ab"));
  // The total goes from 2 to 5, and 5 < 5 is false: the member's result comes back unchanged, and
  // the count shows that both calls reached the same object.
  EXPECT_FALSE(callback.Run("abc"));
  EXPECT_EQ(counter.total, 5u);
}

}  // namespace
}  // namespace file
