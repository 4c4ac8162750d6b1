#include "util/string/marisa_image.h"

#include <gtest/gtest.h>
#include <marisa.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <algorithm>
#include <iterator>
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

// Where the named piece of the image lies.
MarisaImagePiece PieceOf(const std::string& image, const std::string& name) {
  for (const MarisaImagePiece& piece : MarisaImagePieces(image)) {
    if (piece.name == name) return piece;
  }
  ADD_FAILURE() << "no piece " << name;
  return {name, 0, 0};
}

void PutWord(std::string* image, size_t at, uint32_t word) {
  memcpy(&(*image)[at], &word, 4);
}

uint32_t WordOf(const std::string& image, size_t at) {
  uint32_t word = 0;
  memcpy(&word, image.data() + at, 4);
  return word;
}

size_t Padded(size_t bytes) { return (bytes + 7) / 8 * 8; }

// The image with the named array's bytes (and its stored length) replaced.
std::string WithArray(const std::string& image, const std::string& name,
                      const std::string& bytes) {
  const MarisaImagePiece piece = PieceOf(image, name);
  std::string padded = bytes;
  padded.resize(Padded(bytes.size()), '\0');
  std::string changed = image;
  const uint64_t length = bytes.size();
  memcpy(&changed[piece.offset - 8], &length, 8);
  changed.replace(piece.offset, Padded(piece.bytes), padded);
  return changed;
}

// A bit vector of fewer than 64 bits, written as "1011..", with the count
// of ones, rank index and (where the image keeps them) select indexes that
// go with it: one rank entry for the bits, whose units after the first all
// count every one, and one at the end; the first one and zero, then the end.
std::string WithSmallBits(const std::string& image, const std::string& name,
                          const std::string& bits) {
  uint64_t unit = 0;
  uint32_t ones = 0, first_one = 0, first_zero = 0;
  bool seen_one = false, seen_zero = false;
  for (size_t i = 0; i < bits.size(); ++i) {
    if (bits[i] == '1') {
      unit |= uint64_t{1} << i;
      ++ones;
      if (!seen_one) first_one = i;
      seen_one = true;
    } else {
      if (!seen_zero) first_zero = i;
      seen_zero = true;
    }
  }
  const uint32_t size = bits.size();
  std::string changed = WithArray(
      image, name, std::string(reinterpret_cast<const char*>(&unit), 8));
  PutWord(&changed, PieceOf(changed, name + "' bit count").offset, size);
  PutWord(&changed, PieceOf(changed, name + "' count of ones").offset, ones);
  const uint32_t ranks[6] = {
      0, ones | ones << 7 | ones << 15 | ones << 23, ones | ones << 9 | ones << 18,
      ones, 0, 0};
  changed = WithArray(changed, name + "' rank index",
                      std::string(reinterpret_cast<const char*>(ranks), 24));
  for (const char* which : {"' zero-select index", "' one-select index"}) {
    if (PieceOf(changed, name + which).bytes == 0) continue;
    const bool zero = which[2] == 'z';
    const uint32_t select[2] = {zero ? first_zero : first_one, size};
    changed = WithArray(changed, name + which,
                        std::string(reinterpret_cast<const char*>(select), 8));
  }
  return changed;
}

// A few keys: one trie, a text tail, nodes linking into it.
std::string SmallImage() {
  return Image({"a", "ab", "abc", "b", "bcd", "bcdefgh", "xyzzy"}, 1);
}

TEST(MarisaImageTest, SmallBitsHelperKeepsAValidImageValid) {
  // The node bits as the library writes them, rewritten by the helper.
  const std::string image = Image({"a", "ab", "abc"}, 0);
  EXPECT_EQ(MarisaImageProblem(
                WithSmallBits(image, "trie 0: the node bits", "1010101000")),
            "");
}

// Each case damages a valid image in one place: a stored count or index
// that no longer matches the bits, a shape the traversals cannot walk, a
// link or a cached link that leads out of its array.
TEST(MarisaImageTest, ArraysThatDisagreeFail) {
  const struct Case {
    const char* name;
    std::function<std::string(const std::string&)> damage;
    const char* problem;
  } cases[] = {
      {"count of ones",
       [](const std::string& image) {
         std::string changed = image;
         const size_t at =
             PieceOf(image, "trie 0: the node bits' count of ones").offset;
         PutWord(&changed, at, WordOf(image, at) - 1);
         return changed;
       },
       "trie 0: the node bits declare"},
      {"rank index", [](const std::string& image) {
         std::string changed = image;
         changed[PieceOf(image, "trie 0: the node bits' rank index").offset +
                 4] ^= 1;
         return changed;
       },
       "trie 0: the node bits' rank index differs from the bits at entry 0"},
      {"rank index one entry short",
       [](const std::string& image) {
         const MarisaImagePiece piece =
             PieceOf(image, "trie 0: the link flags' rank index");
         return WithArray(image, piece.name,
                          image.substr(piece.offset, piece.bytes - 12));
       },
       "the link flags' rank index holds 1 entries"},
      {"zero-select index", [](const std::string& image) {
         std::string changed = image;
         changed[PieceOf(image, "trie 0: the node bits' zero-select index")
                     .offset] ^= 2;
         return changed;
       },
       "zero-select index differs from the bits at entry 0"},
      {"one-select index of the terminal flags",
       [](const std::string& image) {
         std::string changed = image;
         changed[PieceOf(image, "trie 0: the terminal flags' one-select index")
                     .offset] ^= 1;
         return changed;
       },
       "the terminal flags' one-select index differs"},
      {"missing zero-select index",
       [](const std::string& image) {
         return WithArray(image, "trie 0: the node bits' zero-select index",
                          "");
       },
       "zero-select index holds 0 entries where the bits give 2"},
      {"missing rank index of the link flags",
       [](const std::string& image) {
         return WithArray(image, "trie 0: the link flags' rank index", "");
       },
       "the link flags' rank index holds 0 entries"},
      {"bit beyond the bit count",
       [](const std::string& image) {
         std::string changed = image;
         changed[PieceOf(image, "trie 0: the node bits").offset + 7] |= 0x80;
         return changed;
       },
       "the node bits set bits beyond their"},
      {"child before its parent",
       [](const std::string&) {
         // "a", "ab", "abc" are "10" "10" "10" "10" "0" "0": the second
         // one moved after the zero that closes the root's children.
         return WithSmallBits(Image({"a", "ab", "abc"}, 0),
                              "trie 0: the node bits", "1001101000");
       },
       "node 1 of the node bits has no parent before it"},
      {"no closing zero",
       [](const std::string&) {
         return WithSmallBits(Image({"a"}, 0), "trie 0: the node bits", "1010");
       },
       "the node bits (2 ones among 4 bits) are no tree"},
      {"level-one count",
       [](const std::string& image) {
         std::string changed = image;
         const size_t at =
             PieceOf(image, "trie 0: the level-one node count").offset;
         PutWord(&changed, at, WordOf(image, at) + 1);
         return changed;
       },
       "the level-one node count is"},
      {"one label short",
       [](const std::string& image) {
         const MarisaImagePiece piece =
             PieceOf(image, "trie 0: the node labels");
         return WithArray(image, piece.name,
                          image.substr(piece.offset, piece.bytes - 1));
       },
       "the terminal flags, link flags and node labels hold"},
      {"extra label count",
       [](const std::string& image) {
         std::string changed = image;
         PutWord(&changed,
                 PieceOf(image, "trie 0: the extra labels' mask").offset + 4,
                 0);
         return changed;
       },
       "the extra labels hold 0 values for"},
      {"extra labels' mask",
       [](const std::string& image) {
         std::string changed = image;
         PutWord(&changed,
                 PieceOf(image, "trie 0: the extra labels' mask").offset,
                 UINT32_MAX);
         return changed;
       },
       "the extra labels' mask does not match their width"},
      {"link beyond the tail",
       [](const std::string& image) {
         // Every extra label at its largest: the links reach past the
         // tail's end.
         std::string changed = image;
         const MarisaImagePiece piece =
             PieceOf(image, "trie 0: the extra labels");
         std::fill(changed.begin() + piece.offset,
                   changed.begin() + piece.offset + piece.bytes, '\xff');
         const size_t width_at =
             PieceOf(image, "trie 0: the extra labels' width").offset;
         PutWord(&changed, width_at, 16);
         PutWord(&changed, width_at + 4, 0xffff);
         return changed;
       },
       "links to"},
      {"tail without its last NUL",
       [](const std::string& image) {
         std::string changed = image;
         const MarisaImagePiece piece = PieceOf(image, "trie 0: the tail");
         changed[piece.offset + piece.bytes - 1] = 'x';
         return changed;
       },
       "the tail's last string has no end"},
  };
  const std::string image = SmallImage();
  ASSERT_EQ(MarisaImageProblem(image), "");
  ASSERT_GT(PieceOf(image, "trie 0: the tail").bytes, 0u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string problem = MarisaImageProblem(c.damage(image));
    EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
  }
}

TEST(MarisaImageTest, RankEntriesAfterTheFirstAreCompared) {
  const std::string image = Image(RandomKeys(5000, 7, false), 1);
  ASSERT_EQ(MarisaImageProblem(image), "");
  const MarisaImagePiece ranks =
      PieceOf(image, "trie 0: the node bits' rank index");
  ASSERT_GT(ranks.bytes, 12u * 6);
  for (size_t field : {0, 4, 8}) {
    std::string changed = image;
    changed[ranks.offset + 12 * 5 + field] ^= 1;
    EXPECT_NE(MarisaImageProblem(changed).find(
                  "rank index differs from the bits at entry 5"),
              std::string::npos)
        << field;
  }
  const MarisaImagePiece selects =
      PieceOf(image, "trie 0: the node bits' one-select index");
  ASSERT_GT(selects.bytes, 4u * 2);
  std::string changed = image;
  changed[selects.offset + 4] ^= 1;
  EXPECT_NE(MarisaImageProblem(changed).find(
                "one-select index differs from the bits at entry 1"),
            std::string::npos);
}

TEST(MarisaImageTest, LinksAndCachedLinksStayInTheNextTrie) {
  // Two levels, no tail: links name nodes of the next trie.
  const std::string image = Image(RandomKeys(300, 3, false), 2 | MARISA_TEXT_TAIL);
  ASSERT_EQ(MarisaImageProblem(image), "");
  ASSERT_EQ(PieceOf(image, "trie 0: the tail").bytes, 0u);
  const uint32_t next_nodes = WordOf(
      image, PieceOf(image, "trie 1: the node bits' count of ones").offset);
  {
    std::string changed = image;
    const MarisaImagePiece piece = PieceOf(image, "trie 0: the extra labels");
    std::fill(changed.begin() + piece.offset,
              changed.begin() + piece.offset + piece.bytes, '\xff');
    const std::string problem = MarisaImageProblem(changed);
    EXPECT_NE(problem.find("trie 0: node "), std::string::npos) << problem;
    EXPECT_NE(problem.find(" among " + std::to_string(next_nodes) +
                           " nodes of the next trie"),
              std::string::npos)
        << problem;
  }
  // A used cache entry whose link leads past the next trie.
  const MarisaImagePiece cache = PieceOf(image, "trie 0: the cache");
  size_t used = cache.bytes;
  for (size_t at = 0; at < cache.bytes && used == cache.bytes; at += 12) {
    if (WordOf(image, cache.offset + at) != UINT32_MAX) used = at;
  }
  ASSERT_LT(used, cache.bytes);
  std::string changed = image;
  PutWord(&changed, cache.offset + used + 8, next_nodes << 8);
  EXPECT_NE(MarisaImageProblem(changed).find(
                "cache entry " + std::to_string(used / 12) + " links to " +
                std::to_string(next_nodes << 8)),
            std::string::npos)
      << MarisaImageProblem(changed);
  // No link at all is what an unlinked node caches.
  PutWord(&changed, cache.offset + used + 8, UINT32_MAX);
  EXPECT_EQ(MarisaImageProblem(changed), "");
}

TEST(MarisaImageTest, BinaryTailEndsWithAnEndFlag) {
  // Keys holding NULs keep a binary tail in the last level.
  const std::string image =
      Image({std::string("a\0bcdef", 7), std::string("b\0cdefg", 7)},
            MARISA_BINARY_TAIL);
  ASSERT_EQ(MarisaImageProblem(image), "");
  std::string level;
  for (const MarisaImagePiece& piece : MarisaImagePieces(image)) {
    const size_t at = piece.name.find("the tail end flags' bit count");
    if (at != std::string::npos && WordOf(image, piece.offset) != 0) {
      level = piece.name.substr(0, at);
    }
  }
  ASSERT_NE(level, "");
  const MarisaImagePiece flags = PieceOf(image, level + "the tail end flags");
  const uint32_t bits =
      WordOf(image, PieceOf(image, level + "the tail end flags' bit count").offset);
  ASSERT_LT(bits, 64u);
  // The last end flag cleared, and the count of ones with it.
  std::string changed = image;
  changed[flags.offset + (bits - 1) / 8] ^= 1 << ((bits - 1) % 8);
  const size_t ones_at =
      PieceOf(image, level + "the tail end flags' count of ones").offset;
  PutWord(&changed, ones_at, WordOf(image, ones_at) - 1);
  EXPECT_NE(MarisaImageProblem(changed).find(level +
                                             "the tail's last string has no end"),
            std::string::npos)
      << MarisaImageProblem(changed);
}

// The longest key of a trie the library loads from the image, found by the
// library's own search over all keys.
size_t LongestKey(const std::string& image) {
  marisa::Trie trie;
  trie.map(image.data(), image.size());
  marisa::Agent agent;
  agent.set_query("");
  size_t longest = 0;
  while (trie.predictive_search(agent)) {
    longest = std::max(longest, agent.key().length());
  }
  return longest;
}

const char kTooLong[] = "trie 0: a key can restore to more than ";

TEST(MarisaImageTest, KeyLengthBoundIsTheLongestKey) {
  // Long keys over few letters: the tails become next tries of long
  // chains, linked through the cache as well.
  std::vector<std::string> long_keys = RandomKeys(200, 11, false);
  for (std::string& key : long_keys) key += std::string(key.size() * 97, key[0]);
  std::vector<std::string> images = ImagesOfEveryShape();
  for (int num_tries : {1, 3, static_cast<int>(MARISA_MAX_NUM_TRIES)}) {
    for (int tail : {MARISA_TEXT_TAIL, MARISA_BINARY_TAIL}) {
      images.push_back(Image(long_keys, num_tries | tail));
    }
  }
  for (const std::string& image : images) {
    const size_t longest = LongestKey(image);
    SCOPED_TRACE(std::to_string(image.size()) + " bytes, longest key " +
                 std::to_string(longest));
    EXPECT_EQ(MarisaImageProblem(image, longest), "");
    if (longest == 0) continue;
    EXPECT_EQ(MarisaImageProblem(image, longest - 1),
              "marisa-trie image of " + std::to_string(image.size()) +
                  " bytes: " + kTooLong + std::to_string(longest - 1) +
                  " bytes");
  }
}

// A next trie's restore takes a node's cache entry, where there is one, for
// the node and its way up. An entry that names an earlier node as parent
// makes the keys through the node longer than the node bits say; the bound
// follows the library there too.
TEST(MarisaImageTest, KeyLengthBoundFollowsANextTriesCache) {
  const std::string image = Image(RandomKeys(100, 5, false), 3 | MARISA_TEXT_TAIL);
  const std::string level = "trie 1: ";
  const MarisaImagePiece cache = PieceOf(image, level + "the cache");
  const uint32_t nodes =
      WordOf(image, PieceOf(image, level + "the node bits' count of ones").offset);
  const size_t longest = LongestKey(image);
  bool longer = false;
  for (uint32_t node = nodes - 1; node > 1 && !longer; --node) {
    std::string changed = image;
    const size_t at = cache.offset + 12 * (node & (cache.bytes / 12 - 1));
    PutWord(&changed, at, node - 1);               // parent
    PutWord(&changed, at + 4, node);               // child
    PutWord(&changed, at + 8, 0xffffff00u | 'z');  // a label, no link
    const size_t restored = LongestKey(changed);
    if (restored <= longest) continue;
    longer = true;
    SCOPED_TRACE("node " + std::to_string(node));
    EXPECT_EQ(MarisaImageProblem(changed, restored), "");
    EXPECT_NE(MarisaImageProblem(changed, restored - 1).find(kTooLong),
              std::string::npos);
  }
  EXPECT_TRUE(longer) << "no cache entry made a key longer";
}

// A lookup down the top trie takes a cache entry from its parent to its
// child, which then stands for the entry's label or link: the key through
// the entry is the parent's key and that. An entry from the node of the
// 40-byte key (the first child of the root, by label) to the node of "b"
// gives a 41-byte key, though the node bits give 40 at most.
TEST(MarisaImageTest, KeyLengthBoundFollowsTheTopTriesCache) {
  const std::string image =
      Image({std::string(40, 'a'), "b"}, 1 | MARISA_LABEL_ORDER);
  ASSERT_EQ(LongestKey(image), 40u);
  EXPECT_EQ(MarisaImageProblem(image, 40), "");
  std::string changed = image;
  const size_t at = PieceOf(image, "trie 0: the cache").offset;
  PutWord(&changed, at, 1);                      // parent
  PutWord(&changed, at + 4, 2);                  // child
  PutWord(&changed, at + 8, 0xffffff00u | 'z');  // a label, no link
  EXPECT_EQ(MarisaImageProblem(changed, 41), "");
  EXPECT_EQ(MarisaImageProblem(changed, 40),
            "marisa-trie image of " + std::to_string(changed.size()) +
                " bytes: " + kTooLong + "40 bytes");
}

TEST(MarisaImageTest, KeysUpToTheDefaultLimitPass) {
  const std::string at_limit(kMarisaMaxKeyBytes, 'a');
  EXPECT_EQ(MarisaImageProblem(Image({at_limit, "b"}, 0)), "");
  EXPECT_NE(MarisaImageProblem(Image({at_limit + "a", "b"}, 0)).find(kTooLong),
            std::string::npos);
}

std::string ReadTestImage(const std::string& name) {
  std::ifstream in("testdata/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Tries whose top key links into a chain of next tries, each node of a
// chain linking to the deepest node of the trie below: the key's length is
// the chain length to the power of the levels. Every array agrees with the
// others; only the length tells the two apart.
TEST(MarisaImageTest, ChainedNextTriesAreBoundedByTheKeyTheyRestore) {
  // 4 nodes over 2 levels: a 16-byte key.
  const std::string sound = ReadTestImage("trie-image-chain-d4-l2-sound.img");
  ASSERT_EQ(sound.size(), 1248u);
  EXPECT_EQ(MarisaImageProblem(sound), "");
  EXPECT_EQ(LongestKey(sound), 16u);
  EXPECT_EQ(MarisaImageProblem(sound, 15),
            "marisa-trie image of 1248 bytes: trie 0: a key can restore to "
            "more than 15 bytes");
  // 16 nodes over 8 levels: a key of 16^8 bytes.
  const std::string chain = ReadTestImage("trie-image-chain-d16-l8.img");
  ASSERT_EQ(chain.size(), 3880u);
  EXPECT_EQ(MarisaImageProblem(chain),
            "marisa-trie image of 3880 bytes: trie 0: a key can restore to "
            "more than 1048576 bytes");
  EXPECT_EQ(MarisaImageProblem(chain, uint64_t{1} << 32), "");
  EXPECT_NE(MarisaImageProblem(chain, (uint64_t{1} << 32) - 1), "");
}

// The node's link made `link` in the image: its label the low byte, its
// extra label (the first one: the node is the first linked node) the rest.
std::string WithFirstLink(const std::string& image, const std::string& level,
                          uint64_t link) {
  const MarisaImagePiece flags = PieceOf(image, level + "the link flags");
  uint64_t node = 0;
  while (!((image[flags.offset + node / 8] >> (node % 8)) & 1)) ++node;
  const uint32_t mask =
      WordOf(image, PieceOf(image, level + "the extra labels' mask").offset);
  EXPECT_LE(link >> 8, mask) << "the link does not fit the extra labels";
  std::string changed = image;
  changed[PieceOf(image, level + "the node labels").offset + node] =
      static_cast<char>(link & 0xff);
  const size_t extras = PieceOf(image, level + "the extra labels").offset;
  uint64_t unit = 0;
  memcpy(&unit, changed.data() + extras, 8);
  unit = (unit & ~uint64_t{mask}) | ((link >> 8) & mask);
  memcpy(&changed[extras], &unit, 8);
  return changed;
}

// The link of the image's first used cache entry made `link`.
std::string WithFirstCachedLink(const std::string& image,
                                const std::string& level, uint32_t link) {
  const MarisaImagePiece cache = PieceOf(image, level + "the cache");
  size_t used = 0;
  while (used < cache.bytes && WordOf(image, cache.offset + used) == UINT32_MAX) {
    used += 12;
  }
  EXPECT_LT(used, cache.bytes) << "no used cache entry";
  std::string changed = image;
  PutWord(&changed, cache.offset + used + 8, link);
  return changed;
}

// A link is the index of a tail byte or of a node of the next trie: one
// equal to their count reads one past the array.
TEST(MarisaImageTest, LinksOnePastTheirArrayFail) {
  const std::string tailed = SmallImage();
  const std::string linked = Image(RandomKeys(300, 3, false), 2 | MARISA_TEXT_TAIL);
  ASSERT_EQ(PieceOf(linked, "trie 0: the tail").bytes, 0u);
  const uint32_t tail_bytes = PieceOf(tailed, "trie 0: the tail").bytes;
  const uint32_t next_nodes = WordOf(
      linked, PieceOf(linked, "trie 1: the node bits' count of ones").offset);
  const std::string tail_end =
      " among " + std::to_string(tail_bytes) + " bytes of tail";
  const std::string next_end =
      " among " + std::to_string(next_nodes) + " nodes of the next trie";
  const struct Case {
    const char* name;
    std::string changed;
    std::string problem;
  } cases[] = {
      {"node link at the tail's length",
       WithFirstLink(tailed, "trie 0: ", tail_bytes),
       " links to " + std::to_string(tail_bytes) + tail_end},
      {"node link at the next trie's node count",
       WithFirstLink(linked, "trie 0: ", next_nodes),
       " links to " + std::to_string(next_nodes) + next_end},
      {"cached link at the tail's length",
       WithFirstCachedLink(tailed, "trie 0: ", tail_bytes),
       " links to " + std::to_string(tail_bytes) + tail_end},
      {"cached link at the next trie's node count",
       WithFirstCachedLink(linked, "trie 0: ", next_nodes),
       " links to " + std::to_string(next_nodes) + next_end},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string problem = MarisaImageProblem(c.changed);
    EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
  }
  // One less is inside the array.
  EXPECT_EQ(MarisaImageProblem(WithFirstLink(tailed, "trie 0: ", tail_bytes - 1)),
            "");
}

}  // namespace
}  // namespace zelvar
