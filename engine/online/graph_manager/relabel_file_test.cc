/*
 * These tests drive the relabel converter through real temporary files and compare exact bytes,
 * maps and log texts. The helpers write a text or byte string to a temporary file, call the
 * converter with stderr captured, and remove the files they used. Table-driven tests then cover
 * text to binary, binary to map, binary back to text, and the refusals. Each refusal is checked
 * three ways: the return value, the message, and the absence of any side effect on the map or the
 * output file.
 */
#include "engine/online/graph_manager/relabel_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/file/file.h"
#include "base/file/proto_test_util.h"

namespace zelvar {
namespace {

using LabelMap = std::unordered_map<uint16_t, uint16_t>;

// Taking ints lets a test write 0x80 or 0xFF without a narrowing error; the cast keeps the low
// eight bits, so the byte in the string is the one written even where char is signed.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

std::string Contents(const std::string& path) {
  std::string out;
  EXPECT_TRUE(File::ReadFileToString(path, &out)) << path;
  return out;
}

// A path in the temporary directory where no file is.
std::string AbsentPath() {
  // Creating the file first yields a name that is unique and lies in a writable directory;
  // removing it then leaves the name free for a test of whether the converter creates the file.
  const std::string path = WriteTempFile("");
  unlink(path.c_str());
  return path;
}

// What TextToBin made of a text: its result, whether a binary file was
// written and its bytes, and the log.
struct Converted {
  bool ok;
  bool written;
  std::string bytes;
  std::string log;
};

// Captures stderr only around the conversion, so the log holds nothing from the helpers. The
// output is examined before both files are unlinked, and unlinking an output that was never
// written fails harmlessly.
Converted TextToBin(const std::string& text) {
  const std::string text_path = WriteTempFile(text);
  const std::string bin_path = AbsentPath();
  testing::internal::CaptureStderr();
  Converted c;
  c.ok = ReLabelFile::TextToBin(text_path, bin_path);
  c.log = testing::internal::GetCapturedStderr();
  c.written = File::Exists(bin_path);
  if (c.written) c.bytes = Contents(bin_path);
  unlink(text_path.c_str());
  unlink(bin_path.c_str());
  return c;
}

// The recurring bytes 07 03 02 stand for targets 7, 5, 6: the first target is stored plainly as 7,
// then the difference -2 becomes 3 and the difference 1 becomes 2.
TEST(ReLabelFileTest, TextFormsGiveTheDeltaZigZagBytes) {
  struct Case {
    const char* name;
    std::string text;
    std::string bytes;
    bool bad_line_logged;
  };
  // The cases on 64 and -64 sit on either side of the one-byte limit of 127: 64 is coded as 128
  // and needs 80 01, while -64 is coded as 127 and fits in 7F. The last case drops from 65535 to
  // 0, so the difference -65535 is coded as 131069, three bytes.
  const Case cases[] = {
      {"in order", "1\t7\n2\t5\n3\t6\n", Bytes({0x07, 0x03, 0x02}), false},
      {"out of order, empty line", "3\t6\n\n1\t7\n2\t5\n", Bytes({0x07, 0x03, 0x02}), false},
      {"extra field used with its first two", "1\t7\tx\n2\t5\n3\t6\n",
       Bytes({0x07, 0x03, 0x02}), true},
      {"blanks and trailing characters as strtol reads them", " 1\t 7;\n2\t5\n3\t6\r\n",
       Bytes({0x07, 0x03, 0x02}), false},
      {"difference 64 takes two bytes", "1\t1\n2\t65\n", Bytes({0x01, 0x80, 0x01}), false},
      {"difference -64 takes one byte", "1\t64\n2\t0\n", Bytes({0x40, 0x7F}), false},
      {"first target as plain varint", "1\t65535\n2\t0\n",
       Bytes({0xFF, 0xFF, 0x03, 0xFD, 0xFF, 0x07}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Converted out = TextToBin(c.text);
    EXPECT_TRUE(out.ok) << out.log;
    EXPECT_EQ(out.bytes, c.bytes);
    EXPECT_NE(out.log.find("buffer size : " + std::to_string(c.bytes.size())),
              std::string::npos) << out.log;
    // Compares two booleans, so the check works both ways: the line with an extra field must be
    // logged, and the clean cases must not be.
    EXPECT_EQ(out.log.find("Bad line : ") != std::string::npos, c.bad_line_logged)
        << out.log;
  }
}

TEST(ReLabelFileTest, BinaryReadsBackToTheMapAndAddsToIt) {
  const std::string path = WriteTempFile(Bytes({0x07, 0x03, 0x02}));
  // Source 2 is also in the file and must be overwritten with 5; source 9 is not in it and must
  // survive the read.
  LabelMap map = {{9, 9}, {2, 100}};
  EXPECT_TRUE(ReLabelFile::ReadBinaryFile(path, &map));
  EXPECT_EQ(map, (LabelMap{{1, 7}, {2, 5}, {3, 6}, {9, 9}}));

  const std::string two_bytes = WriteTempFile(Bytes({0x01, 0x80, 0x01}));
  LabelMap wide;
  EXPECT_TRUE(ReLabelFile::ReadBinaryFile(two_bytes, &wide));
  EXPECT_EQ(wide, (LabelMap{{1, 1}, {2, 65}}));

  const std::string empty = WriteTempFile("");
  LabelMap none;
  EXPECT_TRUE(ReLabelFile::ReadBinaryFile(empty, &none));
  EXPECT_TRUE(none.empty());
  for (const std::string& p : {path, two_bytes, empty}) unlink(p.c_str());
}

// A file that cannot be read or does not decode to 16-bit targets is
// refused with an ERROR naming it, and the map keeps what it held.
TEST(ReLabelFileTest, UnreadableOrCorruptBinaryIsRefused) {
  struct Case {
    const char* name;
    std::string bytes;  // unused for the missing file
    bool missing;
    std::string message;
  };
  // Every zero byte is a complete varint, so this input is well formed and its targets are in
  // range. Only the entry count can refuse it, at the 65536th entry.
  std::string many(65536, '\0');  // 65536 entries of target 0
  // The out-of-range differences work out as follows: FE FF 07 is 131070, which decodes to 65535,
  // and 5 + 65535 gives 65540; 0B is 11, which decodes to -6, and 5 - 6 gives -1.
  const Case cases[] = {
      {"missing file", "", true, " cannot be read"},
      {"target 70000", Bytes({0xF0, 0xA2, 0x04}), false, ": target 70000 of source 1"},
      {"difference above 65535", Bytes({0x05, 0xFE, 0xFF, 0x07}), false,
       ": target 65540 of source 2"},
      {"difference below 0", Bytes({0x05, 0x0B}), false, ": target -1 of source 2"},
      {"truncated varint", Bytes({0x07, 0x83}), false,
       ": truncated or malformed varint at byte 1"},
      {"varint longer than 5 bytes", Bytes({0x07, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}),
       false, ": truncated or malformed varint at byte 1"},
      {"more than 65535 entries", many, false, " holds more than 65535 entries"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.missing ? AbsentPath() : WriteTempFile(c.bytes);
    // The map starts with an entry, so the later comparison catches both a partly added file and a
    // map that was cleared.
    LabelMap map = {{4, 4}};
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ReLabelFile::ReadBinaryFile(path, &map));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("relabel file " + path + c.message), std::string::npos) << log;
    EXPECT_EQ(map, (LabelMap{{4, 4}}));

    // No text file comes of it either.
    const std::string text_path = AbsentPath();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ReLabelFile::BinToText(path, text_path));
    // The second capture only keeps the expected error out of the test output; the message was
    // already checked above.
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(File::Exists(text_path));
    unlink(path.c_str());
  }
}

TEST(ReLabelFileTest, BinToTextGivesLinesThatConvertBackToTheSameBytes) {
  // The first four targets are 7, 5, 6 and 70, since 80 01 is 128 and decodes to a difference of
  // 64. The loop then alternates +3 and -3, giving 73, 70, 73 and so on, 304 entries in all, so
  // the sources go past one byte.
  std::string bytes = Bytes({0x07, 0x03, 0x02, 0x80, 0x01});
  for (int i = 0; i < 300; ++i) bytes.push_back(static_cast<char>(i % 2 ? 0x05 : 0x06));
  const std::string bin_path = WriteTempFile(bytes);
  const std::string text_path = AbsentPath();
  testing::internal::CaptureStderr();
  ASSERT_TRUE(ReLabelFile::BinToText(bin_path, text_path));
  const std::string log = testing::internal::GetCapturedStderr();
  const std::string text = Contents(text_path);
  EXPECT_NE(log.find("content length : " + std::to_string(text.size())),
            std::string::npos) << log;
  EXPECT_NE(text.find("1\t7\n"), std::string::npos) << text;
  EXPECT_NE(text.find("4\t70\n"), std::string::npos) << text;

  // The text lines come out in the order of an unordered map, so equal bytes here also show that
  // the sorting in TextToBin restores the source order.
  const Converted back = TextToBin(text);
  EXPECT_TRUE(back.ok) << back.log;
  EXPECT_EQ(back.bytes, bytes);
  unlink(bin_path.c_str());
  unlink(text_path.c_str());
}

// Texts that cannot be converted: an ERROR naming the file, false, and no
// binary file.
TEST(ReLabelFileTest, TextWithoutUsableEntriesIsRefused) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"one field", "1\t7\n2\n", "Bad line : 2 (relabel file "},
      {"no tab", "1 7\n", "Bad line : 1 7 (relabel file "},
      {"target 70000", "1\t7\n2\t70000\n", ": target 70000 outside 0 ... 65535 in line : 2\t70000"},
      {"negative target", "1\t-1\n", ": target -1 outside 0 ... 65535 in line : 1\t-1"},
      {"empty file", "", " holds no entry"},
      {"only empty lines", "\n\n", " holds no entry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Converted out = TextToBin(c.text);
    EXPECT_FALSE(out.ok);
    EXPECT_FALSE(out.written);
    EXPECT_NE(out.log.find(c.message), std::string::npos) << out.log;
    // Whatever the reason for the refusal, the log has to name the input file, which the helper
    // places under /tmp.
    EXPECT_NE(out.log.find("relabel file /tmp/"), std::string::npos) << out.log;
  }

  const std::string bin_path = AbsentPath();
  const std::string absent = AbsentPath();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(ReLabelFile::TextToBin(absent, bin_path));
  const std::string log = testing::internal::GetCapturedStderr();
  // TextToBin logs nothing itself when the read fails; this message comes from the file layer.
  EXPECT_NE(log.find("File NOT exist:" + absent), std::string::npos) << log;
  EXPECT_FALSE(File::Exists(bin_path));
}

// Sources must be exactly 1 ... N, each once: the k-th binary entry belongs
// to source k, so anything else would change the mapping.
TEST(ReLabelFileDeathTest, SourcesOtherThanOneToNEndTheProcess) {
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {"repeated source", "1\t1\n1\t2\n3\t3\n", "entry 2 of the sorted list has source 1"},
      {"missing source", "1\t1\n3\t3\n", "entry 2 of the sorted list has source 3"},
      {"source 0", "0\t1\n1\t2\n", "entry 1 of the sorted list has source 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text_path = WriteTempFile(c.text);
    const std::string bin_path = AbsentPath();
    // The call runs in a child process, which must exit with code 1 and print a text matching the
    // message. The file check that follows runs in the parent and works because both see the same
    // file system.
    EXPECT_EXIT(ReLabelFile::TextToBin(text_path, bin_path), testing::ExitedWithCode(1),
                c.message);
    EXPECT_FALSE(File::Exists(bin_path));
    unlink(text_path.c_str());
  }
}

}  // namespace
}  // namespace zelvar
