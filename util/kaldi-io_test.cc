/*
 * Checks how input and output names are classified, printed, opened, read, written and closed,
 * using real files, shell commands and the process's own standard streams. The name tables run
 * without a fixture, while the stream tests get a fresh temporary directory from KaldiIoTest,
 * which is removed after each test. Most stream tests write through Output or a plain ofstream,
 * close it, and only then read the bytes back, since data may sit in a buffer or a pipe until the
 * close. Errors are checked in two ways: by the thrown exception or return value, and by the text
 * captured from stderr.
 */
#include "util/kaldi-io.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "util/io-funcs.h"
#include "util/kaldi-error.h"

namespace kaldi {
namespace {

// The message prefixes these tests look for carry the program name when one
// is set; an earlier test of the same process (option parsing) may have set
// it, so tests that read prefixes start without one.
void ClearProgramName() {
  // The name must come from malloc, because free releases it here. Resetting the pointer lets the
  // next test call this again without a double free; when no name is set, free(nullptr) does
  // nothing.
  std::free(g_program_name);
  g_program_name = nullptr;
}

// Gives each test its own directory, so that fixed names such as "a.ark" cannot collide between
// tests or parallel runs, and clears the program name before any message is compared.
class KaldiIoTest : public testing::Test {
 protected:
  void SetUp() override {
    ClearProgramName();
    std::string pattern = testing::TempDir() + "/kaldi-io-XXXXXX";
    // mkdtemp replaces the trailing X characters in place, so it needs the writable buffer of the
    // string. dir_ is assigned only after it succeeds, which keeps TearDown from being handed the
    // unfilled pattern.
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // The quotes keep a temporary path with spaces together as one argument of rm.
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // The stream is flushed and closed when it goes out of scope, so the data is in the file by the
  // time the caller opens it. Binary mode and the string's own length preserve zero bytes.
  void WriteFile(const std::string& path, const std::string& data) {
    std::ofstream os(path, std::ios::binary);
    os << data;
  }

  // Copies the whole buffer, zero bytes included. A missing file gives the same empty string as an
  // empty one, so a comparison with "" would not tell them apart.
  std::string ReadFile(const std::string& path) {
    std::ifstream is(path, std::ios::binary);
    std::stringstream ss;
    ss << is.rdbuf();
    return ss.str();
  }

  std::string dir_;
};

// The end of the name decides much of the result: "a.ark:123" is an offset, but "123" has no colon
// and "a.ark:" no digits, so both are plain files. A final digit also silences the pipe warning:
// "a|b" warns, while "a|b1" is a file and "a|b:12" an offset file.
TEST(ClassifyRxfilename, Table) {
  ClearProgramName();
  struct Case {
    const char* name;
    InputKind kind;
    bool warns;
  } cases[] = {
      {"", kInputStandard, false},
      {"-", kInputStandard, false},
      {"-x", kInputFile, false},
      {"a.txt", kInputFile, false},
      {"gunzip -c a.gz |", kInputPipe, false},
      {"| cat", kInputNone, false},
      {"|", kInputNone, false},
      {" a", kInputNone, false},
      {"a ", kInputNone, false},
      {"a\t", kInputNone, false},
      {"t,a", kInputNone, false},
      {"b,a.ark", kInputNone, false},
      {"a.ark:123", kInputOffsetFile, false},
      {":0", kInputOffsetFile, false},
      {"123", kInputFile, false},
      {"a12", kInputFile, false},
      {"a|b", kInputNone, true},
      {"a|b:12", kInputOffsetFile, false},
      {"a|b1", kInputFile, false},
      {"a.ark:", kInputFile, false},
  };
  for (const Case& c : cases) {
    // Captured per case, so that a message is tied to its own name and the quiet cases can demand
    // an empty string. A capture has to be ended before the next one starts.
    testing::internal::CaptureStderr();
    EXPECT_EQ(ClassifyRxfilename(c.name), c.kind) << "[" << c.name << "]";
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.warns) {
      // This prefix has the function name directly after the parenthesis, which holds only without
      // a program name; hence the explicit clearing in a test that has no fixture.
      EXPECT_NE(err.find("WARNING (ClassifyRxfilename():"), std::string::npos);
      EXPECT_NE(err.find(") Trying to classify rxfilename with pipe symbol in "
                         "the wrong place (pipe without | at the end?): " +
                         std::string(c.name) + "\n"),
                std::string::npos)
          << err;
    } else {
      EXPECT_EQ(err, "") << "[" << c.name << "]";
    }
  }
}

// Differs from the input table in two places: a lone "|" counts as a pipe, and an offset name is
// invalid because output cannot go into the middle of a file. Only text after the message prefix
// is compared, so the program name does not matter here.
TEST(ClassifyWxfilename, Table) {
  struct Case {
    const char* name;
    OutputKind kind;
    bool warns;
  } cases[] = {
      {"", kOutputStandard, false},
      {"-", kOutputStandard, false},
      {"-x", kOutputFile, false},
      {"a.txt", kOutputFile, false},
      {"| gzip -c > a.gz", kOutputPipe, false},
      {"|", kOutputPipe, false},
      {"cat |", kOutputNone, false},
      {" a", kOutputNone, false},
      {"a ", kOutputNone, false},
      {"t,a", kOutputNone, false},
      {"b,a", kOutputNone, false},
      {"a.ark:123", kOutputNone, false},
      {"123", kOutputFile, false},
      {"a|b", kOutputNone, true},
      {"a|b7", kOutputFile, false},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(ClassifyWxfilename(c.name), c.kind) << "[" << c.name << "]";
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.warns) {
      EXPECT_NE(
          err.find(") Trying to classify wxfilename with pipe symbol in "
                   "the wrong place (pipe without | at the beginning?): " +
                   std::string(c.name) + "\n"),
          std::string::npos)
          << err;
    } else {
      EXPECT_EQ(err, "") << "[" << c.name << "]";
    }
  }
}

TEST(PrintableNames, StandardStreamsAndShellQuoting) {
  EXPECT_EQ(PrintableRxfilename(""), "standard input");
  EXPECT_EQ(PrintableRxfilename("-"), "standard input");
  EXPECT_EQ(PrintableWxfilename("-"), "standard output");
  EXPECT_EQ(PrintableWxfilename(""), "standard output");
  EXPECT_EQ(PrintableRxfilename("a/b.txt"), "a/b.txt");
  // The space and the pipe symbol make quoting necessary; "a/b.txt" above has nothing special to a
  // shell and comes back unchanged.
  EXPECT_EQ(PrintableRxfilename("echo x |"), "'echo x |'");
}

TEST_F(KaldiIoTest, FileRoundTripWithBinaryHeader) {
  for (bool binary : {true, false}) {
    const std::string path = Path(binary ? "b" : "t");
    {
      Output ko(path, binary);
      WriteToken(ko.Stream(), binary, "<Dim>");
      WriteBasicType(ko.Stream(), binary, int32_t{42});
      EXPECT_TRUE(ko.Close());
    }
    const std::string data = ReadFile(path);
    // The explicit length 2 is needed because the header starts with a zero byte, at which a plain
    // C string would end. The comparison must be true in binary mode and false in text mode.
    EXPECT_EQ(data.substr(0, 2) == std::string("\0B", 2), binary);
    // Starts with the wrong value, so the check below passes only if opening really stores the
    // detected mode.
    bool read_binary = !binary;
    Input ki(path, &read_binary);
    EXPECT_EQ(read_binary, binary);
    ExpectToken(ki.Stream(), read_binary, "<Dim>");
    int32_t n = 0;
    ReadBasicType(ki.Stream(), read_binary, &n);
    EXPECT_EQ(n, 42);
  }
}

TEST_F(KaldiIoTest, OutputWithoutHeaderAndTextPrecision) {
  const std::string path = Path("noheader");
  {
    // Binary without a header: the file must hold just "x", not the two header bytes before it.
    // The destructor closes the file before it is read back.
    Output ko(path, true, false);
    ko.Stream() << "x";
  }
  EXPECT_EQ(ReadFile(path), "x");
  {
    Output ko(path, false, true);
    // With the standard precision of 6 the value would be written as 1.23457 and lose its last
    // digit.
    EXPECT_EQ(ko.Stream().precision(), 7);
    ko.Stream() << 1.234567f;
  }
  EXPECT_EQ(ReadFile(path), "1.234567");
}

TEST_F(KaldiIoTest, InputWithoutBinaryPointerStaysAtFirstByte) {
  const std::string path = Path("h");
  WriteFile(path, std::string("\0Bx", 3));
  Input ki;
  ASSERT_TRUE(ki.OpenInternal(path, true, nullptr));
  // With no pointer to store the mode, the header is not looked for, so the zero byte is still the
  // first one read.
  EXPECT_EQ(ki.Stream().get(), 0);
}

TEST_F(KaldiIoTest, BadBinaryHeaderFailsToOpen) {
  const std::string path = Path("bad");
  // A leading zero byte announces a binary header, but the second byte is not 'B', so opening
  // fails although the file exists.
  WriteFile(path, std::string("\0A", 2));
  bool binary;
  testing::internal::CaptureStderr();
  try {
    Input ki(path, &binary);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(
        std::string(e.what()).find(") Error opening input stream " + path),
        std::string::npos)
        << e.what();
  }
  testing::internal::GetCapturedStderr();
}

TEST_F(KaldiIoTest, MissingFilesFailToOpen) {
  testing::internal::CaptureStderr();
  EXPECT_THROW(Input(Path("missing")), std::runtime_error);
  // The parent directory is what is missing here; a missing file alone would simply be created.
  EXPECT_THROW(Output(Path("no/such/dir"), true), std::runtime_error);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Error opening input stream " + Path("missing")),
            std::string::npos);
  EXPECT_NE(err.find("Error opening output stream " + Path("no/such/dir")),
            std::string::npos);
  Input ki;
  // OpenInternal reports the same failure by its return value, where the constructor throws.
  EXPECT_FALSE(ki.OpenInternal(Path("missing"), true, nullptr));
}

TEST_F(KaldiIoTest, InvalidNamesWarnAndFail) {
  testing::internal::CaptureStderr();
  Input ki;
  EXPECT_FALSE(ki.OpenInternal("| cat", true, nullptr));
  Output ko;
  EXPECT_FALSE(ko.Open("cat |", true, true));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Invalid input filename format '| cat'"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Invalid output filename format 'cat |'"),
            std::string::npos)
      << err;
}

TEST_F(KaldiIoTest, InputPipeReadsTheCommandOutput) {
  // Starts as true, so that the false below shows that the command's output was examined for a
  // header.
  bool binary = true;
  Input ki("echo hello world |", &binary);
  EXPECT_FALSE(binary);
  std::string a, b;
  ki.Stream() >> a >> b;
  EXPECT_EQ(a + " " + b, "hello world");
}

TEST_F(KaldiIoTest, InputPipeWithFailingCommandOnlyWarns) {
  Input ki("echo x; exit 3 |", nullptr);
  std::string x;
  ki.Stream() >> x;
  EXPECT_EQ(x, "x");
  testing::internal::CaptureStderr();
  // The exit status is known only once the command has ended, so the warning appears at Close,
  // which has no return value to report it with.
  ki.Close();
  const std::string err = testing::internal::GetCapturedStderr();
  // The number is the raw wait status, with the exit code in the second byte: 3 * 256 = 768.
  EXPECT_NE(err.find(") Pipe echo x; exit 3 | had nonzero return status 768"),
            std::string::npos)
      << err;
}

TEST_F(KaldiIoTest, OutputPipeThroughGzipReadsBackWithGunzip) {
  const std::string gz = Path("out.gz");
  {
    Output ko("| gzip -c > " + gz, true);
    WriteToken(ko.Stream(), true, "<Nnet>");
    WriteBasicType(ko.Stream(), true, 2.5f);
    // Close waits for gzip to exit; gunzip below could otherwise find an incomplete file.
    EXPECT_TRUE(ko.Close());
  }
  bool binary = false;
  Input ki("gunzip -c " + gz + " |", &binary);
  EXPECT_TRUE(binary);
  ExpectToken(ki.Stream(), binary, "<Nnet>");
  float f = 0;
  ReadBasicType(ki.Stream(), binary, &f);
  EXPECT_EQ(f, 2.5f);
}

TEST_F(KaldiIoTest, FailingOutputPipeCommandMakesCloseFail) {
  const std::string sink = Path("sink");
  Output ko("| cat > " + sink + "; exit 1", false);
  ko.Stream() << "data\n";
  testing::internal::CaptureStderr();
  // The status of the last command decides the result, even though cat has received the data, as
  // the check of the sink shows. Exit code 1 appears as wait status 256.
  EXPECT_FALSE(ko.Close());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(" had nonzero return status 256"), std::string::npos)
      << err;
  EXPECT_EQ(ReadFile(sink), "data\n");
}

TEST_F(KaldiIoTest, FailingOutputPipeInDestructorIsPrintedNotThrown) {
  testing::internal::CaptureStderr();
  {
    // Leaves the close to the destructor, where an escaping exception would end the process, so
    // the printed message is the only trace of the failure.
    Output ko("| cat > /dev/null; exit 2", false);
    ko.Stream() << "x";
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Error closing output file "), std::string::npos) << err;
}

TEST_F(KaldiIoTest, CloseFailureOfAFileIsReported) {
  // Writes to /dev/full fail when the buffer is flushed at close.
  Output ko("/dev/full", false, false);
  // The single character stays in the buffer, so the write itself shows no error and only the
  // result of Close reveals it.
  ko.Stream() << "x";
  EXPECT_FALSE(ko.Close());
  testing::internal::CaptureStderr();
  {
    Output ko2("/dev/full", false, false);
    ko2.Stream() << "y";
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ERROR (~Output():"), std::string::npos) << err;
  EXPECT_NE(err.find("Error closing output file /dev/full"), std::string::npos)
      << err;
}

TEST_F(KaldiIoTest, ClosingAClosedOutputReturnsFalseQuietly) {
  Output ko;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(ko.Close());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(KaldiIoTest, StreamOfClosedObjectsIsAnError) {
  Input ki;
  Output ko;
  testing::internal::CaptureStderr();
  EXPECT_THROW(ki.Stream(), std::runtime_error);
  EXPECT_THROW(ko.Stream(), std::runtime_error);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(") Input::Stream(), not open.\n"), std::string::npos);
  EXPECT_NE(err.find(") Output::Stream() called but not open.\n"),
            std::string::npos);
}

TEST_F(KaldiIoTest, OffsetsIntoOneArchiveReuseTheOpenFile) {
  const std::string ark = Path("a.ark");
  // Layout: "key1" at 0, "abc" at 5, "key2" at 9, the dots from 14 to 313 and "defg" at 314.
  WriteFile(ark, "key1 abc\nkey2 " + std::string(300, '.') + "defg\n");
  Input ki;
  ASSERT_TRUE(ki.OpenInternal(ark + ":5", true, nullptr));
  std::string word;
  ki.Stream() >> word;
  EXPECT_EQ(word, "abc");
  // Once the file is gone, only the file that is still open can serve the
  // next offsets: a reopen would fail.
  ASSERT_EQ(unlink(ark.c_str()), 0);
  // Reading "abc" stopped at position 8, so 14 is 6 bytes ahead and close enough to be reached by
  // reading.
  ASSERT_TRUE(ki.OpenInternal(ark + ":14", true, nullptr));  // forward read
  EXPECT_EQ(ki.Stream().get(), '.');
  // The position is now 15, so the target is 299 bytes ahead, beyond the 100-byte limit for
  // reading forward.
  ASSERT_TRUE(ki.OpenInternal(ark + ":314", true, nullptr));  // seek
  ki.Stream() >> word;
  EXPECT_EQ(word, "defg");
  ASSERT_TRUE(ki.OpenInternal(ark + ":0", true, nullptr));  // seek back
  ki.Stream() >> word;
  EXPECT_EQ(word, "key1");
  // Another mode means another open, which fails now.
  EXPECT_FALSE(ki.OpenInternal(ark + ":0", false, nullptr));
}

TEST_F(KaldiIoTest, OffsetsPastTheEnd) {
  const std::string ark = Path("short.ark");
  WriteFile(ark, "0123456789");
  Input ki;
  // Less than 100 bytes ahead: read forward, stop at the end, fail.
  EXPECT_FALSE(ki.OpenInternal(ark + ":50", true, nullptr));
  // Far ahead: the seek succeeds and the first read fails.
  ASSERT_TRUE(ki.OpenInternal(ark + ":5000", true, nullptr));
  char c;
  // A successful open therefore does not prove that the offset lies inside the file; callers must
  // check the first read.
  EXPECT_FALSE(ki.Stream().get(c));
}

TEST_F(KaldiIoTest, OffsetWithBinaryHeader) {
  const std::string ark = Path("b.ark");
  std::ostringstream os;
  os << "k ";
  // Puts the header after the two bytes of "k ", so the mode has to be detected at offset 2 and
  // not at the start of the file.
  InitOutputStream(os, true);
  WriteBasicType(os, true, int32_t{9});
  WriteFile(ark, os.str());
  bool binary = false;
  Input ki(ark + ":2", &binary);
  EXPECT_TRUE(binary);
  int32_t v = 0;
  ReadBasicType(ki.Stream(), binary, &v);
  EXPECT_EQ(v, 9);
}

TEST_F(KaldiIoTest, BadOffsetIsAnError) {
  Input ki;
  testing::internal::CaptureStderr();
  try {
    // The number exceeds the largest 64-bit value, 18446744073709551615. The error comes from
    // parsing the name: a merely missing file would return false instead of throwing.
    ki.OpenInternal(Path("x") + ":99999999999999999999", true, nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(
                  "Cannot get offset from filename " + Path("x") +
                  ":99999999999999999999 (possibly you compiled in 32-bit and "
                  "have a >32-bit byte offset into a file; you'll have to "
                  "compile 64-bit."),
              std::string::npos)
        << e.what();
  }
  testing::internal::GetCapturedStderr();
}

// Standard streams are checked in child processes whose descriptors 0 and 1
// are redirected to files.
TEST_F(KaldiIoTest, StandardInputAndOutput) {
  const std::string in = Path("stdin");
  const std::string out = Path("stdout");
  WriteFile(in, std::string("\0B", 2) + "T");
  // Each exit code names the step that failed: 2 for the redirection, 3 for the input, 4 for
  // closing the output. Running in a child leaves the test runner's own standard streams
  // untouched.
  auto child = [&]() {
    if (freopen(in.c_str(), "r", stdin) == nullptr) exit(2);
    if (freopen(out.c_str(), "w", stdout) == nullptr) exit(2);
    bool binary = false;
    Input ki("-", &binary);
    bool value = false;
    ReadBasicType(ki.Stream(), binary, &value);
    if (!binary || !value) exit(3);
    Output ko("", true);
    WriteToken(ko.Stream(), true, "<ok>");
    // exit does not run the destructors of local objects, so the output has to be closed
    // explicitly here.
    exit(ko.Close() ? 0 : 4);
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
  // Seven bytes: the two of the header, the four of "<ok>" and the space that ends a token.
  EXPECT_EQ(ReadFile(out), std::string("\0B<ok> ", 7));
}

}  // namespace
}  // namespace kaldi
