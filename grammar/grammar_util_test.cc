#include "grammar/grammar_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "base/file/file.h"
#include "base/openfst.h"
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

TEST(EncodedSymbolTableDeathTest, UnreadableFileEndsTheProcess) {
  EXPECT_DEATH(GrammarUtil::LoadEncodedSymbolTable("/nonexistent/words.bin"),
               "Could not read: /nonexistent/words.bin");
}

}  // namespace
}  // namespace zelvar
