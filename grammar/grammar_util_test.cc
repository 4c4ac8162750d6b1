/*
 * Exercises the data-file loaders and writers, the command-text classifier and the graph
 * operations of GrammarUtil. The file tests work in a temporary directory made for each test: a
 * test writes bytes there, plain, scrambled or zlib-packed, calls the loader and compares the
 * result and the captured log; writers are checked by their raw bytes and by loading them back.
 * The classifier is run over a table of texts with their expected action strings. The graph tests
 * build small graphs by hand and compare arcs, costs and state counts with values derived from a
 * 14-id model, or compare the result with the graph library's own functions and command-line
 * tools.
 */
#include "grammar/grammar_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/file/file.h"
#include "base/openfst.h"
#include "engine/fstext/fst_for_test.h"
#include "engine/fstext/std_algorithms.h"
#include "engine/hmm/hmm_model_for_test.h"
#include "util/encode/scrambler.h"
#include "util/encode/zlib_util.h"

namespace zelvar {
namespace {

// gtest builds a new fixture object for each test, so each test gets its own directory and file
// names such as "table" or "dict" cannot clash between tests.
class EncodedSymbolTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable array,
    // not a pointer to a string literal. Afterwards the array holds the name of the directory that
    // was made.
    char pattern[] = "/tmp/grammar_util_test.XXXXXX";
    // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to write below
    // an empty dir_.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { File::DeleteRecursively(dir_); }

  // Returns the full path so that a call can stand directly as a loader's argument. The tests that
  // loop over one name count on each call replacing the earlier content. The check is EXPECT
  // because gtest's fatal assertions work only in functions returning void.
  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    EXPECT_TRUE(File::WriteStringToFile(content, path, false));
    return path;
  }

  std::string dir_;
};

// The encoded form as the compile tools write it: the library's binary
// writer, then one zlib stream.
std::string Encode(const fst::SymbolTable& table, int level) {
  // The stream is compressed as a whole, name and header included, so a reader has to inflate it
  // before it can look at any field.
  std::ostringstream binary;
  EXPECT_TRUE(table.Write(binary));
  std::string packed;
  EXPECT_TRUE(ZlibStringCompress(binary.str(), &packed, level));
  return packed;
}

// The keys 0, 7, 3 and 65530 are added out of order and with gaps, so a reader that numbered the
// symbols by their position would fail here.
TEST_F(EncodedSymbolTableTest, ReadsBackEverySymbolInOrder) {
  fst::SymbolTable table("words");
  table.AddSymbol("<eps>", 0);
  table.AddSymbol("你好", 7);
  table.AddSymbol("hello", 3);
  table.AddSymbol("#0", 65530);
  // The library's own reader of the uncompressed bytes gives the order.
  std::ostringstream binary;
  ASSERT_TRUE(table.Write(binary));
  std::istringstream binary_in(binary.str());
  // The expected order comes from a read-back table, not from the one built above: the binary form
  // lists records by key, so positions after reading differ from the order of the AddSymbol calls.
  // Here 3 comes before 7 although it was added later.
  std::unique_ptr<fst::SymbolTable> oracle(
      fst::SymbolTable::Read(binary_in, "oracle"));
  ASSERT_NE(oracle, nullptr);
  // Default, stored and strongest compression. The loader is not told the level, because a zlib
  // stream can be inflated without knowing it.
  for (int level : {-1, 0, 9}) {
    SCOPED_TRACE(level);
    const std::string path = Write("table", Encode(table, level));
    std::unique_ptr<fst::SymbolTable> read =
        GrammarUtil::LoadEncodedSymbolTable(path);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->Name(), "words");
    ASSERT_EQ(read->NumSymbols(), 4u);
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(read->GetNthKey(i), oracle->GetNthKey(i));
    }
    for (int64_t key : {0, 7, 3, 65530}) {
      EXPECT_EQ(read->Find(key), table.Find(key));
    }
    // The next free key is a field of its own in the binary form. With 65530 as the largest key it
    // is 65531, and losing it would let a later AddSymbol reuse a key.
    EXPECT_EQ(read->AvailableKey(), table.AvailableKey());
  }
}

// A little-endian field of the binary symbol-table form.
template <typename T>
std::string Field(T value) {
  // Copies the value's bytes as they lie in memory, so the result is little-endian on a
  // little-endian machine. The width follows T, which is why callers write Field<int64_t>(2): a
  // plain 2 would give four bytes instead of eight.
  return std::string(reinterpret_cast<const char*>(&value), sizeof(T));
}

std::string Compressed(const std::string& bytes) {
  std::string packed;
  EXPECT_TRUE(ZlibStringCompress(bytes, &packed, -1));
  return packed;
}

// Each bad content must give null, not a crash or a partly filled table. The first four cases
// damage the file as a whole, the others put one wrong length or count into an otherwise valid
// table.
TEST_F(EncodedSymbolTableTest, BytesThatAreNoTableGiveNoTable) {
  fst::SymbolTable table("words");
  table.AddSymbol("hello", 1);
  const std::string encoded = Encode(table, -1);
  const std::string magic = Field<int32_t>(2125658996);
  // One record "a" with key 1 after the given name length and count.
  auto table_bytes = [&](int32_t name_length, int64_t count,
                         int32_t symbol_length) {
    // The order is magic, name length, name, next free key, record count, then symbol length,
    // symbol and key for each record. The data holds a one-byte name and one record with a
    // one-byte symbol, so 1, 1, 1 are the arguments that fit it. Each table comes to 38 bytes.
    return magic + Field(name_length) + "w" + Field<int64_t>(2) +
           Field(count) + Field(symbol_length) + "a" + Field<int64_t>(1);
  };
  // The control case: it shows that the hand-made layout is accepted, so a null below is due to
  // the changed field and not to a mistake in the layout itself.
  ASSERT_NE(GrammarUtil::LoadEncodedSymbolTable(
                Write("good", Compressed(table_bytes(1, 1, 1)))),
            nullptr);
  struct Case {
    const char* name;
    std::string content;
  };
  // 1 << 30 is positive as an int32, so testing the sign does not reject it; the length has to be
  // held against the 38 bytes there are. The count of 2 announces a record whose bytes are
  // missing, and the half stream inflates to less than a whole table.
  const Case cases[] = {
      {"empty file", ""},
      {"not zlib", "garbled bytes, no stream"},
      {"a text table compressed", Compressed("<eps> 0\nhello 1\n")},
      {"a stream cut short", encoded.substr(0, encoded.size() / 2)},
      {"name longer than the data", Compressed(table_bytes(1 << 30, 1, 1))},
      {"negative name length", Compressed(table_bytes(-1, 1, 1))},
      {"more records than the data", Compressed(table_bytes(1, 2, 1))},
      {"negative record count", Compressed(table_bytes(1, -1, 1))},
      {"symbol longer than the data", Compressed(table_bytes(1, 1, 1 << 30))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GrammarUtil::LoadEncodedSymbolTable(Write("bad", c.content)),
              nullptr)
        << c.name;
  }
}

// --- Dictionary, homophone and phone-sequence files --------------------------

class DataFileTest : public EncodedSymbolTableTest {
 protected:
  // Runs `load` with standard error captured; returns the log.
  template <typename Load>
  static std::string Logged(Load load) {
    // gtest allows one capture of standard error at a time, so calls of Logged must not be nested.
    // The callable returns nothing that is kept here; callers pass lambdas that capture by
    // reference to get their results out.
    testing::internal::CaptureStderr();
    load();
    return testing::internal::GetCapturedStderr();
  }
  static bool Has(const std::string& log, const std::string& text) {
    // Searches for a part of the log because a captured line can carry a prefix and other messages
    // can surround it.
    return log.find(text) != std::string::npos;
  }
};

TEST_F(DataFileTest, DictionaryLines) {
  struct Case {
    const char* name;
    const char* text;
    PronunciationDict expected;
    const char* warning;  // "" when none
  };
  // In the first case a collects x and y before the separator, and z is dropped because a is known
  // by then. After the separator b is new and takes p, which makes it known, so q is dropped too.
  // The separator needs a second field, since a line with one field is bad whatever it begins
  // with.
  const Case cases[] = {
      {"separator ends the extension of known words",
       "a\tx\na\ty\n===\t=\na\tz\nb\tp\nb\tq\n",
       {{"a", {"x", "y"}}, {"b", {"p"}}}, ""},
      {"\"===\" alone is a bad line, not a separator",
       "===\na\tx\na\ty\n", {{"a", {"x", "y"}}}, "Bad line:==="},
      {"any field beginning with === separates", "a\tx\n===abc\tq\na\ty\n",
       {{"a", {"x"}}}, ""},
      {"two TABs are one separator", "w\t\tp\n", {{"w", {"p"}}}, ""},
      {"three fields are a bad line", "a\tb\tc\nw\tp\n", {{"w", {"p"}}},
       "Bad line:a\tb\tc"},
      {"blank lines and a missing final LF", "\n\nw\tp\n\nv\tq",
       {{"w", {"p"}}, {"v", {"q"}}}, ""},
      {"no entry", "junk\n", {}, "There is no valid entry found in "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same text is loaded plain and scrambled as a whole, and both passes must give the same
    // map and warning.
    for (bool scrambled : {false, true}) {
      const std::string path =
          Write("dict", scrambled ? Encrypt(c.text) : std::string(c.text));
      // LoadDict adds to the map it is given, so each pass needs an empty one; otherwise the
      // entries of the plain pass would hide a failure of the scrambled one.
      PronunciationDict dict;
      const std::string log =
          Logged([&] { GrammarUtil::LoadDict(path, scrambled, &dict); });
      EXPECT_EQ(dict, c.expected) << scrambled;
      if (*c.warning != '\0') {
        EXPECT_TRUE(Has(log, c.warning)) << log;
      }
    }
  }
}

TEST_F(DataFileTest, DictionaryAddsToTheMapItIsGiven) {
  // The map starts with an entry to show that "known" means present in the map, not seen in this
  // file. The first file extends a in its main section; the second opens with the separator, so
  // its z for a is dropped while the new word c is added.
  PronunciationDict dict = {{"a", {"x"}}};
  GrammarUtil::LoadDict(Write("dict", Encrypt("a\ty\n===\t=\nb\tp\n")),
                        true, &dict);
  EXPECT_EQ(dict, (PronunciationDict{{"a", {"x", "y"}}, {"b", {"p"}}}));
  // The known word is not extended after the separator.
  GrammarUtil::LoadDict(Write("dict2", Encrypt("===\t=\na\tz\nc\tr\n")),
                        true, &dict);
  EXPECT_EQ(dict,
            (PronunciationDict{{"a", {"x", "y"}}, {"b", {"p"}}, {"c", {"r"}}}));
}

TEST_F(DataFileTest, HomophoneLines) {
  HomophoneTable table;
  // The table is a multimap, so both partners of the repeated word are kept. The line without a
  // TAB is logged, and the empty line vanishes without a message.
  const std::string log = Logged([&] {
    GrammarUtil::LoadHomo(Write("homo", "他\t她\n他\t它\nbad\n\n"), &table);
  });
  EXPECT_EQ(table.count("他"), 2u);
  EXPECT_EQ(table.size(), 2u);
  EXPECT_TRUE(Has(log, "Bad line:bad")) << log;
  HomophoneTable empty;
  const std::string path = Write("homo_bad", "x\n");
  EXPECT_TRUE(Has(Logged([&] { GrammarUtil::LoadHomo(path, &empty); }),
                  "There is no valid homo word pair found in " + path));
}

TEST_F(DataFileTest, PhoneSequenceLines) {
  // The ids show how strtol reads: 12abc gives 12, abc gives 0, and leading blanks before -3 are
  // skipped. The second 12 is ignored because the first sequence stays. 4294967297 is 2^32 + 1,
  // which truncates to 1; this needs a 64-bit long, as a 32-bit one would saturate first. Four
  // entries remain.
  const std::string text =
      "12abc\tp1 p2\nabc\tp\n12\tlater\n  -3\tq\n4294967297\tr\nbad\n";
  const PhoneSequenceTable expected = {
      {12, "p1 p2"}, {0, "p"}, {-3, "q"}, {1, "r"}};
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed);
    const std::string path =
        Write("phones", compressed ? Compressed(text) : text);
    std::unique_ptr<PhoneSequenceTable> table;
    const std::string log = Logged(
        [&] { table = GrammarUtil::LoadPhoneSequence(path, compressed); });
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(*table, expected);
    EXPECT_TRUE(Has(log, "Phone sequence map size : 4")) << log;
    EXPECT_TRUE(Has(log, "Bad line:bad")) << log;
  }
  const std::string empty_path = Write("phones_empty", "x\n");
  std::unique_ptr<PhoneSequenceTable> empty;
  EXPECT_TRUE(Has(Logged([&] {
                    empty = GrammarUtil::LoadPhoneSequence(empty_path, false);
                  }),
                  "There is no valid phone sequence pair found in " +
                      empty_path));
  // A file without a valid line gives an empty table, whereas a missing file gives null, so a
  // caller can tell the two apart.
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->empty());
}

TEST_F(DataFileTest, MissingFilesWarn) {
  const std::string missing = dir_ + "/missing";
  // The maps are filled beforehand so that the size checks below can show that a missing file
  // leaves earlier entries alone.
  PronunciationDict dict = {{"kept", {"k"}}};
  HomophoneTable homophones = {{"kept", "k"}};
  std::unique_ptr<PhoneSequenceTable> phones;
  const std::string log = Logged([&] {
    GrammarUtil::LoadDict(missing, true, &dict);
    GrammarUtil::LoadHomo(missing, &homophones);
    phones = GrammarUtil::LoadPhoneSequence(missing, false);
  });
  EXPECT_TRUE(Has(log, "DecryptAndLoadDict can not find the requested file " +
                           missing));
  EXPECT_TRUE(
      Has(log, "Word_homophone can not find the requested file " + missing));
  EXPECT_TRUE(Has(log, "Can not find the phone sequence file " + missing));
  EXPECT_EQ(dict.size(), 1u);
  EXPECT_EQ(homophones.size(), 1u);
  EXPECT_EQ(phones, nullptr);
}

// --- Writers and line lists -------------------------------------------------

std::string ReadBack(const std::string& path) {
  // Reads the bytes as they are on disk, without unscrambling, so a scrambled file can be compared
  // with Encrypt of the expected text. That comparison relies on Encrypt giving the same bytes for
  // the same text.
  std::string content;
  EXPECT_TRUE(File::ReadFileToString(path, &content)) << path;
  return content;
}

TEST_F(DataFileTest, DictionaryWrittenInByteOrderAndReadBack) {
  // The initialisers are out of order on purpose: the map sorts b after a and the set sorts y
  // after x, which gives the order of the expected text.
  const PronunciationDict small = {{"b", {"p"}}, {"a", {"y", "x"}}};
  const std::string plain = "a\tx\na\ty\nb\tp\n";
  // Words and pronunciations in byte order: upper case before lower case,
  // UTF-8 after ASCII.
  const PronunciationDict larger = {
      {"你好", {"n i3 h ao3", "n i2 h ao3"}},
      {"Zeta", {"z ei1 t a1"}},
      {"alpha", {"a1 l f a1", "a1 l f a3"}}};
  for (bool scrambled : {false, true}) {
    SCOPED_TRACE(scrambled);
    // Replace mode: a longer file at the path is overwritten, not extended.
    const std::string path = Write("dict", std::string(200, 'x'));
    GrammarUtil::SaveDict(path, small, scrambled);
    EXPECT_EQ(ReadBack(path), scrambled ? Encrypt(plain) : plain);
    // Both dictionaries go to the same path in turn, each replacing the one before, and must come
    // back equal from the file.
    for (const PronunciationDict& dict : {small, larger}) {
      GrammarUtil::SaveDict(path, dict, scrambled);
      PronunciationDict read;
      GrammarUtil::LoadDict(path, scrambled, &read);
      EXPECT_EQ(read, dict);
    }
  }
  const std::string path = dir_ + "/larger";
  GrammarUtil::SaveDict(path, larger, false);
  // std::string compares its characters as unsigned bytes: Z is 0x5A, a is 0x61 and the first byte
  // of 你 is 0xE4, hence this order on each platform. A signed comparison would put the Chinese
  // word first.
  EXPECT_EQ(ReadBack(path),
            "Zeta\tz ei1 t a1\nalpha\ta1 l f a1\nalpha\ta1 l f a3\n"
            "你好\tn i2 h ao3\n你好\tn i3 h ao3\n");
}

TEST_F(DataFileTest, LinesWrittenWithFinalLineFeedAndReadBack) {
  // The CR must survive: it is written before the added LF and comes back as part of the line,
  // because loading splits at LF alone. An empty string in this list would not come back, as
  // loading drops empty lines.
  const std::vector<std::string> lines = {"first line", "第二", "last\r"};
  for (bool scrambled : {false, true}) {
    SCOPED_TRACE(scrambled);
    const std::string path = Write("lines", std::string(100, 'x'));
    GrammarUtil::SaveLinesToFile(path, lines, scrambled);
    const std::string plain = "first line\n第二\nlast\r\n";
    EXPECT_EQ(ReadBack(path), scrambled ? Encrypt(plain) : plain);
    // The held entry must be gone after loading, since LoadFileToLines replaces the vector, unlike
    // LoadDict, which adds to its map.
    std::vector<std::string> read = {"replaced"};
    GrammarUtil::LoadFileToLines(path, scrambled, &read);
    EXPECT_EQ(read, lines);
  }
}

TEST_F(DataFileTest, LineListReading) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"blank and repeated line feeds vanish", "\n\na\n\n\nb\n", {"a", "b"}},
      {"a missing final line feed", "a\nb", {"a", "b"}},
      {"a CR stays part of its line", "a\r\nb\r\n", {"a\r", "b\r"}},
      {"an empty file", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool scrambled : {false, true}) {
      const std::string path =
          Write("lines", scrambled ? Encrypt(c.text) : std::string(c.text));
      // Filled before each load so that the empty-file case proves something: the vector has to be
      // cleared even when no line follows.
      std::vector<std::string> lines = {"held before"};
      GrammarUtil::LoadFileToLines(path, scrambled, &lines);
      EXPECT_EQ(lines, c.expected) << scrambled;
    }
  }
  const std::string missing = dir_ + "/missing";
  std::vector<std::string> lines = {"kept"};
  EXPECT_TRUE(
      Has(Logged([&] { GrammarUtil::LoadFileToLines(missing, true, &lines); }),
          "LoadFileToLines can not find the requested file " + missing));
  // With no file to read, the vector keeps what it held, so a caller that wants an empty list in
  // this case has to clear it first.
  EXPECT_EQ(lines, std::vector<std::string>{"kept"});
}

TEST_F(EncodedSymbolTableTest, WrittenTableLoadsBackAtEveryLevel) {
  fst::SymbolTable table("words");
  table.AddSymbol("<eps>", 0);
  table.AddSymbol("你好", 9);
  table.AddSymbol("hello", 4);
  table.AddSymbol("#0", 65530);
  // Both tables are kept beyond the loop so that they can be compared with each other afterwards.
  std::unique_ptr<fst::SymbolTable> read[2];
  const int levels[2] = {0, 9};
  for (int i = 0; i < 2; ++i) {
    const std::string path = dir_ + "/words" + std::to_string(levels[i]);
    GrammarUtil::SaveEncodedSymbolTable(table, path, levels[i]);
    read[i] = GrammarUtil::LoadEncodedSymbolTable(path);
    // Fatal, because the next lines dereference the table.
    ASSERT_NE(read[i], nullptr) << levels[i];
    EXPECT_EQ(read[i]->Name(), "words");
    EXPECT_EQ(read[i]->AvailableKey(), table.AvailableKey());
    ASSERT_EQ(read[i]->NumSymbols(), table.NumSymbols());
  }
  // The same symbols and keys, in the same table order, from both files.
  for (size_t n = 0; n < table.NumSymbols(); ++n) {
    // The order is compared between the two files and not with the source table, which keeps 9
    // ahead of 4 as they were added, while the files list the records by key. Symbols are looked
    // up by key, so they can be checked against the source.
    const int64_t key = read[0]->GetNthKey(n);
    EXPECT_EQ(read[1]->GetNthKey(n), key);
    EXPECT_EQ(read[0]->Find(key), table.Find(key));
    EXPECT_EQ(read[1]->Find(key), table.Find(key));
  }
}

// Python's zlib and struct read the level-0 file on their own.
TEST_F(EncodedSymbolTableTest, LevelZeroFileParsedByPython) {
  // The largest key is 9, so the next free key in the file has to be 10.
  fst::SymbolTable table("words");
  table.AddSymbol("<eps>", 0);
  table.AddSymbol("你好", 9);
  table.AddSymbol("hello", 4);
  const std::string path = dir_ + "/words";
  GrammarUtil::SaveEncodedSymbolTable(table, path, 0);
  // The path arrives as sys.argv[1]. The "<" in the formats means little-endian without padding: i
  // is four bytes and q is eight, matching the lengths and keys of the table. The last line prints
  // how many bytes are left over, which must be none.
  const std::string program = R"(
import struct, sys, zlib
raw = open(sys.argv[1], 'rb').read()
data = zlib.decompress(raw)
print('header', raw[0], raw[1])
magic, name_length = struct.unpack_from('<ii', data, 0)
pos = 8
name = data[pos:pos + name_length].decode()
pos += name_length
available, count = struct.unpack_from('<qq', data, pos)
pos += 16
print(magic, name, available, count)
for _ in range(count):
    (length,) = struct.unpack_from('<i', data, pos)
    pos += 4
    symbol = data[pos:pos + length].decode()
    pos += length
    (key,) = struct.unpack_from('<q', data, pos)
    pos += 8
    print(symbol, key)
print('rest', len(data) - pos)
)";
  // 0x78 0x01: deflate with a 32 KiB window, level 0 (stored blocks).
  EXPECT_EQ(fst_test::RunPython(program, path),
            "header 120 1\n"
            "2125658996 words 10 3\n"
            "<eps> 0\nhello 4\n你好 9\n"
            "rest 0\n");
}

TEST_F(DataFileTest, EncodedTableWithBadLevelWritesNothing) {
  fst::SymbolTable table("words");
  table.AddSymbol("a", 1);
  // The values just outside the valid range -1 to 9, one on each side. The file must not exist
  // afterwards, so a bad level may not leave even an empty file behind.
  for (int level : {-2, 10}) {
    const std::string path = dir_ + "/words";
    const std::string log = Logged(
        [&] { GrammarUtil::SaveEncodedSymbolTable(table, path, level); });
    EXPECT_TRUE(Has(log, "Bad zlib level " + std::to_string(level) +
                             " for the encoded symbol table " + path))
        << log;
    EXPECT_FALSE(File::Exists(path));
  }
}

// --- Grammar patterns and action codes ---------------------------------------

TEST_F(DataFileTest, PatternTextSections) {
  struct Case {
    const char* name;
    const char* text;
    GrammarPatterns expected;
  };
  // A header must equal a code's name apart from case, so "# CALL" and "#CALL " select nothing.
  // Such a line is still no pattern: in both cases the SMS list holds p alone, and the header text
  // appears nowhere.
  const Case cases[] = {
      {"patterns before any header belong to UNKNOWN_CODE", "p1\n\np2\n",
       {{UNKNOWN_CODE, {"p1", "p2"}}}},
      {"a lower-case name selects its code", "#call\np\n", {{CALL, {"p"}}}},
      {"a space after the # names no code", "#sms\n# CALL\np\n",
       {{SMS, {"p"}}}},
      {"a space after the name names no code", "#sms\n#CALL \np\n",
       {{SMS, {"p"}}}},
      {"an unknown header keeps the current code", "#Open_App\na\n#nothing\nb",
       {{OPEN_APP, {"a", "b"}}}},
      {"a header selects its code again", "#app\na\n#sms\nb\n#APP\nc\n",
       {{APP, {"a", "c"}}, {SMS, {"b"}}}},
      {"the last name", "#system_cmd\n(.*)\n", {{SYSTEM_CMD, {"(.*)"}}}},
  };
  for (const Case& c : cases) {
    // GetGrammarPatterns appends, so each case needs a map of its own.
    GrammarPatterns patterns;
    GrammarUtil::GetGrammarPatterns(c.text, &patterns);
    EXPECT_EQ(patterns, c.expected) << c.name;
  }
  // The table is appended to, not cleared.
  GrammarPatterns patterns = {{CALL, {"old"}}, {SMS, {"kept"}}};
  GrammarUtil::GetGrammarPatterns("#CALL\nnew\n", &patterns);
  EXPECT_EQ(patterns,
            (GrammarPatterns{{CALL, {"old", "new"}}, {SMS, {"kept"}}}));
}

TEST_F(DataFileTest, ActionCodeNames) {
  const char* const names[] = {
      "INVALID_ACTION_CODE", "CALL",      "SMS",
      "VOICE_ACTIONS",       "GARBAGE",   "OPEN_APP",
      "CLOSE_APP",           "UNKNOWN_CODE", "CALL_NUM",
      "ENABLE_SYSTEM_CMD",   "DISABLE_SYSTEM_CMD", "KEYWORDS",
      "APP",                 "SYSTEM_CMD"};
  // The index in names is the numeric value of the code, and the values run from 0 to 13 without
  // gaps. A new code needs an entry in names, a higher bound here and another value in place of 14
  // below.
  for (int code = 0; code < 14; ++code) {
    EXPECT_EQ(GrammarUtil::GetActionCodeString(
                  static_cast<ActionCodeType>(code)),
              names[code]);
    // Each name is also the header that selects its code.
    GrammarPatterns patterns;
    GrammarUtil::GetGrammarPatterns(std::string("#") + names[code] + "\np",
                                    &patterns);
    EXPECT_EQ(patterns.count(static_cast<ActionCodeType>(code)), 1u)
        << names[code];
  }
  // The nearest values on either side of the codes. The enum has a fixed underlying type, int32_t,
  // so casting a value without an enumerator to it is well defined.
  for (int code : {14, -1}) {
    std::string name;
    const std::string log = Logged([&] {
      name = GrammarUtil::GetActionCodeString(static_cast<ActionCodeType>(code));
    });
    EXPECT_EQ(name, "INVALID_ACTION_CODE");
    EXPECT_TRUE(
        Has(log, "No string is ever defined for code: " + std::to_string(code)))
        << log;
  }
}

// Each case runs the whole path: parse the pattern text, look for a system word, then try the
// codes from the highest down.
TEST(RegularizeResultTest, ActionStrings) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> voice_actions;
    std::vector<std::string> system_words;
    const char* patterns;
    const char* expected;
  };
  // For "call mom now", call (m..) matches at the start, so CALL is chosen, but not the whole
  // text, so the payload is empty and "CALL " keeps its trailing space. For "open maps" both codes
  // match and APP, 12, is tried before CALL, 1. The empty system word is found in "call mom", so
  // the system branch decides and the CALL pattern is not consulted.
  const Case cases[] = {
      {"system word without codes 9 and 10", "turn on wifi now", {},
       {"bluetooth", "wifi"}, "#call\ncall (.*)\n", "GARBAGE"},
      {"system word with only code 9", "turn on wifi now", {}, {"wifi"},
       "#enable_system_cmd\nx\n", "ENABLE_SYSTEM_CMD turn on wifi now"},
      {"system word, code 10 matches at the start", "turn off wifi now", {},
       {"wifi"}, "#DISABLE_SYSTEM_CMD\nturn off\n#ENABLE_SYSTEM_CMD\nx\n",
       "DISABLE_SYSTEM_CMD wifi"},
      {"system word, code 10 does not match", "please turn off wifi", {},
       {"wifi"}, "#DISABLE_SYSTEM_CMD\nturn off\n",
       "ENABLE_SYSTEM_CMD wifi"},
      {"the first listed word that occurs wins", "wifi and bluetooth", {},
       {"bluetooth", "wifi"}, "#DISABLE_SYSTEM_CMD\nnever\n",
       "ENABLE_SYSTEM_CMD bluetooth"},
      {"an empty system word occurs in every text", "call mom", {}, {""},
       "#call\ncall (.*)\n", "GARBAGE"},
      {"a whole-text match gives the capture", "call mom", {}, {"wifi"},
       "#call\ncall (.*)\n", "CALL mom"},
      {"a prefix-only match gives an empty payload", "call mom now", {}, {},
       "#call\ncall (m..)\n", "CALL "},
      {"the given voice actions replace code 3's", "take a photo",
       {"take a"}, {}, "#voice_actions\nnever\n",
       "VOICE_ACTIONS take a photo"},
      {"code 3's patterns from the text are dropped", "never mind", {}, {},
       "#voice_actions\nnever\n", "GARBAGE"},
      {"a higher code wins over a lower one", "open maps", {}, {},
       "#call\nopen (.*)\n#app\nopen (.*)\n", "APP maps"},
      {"patterns before a header are code 7", "play jazz", {}, {},
       "play (.*)\n#call\ncall (.*)\n", "UNKNOWN_CODE jazz"},
      {"no match", "hello there", {"take"}, {"wifi"}, "#call\ncall (.*)\n",
       "GARBAGE"},
      // RE2 leaves the invalid "(" out of the set, so the set's index of
      // "dial" is 1 while its list position is 2.
      {"an invalid pattern does not shift the capture", "dial 123", {}, {},
       "#call_num\n(\ncall (\\d+)\ndial (\\d+)\n", "CALL_NUM 123"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GrammarUtil::RegularizeResult(c.text, c.voice_actions,
                                            c.system_words, c.patterns),
              c.expected)
        << c.name;
  }
}

// EXPECT_DEATH runs the statement in a child process and matches the pattern against its standard
// error, so the test program itself goes on. The suite name ends in DeathTest because gtest runs
// such suites first.
TEST(EncodedSymbolTableDeathTest, UnreadableFileEndsTheProcess) {
  EXPECT_DEATH(GrammarUtil::LoadEncodedSymbolTable("/nonexistent/words.bin"),
               "Could not read: /nonexistent/words.bin");
}

// ---- Graph utilities ----

using fst::StdArc;
using fst::StdVectorFst;
using fst_test::ArcsOf;
using fst_test::ExpectArcs;
using kaldi::hmm_test::CommittedModel;

// The committed model's transition ids: transition states 1-3 are phone 1's
// (ids 1/2, 3/4, 5/6: self-loop/forward), 4-6 phone 2's (7 to 12), 7 phone
// 3's (13/14). Emitting states loop with 0.75 and leave with 0.25, phone 3's
// with 0.5 each.
const int kLoopIdOf[] = {0, 1, 3, 5, 7, 9, 11, 13};
// Natural logarithms of the model's probabilities. Graph costs are negative logarithms, so the
// tests below multiply these by minus the scale.
const float kLn075 = -0.2876821f;
const float kLn025 = -1.386294f;
const float kLn05 = -0.6931472f;
// Has to lie above the last transition id, 14, or it would be read as an id. The next value, 21,
// serves as a second disambiguation label, and 15 is left free as the unknown label of the death
// test.
const int kDisambig = 20;

TEST(TidToTstateMapperTest, MapsLabelsToTransitionStateClasses) {
  const kaldi::TransitionModel model = CommittedModel();
  const std::vector<int> disambig = {kDisambig, kDisambig + 1};
  // The mapper keeps references to the model and the list, so both are named variables that
  // outlive it; a temporary list here would leave it dangling. The list has to be sorted for the
  // lookup.
  const TidToTstateMapper f(model, disambig);
  // Apart from the special labels these are forward ids, because a self-loop id raises an error
  // instead of giving a class. Ids come in pairs, so 4 is the second of 3/4 and belongs to
  // transition state 2.
  const struct {
    int label, expected;
  } cases[] = {{65535, -1}, {2, 1},          {4, 2},
               {14, 7},     {0, 0},          {kDisambig, 0},
               {kDisambig + 1, 0}};
  for (const auto& c : cases) EXPECT_EQ(f(c.label), c.expected) << c.label;
}

TEST(TidToTstateMapperTest, ASelfLoopIdRaisesTheToolkitError) {
  const kaldi::TransitionModel model = CommittedModel();
  const std::vector<int> disambig;
  const TidToTstateMapper f(model, disambig);
  // The self-loop ids of the first and the last transition state.
  for (int loop : {1, 13}) {
    try {
      // Caught by hand instead of with EXPECT_THROW so that the message can be checked too.
      // ADD_FAILURE is reached only when nothing was thrown.
      f(loop);
      ADD_FAILURE() << "no error for " << loop;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(
                    "AddSelfLoops: graph already has self-loops."),
                std::string::npos)
          << e.what();
    }
  }
}

TEST(TidToTstateMapperDeathTest, AnUnknownLabelIsFatal) {
  const kaldi::TransitionModel model = CommittedModel();
  const std::vector<int> disambig = {kDisambig};
  const TidToTstateMapper f(model, disambig);
  // 15 is one past the last transition id and is not in the list. Unlike a self-loop id, which can
  // be caught as an exception, such a label ends the process.
  EXPECT_DEATH(f(15),
               "label 15 is neither a transition id nor a disambiguation "
               "label");
}

// Applies the class split with the transition-state classes of the model.
void SplitByTransitionState(StdVectorFst* graph) {
  const kaldi::TransitionModel model = CommittedModel();
  const std::vector<int> disambig = {kDisambig, kDisambig + 1};
  // The mapper is a temporary, but the model and the list it refers to live until the call
  // returns. Passing true makes the start state count as entered by epsilon, class 0, as
  // AddSelfLoopsBefore has to treat it.
  MakePrecedingInputSymbolsSameClass(true, graph,
                                     TidToTstateMapper(model, disambig));
}

TEST(MakePrecedingInputSymbolsSameClassTest, SplitsOneStatePerEnteringClass) {
  // State 3 is entered by id 2 (transition state 1), id 8 (transition
  // state 4) and epsilon.
  StdVectorFst graph = fst_test::Make(4,
                                      {{0, 0, 0, 0.5f, 1},
                                       {0, 0, 0, 0.25f, 2},
                                       {0, 2, 5, 1.0f, 3},
                                       {1, 8, 6, 2.0f, 3},
                                       {2, 0, 7, 3.0f, 3}},
                                      {{3, 0.0f}});
  // Arcs are listed as source, input label, output label, cost and destination.
  SplitByTransitionState(&graph);
  // The four states plus one each for classes 1 and 4. The new states 4 and 5 lead to state 3 by
  // free epsilon arcs, so path costs do not change. The epsilon arc from state 2 stays on state 3,
  // since arcs with input 0 are not redirected.
  ASSERT_EQ(graph.NumStates(), 6);
  ExpectArcs(graph, {{0, 0, 0, 0.5f, 1},
                     {0, 0, 0, 0.25f, 2},
                     {0, 2, 5, 1.0f, 4},
                     {1, 8, 6, 2.0f, 5},
                     {2, 0, 7, 3.0f, 3},
                     {4, 0, 0, 0.0f, 3},
                     {5, 0, 0, 0.0f, 3}});
}

TEST(MakePrecedingInputSymbolsSameClassTest, OneClassSharesOneNewState) {
  // Two disambiguation labels (class 0) and id 4 (class 2) enter state 1:
  // the two of one class share a new state.
  StdVectorFst graph = fst_test::Make(2,
                                      {{0, kDisambig, 0, 1.0f, 1},
                                       {0, kDisambig + 1, 0, 2.0f, 1},
                                       {0, 4, 0, 3.0f, 1}},
                                      {{1, 0.0f}});
  SplitByTransitionState(&graph);
  // State 1 keeps its number, and classes 0 and 2 get states 2 and 3. The labels 20 and 21 are
  // redirected although their class is 0, because the exception is for input label 0 itself and
  // not for its class.
  ASSERT_EQ(graph.NumStates(), 4);
  ExpectArcs(graph, {{0, kDisambig, 0, 1.0f, 2},
                     {0, kDisambig + 1, 0, 2.0f, 2},
                     {0, 4, 0, 3.0f, 3},
                     {2, 0, 0, 0.0f, 1},
                     {3, 0, 0, 0.0f, 1}});
}

TEST(MakePrecedingInputSymbolsSameClassTest, OneEnteringClassIsNotSplit) {
  // Ids 2 and 2 again, and disambiguation labels of one class elsewhere.
  const StdVectorFst original = fst_test::Make(3,
                                               {{0, 2, 0, 1.0f, 1},
                                                {0, 2, 0, 2.0f, 1},
                                                {1, kDisambig, 0, 0.0f, 2},
                                                {0, kDisambig + 1, 0, 0.0f, 2}},
                                               {{2, 0.0f}});
  // The split works in place, so a copy is changed and the untouched graph supplies the expected
  // arcs.
  StdVectorFst graph = original;
  SplitByTransitionState(&graph);
  EXPECT_EQ(graph.NumStates(), 3);
  ExpectArcs(graph, ArcsOf(original));
}

// A graph of transition ids without self-loops along the model's HMM paths:
// phone 1 (ids 2, 4, 6) then a disambiguation label, and phone 3 (id 14).
StdVectorFst HmmPathGraph() {
  // Each state is entered by one class: states 1 to 4 by transition states 1, 2, 3 and 7, state 5
  // by the disambiguation label. The split therefore adds no state, and the tests can name states
  // by the numbers used here.
  return fst_test::Make(6,
                        {{0, 2, 10, 1.0f, 1},
                         {0, 14, 30, 2.0f, 4},
                         {1, 4, 0, 0.5f, 2},
                         {2, 6, 0, 0.0f, 3},
                         {3, kDisambig, 0, 0.0f, 5}},
                        {{3, 0.25f}, {4, 0.0f}, {5, 0.0f}});
}

TEST(AddSelfLoopsBeforeTest, EachEnteredStateGetsItsSelfLoopAndLeavingCost) {
  const kaldi::TransitionModel model = CommittedModel();
  StdVectorFst graph = HmmPathGraph();
  EXPECT_FALSE(GrammarUtil::CheckSelfLoops(model, &graph));
  GrammarUtil::AddSelfLoopsBefore(model, {kDisambig}, 0.5f, &graph);
  EXPECT_TRUE(GrammarUtil::CheckSelfLoops(model, &graph));
  ASSERT_EQ(graph.NumStates(), 6);
  // Phone 1's states leave with -0.5 ln 0.25 and loop with -0.5 ln 0.75;
  // phone 3's do both with -0.5 ln 0.5.
  const float leave = -0.5f * kLn025;
  // With scale 0.5 leaving costs 0.6931 and looping 0.1438 for phone 1, and both cost 0.3466 for
  // phone 3. The arc from state 1 to 2 thus rises from 0.5 to 1.1931.
  const float loop = -0.5f * kLn075;
  const float half = -0.5f * kLn05;
  // The leaving cost goes on the arcs out of the entered state, not on the arc that enters it, so
  // the two arcs out of state 0 are unchanged. State 5 is entered by a disambiguation label and
  // gets neither a loop nor a cost. The loops have output 0, so going round adds no word.
  ExpectArcs(graph, {{0, 2, 10, 1.0f, 1},
                     {0, 14, 30, 2.0f, 4},
                     {1, 4, 0, 0.5f + leave, 2},
                     {1, kLoopIdOf[1], 0, loop, 1},
                     {2, 6, 0, 0.0f + leave, 3},
                     {2, kLoopIdOf[2], 0, loop, 2},
                     {3, kDisambig, 0, 0.0f + leave, 5},
                     {3, kLoopIdOf[3], 0, loop, 3},
                     {4, kLoopIdOf[7], 0, half, 4}});
  // State 0 is not final, which the tropical semiring expresses as infinite cost. State 4 has no
  // arc out apart from its loop, so its leaving cost shows in the final weight alone.
  EXPECT_EQ(graph.Final(0), StdArc::Weight::Zero());
  EXPECT_NEAR(graph.Final(3).Value(), 0.25f + leave, 1e-6);
  EXPECT_NEAR(graph.Final(4).Value(), half, 1e-6);
  EXPECT_EQ(graph.Final(5).Value(), 0.0f);
}

TEST(AddSelfLoopsBeforeTest, ScaleZeroAddsFreeSelfLoopsOnly) {
  const kaldi::TransitionModel model = CommittedModel();
  StdVectorFst graph = HmmPathGraph();
  // A scale of 0 removes both costs but not the loops. The costs stay exactly as they were, which
  // is why the final weight can be compared without a tolerance.
  GrammarUtil::AddSelfLoopsBefore(model, {kDisambig}, 0.0f, &graph);
  ExpectArcs(graph, {{0, 2, 10, 1.0f, 1},
                     {0, 14, 30, 2.0f, 4},
                     {1, 4, 0, 0.5f, 2},
                     {1, kLoopIdOf[1], 0, 0.0f, 1},
                     {2, 6, 0, 0.0f, 3},
                     {2, kLoopIdOf[2], 0, 0.0f, 2},
                     {3, kDisambig, 0, 0.0f, 5},
                     {3, kLoopIdOf[3], 0, 0.0f, 3},
                     {4, kLoopIdOf[7], 0, 0.0f, 4}});
  EXPECT_EQ(graph.Final(3).Value(), 0.25f);
}

TEST(AddSelfLoopsBeforeTest, EpsilonAndDisambiguationEntriesChangeNothing) {
  const kaldi::TransitionModel model = CommittedModel();
  const StdVectorFst original = fst_test::Make(3,
                                               {{0, 0, 5, 1.0f, 1},
                                                {1, kDisambig, 0, 2.0f, 2},
                                                {0, kDisambig, 0, 0.5f, 2}},
                                               {{2, 0.75f}});
  // States 1 and 2 are entered by epsilon or by label 20, all of class 0, so there is no
  // transition state whose loop or leaving cost could be added.
  StdVectorFst graph = original;
  GrammarUtil::AddSelfLoopsBefore(model, {kDisambig}, 1.0f, &graph);
  EXPECT_EQ(graph.NumStates(), 3);
  ExpectArcs(graph, ArcsOf(original));
  EXPECT_EQ(graph.Final(2).Value(), 0.75f);
}

TEST(AddSelfLoopsBeforeTest, AGraphWithSelfLoopsRaisesTheToolkitError) {
  const kaldi::TransitionModel model = CommittedModel();
  // Label 1 on the arc from state 1 to itself is the self-loop id of transition state 1. Running
  // AddSelfLoopsBefore twice on one graph would meet the same error.
  StdVectorFst graph =
      fst_test::Make(2, {{0, 2, 0, 0.0f, 1}, {1, 1, 0, 0.0f, 1}}, {{1, 0.0f}});
  EXPECT_TRUE(GrammarUtil::CheckSelfLoops(model, &graph));
  EXPECT_THROW(GrammarUtil::AddSelfLoopsBefore(model, {}, 1.0f, &graph),
               std::runtime_error);
}

TEST(CheckSelfLoopsTest, AnEmptyGraphHasNone) {
  const kaldi::TransitionModel model = CommittedModel();
  // A default graph has neither states nor a start state, so the search for arcs must cope with
  // finding none.
  StdVectorFst graph;
  EXPECT_FALSE(GrammarUtil::CheckSelfLoops(model, &graph));
  // Labels beyond the transition ids are no self-loops.
  graph = fst_test::Make(2, {{0, 65535, 0, 0.0f, 1}, {0, kDisambig, 0, 0.0f, 1}},
                         {{1, 0.0f}});
  // Neither 65535 nor 20 is among the 14 ids, so both must be told apart from ids and not count as
  // self-loops.
  EXPECT_FALSE(GrammarUtil::CheckSelfLoops(model, &graph));
}

TEST(RemoveSomeInputSymbolsTest, ListedLabelsBecomeEpsilon) {
  StdVectorFst graph = fst_test::Make(
      2, {{0, 2, 2, 1.0f, 1}, {0, 4, 4, 2.0f, 1}, {0, 5, 5, 3.0f, 1}},
      {{1, 0.0f}});
  fst::SymbolTable symbols("labels");
  graph.SetInputSymbols(&symbols);
  graph.SetOutputSymbols(&symbols);
  // Passing true computes the property and stores it with the graph. This makes sortedness a known
  // fact beforehand, so the last check can show that relabelling withdraws it.
  EXPECT_NE(graph.Properties(fst::kILabelSorted, true), 0u);
  // The list is unsorted and names 4 twice; neither may matter.
  RemoveSomeInputSymbols<StdArc, int>({4, 2, 4}, &graph);
  ExpectArcs(graph, {{0, 0, 2, 1.0f, 1}, {0, 0, 4, 2.0f, 1},
                     {0, 5, 5, 3.0f, 1}});
  EXPECT_EQ(graph.InputSymbols(), nullptr);
  EXPECT_NE(graph.OutputSymbols(), nullptr);
  // Sortedness and acceptance are no longer known.
  EXPECT_EQ(graph.Properties(fst::kILabelSorted | fst::kAcceptor, false), 0u);
}

TEST(RemoveSomeInputSymbolsTest, AnEmptyListKeepsLabelsAndDropsInputSymbols) {
  const StdVectorFst original =
      fst_test::Make(2, {{0, 2, 3, 1.0f, 1}}, {{1, 0.0f}});
  StdVectorFst graph = original;
  fst::SymbolTable symbols("labels");
  graph.SetInputSymbols(&symbols);
  RemoveSomeInputSymbols<StdArc, int>({}, &graph);
  ExpectArcs(graph, ArcsOf(original));
  EXPECT_EQ(graph.InputSymbols(), nullptr);
}

TEST(RemoveSomeInputSymbolsDeathTest, RemovingEpsilonIsFatal) {
  StdVectorFst graph = fst_test::Make(2, {{0, 2, 3, 1.0f, 1}}, {{1, 0.0f}});
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // argument. The 0 stands second in the list, so the check has to look beyond the first label.
  EXPECT_DEATH((RemoveSomeInputSymbols<StdArc, int>({3, 0}, &graph)),
               "epsilon \\(0\\) is in the list of input labels to remove");
}

TEST(GrammarDeterminizeTest, ANonFunctionalGraphIsLeftAsItWas) {
  // Input 1 gives output 1 or 2 with equal cost: not functional.
  StdVectorFst graph = fst_test::Make(
      3, {{0, 1, 2, 1.0f, 2}, {0, 1, 1, 1.0f, 1}}, {{1, 0.0f}, {2, 0.0f}});
  // Input sorting is part of the work done before determinization fails, so the expected graph is
  // a copy sorted the same way.
  StdVectorFst sorted = graph;
  fst::ArcSort(&sorted, fst::ILabelCompare<StdArc>());
  testing::internal::CaptureStderr();
  GrammarUtil::DeterminizeStarInLog(&graph);
  const std::string log = testing::internal::GetCapturedStderr();
  const size_t at = log.find("Cannot determinize!");
  ASSERT_NE(at, std::string::npos) << log;
  // Finds the start of the log line holding the message; when no LF precedes it, the line starts
  // at 0. Its first character is the severity, and W marks a warning rather than an error.
  const size_t line = log.rfind('\n', at);
  EXPECT_EQ(log[line == std::string::npos ? 0 : line + 1], 'W') << log;
  ExpectArcs(graph, ArcsOf(sorted));
}

TEST(GrammarDeterminizeTest, PathsOfOneInputMergeInTheLogSemiring) {
  StdVectorFst graph = fst_test::Make(
      3, {{0, 1, 1, 1.0f, 1}, {0, 1, 1, 1.0f, 2}, {0, 0, 0, 0.5f, 2}},
      {{1, 0.0f}, {2, 0.0f}});
  GrammarUtil::DeterminizeStarInLog(&graph);
  // Two separate bits: one arc for each input label at a state, and no epsilon on the input side.
  const uint64_t wanted = fst::kIDeterministic | fst::kNoIEpsilons;
  EXPECT_EQ(graph.Properties(wanted, true), wanted);
  // 1: two paths of cost 1 -> 1 - ln 2; the empty input: 0.5.
  ASSERT_EQ(graph.NumArcs(graph.Start()), 1u);
  fst::ArcIterator<StdVectorFst> aiter(graph, graph.Start());
  // Determinization may place part of a path's cost on the arc and the rest on the final weight,
  // so their sum is checked. In the log semiring two paths of cost 1 give -ln(2e^-1) = 1 - ln 2,
  // about 0.307; the tropical semiring would give the smaller of the two, 1.
  const float one = aiter.Value().weight.Value() +
                    graph.Final(aiter.Value().nextstate).Value();
  EXPECT_NEAR(one, 1.0 - std::log(2.0), 1e-5);
  EXPECT_NEAR(graph.Final(graph.Start()).Value(), 0.5f, 1e-6);
}

TEST(GrammarTableComposeTest, GivesTheLibrarysSequenceComposition) {
  // A fixed seed makes a failure repeatable, while the generator runs on through the rounds so
  // that each one gets different graphs.
  std::mt19937 rng(11);
  for (int round = 0; round < 5; ++round) {
    StdVectorFst a = fst_test::RandomFst<StdArc>(&rng, 5, 4, 6);
    StdVectorFst b = fst_test::RandomFst<StdArc>(&rng, 5, 4, 6);
    fst::ArcSort(&a, fst::OLabelCompare<StdArc>());
    // TableCompose looks labels up on the input side of b and needs them sorted there.
    fst::ArcSort(&b, fst::ILabelCompare<StdArc>());
    StdVectorFst table;
    GrammarUtil::TableCompose(a, b, &table);
    const StdVectorFst library = fst_test::ComposeVectors<StdArc>(a, b);
    // Only the sizes are compared, because two compositions may number their states differently.
    // The sizes do depend on the composition filter, so a different filter could show up here.
    EXPECT_EQ(table.NumStates(), library.NumStates()) << round;
    EXPECT_EQ(fst::CountArcs(table), fst::CountArcs(library)) << round;
  }
}

// Graphs written in the library's own 32-bit form, run through the graph
// library's command-line tools, and read back.
class GraphToolsTest : public ::testing::Test {
 protected:
  // The files go straight into gtest's temporary directory and stay there, so the tests put their
  // own prefix on the names.
  std::string Write(const StdVectorFst& graph, const std::string& name) {
    const std::string path = testing::TempDir() + "/" + name;
    EXPECT_TRUE(graph.Write(path)) << path;
    return path;
  }

  // Runs the shell command in the temporary directory and reads `result`.
  StdVectorFst Run(const std::string& command, const std::string& result) {
    // The parts are joined by && so that the first tool to fail stops the chain and its status
    // reaches the check. The tools have to be found on the PATH.
    const std::string full = "cd " + testing::TempDir() + " && " + command;
    EXPECT_EQ(std::system(full.c_str()), 0) << full;
    std::unique_ptr<StdVectorFst> read(
        StdVectorFst::Read(testing::TempDir() + "/" + result));
    EXPECT_NE(read, nullptr) << full;
    // After a failed read an empty graph is returned, so the test goes on to report its own
    // comparison instead of dereferencing null.
    return read == nullptr ? StdVectorFst() : *read;
  }
};

// Two acyclic weighted acceptors: A without epsilons but not deterministic,
// B with an epsilon.
StdVectorFst AcceptorA() {
  // Two arcs with label 1 leave state 0. The input 1 2 costs 1 + 0.5 + 1 = 2.5 through state 1 and
  // 2 + 0.25 + 1 = 3.25 through state 2, so determinization has to keep 2.5.
  return fst_test::Make(5,
                        {{0, 1, 1, 1.0f, 1},
                         {0, 1, 1, 2.0f, 2},
                         {0, 3, 3, 0.5f, 2},
                         {1, 2, 2, 0.5f, 3},
                         {2, 2, 2, 0.25f, 3},
                         {2, 3, 3, 1.5f, 4},
                         {3, 3, 3, 0.0f, 4}},
                        {{3, 1.0f}, {4, 0.0f}});
}

StdVectorFst AcceptorB() {
  // The epsilon arc lets the input 1 end in state 3 at cost 0.25 + 0.75 = 1.
  return fst_test::Make(4,
                        {{0, 1, 1, 0.25f, 1},
                         {0, 2, 2, 0.5f, 2},
                         {1, 2, 2, 1.0f, 2},
                         {1, 0, 0, 0.75f, 3},
                         {2, 3, 3, 0.0f, 3}},
                        {{2, 0.5f}, {3, 0.0f}});
}

TEST_F(GraphToolsTest, UnionFstIsTheToolsUnionUnderClosure) {
  const StdVectorFst a = AcceptorA();
  // UnionFst adds to what its output already holds, so B is the first operand. Both graphs are
  // written before the call because it changes out in place.
  StdVectorFst out = AcceptorB();
  Write(out, "union_out.fst");
  Write(a, "union_a.fst");
  GrammarUtil::UnionFst(a, &out);
  const StdVectorFst tools = Run(
      "fstunion union_out.fst union_a.fst union.fst && "
      "fstclosure union.fst union_tools.fst",
      "union_tools.fst");
  // The closure brings in epsilons, while the library's exact equivalence test wants deterministic
  // acceptors without them. Randomly drawn paths are compared instead.
  EXPECT_TRUE(
      fst_test::RandEquivalent<StdArc>(out, tools, 50, fst::kDelta, 3, 20));
  // The empty input is accepted at cost 0 (the star).
  EXPECT_EQ(out.Final(out.Start()).Value(), 0.0f);
}

// The optimisation as the command-line tools run it, from `in` to `out`.
const char kToolsOptimize[] =
    "fstencode --encode_labels IN codes enc.fst && "
    "fstdeterminize enc.fst det.fst && fstminimize det.fst min.fst && "
    "fstencode --decode min.fst codes dec.fst && fstrmepsilon dec.fst OUT";

std::string ToolsOptimize(const std::string& in, const std::string& out) {
  // IN and OUT are the only capitals in the template, so find hits the placeholders. IN is filled
  // first, so an input name must not contain OUT. The file named codes is written by the encoding
  // step and read by the decoding one, which needs it to restore the label pairs.
  std::string command = kToolsOptimize;
  command.replace(command.find("IN"), 2, in);
  command.replace(command.find("OUT"), 3, out);
  return command;
}

TEST_F(GraphToolsTest, OptimizeIsTheToolsEncodedDeterminizeMinimize) {
  StdVectorFst graph = AcceptorA();
  // The extra state cannot be reached from the start. Optimize has to trim it, and the tools drop
  // it as well, since determinization follows arcs from the start state.
  graph.AddState();  // not connected
  Write(graph, "optimize_in.fst");
  // Input and output are the same object, a use the declaration allows, so the input file had to
  // be written beforehand.
  GrammarUtil::Optimize(graph, &graph);  // in place
  const StdVectorFst tools =
      Run(ToolsOptimize("optimize_in.fst", "optimize_tools.fst"),
          "optimize_tools.fst");
  // Besides being results of the optimization, these two properties are what fst::Equivalent needs
  // from its arguments, so they are checked first.
  const uint64_t wanted = fst::kIDeterministic | fst::kNoEpsilons;
  EXPECT_EQ(graph.Properties(wanted, true), wanted);
  EXPECT_TRUE(fst::Equivalent(graph, tools, 1e-4));
  // Equivalent graphs can differ in size; equal state counts show that minimization took place.
  EXPECT_EQ(graph.NumStates(), tools.NumStates());
}

TEST_F(GraphToolsTest, ComposeFstIsTheToolsCompositionOptimized) {
  StdVectorFst a = AcceptorA();
  StdVectorFst b = AcceptorB();
  // Composition matches the outputs of a with the inputs of b and looks labels up by order. The
  // files are written after sorting because fstcompose needs the order as well.
  fst::ArcSort(&a, fst::OLabelCompare<StdArc>());
  fst::ArcSort(&b, fst::ILabelCompare<StdArc>());
  Write(a, "compose_a.fst");
  Write(b, "compose_b.fst");
  StdVectorFst out;
  GrammarUtil::ComposeFst(a, b, &out);
  const StdVectorFst tools =
      Run("fstcompose compose_a.fst compose_b.fst composed.fst && " +
              ToolsOptimize("composed.fst", "compose_tools.fst"),
          "compose_tools.fst");
  // Guards against an empty success, as two empty results would also be equivalent. A and B share
  // the inputs 1 2 and 1 2 3; for 1 2 the costs 2.5 and 1.75 add up to 4.25.
  EXPECT_GT(out.NumStates(), 1);
  EXPECT_TRUE(
      fst_test::RandEquivalent<StdArc>(out, tools, 50, fst::kDelta, 5, 20));
  EXPECT_EQ(out.NumStates(), tools.NumStates());
}

}  // namespace
}  // namespace zelvar
