/*
 * Checks how the flag and the configured method combine, and that FileBytes delivers the same
 * content whichever method results. The flag is process-wide, so the tests that change it do so
 * through a FlagGuard scoped to one loop pass. Files are written to the temporary directory first
 * and then opened by path.
 */
#include "lm/config.h"

#include <string>

#include <gtest/gtest.h>

#include "base/flags_lite.h"
#include "lm/arpa_for_test.h"

DECLARE_int32(kenlm_load_method);

namespace lm {
namespace {

TEST(LoadMethodTest, FlagResolution) {
  struct Case {
    int32_t flag;
    LoadMethod configured;
    LoadMethod expected;
  };
  const Case cases[] = {
      {-1, READ, READ},
      {-1, LAZY, LAZY},
      {-1, POPULATE_OR_READ, POPULATE_OR_READ},
      {0, READ, LAZY},
      {1, READ, POPULATE_OR_LAZY},
      {2, READ, POPULATE_OR_READ},
      {3, LAZY, READ},
      {4, LAZY, PARALLEL_READ},
      {5, READ, LAZY},
      {7, READ, LAZY},
      {-2, READ, LAZY},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolveLoadMethod(c.flag, c.configured), c.expected)
        << "flag " << c.flag << ", configured " << c.configured;
  }
}

TEST(LoadMethodTest, ConfigDefaultsToPopulateOrRead) {
  EXPECT_EQ(ngram::Config().load_method, POPULATE_OR_READ);
}

// Restores the flag when a test ends.
class FlagGuard {
 public:
  // The initializer saves the old value before the body overwrites it; guards that nest therefore
  // unwind correctly.
  explicit FlagGuard(int32_t value) : saved_(FLAGS_kenlm_load_method) {
    FLAGS_kenlm_load_method = value;
  }
  ~FlagGuard() { FLAGS_kenlm_load_method = saved_; }

 private:
  int32_t saved_;
};

TEST(FileBytesTest, EveryMethodReadsTheSameBytes) {
  std::string text(100000, 'x');
  // Every seventh byte gets a letter that depends on its position (index 7 gives 'h'), so shifted
  // or misplaced content would not compare equal.
  for (size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
  const std::string path = WriteTempFile("bytes.txt", text);
  for (int32_t flag : {-1, 0, 1, 2, 3, 4, 7}) {
    FlagGuard guard(flag);
    FileBytes bytes(path, READ);
    EXPECT_EQ(bytes.method(), ResolveLoadMethod(flag, READ)) << flag;
    ASSERT_EQ(bytes.size(), text.size()) << flag;
    EXPECT_EQ(std::string(bytes.data(), bytes.size()), text) << flag;
  }
}

TEST(FileBytesTest, MissingAndEmptyFilesThrowNamingTheFile) {
  const std::string missing = ::testing::TempDir() + "lm_no_such_file.arpa";
  const std::string empty = WriteTempFile("empty.arpa", "");
  // One mapping and one reading method; both must fail in the checks made before the constructor
  // chooses between them.
  for (int32_t flag : {0, 3}) {
    FlagGuard guard(flag);
    for (const std::string& path : {missing, empty}) {
      try {
        FileBytes bytes(path, READ);
        ADD_FAILURE() << "no exception for " << path;
      } catch (const LoadException& e) {
        // Position 0 means that the message starts with the path.
        EXPECT_EQ(std::string(e.what()).find(path), 0u) << e.what();
      }
    }
  }
}

}  // namespace
}  // namespace lm
