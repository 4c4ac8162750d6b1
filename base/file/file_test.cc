/*
 * Exercises the file helpers against a real directory tree under /tmp. The fixture makes a fresh
 * directory for each test and removes it afterwards with the very function under test, so a failed
 * cleanup also fails the test. Tests build absolute names with Path, create input with Write, and
 * check messages by running the call inside Logged, which captures standard error. Calls that end
 * the process run as gtest exit tests, in a child process, and are matched by exit code and
 * message pattern.
 */
#include "base/file/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace zelvar {
namespace {

using Strings = std::vector<std::string>;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters with the name it picked, so this must be a writable
    // array and not a pointer to a literal.
    char pattern[] = "/tmp/file_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // DeleteRecursively leaves symbolic links (and so their directories).
    for (const char* link : {"link", "ld", "l/link"}) unlink(Path(link).c_str());
    // The links must be gone by now: DeleteRecursively skips them, and their directories would
    // then not be empty. Names a test did not create make unlink fail harmlessly.
    File::DeleteRecursively(dir_);
    EXPECT_FALSE(File::Exists(dir_));
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::string Write(const std::string& name, const std::string& content) {
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot be
    // used in a function that returns one.
    EXPECT_TRUE(File::WriteStringToFile(content, Path(name), false));
    return Path(name);
  }

  std::string dir_;
};

// Runs fn with standard error captured and returns what was logged.
template <typename Fn>
std::string Logged(Fn fn) {
  ::testing::internal::CaptureStderr();
  // fn runs in this process between capture and release, so checks inside it count for the calling
  // test.
  fn();
  return ::testing::internal::GetCapturedStderr();
}

TEST_F(FileTest, ExistsDeleteRename) {
  const std::string a = Write("a", "x");
  EXPECT_TRUE(File::Exists(a));
  EXPECT_TRUE(File::Rename(a, Path("b")));
  EXPECT_FALSE(File::Exists(a));
  EXPECT_TRUE(File::Exists(Path("b")));
  EXPECT_TRUE(File::Delete(Path("b")));
  // The second removal finds nothing and must report it.
  EXPECT_FALSE(File::Delete(Path("b")));
  EXPECT_FALSE(File::Rename(Path("none"), Path("c")));
}

TEST_F(FileTest, FileSize) {
  uint64_t size = 0;
  EXPECT_TRUE(File::FileSize(Write("a", "12345"), &size));
  EXPECT_EQ(size, 5u);
  std::string log = Logged([&] { EXPECT_FALSE(File::FileSize(Path("no"), &size)); });
  // The first character of a log line is its severity letter, here that of a warning.
  EXPECT_EQ(log[0], 'W');
  EXPECT_NE(log.find("File NOT exist : " + Path("no")), std::string::npos);
}

TEST_F(FileTest, ReadFileToStringAppends) {
  // Larger than the reader's 65536-byte buffer: three full reads give 196608 bytes and a fourth
  // the remaining 3392, so the loop is covered as well as the append.
  const std::string big(200000, 'z');
  const std::string path = Write("a", big);
  std::string out = "x";
  EXPECT_TRUE(File::ReadFileToString(path, &out));
  EXPECT_EQ(out, "x" + big);
  const std::string log =
      Logged([&] { EXPECT_FALSE(File::ReadFileToString(Path("no"), &out)); });
  EXPECT_NE(log.find("File NOT exist : "), std::string::npos);
  // A failed open leaves the earlier content as it was.
  EXPECT_EQ(out, "x" + big);
}

TEST_F(FileTest, ReadFileToStringWithMmapReplaces) {
  // The explicit length keeps the zero byte and the "c" after it; built from the literal alone,
  // the string would stop at "ab".
  const std::string content("ab\0c", 4);
  std::string out = "x";
  EXPECT_TRUE(File::ReadFileToStringWithMmap(Write("a", content), &out));
  EXPECT_EQ(out, content);
  // An empty file is empty content, not a failure.
  EXPECT_TRUE(File::ReadFileToStringWithMmap(Write("empty", ""), &out));
  EXPECT_EQ(out, "");
  const std::string log = Logged(
      [&] { EXPECT_FALSE(File::ReadFileToStringWithMmap(Path("no"), &out)); });
  EXPECT_EQ(log[0], 'E');
  EXPECT_NE(log.find("Failed opening " + Path("no") + ": No such file"),
            std::string::npos)
      << log;
}

TEST_F(FileTest, ReadFileToStringOrDieEndsTheProcess) {
  std::string out;
  // The last argument is a regular expression searched for in the child's standard error.
  EXPECT_EXIT(File::ReadFileToStringOrDie(Path("no"), &out),
              ::testing::ExitedWithCode(1), "Could not read: " + Path("no"));
}

TEST_F(FileTest, ReadFileToLines) {
  struct Case {
    std::string content;
    Strings lines;
  };
  const Case cases[] = {
      {"a\r\n\r\nb", {"a\r", "\r", "b"}},
      {"a\n\nb\n", {"a", "b"}},
      {"", {}},
      {"\n\n", {}},
      {"only", {"only"}},
  };
  for (const Case& c : cases) {
    // The stale entry shows that the vector is replaced, also when the file has no lines to give.
    Strings lines = {"stale"};
    EXPECT_TRUE(File::ReadFileToLines(Write("lines", c.content), &lines));
    EXPECT_EQ(lines, c.lines);
  }
  Strings lines;
  const std::string log =
      Logged([&] { EXPECT_FALSE(File::ReadFileToLines(Path("no"), &lines)); });
  EXPECT_EQ(log[0], 'E');
  EXPECT_NE(log.find("File NOT exist:" + Path("no")), std::string::npos);
  // The text with a space before the colon comes from FileSize. Its absence shows that the missing
  // file was caught before any attempt to read it.
  EXPECT_EQ(log.find("File NOT exist : "), std::string::npos);
}

TEST_F(FileTest, ReadFileToLinesOfADirectoryEndsTheProcess) {
  Strings lines;
  // A directory passes the existence test, so the failure comes from the reading step, which is
  // fatal.
  EXPECT_EXIT(File::ReadFileToLines(dir_, &lines), ::testing::ExitedWithCode(1),
              "Could not read: " + dir_);
}

TEST_F(FileTest, WriteStringToFile) {
  const std::string path = Path("w");
  EXPECT_TRUE(File::WriteStringToFile("ab", path, false));
  EXPECT_TRUE(File::WriteStringToFile("cd", path, true));
  std::string out;
  EXPECT_TRUE(File::ReadFileToString(path, &out));
  EXPECT_EQ(out, "abcd");
  EXPECT_TRUE(File::WriteStringToFile("e", path, false));
  out.clear();
  EXPECT_TRUE(File::ReadFileToString(path, &out));
  EXPECT_EQ(out, "e");
  // The parent directory is missing, and writing does not create it.
  EXPECT_FALSE(File::WriteStringToFile("x", Path("no/such/file"), false));
  // On Linux, writes to /dev/full fail for lack of space, which tests failures after a successful
  // open. Platforms without the device skip this part.
  if (File::Exists("/dev/full")) {
    EXPECT_FALSE(File::WriteStringToFile(std::string(100000, 'x'), "/dev/full",
                                         true));
  }
}

TEST_F(FileTest, WriteStringToFileOrDieMessages) {
  File::WriteStringToFileOrDie("ok", Path("ok"), false);
  EXPECT_TRUE(File::Exists(Path("ok")));
  EXPECT_EXIT(File::WriteStringToFileOrDie("x", Path("no/f"), false),
              ::testing::ExitedWithCode(1),
              "fopen\\(" + Path("no/f") + ", \"wb\"\\): No such file");
  if (File::Exists("/dev/full")) {
    EXPECT_EXIT(File::WriteStringToFileOrDie(std::string(100000, 'x'),
                                             "/dev/full", true),
                ::testing::ExitedWithCode(1),
                "(fwrite|fclose)\\(/dev/full\\): No space left");
  }
}

TEST_F(FileTest, IsDir) {
  EXPECT_TRUE(File::IsDir(dir_));
  EXPECT_FALSE(File::IsDir(Write("f", "")));
  ASSERT_EQ(symlink(dir_.c_str(), Path("link").c_str()), 0);
  // The link points to a real directory, yet the entry itself is a link.
  EXPECT_FALSE(File::IsDir(Path("link")));
  const std::string log =
      Logged([&] { EXPECT_FALSE(File::IsDir(Path("none"))); });
  EXPECT_NE(log.find("lstat error for dir:" + Path("none")), std::string::npos);
}

TEST_F(FileTest, CreateDirectories) {
  EXPECT_TRUE(File::CreateDir(Path("one"), 0755));
  EXPECT_FALSE(File::CreateDir(Path("one"), 0755));
  const std::string nested = Path("a/b/c");
  EXPECT_TRUE(File::RecursivelyCreateDir(nested, 0755));
  EXPECT_TRUE(File::IsDir(Path("a")));
  EXPECT_TRUE(File::IsDir(Path("a/b")));
  EXPECT_TRUE(File::IsDir(nested));
  EXPECT_FALSE(File::RecursivelyCreateDir(nested, 0755));
  Write("plain", "");
  // The parent exists but is a plain file. The climb stops there, since creating it fails and it
  // already exists.
  EXPECT_FALSE(File::RecursivelyCreateDir(Path("plain/sub"), 0755));
}

// A directory name written with a trailing slash (as configured paths often
// are) is created like the same name without it.
TEST_F(FileTest, RecursivelyCreateDirAcceptsTrailingSlashes) {
  EXPECT_TRUE(File::RecursivelyCreateDir(Path("s/t/"), 0755));
  EXPECT_TRUE(File::IsDir(Path("s/t")));
  // With the slash stripped this is the existing "s/t", so the result is false as for the plain
  // name.
  EXPECT_FALSE(File::RecursivelyCreateDir(Path("s/t/"), 0755));
  // Both slashes are stripped in one step, and only "u" is new because "s" is there already.
  EXPECT_TRUE(File::RecursivelyCreateDir(Path("s/u//"), 0755));
  EXPECT_TRUE(File::IsDir(Path("s/u")));
}

TEST_F(FileTest, DeleteRecursivelyRemovesTreesButNotThroughLinks) {
  ASSERT_TRUE(File::RecursivelyCreateDir(Path("t/u/v"), 0755));
  Write("t/f", "1");
  Write("t/u/g", "2");
  File::DeleteRecursively(Path("t"));
  EXPECT_FALSE(File::Exists(Path("t")));

  // A symbolic link is left in place and keeps its directory.
  ASSERT_TRUE(File::CreateDir(Path("keep"), 0755));
  Write("keep/file", "k");
  ASSERT_TRUE(File::CreateDir(Path("l"), 0755));
  ASSERT_EQ(symlink(Path("keep").c_str(), Path("l/link").c_str()), 0);
  File::DeleteRecursively(Path("l"));
  // Exists follows the link, so this holds only if both the link and its target survived.
  EXPECT_TRUE(File::Exists(Path("l/link")));
  EXPECT_TRUE(File::Exists(Path("keep/file")));
  // Must return quietly; the function has no result to check.
  File::DeleteRecursively(Path("missing"));
}

TEST_F(FileTest, PathHelpers) {
  struct JoinCase {
    const char* first;
    const char* second;
    const char* joined;
  };
  const JoinCase joins[] = {
      {"a/", "/b", "a/b"}, {"a", "b", "a/b"},   {"", "b", "b"},
      {"a", "", "a"},      {"a/", "b", "a/b"},  {"a", "/b", "a/b"},
      {"a//", "/b", "a//b"},
  };
  for (const JoinCase& c : joins) {
    EXPECT_EQ(File::JoinPath(c.first, c.second), c.joined);
  }
  struct NameCase {
    const char* path;
    const char* base;
    const char* prefix;
    const char* extension;
    const char* dir;
  };
  // Columns are path, base, prefix, extension and directory. The odd rows fix the edge cases:
  // "/a/.rc" is all extension and has an empty prefix, and "a/b/" has the base "b" but an empty
  // last component, so its prefix is empty.
  const NameCase names[] = {
      {"/a/b.txt", "b.txt", "b", "txt", "/a/"},
      {"/a.d/b", "b", "b", "d/b", "/a.d/"},
      {"b", "b", "b", "", "./"},
      {"/a/.rc", ".rc", "", "rc", "/a/"},
      {"/x/y.tar.gz", "y.tar.gz", "y.tar", "gz", "/x/"},
      {"a/b/", "b", "", "", "a/b/"},
      {"/", "/", "", "", "/"},
      {"", ".", "", "", "./"},
  };
  for (const NameCase& c : names) {
    // Adds the path to a failure message, as the checks below share their lines between the rows.
    SCOPED_TRACE(c.path);
    EXPECT_EQ(File::BaseName(c.path), c.base);
    EXPECT_EQ(File::PrefixName(c.path), c.prefix);
    EXPECT_EQ(File::Extension(c.path), c.extension);
    EXPECT_EQ(File::FindFileDir(c.path), c.dir);
  }
}

TEST_F(FileTest, DirectoryListingsAppend) {
  Write("f1", "");
  Write("f2", "");
  ASSERT_TRUE(File::CreateDir(Path("d1"), 0755));
  ASSERT_EQ(symlink(Path("d1").c_str(), Path("ld").c_str()), 0);

  Strings files = {"kept"};
  EXPECT_TRUE(File::GetFilesInDir(dir_, &files));
  // readdir promises no order. Sorting starts after the first element so that "kept" still proves
  // that results are appended.
  std::sort(files.begin() + 1, files.end());
  // "ld" links to a directory and is listed among the files, while "d1" is not.
  EXPECT_EQ(files, Strings({"kept", Path("f1"), Path("f2"), Path("ld")}));

  Strings files_slash;
  EXPECT_TRUE(File::GetFilesInDir(dir_ + "/", &files_slash));
  EXPECT_EQ(files_slash.size(), 3u);
  // Finding the name in this exact form shows that no second slash was put in after the trailing
  // one.
  EXPECT_EQ(std::count(files_slash.begin(), files_slash.end(), Path("f1")), 1);

  Strings dirs = {"kept"};
  EXPECT_TRUE(File::GetDirsInDir(dir_, &dirs));
  EXPECT_EQ(dirs, Strings({"kept", Path("d1")}));
  Strings dirs_slash;
  EXPECT_TRUE(File::GetDirsInDir(dir_ + "/", &dirs_slash));
  EXPECT_EQ(dirs_slash, Strings({Path("d1")}));

  const std::string log = Logged([&] {
    EXPECT_FALSE(File::GetFilesInDir(Path("none"), &files));
    EXPECT_FALSE(File::GetDirsInDir(Path("none"), &dirs));
  });
  EXPECT_NE(log.find("fail to open dir: " + Path("none")), std::string::npos);
}

}  // namespace
}  // namespace zelvar
