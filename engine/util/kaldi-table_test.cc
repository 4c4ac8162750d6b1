/*
 * Checks the specifier parsers, the table writer and the script-file reader and writer against
 * exact bytes and message fragments. The parser tests walk through rows of cases in memory, while
 * tests that touch the disk use a fixture with a temporary directory. Written tables are usually
 * read back after an inner block ends, because the writer's destructor closes its outputs there.
 * Warnings go to standard error, so a test that examines one starts a capture before the call and
 * ends it before looking at the text. Raised errors arrive as std::runtime_error. Pipes and
 * /dev/full stand in for outputs that have no offset or that fail, which ties these tests to a
 * Unix-like system.
 */
#include "engine/util/kaldi-table.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace kaldi {
namespace {

typedef TableWriter<BasicHolder<float> > FloatWriter;

// Appends one byte at a time, so zero bytes are kept; building the string from a plain literal
// would stop at the first zero.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// Gives each test its own directory, so fixed names such as "a.ark" cannot collide between tests
// or between parallel runs. The directory and whatever the test left in it are removed afterwards.
class TableTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "/kaldi-table-XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer rather than a
    // constant string. A failure ends SetUp here and leaves dir_ empty.
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    const std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // Replaces what the path held before. The stream closes on return, so the data is on disk when a
  // writer or reader opens the file next.
  static void WriteFile(const std::string& path, const std::string& data) {
    std::ofstream os(path, std::ios::binary);
    os << data;
  }
  // Returns the raw bytes without newline translation. A file that cannot be opened gives an empty
  // string, the same as an empty file.
  static std::string ReadFile(const std::string& path) {
    std::ifstream is(path, std::ios::binary);
    std::stringstream ss;
    ss << is.rdbuf();
    return ss.str();
  }

  // Has no trailing slash; Path adds the separator.
  std::string dir_;
};

// Runs `fn`, which must raise a toolkit error; returns its text.
template <class Fn>
std::string ErrorOf(Fn fn) {
  // Returned unchanged when `fn` does not throw, so a later text check fails and prints this
  // marker. Exceptions of other types pass through to the test framework.
  std::string what = "(no error)";
  try {
    fn();
  } catch (const std::runtime_error& e) {
    what = e.what();
  }
  return what;
}

// Matching a fragment keeps the checks independent of the text that the logging code puts before
// or after a message.
bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The first colon ends the options, so "ark:x:y" names "x:y". In the combined form the first comma
// after it ends the archive name, so "a.ark,b,c" gives "a.ark" and "b,c". The last of two opposing
// letters wins: "t,b" is binary and "f,nf" does not flush. "ark" must come before "scp", though
// option letters may precede either. Letters read before a refusal still count, so "t:x" has no
// kind yet turns binary off.
TEST(ClassifyWspecifier, Table) {
  struct Case {
    const char* spec;
    WspecifierType kind;
    const char* archive;
    const char* script;
    bool binary;
    bool flush;
  } cases[] = {
      {"ark:out.ark", kArchiveWspecifier, "out.ark", "", true, false},
      {"ark,t:-", kArchiveWspecifier, "-", "", false, false},
      {"t,ark:x", kArchiveWspecifier, "x", "", false, false},
      {"ark,t,b:x", kArchiveWspecifier, "x", "", true, false},
      {"scp:list.scp", kScriptWspecifier, "", "list.scp", true, false},
      {"ark,scp,f:a.ark,a.scp", kBothWspecifier, "a.ark", "a.scp", true, true},
      {"ark,scp,f,nf:a.ark,b,c", kBothWspecifier, "a.ark", "b,c", true, false},
      {"ark:a b", kArchiveWspecifier, "a b", "", true, false},
      {"ark:", kArchiveWspecifier, "", "", true, false},
      {"ark:x:y", kArchiveWspecifier, "x:y", "", true, false},
      {"ark,scp:a.ark", kNoWspecifier, "", "", true, false},
      {"scp,ark:a,b", kNoWspecifier, "", "", true, false},
      {"ark,ark:x", kNoWspecifier, "", "", true, false},
      {"scp,scp:x", kNoWspecifier, "", "", true, false},
      {"t:x", kNoWspecifier, "", "", false, false},
      {"ark:x ", kNoWspecifier, "", "", true, false},
      {"ark", kNoWspecifier, "", "", true, false},
      {"ark, t:x", kNoWspecifier, "", "", true, false},
      {"ark,o:x", kNoWspecifier, "", "", true, false},
      {":x", kNoWspecifier, "", "", true, false},
      {"", kNoWspecifier, "", "", true, false},
  };
  for (const Case& c : cases) {
    // The old text must be gone even for refused specifiers, which proves that both names are
    // cleared and not merely left alone.
    std::string archive = "stale", script = "stale";
    // A fresh object for each row, because the letters only change the defaults; reusing it would
    // carry "t" or "f" into the next row.
    WspecifierOptions opts;
    EXPECT_EQ(ClassifyWspecifier(c.spec, &archive, &script, &opts), c.kind)
        << c.spec;
    EXPECT_EQ(archive, c.archive) << c.spec;
    EXPECT_EQ(script, c.script) << c.spec;
    EXPECT_EQ(opts.binary, c.binary) << c.spec;
    EXPECT_EQ(opts.flush, c.flush) << c.spec;
    // Every output is optional.
    EXPECT_EQ(ClassifyWspecifier(c.spec, nullptr, nullptr, nullptr), c.kind);
  }
}

// "b" and "t" are accepted here but change none of the four options, while "f" and "nf" make the
// specifier invalid. An empty item does too, and it ends the reading: in "ark,,p:x" the "p" is not
// applied, whereas in "p:x" it is, although no kind follows.
TEST(ClassifyRspecifier, Table) {
  struct Case {
    const char* spec;
    RspecifierType kind;
    const char* name;
    bool once, sorted, called_sorted, permissive;
  } cases[] = {
      {"ark:in.ark", kArchiveRspecifier, "in.ark", false, false, false, false},
      {"scp,p,cs:x", kScriptRspecifier, "x", false, false, true, true},
      {"o,s,ark:x", kArchiveRspecifier, "x", true, true, false, false},
      {"ark,o,no:x", kArchiveRspecifier, "x", false, false, false, false},
      {"b,t,ark:-", kArchiveRspecifier, "-", false, false, false, false},
      {"ark,nf:x", kNoRspecifier, "", false, false, false, false},
      {"ark,f:x", kNoRspecifier, "", false, false, false, false},
      {"ark,scp:a,b", kNoRspecifier, "", false, false, false, false},
      {"p:x", kNoRspecifier, "", false, false, false, true},
      {"ark:x\t", kNoRspecifier, "", false, false, false, false},
      {"ark,,p:x", kNoRspecifier, "", false, false, false, false},
  };
  for (const Case& c : cases) {
    std::string name = "stale";
    RspecifierOptions opts;
    EXPECT_EQ(ClassifyRspecifier(c.spec, &name, &opts), c.kind) << c.spec;
    EXPECT_EQ(name, c.name) << c.spec;
    EXPECT_EQ(opts.once, c.once) << c.spec;
    EXPECT_EQ(opts.sorted, c.sorted) << c.spec;
    EXPECT_EQ(opts.called_sorted, c.called_sorted) << c.spec;
    EXPECT_EQ(opts.permissive, c.permissive) << c.spec;
  }
}

// Both encodings are seven bytes long, and the offsets expected from the combined binary form
// depend on that length.
const std::string kHalf = Bytes({0x00, 0x42, 0x04, 0x00, 0x00, 0x00, 0x3F});
const std::string kTwo = Bytes({0x00, 0x42, 0x04, 0x00, 0x00, 0x00, 0x40});

TEST_F(TableTest, BinaryArchiveBytes) {
  const std::string ark = Path("a.ark");
  {
    FloatWriter writer;
    ASSERT_TRUE(writer.Open("ark:" + ark));
    writer.Write("utt1", 0.5f);
    writer.Write("utt2", 2.0f);
  }
  // Entries follow each other with no separator: a key, one space, the object's bytes, then
  // directly the next key.
  EXPECT_EQ(ReadFile(ark), "utt1 " + kHalf + "utt2 " + kTwo);
}

TEST_F(TableTest, TextArchiveBytes) {
  const std::string ark = Path("t.ark");
  {
    FloatWriter writer;
    ASSERT_TRUE(writer.Open("ark,t:" + ark));
    writer.Write("utt1", 0.5f);
    // All seven digits must survive; the default stream precision of six would give 0.123457.
    writer.Write("utt2", 0.1234567f);
  }
  EXPECT_EQ(ReadFile(ark), "utt1 0.5 \nutt2 0.1234567 \n");
}

// Each script line points at the object, past its key and the space, so the first offset is 5, the
// length of "utt1 ". Both rows use the same two paths, so the second Open must also replace the
// first row's contents.
TEST_F(TableTest, BothFormsWriteOffsetsIntoTheArchive) {
  struct Case {
    const char* options;
    std::string archive;
    // Binary: 5 bytes of key and space, 7 of object and 5 of the next key and space make 17. Text:
    // "0.5 " with its newline is 5 bytes, so 5 + 5 + 5 = 15.
    int second_offset;
  } cases[] = {
      {"ark,scp", "utt1 " + kHalf + "utt2 " + kTwo, 17},
      {"ark,scp,t,f", "utt1 0.5 \nutt2 2 \n", 15},
  };
  for (const Case& c : cases) {
    const std::string ark = Path("a.ark"), scp = Path("a.scp");
    {
      FloatWriter writer;
      ASSERT_TRUE(writer.Open(std::string(c.options) + ":" + ark + "," + scp));
      writer.Write("utt1", 0.5f);
      writer.Write("utt2", 2.0f);
    }
    EXPECT_EQ(ReadFile(ark), c.archive) << c.options;
    EXPECT_EQ(ReadFile(scp), "utt1 " + ark + ":5\nutt2 " + ark + ":" +
                                 std::to_string(c.second_offset) + "\n")
        << c.options;
  }
}

// A pipe has no position to report, so the offset is written as -1. This is only a warning: Open
// and Write still succeed, and the script line is still produced.
TEST_F(TableTest, BothFormOnAPipeWarnsAndWritesMinusOne) {
  const std::string scp = Path("p.scp");
  testing::internal::CaptureStderr();
  {
    FloatWriter writer;
    ASSERT_TRUE(writer.Open("ark,scp:| cat > /dev/null," + scp));
    writer.Write("k", 1.0f);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(Contains(err,
                       ") When writing to both archive and script, the script "
                       "file will generally not be interpreted correctly "
                       "unless the archive is an actual file: wspecifier = "
                       "ark,scp:| cat > /dev/null," +
                           scp))
      << err;
  EXPECT_EQ(ReadFile(scp), "k | cat > /dev/null:-1\n");
}

TEST_F(TableTest, ScriptFormWritesOneFilePerKey) {
  for (bool binary : {true, false}) {
    const std::string scp = Path("out.scp");
    const std::string f1 = Path("one"), f2 = Path("two"), f3 = Path("three");
    // The keys are deliberately unsorted, so lookup cannot rely on the order of the lines. The
    // carriage return after the second name must be trimmed, or the writer would create a file
    // whose name ends in it and `f1` would not be found.
    WriteFile(scp, "b " + f2 + "\na " + f1 + "\r\nc " + f3 + "\n");
    {
      FloatWriter writer;
      ASSERT_TRUE(
          writer.Open(std::string(binary ? "scp" : "scp,t") + ":" + scp));
      writer.Write("a", 0.5f);  // in sorted order: found after the previous
      writer.Write("b", 2.0f);
      writer.Write("c", 0.5f);
      writer.Write("a", 2.0f);  // out of order: binary search
    }
    // Key "a" was written twice, 0.5 and then 2. Only the second value remains, because each write
    // replaces the whole file instead of appending to it.
    EXPECT_EQ(ReadFile(f1), binary ? kTwo : "2 \n");
    EXPECT_EQ(ReadFile(f2), binary ? kTwo : "2 \n");
    EXPECT_EQ(ReadFile(f3), binary ? kHalf : "0.5 \n");
  }
}

// The raised error is general; the script name and the missing key appear only in the warning, so
// both texts are checked.
TEST_F(TableTest, ScriptFormMissingKeyFailsTheWrite) {
  const std::string scp = Path("s.scp");
  WriteFile(scp, "a " + Path("a") + "\n");
  FloatWriter writer;
  ASSERT_TRUE(writer.Open("scp:" + scp));
  testing::internal::CaptureStderr();
  const std::string what = ErrorOf([&] { writer.Write("zzz", 1.0f); });
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(Contains(what, ") Error in TableWriter::Write")) << what;
  EXPECT_TRUE(Contains(
      err, ") TableWriter: script file " + scp + " has no entry for key zzz\n"))
      << err;
  // An unknown key must not put the writer into a failed state: a listed key can be written
  // straight afterwards.
  writer.Write("a", 1.0f);  // the writer stays usable
}

TEST_F(TableTest, ScriptFormOutputThatCannotOpen) {
  const std::string scp = Path("s.scp");
  WriteFile(scp, "a " + Path("no/such/dir/a") + "\n");
  FloatWriter writer;
  // Open reads the script but does not open the files it lists, so a bad path goes unnoticed until
  // its key is written.
  ASSERT_TRUE(writer.Open("scp:" + scp));
  testing::internal::CaptureStderr();
  EXPECT_THROW(writer.Write("a", 1.0f), std::runtime_error);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(Contains(
      err, "TableWriter: failed to open stream: " + Path("no/such/dir/a")))
      << err;
}

// The repeated key is not on neighbouring lines, so comparing each line only with the one before
// would miss it. Any bad line refuses the whole script, even when valid lines precede it.
TEST_F(TableTest, ScriptFormRefusesDuplicateAndBadScripts) {
  struct Case {
    const char* name;
    std::string text;
    const char* warning;
  } cases[] = {
      {"dup.scp", "a x\nb y\na z\n", " contains duplicate key a\n"},
      {"bad.scp", "a x\nb y\nlonely\n",
       ") Invalid 3'th line in script file:\"lonely\"\n"},
      {"empty-line.scp", "a x\n\nb y\n", ") Empty 2'th line in script file\n"},
  };
  for (const Case& c : cases) {
    const std::string scp = Path(c.name);
    WriteFile(scp, c.text);
    FloatWriter writer;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(writer.Open("scp:" + scp)) << c.name;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(Contains(err, c.warning)) << err;
    testing::internal::CaptureStderr();
    // Key "a" is listed in each of these scripts, yet writing it fails, because a refused Open
    // leaves the writer empty and keeps no partial script.
    EXPECT_THROW(writer.Write("a", 1.0f), std::runtime_error);
    testing::internal::GetCapturedStderr();
  }
}

// No lines at all means no bad line, so this is a valid script with no keys. A blank line inside a
// script, by contrast, is refused.
TEST_F(TableTest, EmptyScriptFileOpens) {
  const std::string scp = Path("empty.scp");
  WriteFile(scp, "");
  FloatWriter writer;
  EXPECT_TRUE(writer.Open("scp:" + scp));
}

TEST_F(TableTest, InvalidWspecifierLeavesTheWriterEmpty) {
  FloatWriter writer;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(writer.Open("no-colon"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(Contains(err,
                       ") ClassifyWspecifier: invalid wspecifier "
                       "no-colon\n"))
      << err;
  // Open only returns false; the error is raised at the first Write, which reports that the writer
  // is empty instead of repeating the bad specifier.
  testing::internal::CaptureStderr();
  const std::string what = ErrorOf([&] { writer.Write("a", 1.0f); });
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(Contains(what,
                       ") Trying to use empty TableWriter (perhaps you passed "
                       "the empty string as an argument to a program?)"))
      << what;
}

TEST_F(TableTest, ArchiveThatCannotOpenLeavesTheWriterEmpty) {
  FloatWriter writer;
  EXPECT_FALSE(writer.Open("ark:" + Path("no/such/dir/x.ark")));
  testing::internal::CaptureStderr();
  EXPECT_THROW(writer.Write("a", 1.0f), std::runtime_error);
  testing::internal::GetCapturedStderr();
}

// The first space in an archive entry ends the key, so "a b" would read back as key "a" with "b"
// at the start of its object.
TEST_F(TableTest, InvalidKeyIsAnError) {
  FloatWriter writer;
  ASSERT_TRUE(writer.Open("ark:" + Path("k.ark")));
  testing::internal::CaptureStderr();
  const std::string what = ErrorOf([&] { writer.Write("a b", 1.0f); });
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(Contains(what, ") TableWriter: using invalid key a b")) << what;
}

// The first archive is read while the writer is still alive, so it is Open, not the destructor,
// that must have closed it.
TEST_F(TableTest, ReopeningClosesThePreviousTable) {
  const std::string a = Path("first.ark"), b = Path("second.ark");
  FloatWriter writer;
  ASSERT_TRUE(writer.Open("ark,t:" + a));
  writer.Write("x", 1.0f);
  ASSERT_TRUE(writer.Open("ark,t:" + b));
  EXPECT_EQ(ReadFile(a), "x 1 \n");  // closed, so complete on disk
  writer.Write("y", 2.0f);
}

TEST_F(TableTest, WriteErrorStateRefusesLaterWrites) {
  // Writes to /dev/full fail once the stream flushes; with "f" that is
  // right after the first entry, so the second entry meets a failed stream.
  testing::internal::CaptureStderr();
  {
    FloatWriter writer;
    ASSERT_TRUE(writer.Open("ark,f:/dev/full"));
    // Returns normally even though its flush fails; the error surfaces at the next write.
    writer.Write("a", 1.0f);
    EXPECT_THROW(writer.Write("b", 1.0f), std::runtime_error);
    // The failure lasts: a later write is refused as well, and the log must hold both the original
    // write failure and the refusal.
    EXPECT_THROW(writer.Write("c", 1.0f), std::runtime_error);
  }  // the destructor reports and does not throw
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(Contains(err, ") TableWriter: write failure to/dev/full\n"))
      << err;
  EXPECT_TRUE(
      Contains(err, ") TableWriter: attempting to write to invalid stream.\n"))
      << err;
  EXPECT_TRUE(Contains(err, ") Error closing TableWriter [in destructor].\n"))
      << err;
}

TEST_F(TableTest, CloseFailureInDestructorIsPrintedNotThrown) {
  testing::internal::CaptureStderr();
  {
    FloatWriter writer;
    // The shell runs cat until its input ends and only then exits with 1, so the writes succeed
    // and the failure can be seen only on closing.
    ASSERT_TRUE(writer.Open("ark:| cat > /dev/null; exit 1"));
    writer.Write("a", 1.0f);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  // A wait status keeps the exit code in its second byte, so exit code 1 appears as 1 * 256 = 256.
  EXPECT_TRUE(Contains(err, " had nonzero return status 256\n")) << err;
  EXPECT_TRUE(Contains(err, ") TableWriter: error closing stream: ")) << err;
  EXPECT_TRUE(Contains(err, "ERROR (~TableWriter():")) << err;
  EXPECT_TRUE(Contains(err, ") Error closing TableWriter [in destructor].\n"))
      << err;
}

// The first blank or tab run ends the key; the name loses white space at both ends but keeps it
// inside, so "a  x y \r" gives "a" and "x y". The last line counts without a newline, and the
// entry already present stays in front.
TEST(ReadScriptFile, LinesKeysAndTrimmedNames) {
  std::istringstream is("a  x y \r\nb\tz\nc w");
  ScriptEntries entries = {{"old", "entry"}};
  EXPECT_TRUE(ReadScriptFile(is, true, &entries));
  const ScriptEntries expected = {
      {"old", "entry"}, {"a", "x y"}, {"b", "z"}, {"c", "w"}};
  EXPECT_EQ(entries, expected);
}

// Only a line with no characters is called empty; one holding just blanks or a carriage return is
// invalid instead. Reading stops there, so in "a x", "", "c z" one entry is kept and the last line
// is not reached.
TEST(ReadScriptFile, BadLinesStopWithAWarningOnlyWhenAsked) {
  struct Case {
    const char* text;
    size_t kept;
    const char* warning;
  } cases[] = {
      {"a x\nb y\nlonely\nc z\n", 2,
       ") Invalid 3'th line in script file:\"lonely\"\n"},
      {"a x\n\nc z\n", 1, ") Empty 2'th line in script file\n"},
      {"a x\n\r\n", 1, ") Invalid 2'th line in script file:\"\r\"\n"},
      {"  \n", 0, ") Invalid 1'th line in script file:\"  \"\n"},
  };
  for (const Case& c : cases) {
    for (bool warn : {true, false}) {
      std::istringstream is(c.text);
      ScriptEntries entries;
      testing::internal::CaptureStderr();
      EXPECT_FALSE(ReadScriptFile(is, warn, &entries));
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(entries.size(), c.kept);
      if (warn) {
        EXPECT_TRUE(Contains(err, c.warning)) << err;
      } else {
        // Without `warn` the result and the kept entries are the same; only the message is
        // dropped.
        EXPECT_EQ(err, "");
      }
    }
  }
}

TEST_F(TableTest, ReadScriptFileByName) {
  ScriptEntries entries;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(ReadScriptFile(Path("missing"), true, &entries));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(Contains(err, ") Error opening script file: " + Path("missing")))
      << err;

  // The explicit length is needed because the data starts with a zero byte. The text after the
  // two-byte binary mark would be a valid line, so the mark alone causes the refusal.
  WriteFile(Path("bin"), std::string("\0Ba b\n", 6));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(ReadScriptFile(Path("bin"), true, &entries));
  err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(Contains(
      err, ") Error: script file appears to be binary: " + Path("bin")))
      << err;

  // The stream version knows only the line number, so the version taking a name adds a second
  // message that says which file it was.
  WriteFile(Path("bad"), "a\n");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(ReadScriptFile(Path("bad"), true, &entries));
  err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(Contains(err, ") [script file was: " + Path("bad") + "]\n"))
      << err;

  // A trailing bar runs the command and reads its output. The list then holds just this entry,
  // which also shows that the three failed reads appended nothing.
  EXPECT_TRUE(ReadScriptFile("echo k v |", true, &entries));
  EXPECT_EQ(entries, (ScriptEntries{{"k", "v"}}));
}

// An empty name is allowed, but white space at either end is not, since reading would trim it, and
// a newline would split the line. Each entry is checked before it is written: with a good "a" and
// a bad "b", the output holds "a x" and no part of the second line.
TEST(WriteScriptFile, WritesLinesAndRefusesBadEntries) {
  struct Case {
    ScriptEntries entries;
    bool ok;
    const char* written;
    const char* warning;
  } cases[] = {
      {{{"a", "x y"}, {"b", ""}}, true, "a x y\nb \n", ""},
      {{{"a", "x"}, {"b", " x"}},
       false,
       "a x\n",
       ") WriteScriptFile: attempting to write invalid line \" x\"\n"},
      {{{"a", "x\t"}},
       false,
       "",
       ") WriteScriptFile: attempting to write invalid line \"x\t\"\n"},
      {{{"a", "x\ny"}},
       false,
       "",
       ") WriteScriptFile: attempting to write invalid line \"x\ny\"\n"},
      {{{"a b", "x"}},
       false,
       "",
       ") WriteScriptFile: using invalid token \"a b\"\n"},
  };
  for (const Case& c : cases) {
    std::ostringstream os;
    testing::internal::CaptureStderr();
    EXPECT_EQ(WriteScriptFile(os, c.entries), c.ok);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(os.str(), c.written);
    EXPECT_TRUE(Contains(err, c.warning)) << err;
  }
}

TEST(WriteScriptFile, FailedStreamWarnsWithAnEmptyLine) {
  std::ostringstream os;
  // The entry itself is valid, so the stream's state is the only possible reason for the refusal.
  os.setstate(std::ios::badbit);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(WriteScriptFile(os, {{"a", "b"}}));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(Contains(
      err, ") WriteScriptFile: attempting to write to invalid stream.\n\n"))
      << err;
}

// Unlike the stream version, the version taking a name raises an error for a bad entry instead of
// returning false. The round trip is checked first, since a later call opens the same path again.
TEST_F(TableTest, WriteScriptFileByName) {
  const std::string scp = Path("w.scp");
  EXPECT_TRUE(WriteScriptFile(scp, {{"a", "x"}, {"b", "y z"}}));
  EXPECT_EQ(ReadFile(scp), "a x\nb y z\n");
  ScriptEntries back;
  EXPECT_TRUE(ReadScriptFile(scp, true, &back));
  EXPECT_EQ(back, (ScriptEntries{{"a", "x"}, {"b", "y z"}}));

  testing::internal::CaptureStderr();
  std::string what = ErrorOf([&] {
    WriteScriptFile(Path("no/dir/x.scp"), {{"a", "x"}});
  });
  EXPECT_TRUE(Contains(what, ") Error opening output stream for script file: " +
                                 Path("no/dir/x.scp")))
      << what;
  what = ErrorOf([&] { WriteScriptFile(scp, {{"a b", "x"}}); });
  EXPECT_TRUE(Contains(what, ") Error writing script file to stream " + scp))
      << what;
  // Opening /dev/full succeeds and this short line fits in a buffer, so the error can appear only
  // when the data is flushed; it must still be reported.
  what = ErrorOf([] { WriteScriptFile("/dev/full", {{"a", "x"}}); });
  EXPECT_TRUE(Contains(what, ") Error writing script file to stream /dev/full"))
      << what;
  testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace kaldi
