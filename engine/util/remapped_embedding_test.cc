/*
 * Runs the embedding loader and the remapping on small files in a temporary directory and checks
 * the resulting tables, output lines and log text. Inputs are created through the fixture's Write,
 * the function under test gets their paths, and results come back through SortedLines or a table
 * loaded again from the output. Vector length and symbol table form are global flags, which the
 * fixture saves and restores around each test. Inputs that end the process are tried in child
 * processes, with the expected message matched against their stderr.
 */
#include "engine/util/remapped_embedding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "base/file/file.h"
#include "base/flags_lite.h"
#include "base/openfst.h"
#include "base/string_util.h"
#include "util/encode/zlib_util.h"

DECLARE_bool(binary_symbol);
DECLARE_int32(embedding_dim);

namespace zelvar {
namespace {

class RemappedEmbeddingTest : public ::testing::Test {
 protected:
  // The flags are process-wide, so a value set by one test would leak into the next without this
  // save and the restore in TearDown.
  void SetUp() override {
    saved_dim_ = FLAGS_embedding_dim;
    saved_binary_ = FLAGS_binary_symbol;
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable array,
    // not a pointer to a literal.
    char pattern[] = "/tmp/remapped_embedding_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    FLAGS_embedding_dim = saved_dim_;
    FLAGS_binary_symbol = saved_binary_;
    File::DeleteRecursively(dir_);
  }

  // Returns the full path, so a call can stand directly as an argument of the function under test.
  // The check is EXPECT_TRUE because ASSERT_TRUE returns void and cannot be used in a function
  // with a result.
  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    EXPECT_TRUE(File::WriteStringToFile(content, path, false));
    return path;
  }

  // remap_embedding writes entries in the iteration order of an unordered_map, which is
  // unspecified, so lines are compared after sorting. The order is by bytes: "[" (5B) comes before
  // "a" (61), then 人 (E4 BA), 你 (E4 BD) and 好 (E5).
  static std::vector<std::string> SortedLines(const std::string& path) {
    std::vector<std::string> lines;
    EXPECT_TRUE(File::ReadFileToLines(path, &lines));
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  std::string dir_;
  int32_t saved_dim_ = 0;
  bool saved_binary_ = false;
};

TEST_F(RemappedEmbeddingTest, LoadsTableFiles) {
  struct Case {
    const char* name;
    const char* content;
    int32_t dim;
    bool ok;
    EmbeddingTable expected;  // when ok
    const char* error;        // when not ok: text of the ERROR
  };
  const Case cases[] = {
      {"two keys", "a 1 2\nb -3.5 4e1\n", 2, true,
       {{"a", {1, 2}}, {"b", {-3.5f, 40}}}, ""},
      {"a key on two lines", "a 1 2\na 3 4\n", 2, true, {{"a", {1, 2, 3, 4}}},
       ""},
      {"extra values dropped", "a 1 2 3 x\n", 2, true, {{"a", {1, 2}}}, ""},
      {"trailing characters of a value ignored", "a 1.5e 2abc\n", 2, true,
       {{"a", {1.5f, 2}}}, ""},
      {"other forms strtod reads", "a 0x10 +2.5\nb 1e-50 -.5\n", 2, true,
       {{"a", {16, 2.5f}}, {"b", {0, -0.5f}}}, ""},
      {"empty and blank lines skipped", "\n\na  1  2\n   \n", 2, true,
       {{"a", {1, 2}}}, ""},
      {"dimension 0 adds nothing", "a 1 2\n", 0, true, {}, ""},
      {"empty file", "", 2, true, {}, ""},
      {"short line", "a 1 2\n\nb 3\n", 2, false, {}, ", line 3: 1 values"},
      {"not a number", "a 1 x\n", 2, false, {}, ", line 1: value \"x\""},
      {"beyond float range", "a 1e39 1\n", 2, false, {},
       ", line 1: value \"1e39\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FLAGS_embedding_dim = c.dim;
    const std::string path = Write("table", c.content);
    // Each case needs a fresh table: the loader appends, so values of "a" from one case would
    // otherwise still be there in the next.
    EmbeddingTable table;
    testing::internal::CaptureStderr();
    const bool ok = load_remapped_embedding(path, &table);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(table, c.expected);
    } else {
      // The message has the line number directly after the path, which is why the expected texts
      // begin with a comma.
      EXPECT_NE(log.find(path + c.error), std::string::npos) << log;
    }
  }
}

TEST_F(RemappedEmbeddingTest, LoadOfMissingFileFails) {
  // The entry put in beforehand shows that a failed read leaves the caller's table as it was.
  EmbeddingTable table{{"kept", {1.0f}}};
  const std::string path = dir_ + "/missing";
  testing::internal::CaptureStderr();
  EXPECT_FALSE(load_remapped_embedding(path, &table));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("embedding path : " + path), std::string::npos) << log;
  EXPECT_EQ(table, (EmbeddingTable{{"kept", {1.0f}}}));
}

// Symbol table, vocabulary and matrix of the remapping cases. Row r of the
// matrix is (r + 0.25, -2r).
const char kSymbols[] =
    "<eps>\t0\n你好\t1\n好人\t2\n#0\t3\n$x\t4\n<unk>\t5\n外面\t6\n你\t7\n";
// Eight distinct tokens remain, so ids 0 to 7 are valid. 好 appears twice and the later id 4
// replaces 1; "x y 3" has three fields and is skipped with an error, so it adds no row.
const char kVocabulary[] =
    "[PAD] 0\n你好 1\n好人 2\n你 3\n好 1\n#0 5\n$x 6\n<unk> 7\nx y 3\n好 4\n";
// Eight lines match the eight tokens. The last one has a single value, which the reader accepts,
// leaving the second column of row 7 at zero; no expected output uses that row.
const char kMatrix[] =
    "0.25 0\n1.25 -2\n2.25 -4\n3.25 -6\n4.25 -8\n5.25 -10\n6.25 -12\n7.25\n";

TEST_F(RemappedEmbeddingTest, RemapKeepsCharactersOfVocabularySymbols) {
  FLAGS_embedding_dim = 2;
  FLAGS_binary_symbol = false;
  const std::string output = dir_ + "/remapped";
  testing::internal::CaptureStderr();
  remap_embedding(Write("words.txt", kSymbols), Write("vocab", kVocabulary),
                  Write("matrix", kMatrix), output);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("bad line:x y 3"), std::string::npos) << log;

  // "[UNK]" is no token: row 0. 你 and 好 (its later id) are tokens; 人 is
  // not and takes row 0. "#0", "$x", "<unk>" and "外面" give nothing.
  EXPECT_EQ(SortedLines(output),
            (std::vector<std::string>{"[UNK] 0.250000 0.000000",
                                      "人 0.250000 0.000000",
                                      "你 3.250000 -6.000000",
                                      "好 4.250000 -8.000000"}));
  // Reading the output back shows that writer and loader agree on the format. Quarters and whole
  // numbers survive the six decimals of "%f" exactly, so the floats can be compared for equality.
  EmbeddingTable table;
  ASSERT_TRUE(load_remapped_embedding(output, &table));
  EXPECT_EQ(table, (EmbeddingTable{{"[UNK]", {0.25f, 0.0f}},
                                   {"人", {0.25f, 0.0f}},
                                   {"你", {3.25f, -6.0f}},
                                   {"好", {4.25f, -8.0f}}}));
}

// Both symbols are skipped for their first character, "<" or "#", so no character is written, not
// even the token "a". "[UNK]" is a token here with id 1 and therefore takes the second matrix
// line, not row 0.
TEST_F(RemappedEmbeddingTest, RemapWritesUnknownEvenWithoutCharacters) {
  FLAGS_embedding_dim = 3;
  const std::string output = dir_ + "/remapped";
  remap_embedding(Write("words.txt", "<eps>\t0\n#0\t1\n"),
                  Write("vocab", "a 0\n[UNK] 1\n"),
                  Write("matrix", "1 2 3\n4.5 5 6\n"), output);
  EXPECT_EQ(SortedLines(output),
            (std::vector<std::string>{"[UNK] 4.500000 5.000000 6.000000"}));
}

// An unreadable matrix is not fatal, unlike the other two inputs: ReadMatrix returns its
// zero-filled rows, and the output still has every key with embedding_dim values.
TEST_F(RemappedEmbeddingTest, RemapWithoutMatrixFileGivesZeros) {
  FLAGS_embedding_dim = 1;
  const std::string output = dir_ + "/remapped";
  remap_embedding(Write("words.txt", "a\t1\n"), Write("vocab", "a 0\n"),
                  dir_ + "/no-matrix", output);
  EXPECT_EQ(SortedLines(output),
            (std::vector<std::string>{"[UNK] 0.000000", "a 0.000000"}));
}

// Builds the form read with binary_symbol set: the table's binary serialization, compressed with
// zlib. Level -1 selects zlib's default compression.
std::string EncodedSymbols(const std::string& text_path) {
  std::unique_ptr<fst::SymbolTable> table(
      fst::SymbolTable::ReadText(text_path));
  EXPECT_NE(table, nullptr);
  std::ostringstream binary;
  EXPECT_TRUE(table->Write(binary));
  std::string packed;
  EXPECT_TRUE(ZlibStringCompress(binary.str(), &packed, -1));
  return packed;
}

TEST_F(RemappedEmbeddingTest, EncodedSymbolTableGivesTheSameFile) {
  FLAGS_embedding_dim = 2;
  const std::string vocabulary = Write("vocab", kVocabulary);
  const std::string matrix = Write("matrix", kMatrix);
  const std::string text_symbols = Write("words.txt", kSymbols);
  FLAGS_binary_symbol = false;
  remap_embedding(text_symbols, vocabulary, matrix, dir_ + "/from_text");
  // LoadSymbols reads the flag at each call, so switching it between the two runs is enough to
  // change the reader.
  FLAGS_binary_symbol = true;
  remap_embedding(Write("words.bin", EncodedSymbols(text_symbols)), vocabulary,
                  matrix, dir_ + "/from_binary");
  EXPECT_EQ(SortedLines(dir_ + "/from_binary"),
            SortedLines(dir_ + "/from_text"));
}

// Each case breaks one input in one way.
TEST_F(RemappedEmbeddingTest, RemapStopsOnInputsItCannotUse) {
  FLAGS_embedding_dim = 2;
  const std::string symbols = Write("words.txt", "a\t1\n");
  const std::string garbled = Write("words.bin", "not a zlib stream");
  const std::string vocabulary = Write("vocab", "a 0\nb 1\n");
  const std::string matrix = Write("matrix", "1 2\n3 4\n");
  const std::string missing = dir_ + "/missing";
  const std::string output = dir_ + "/out";
  struct Case {
    bool binary;
    std::string symbols, vocabulary, matrix;
    std::string message;
  };
  const Case cases[] = {
      {false, missing, vocabulary, matrix,
       "Could not read symbol table from file " + missing},
      {true, garbled, vocabulary, matrix,
       "Could not read symbol table from file " + garbled},
      {true, missing, vocabulary, matrix, "Could not read: " + missing},
      {false, symbols, missing, matrix,
       "Could not read vocab from file " + missing},
      {false, symbols, Write("v_empty", "\n"), matrix, "has no entries"},
      {false, symbols, Write("v_range", "a 0\nb 2\n"), matrix,
       ", line 2: id 2 outside the matrix's rows 0 to 1"},
      {false, symbols, Write("v_negative", "a -1\nb 1\n"), matrix,
       ", line 1: id -1 outside"},
      {false, symbols, Write("v_id", "a 0\nb x1\n"), matrix,
       ", line 2: id \"x1\" is not a 32-bit integer"},
      {false, symbols, Write("v_big", "a 0\nb 4294967296\n"), matrix,
       ", line 2: id \"4294967296\" is not a 32-bit integer"},
      {false, symbols, vocabulary, Write("m_long", "1 2\n3 4 5\n"),
       ", line 2: 3 values, more than embedding_dim 2"},
      {false, symbols, vocabulary, Write("m_rows", "1 2\n\n3 4\n5 6\n"),
       ", line 4: more rows than the vocabulary's 2 entries"},
      {false, symbols, vocabulary, Write("m_value", "1 2\n3 y\n"),
       ", line 2: value \"y\" is not a number"},
  };
  for (const Case& c : cases) {
    FLAGS_binary_symbol = c.binary;
    // The call runs in a child process, which inherits the flags set above; the test process
    // survives each FATAL. The message is matched as a regular expression anywhere in the child's
    // stderr.
    EXPECT_DEATH(remap_embedding(c.symbols, c.vocabulary, c.matrix, output),
                 c.message);
  }
}

}  // namespace
}  // namespace zelvar
