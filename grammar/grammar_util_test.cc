#include "grammar/grammar_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "base/file/file.h"
#include "base/openfst.h"
#include "util/encode/scrambler.h"
#include "util/encode/zlib_util.h"

namespace zelvar {
namespace {

class EncodedSymbolTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/grammar_util_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { File::DeleteRecursively(dir_); }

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
  std::ostringstream binary;
  EXPECT_TRUE(table.Write(binary));
  std::string packed;
  EXPECT_TRUE(ZlibStringCompress(binary.str(), &packed, level));
  return packed;
}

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
  std::unique_ptr<fst::SymbolTable> oracle(
      fst::SymbolTable::Read(binary_in, "oracle"));
  ASSERT_NE(oracle, nullptr);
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
    EXPECT_EQ(read->AvailableKey(), table.AvailableKey());
  }
}

// A little-endian field of the binary symbol-table form.
template <typename T>
std::string Field(T value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof(T));
}

std::string Compressed(const std::string& bytes) {
  std::string packed;
  EXPECT_TRUE(ZlibStringCompress(bytes, &packed, -1));
  return packed;
}

TEST_F(EncodedSymbolTableTest, BytesThatAreNoTableGiveNoTable) {
  fst::SymbolTable table("words");
  table.AddSymbol("hello", 1);
  const std::string encoded = Encode(table, -1);
  const std::string magic = Field<int32_t>(2125658996);
  // One record "a" with key 1 after the given name length and count.
  auto table_bytes = [&](int32_t name_length, int64_t count,
                         int32_t symbol_length) {
    return magic + Field(name_length) + "w" + Field<int64_t>(2) +
           Field(count) + Field(symbol_length) + "a" + Field<int64_t>(1);
  };
  ASSERT_NE(GrammarUtil::LoadEncodedSymbolTable(
                Write("good", Compressed(table_bytes(1, 1, 1)))),
            nullptr);
  struct Case {
    const char* name;
    std::string content;
  };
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
    testing::internal::CaptureStderr();
    load();
    return testing::internal::GetCapturedStderr();
  }
  static bool Has(const std::string& log, const std::string& text) {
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
    for (bool scrambled : {false, true}) {
      const std::string path =
          Write("dict", scrambled ? Encrypt(c.text) : std::string(c.text));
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
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->empty());
}

TEST_F(DataFileTest, MissingFilesWarn) {
  const std::string missing = dir_ + "/missing";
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

TEST(EncodedSymbolTableDeathTest, UnreadableFileEndsTheProcess) {
  EXPECT_DEATH(GrammarUtil::LoadEncodedSymbolTable("/nonexistent/words.bin"),
               "Could not read: /nonexistent/words.bin");
}

}  // namespace
}  // namespace zelvar
