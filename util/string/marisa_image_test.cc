#include "util/string/marisa_image.h"

#include <gtest/gtest.h>
#include <marisa.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace zelvar {
namespace {

// The image marisa-trie writes for the keys under the build flags.
std::string Image(const std::vector<std::string>& keys, int flags) {
  marisa::Keyset keyset;
  for (const std::string& key : keys) keyset.push_back(key.data(), key.size());
  marisa::Trie trie;
  trie.build(keyset, flags);
  std::ostringstream out;
  marisa::write(out, trie);
  return out.str();
}

std::vector<std::string> RandomKeys(size_t count, unsigned seed, bool binary) {
  std::mt19937 random(seed);
  std::vector<std::string> keys;
  for (size_t i = 0; i < count; ++i) {
    std::string key(1 + random() % 24, 'a');
    for (char& c : key) {
      c = binary ? static_cast<char>(random() % 256)
                 : static_cast<char>('a' + random() % 6);
    }
    keys.push_back(key);
  }
  return keys;
}

// Images of every shape the library writes: one level or several, text
// or binary tails, no tail, small and large caches, empty.
std::vector<std::string> ImagesOfEveryShape() {
  std::vector<std::string> images;
  const int tries[] = {1, 2, 3, 5, MARISA_MAX_NUM_TRIES};
  const int tails[] = {MARISA_TEXT_TAIL, MARISA_BINARY_TAIL};
  const int caches[] = {MARISA_TINY_CACHE, MARISA_HUGE_CACHE};
  for (int num_tries : tries) {
    for (int tail : tails) {
      for (int cache : caches) {
        for (bool binary : {false, true}) {
          images.push_back(Image(RandomKeys(300, num_tries + tail, binary),
                                 num_tries | tail | cache));
        }
      }
    }
  }
  images.push_back(Image({}, 0));
  images.push_back(Image({""}, 0));
  images.push_back(Image({"a", "ab", "abc", "北京", "北京市"}, 0));
  images.push_back(Image(RandomKeys(5000, 7, false), MARISA_DEFAULT_NUM_TRIES));
  return images;
}

TEST(MarisaImageTest, ImagesTheLibraryWritesPass) {
  for (const std::string& image : ImagesOfEveryShape()) {
    EXPECT_EQ(MarisaImageProblem(image), "") << image.size() << " bytes";
  }
}

TEST(MarisaImageTest, EveryCutOrExtendedImageFails) {
  for (const std::string& image : ImagesOfEveryShape()) {
    // Every cut among the first bytes, a sample beyond.
    for (size_t size = 0; size < image.size();
         size += size < 512 ? 1 : 1 + size / 64) {
      ASSERT_NE(MarisaImageProblem(image.substr(0, size)), "")
          << size << " of " << image.size() << " bytes";
    }
    EXPECT_NE(MarisaImageProblem(image + std::string(8, '\0')), "");
  }
}

TEST(MarisaImageTest, LengthsBeyondTheImageFailBeforeAnyUse) {
  const std::string image = Image({"a", "ab", "abc"}, 0);
  ASSERT_EQ(MarisaImageProblem(image), "");
  const struct Case {
    const char* name;
    uint64_t length;
    const char* problem;
  } cases[] = {
      {"a terabyte", uint64_t{1} << 40, "declares 1099511627776 bytes where"},
      {"one byte too many", image.size() - 16 - 8 + 1, "bytes where"},
      {"not whole units", 12, "not a whole number of 8-byte entries"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string changed = image;
    memcpy(&changed[16], &c.length, 8);  // the node bits' unit length
    const std::string problem = MarisaImageProblem(changed);
    EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    EXPECT_NE(problem.find("the node bits"), std::string::npos) << problem;
  }
  EXPECT_NE(MarisaImageProblem("We love Marisa?" + std::string(1, '\0') +
                               image.substr(16)),
            "");
}

TEST(MarisaImageTest, CacheEntriesOutsideTheTrieFail) {
  // The top trie's cache is the image's last array, before two words.
  const std::string image = Image({"a", "ab", "abc", "b", "bcd"}, 0);
  ASSERT_EQ(MarisaImageProblem(image), "");
  const size_t entries = 256;
  const size_t start = image.size() - 8 - 12 * entries;
  uint64_t length = 0;
  memcpy(&length, image.data() + start - 8, 8);
  ASSERT_EQ(length, 12 * entries);
  size_t used = entries;
  for (size_t i = 0; i < entries && used == entries; ++i) {
    uint32_t parent = 0;
    memcpy(&parent, image.data() + start + 12 * i, 4);
    if (parent != UINT32_MAX) used = i;
  }
  ASSERT_LT(used, entries);
  const struct Case {
    const char* name;
    uint32_t parent, child;
  } cases[] = {
      {"child beyond the nodes", 0, UINT32_MAX},
      {"parent after child", 7, 3},
      {"parent is child", 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string changed = image;
    memcpy(&changed[start + 12 * used], &c.parent, 4);
    memcpy(&changed[start + 12 * used + 4], &c.child, 4);
    const std::string problem = MarisaImageProblem(changed);
    EXPECT_NE(problem.find("cache entry " + std::to_string(used)),
              std::string::npos)
        << problem;
  }
}

}  // namespace
}  // namespace zelvar
