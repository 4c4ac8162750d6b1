#include "util/string/marisa_image.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace zelvar {

namespace {

const char kMarisaHeader[] = "We love Marisa.";  // 16 bytes with its NUL
const size_t kMarisaHeaderSize = 16;
// A trie of more levels than this is no image the library writes (it
// builds at most 127 levels).
const int kMaxLevels = 127;
// A cache entry's link field holds the node's label in its low byte and
// the upper bits of its link above; all ones there means no link.
const uint32_t kNoLinkExtra = UINT32_MAX >> 8;
// The library's bit vectors keep a rank entry per 512 bits (eight 64-bit
// units) and a select entry per 512 ones or zeros.
const uint64_t kBlockBits = 512;

// The bytes of one stored array.
struct Span {
  size_t at = 0;
  uint64_t bytes = 0;
};

struct Bits {
  Span units;
  uint32_t size = 0, ones = 0;
  Span ranks, zero_selects, one_selects;
};

struct Flat {
  Span units;
  uint32_t width = 0, mask = 0;
  uint64_t count = 0;
};

// One level of the trie as stored.
struct Level {
  Bits louds, terminals, links;
  Span labels;
  Flat extras;
  Span tail;
  Bits tail_ends;
  Span cache;
  uint32_t level_one_nodes = 0;
};

uint32_t Word32At(const std::string& image, size_t at) {
  uint32_t word = 0;
  memcpy(&word, image.data() + at, 4);  // the library stores host order
  return word;
}

uint64_t Word64At(const std::string& image, size_t at) {
  uint64_t word = 0;
  memcpy(&word, image.data() + at, 8);
  return word;
}

// Walks the image's layout front to back; the first problem found stays.
class Layout {
 public:
  explicit Layout(const std::string& image) : image_(image) {}

  const std::string& problem() const { return problem_; }
  const std::vector<Level>& levels() const { return levels_; }
  const std::vector<MarisaImagePiece>& pieces() const { return pieces_; }

  bool Header() {
    if (image_.size() < kMarisaHeaderSize ||
        memcmp(image_.data(), kMarisaHeader, kMarisaHeaderSize) != 0) {
      return Fail("it does not begin with the marisa-trie header");
    }
    offset_ = kMarisaHeaderSize;
    return true;
  }

  // One level of the trie and the levels it links to.
  bool Trie(int level) {
    if (level > kMaxLevels) return Fail("it nests more than 127 tries");
    prefix_ = "trie " + std::to_string(level) + ": ";
    const size_t index = levels_.size();
    levels_.emplace_back();
    Level read;
    if (!BitVector("the node bits", &read.louds) ||
        !BitVector("the terminal flags", &read.terminals) ||
        !BitVector("the link flags", &read.links) ||
        !Array("the node labels", 1, &read.labels) ||
        !FlatVector(&read.extras) || !Array("the tail", 1, &read.tail) ||
        !BitVector("the tail end flags", &read.tail_ends)) {
      return false;
    }
    // The library reads a next trie exactly when links exist without a tail.
    if (read.links.ones != 0 && read.tail.bytes == 0 && !Trie(level + 1)) {
      return false;
    }
    prefix_ = "trie " + std::to_string(level) + ": ";
    if (!Array("the cache", 12, &read.cache)) return false;
    const uint64_t cache_entries = read.cache.bytes / 12;
    // The cache is indexed through a mask of its size less one.
    if (cache_entries == 0 || (cache_entries & (cache_entries - 1)) != 0) {
      return Fail("its cache holds " + std::to_string(cache_entries) +
                  " entries, not a power of two");
    }
    uint32_t unused = 0;
    if (!Word32("the level-one node count", &read.level_one_nodes) ||
        !Word32("the configuration", &unused)) {
      return false;
    }
    levels_[index] = read;
    return true;
  }

  bool End() {
    if (offset_ != image_.size()) {
      return Fail(std::to_string(image_.size() - offset_) +
                  " bytes follow the trie");
    }
    return true;
  }

 private:
  bool Fail(const std::string& what) {
    if (problem_.empty()) problem_ = prefix_ + what;
    return false;
  }

  size_t Left() const { return image_.size() - offset_; }

  bool Word32(const std::string& what, uint32_t* value) {
    if (Left() < 4) return Fail(what + " is cut short");
    pieces_.push_back({prefix_ + what, offset_, 4});
    *value = Word32At(image_, offset_);
    offset_ += 4;
    return true;
  }

  bool Word64(const std::string& what, uint64_t* value) {
    if (Left() < 8) return Fail(what + " is cut short");
    *value = Word64At(image_, offset_);
    offset_ += 8;
    return true;
  }

  // A byte length, that many bytes of `element`-byte entries and the
  // padding to a multiple of eight.
  bool Array(const std::string& what, uint64_t element, Span* span) {
    uint64_t length = 0;
    if (!Word64(what, &length)) return false;
    const uint64_t padded = length + (8 - length % 8) % 8;
    if (length > Left() || padded > Left()) {
      return Fail(what + " declares " + std::to_string(length) +
                  " bytes where " + std::to_string(Left()) + " remain");
    }
    if (length % element != 0) {
      return Fail(what + " declares " + std::to_string(length) +
                  " bytes, not a whole number of " + std::to_string(element) +
                  "-byte entries");
    }
    pieces_.push_back({prefix_ + what, offset_, static_cast<size_t>(length)});
    span->at = offset_;
    span->bytes = length;
    offset_ += padded;
    return true;
  }

  // Units, bit count, count of ones, rank index, two select indexes.
  bool BitVector(const std::string& what, Bits* bits) {
    if (!Array(what, 8, &bits->units) ||
        !Word32(what + "' bit count", &bits->size) ||
        !Word32(what + "' count of ones", &bits->ones)) {
      return false;
    }
    if (bits->ones > bits->size) {
      return Fail(what + " declare " + std::to_string(bits->ones) +
                  " ones among " + std::to_string(bits->size) + " bits");
    }
    return Array(what + "' rank index", 12, &bits->ranks) &&
           Array(what + "' zero-select index", 4, &bits->zero_selects) &&
           Array(what + "' one-select index", 4, &bits->one_selects);
  }

  // Units, value width, mask, value count.
  bool FlatVector(Flat* flat) {
    const std::string what = "the extra labels";
    if (!Array(what, 8, &flat->units) ||
        !Word32(what + "' width", &flat->width) ||
        !Word32(what + "' mask", &flat->mask) ||
        !Word64(what + "' count", &flat->count)) {
      return false;
    }
    if (flat->width > 32) {
      return Fail(what + " declare values of " + std::to_string(flat->width) +
                  " bits");
    }
    return true;
  }

  const std::string& image_;
  size_t offset_ = 0;
  std::string prefix_;
  std::string problem_;
  std::vector<Level> levels_;
  std::vector<MarisaImagePiece> pieces_;
};

// The checks of the arrays' contents against each other, level by level:
// everything a lookup, a search or a key restore follows without a check
// of its own.
class Contents {
 public:
  Contents(const std::string& image, const std::vector<Level>& levels,
           uint64_t max_key_bytes)
      : image_(image),
        levels_(levels),
        // Far beyond any key, and sums of two saturated counts still fit.
        max_key_bytes_(std::min(max_key_bytes, uint64_t{1} << 62)) {}

  // Empty or the first problem.
  std::string Problem() {
    for (size_t i = 0; i < levels_.size(); ++i) {
      prefix_ = "trie " + std::to_string(i) + ": ";
      if (!CheckLevel(i)) return problem_;
    }
    prefix_ = "trie 0: ";
    CheckKeyLength();
    return problem_;
  }

 private:
  bool Fail(const std::string& what) {
    problem_ = prefix_ + what;
    return false;
  }

  bool BitAt(const Bits& bits, uint64_t i) const {
    return (Word64At(image_, bits.units.at + 8 * (i / 64)) >> (i % 64)) & 1;
  }

  bool CheckLevel(size_t index) {
    const Level& level = levels_[index];
    const uint64_t nodes = level.louds.ones;
    // Lookups and searches start in the top trie: they go down its node
    // bits (searching for zeros), restore keys up them (searching for
    // ones) and rank and search its terminal flags. The next tries are only
    // walked up from a link. Link flags are ranked; tail end flags only
    // read.
    const bool top = index == 0;
    if (!CheckBits("the node bits", level.louds, {true, top, true}) ||
        !CheckBits("the terminal flags", level.terminals, {top, false, top}) ||
        !CheckBits("the link flags", level.links, {true, false, false}) ||
        !CheckBits("the tail end flags", level.tail_ends,
                   {false, false, false}) ||
        !CheckTree(level)) {
      return false;
    }
    // The top trie's terminal flags hold one more, unset, bit; the next
    // tries keep none.
    const uint64_t terminals = top ? nodes + 1 : 0;
    if (level.terminals.size != terminals || level.links.size != nodes ||
        level.labels.bytes != nodes) {
      return Fail("the terminal flags, link flags and node labels hold " +
                  std::to_string(level.terminals.size) + ", " +
                  std::to_string(level.links.size) + " and " +
                  std::to_string(level.labels.bytes) + " entries for " +
                  std::to_string(nodes) + " nodes");
    }
    if (!CheckExtras(level.extras, level.links.ones) || !CheckTail(level)) {
      return false;
    }
    // A link names a place in the tail, or without a tail a node of the
    // next trie, where lookups and restores continue unchecked.
    const uint64_t targets = level.tail.bytes != 0 ? level.tail.bytes
                             : index + 1 < levels_.size()
                                 ? levels_[index + 1].louds.ones
                                 : 0;
    const char* target_name =
        level.tail.bytes != 0 ? " bytes of tail" : " nodes of the next trie";
    uint64_t link_id = 0;
    for (uint64_t node = 0; node < nodes; ++node) {
      if (!BitAt(level.links, node)) continue;
      const uint64_t link = Label(level, node) |
                            (uint64_t{ExtraAt(level.extras, link_id)} << 8);
      if (link >= targets) {
        return Fail("node " + std::to_string(node) + " links to " +
                    std::to_string(link) + " among " +
                    std::to_string(targets) + target_name);
      }
      ++link_id;
    }
    return CheckCache(level, targets, target_name);
  }

  uint8_t Label(const Level& level, uint64_t node) const {
    return static_cast<uint8_t>(image_[level.labels.at + node]);
  }

  // Value `i` of the packed vector, as the library reads it.
  uint32_t ExtraAt(const Flat& flat, uint64_t i) const {
    const uint64_t pos = i * flat.width;
    const uint64_t unit = pos / 64, shift = pos % 64;
    uint64_t value = Word64At(image_, flat.units.at + 8 * unit) >> shift;
    if (shift + flat.width > 64) {
      value |= Word64At(image_, flat.units.at + 8 * (unit + 1))
               << (64 - shift);
    }
    return static_cast<uint32_t>(value) & flat.mask;
  }

  // Units exactly for its values, the mask its width's.
  bool CheckExtras(const Flat& flat, uint64_t links) {
    const std::string what = "the extra labels";
    if (flat.count != links) {
      return Fail(what + " hold " + std::to_string(flat.count) +
                  " values for " + std::to_string(links) + " links");
    }
    const uint64_t units =
        flat.width == 0 ? (flat.count != 0 ? 1 : 0)
                        : (flat.count * flat.width + 63) / 64;
    if (flat.units.bytes != 8 * units) {
      return Fail(what + " hold " + std::to_string(flat.units.bytes) +
                  " bytes for " + std::to_string(flat.count) + " values of " +
                  std::to_string(flat.width) + " bits");
    }
    const uint32_t mask = flat.width == 0 ? 0 : UINT32_MAX >> (32 - flat.width);
    if (flat.mask != mask) {
      return Fail(what + "' mask does not match their width of " +
                  std::to_string(flat.width) + " bits");
    }
    return true;
  }

  // A tail of text strings ends each with a NUL; a binary tail marks each
  // string's last byte in its end flags. Reads of a string stop there.
  bool CheckTail(const Level& level) {
    const Span& tail = level.tail;
    const Bits& ends = level.tail_ends;
    if (ends.size == 0) {
      if (tail.bytes != 0 && image_[tail.at + tail.bytes - 1] != '\0') {
        return Fail("the tail's last string has no end");
      }
      return true;
    }
    if (ends.size != tail.bytes) {
      return Fail("the tail end flags hold " + std::to_string(ends.size) +
                  " bits for " + std::to_string(tail.bytes) + " bytes of tail");
    }
    if (!BitAt(ends, ends.size - 1)) {
      return Fail("the tail's last string has no end");
    }
    return true;
  }

  // The node bits of a tree of n nodes in breadth-first order: "10" for
  // the root, then per node a one per child and a zero, and a closing
  // zero; so 2n + 2 bits, n ones, and each node's block of children comes
  // after its parent's.
  bool CheckTree(const Level& level) {
    const Bits& louds = level.louds;
    const uint64_t nodes = louds.ones;
    if (nodes == 0 || louds.size != 2 * nodes + 2 || !BitAt(louds, 0) ||
        BitAt(louds, 1) || BitAt(louds, louds.size - 1)) {
      return Fail("the node bits (" + std::to_string(louds.ones) +
                  " ones among " + std::to_string(louds.size) +
                  " bits) are no tree");
    }
    uint64_t ones = 0, zeros = 0, level_one = 0;
    for (uint64_t i = 0; i < louds.size; ++i) {
      if (!BitAt(louds, i)) {
        ++zeros;
        continue;
      }
      // Node `ones` has the parent zeros - 1, which must come before it.
      if (ones != 0 && zeros > ones) {
        return Fail("node " + std::to_string(ones) + " of the node bits " +
                    "has no parent before it");
      }
      if (zeros == 1) ++level_one;
      ++ones;
    }
    // Restores stop at a child of the root by this count.
    if (level.level_one_nodes != level_one) {
      return Fail("the level-one node count is " +
                  std::to_string(level.level_one_nodes) + ", the root has " +
                  std::to_string(level_one) + " children");
    }
    return true;
  }

  // A used cache entry names a node and its parent, which comes first in
  // breadth-first order, and the node's label and link. An unused entry
  // holds the largest value twice.
  bool CheckCache(const Level& level, uint64_t targets,
                  const char* target_name) {
    const uint64_t nodes = level.louds.ones;
    for (uint64_t i = 0; i < level.cache.bytes / 12; ++i) {
      const size_t at = level.cache.at + 12 * i;
      const uint32_t parent = Word32At(image_, at);
      const uint32_t child = Word32At(image_, at + 4);
      const uint32_t link = Word32At(image_, at + 8);
      if (parent == UINT32_MAX && child == UINT32_MAX) continue;
      if (parent >= child || child >= nodes) {
        return Fail("cache entry " + std::to_string(i) + " links node " +
                    std::to_string(child) + " to parent " +
                    std::to_string(parent) + " among " +
                    std::to_string(nodes) + " nodes");
      }
      if ((link >> 8) != kNoLinkExtra && link >= targets) {
        return Fail("cache entry " + std::to_string(i) + " links to " +
                    std::to_string(link) + " among " +
                    std::to_string(targets) + target_name);
      }
    }
    return true;
  }

  // Which indexes of a bit vector the traversals use.
  struct Uses {
    bool ranks, zero_selects, one_selects;
  };

  // The stored count of ones, the rank index and the select indexes must
  // be those the bits give: a rank or select trusts its index to pick the
  // unit it reads. An index the library does not build is empty; one the
  // traversals use must be there.
  bool CheckBits(const std::string& what, const Bits& bits, Uses uses) {
    const uint64_t size = bits.size;
    const uint64_t units = (size + 63) / 64;
    if (bits.units.bytes != 8 * units) {
      return Fail(what + " hold " + std::to_string(bits.units.bytes) +
                  " bytes for " + std::to_string(size) + " bits");
    }
    // The count of ones before each unit, and before the end.
    std::vector<uint64_t> ones_before(units + 1, 0);
    std::vector<uint32_t> zero_selects, one_selects;
    uint64_t ones = 0, zeros = 0;
    for (uint64_t u = 0; u < units; ++u) {
      const uint64_t valid = size - 64 * u < 64 ? size - 64 * u : 64;
      const uint64_t mask = valid == 64 ? ~uint64_t{0} : (uint64_t{1} << valid) - 1;
      const uint64_t word = Word64At(image_, bits.units.at + 8 * u);
      if ((word & ~mask) != 0) {
        return Fail(what + " set bits beyond their " + std::to_string(size));
      }
      ones_before[u] = ones;
      // A select entry for every 512th one and zero: at most one each per
      // unit.
      Select(word, mask, 64 * u, ones, &one_selects);
      Select(~word & mask, mask, 64 * u, zeros, &zero_selects);
      const uint64_t set = __builtin_popcountll(word);
      ones += set;
      zeros += valid - set;
    }
    ones_before[units] = ones;
    if (ones != bits.ones) {
      return Fail(what + " declare " + std::to_string(bits.ones) +
                  " ones and hold " + std::to_string(ones));
    }
    zero_selects.push_back(bits.size);
    one_selects.push_back(bits.size);
    if ((uses.ranks || bits.ranks.bytes != 0) &&
        !CheckRanks(what, bits, ones_before)) {
      return false;
    }
    return CheckSelects(what + "' zero-select index", bits.zero_selects,
                        zero_selects, uses.zero_selects) &&
           CheckSelects(what + "' one-select index", bits.one_selects,
                        one_selects, uses.one_selects);
  }

  // Pushes the position of the next 512th counted bit when `word` (the
  // bits counted, within `mask`) holds it.
  static void Select(uint64_t word, uint64_t mask, uint64_t first,
                     uint64_t before, std::vector<uint32_t>* selects) {
    const uint64_t wanted = kBlockBits * selects->size();
    uint64_t count = before;
    for (uint64_t bit = 0; bit < 64 && ((mask >> bit) & 1); ++bit) {
      if (!((word >> bit) & 1)) continue;
      if (count == wanted) {
        selects->push_back(static_cast<uint32_t>(first + bit));
        return;
      }
      if (++count > wanted) return;
    }
  }

  // Per 512 bits and once more at the end: the ones before the block, and
  // the ones before each later unit of the block packed into two words
  // (7, 8, 8 and 9 bits; three times 9 bits).
  bool CheckRanks(const std::string& what, const Bits& bits,
                  const std::vector<uint64_t>& ones_before) {
    const uint64_t units = ones_before.size() - 1;
    const uint64_t blocks = (bits.size + kBlockBits - 1) / kBlockBits + 1;
    if (bits.ranks.bytes != 12 * blocks) {
      return Fail(what + "' rank index holds " +
                  std::to_string(bits.ranks.bytes / 12) + " entries for " +
                  std::to_string(bits.size) + " bits");
    }
    auto before = [&](uint64_t unit) {
      return ones_before[unit < units ? unit : units];
    };
    for (uint64_t block = 0; block < blocks; ++block) {
      const uint64_t base = before(8 * block);
      uint64_t rel[8] = {0};
      for (int k = 1; k < 8; ++k) rel[k] = before(8 * block + k) - base;
      const uint32_t low = static_cast<uint32_t>(
          rel[1] | (rel[2] << 7) | (rel[3] << 15) | (rel[4] << 23));
      const uint32_t high =
          static_cast<uint32_t>(rel[5] | (rel[6] << 9) | (rel[7] << 18));
      const size_t at = bits.ranks.at + 12 * block;
      if (Word32At(image_, at) != base || Word32At(image_, at + 4) != low ||
          Word32At(image_, at + 8) != high) {
        return Fail(what + "' rank index differs from the bits at entry " +
                    std::to_string(block));
      }
    }
    return true;
  }

  bool CheckSelects(const std::string& what, const Span& stored,
                    const std::vector<uint32_t>& expected, bool needed) {
    if (stored.bytes == 0 && !needed) return true;
    if (stored.bytes != 4 * expected.size()) {
      return Fail(what + " holds " + std::to_string(stored.bytes / 4) +
                  " entries where the bits give " +
                  std::to_string(expected.size()));
    }
    for (size_t i = 0; i < expected.size(); ++i) {
      if (Word32At(image_, stored.at + 4 * i) != expected[i]) {
        return Fail(what + " differs from the bits at entry " +
                    std::to_string(i));
      }
    }
    return true;
  }

  // How many bytes a key can grow to as the library restores it. A link
  // stands for the string the next trie restores from the linked node up
  // to its root, or for a tail string; a next trie's node may link on
  // again, so the lengths multiply from level to level, and a few kilobytes
  // of image can stand for gigabytes of key. The bound is worked out from
  // the bottom trie up, over every path the library walks: up the node
  // bits, and through a cache entry wherever the library takes one instead.
  // Each node counts at least one byte (an empty tail string is no less
  // work), and a count saturates just above the limit.
  bool CheckKeyLength() {
    // For each node of the trie below: the most a restore from it gives.
    std::vector<uint64_t> below;
    for (size_t i = levels_.size(); i-- > 1;) below = RestoreLengths(i, below);
    const uint64_t longest = LongestKey(below);
    if (longest > max_key_bytes_) {
      return Fail("a key can restore to more than " +
                  std::to_string(max_key_bytes_) + " bytes");
    }
    return true;
  }

  uint64_t Saturated(uint64_t bytes) const {
    return std::min(bytes, max_key_bytes_ + 1);
  }

  // The bytes a link of the level gives: the tail string at it, or what
  // the next trie restores from the node it names.
  class LinkLengths {
   public:
    LinkLengths(const Contents& contents, const Level& level,
                const std::vector<uint64_t>& below)
        : contents_(contents),
          level_(level),
          below_(below),
          binary_(level.tail_ends.size != 0) {
      const Span& tail = level.tail;
      // Where the tail's strings end: at a NUL in a text tail, at a set end
      // flag in a binary one; kept as the place after it.
      if (binary_) {
        for (uint64_t at = 0; at < tail.bytes; ++at) {
          if (contents.BitAt(level.tail_ends, at)) ends_.push_back(at + 1);
        }
        return;
      }
      const char* begin = contents.image_.data() + tail.at;
      const char* end = begin + tail.bytes;
      for (const char* nul = begin;
           (nul = static_cast<const char*>(memchr(nul, '\0', end - nul)));
           ++nul) {
        ends_.push_back(nul - begin + 1);
      }
    }

    uint64_t operator()(uint64_t link) const {
      if (level_.tail.bytes == 0) {
        // Links were checked to name a node of the next trie.
        return link < below_.size() ? below_[link]
                                    : contents_.Saturated(UINT64_MAX);
      }
      // The first string end at or after the link; a binary tail's string
      // holds the byte its end flag marks, a text tail's stops at the NUL.
      const auto end = std::upper_bound(ends_.begin(), ends_.end(), link);
      if (end == ends_.end()) return contents_.Saturated(UINT64_MAX);
      const uint64_t bytes = *end - link - (binary_ ? 0 : 1);
      return contents_.Saturated(std::max<uint64_t>(bytes, 1));
    }

   private:
    const Contents& contents_;
    const Level& level_;
    const std::vector<uint64_t>& below_;
    const bool binary_;
    std::vector<uint64_t> ends_;
  };

  // The link of a node with its link flag set, the `link_id`-th link.
  uint64_t LinkOf(const Level& level, uint64_t node, uint64_t link_id) const {
    return Label(level, node) |
           (uint64_t{ExtraAt(level.extras, link_id)} << 8);
  }

  // What a cache entry gives when the library takes it for its node: the
  // restore of its link, or its label.
  uint64_t CachedLength(const LinkLengths& lengths, size_t at) const {
    const uint32_t link = Word32At(image_, at + 8);
    return (link >> 8) != kNoLinkExtra ? lengths(link) : 1;
  }

  // Walks the node bits in node order and calls `visit(node, parent,
  // linked, link_id)`: whether the node's link flag is set, and the count
  // of linked nodes before it.
  template <typename Visit>
  void ForEachNode(const Level& level, Visit visit) const {
    uint64_t node = 0, link_id = 0, links = 0;
    const uint64_t units = (uint64_t{level.louds.size} + 63) / 64;
    for (uint64_t u = 0; u < units; ++u) {
      // The bits beyond the bit count were checked to be zero.
      for (uint64_t word = Word64At(image_, level.louds.units.at + 8 * u);
           word != 0; word &= word - 1, ++node) {
        // Node `node` is this one; its parent is the count of zeros
        // before it less one.
        const uint64_t zeros = 64 * u + __builtin_ctzll(word) - node;
        if (node % 64 == 0) {
          links = Word64At(image_, level.links.units.at + node / 8);
        }
        const bool linked = (links >> (node % 64)) & 1;
        visit(node, zeros == 0 ? 0 : zeros - 1, linked, link_id);
        link_id += linked;
      }
    }
  }

  // For each node of the next trie at `index`: the bytes a restore from it
  // gives. The library restores from a node up to a child of the root (the
  // root itself when asked for it); a cache entry for the node, at the
  // node's place in the cache, stands for the node and its way up.
  std::vector<uint64_t> RestoreLengths(size_t index,
                                       const std::vector<uint64_t>& below) {
    const Level& level = levels_[index];
    const LinkLengths lengths(*this, level, below);
    const uint64_t mask = level.cache.bytes / 12 - 1;
    std::vector<uint64_t> restored(level.louds.ones, 0);
    ForEachNode(level, [&](uint64_t node, uint64_t parent, bool linked,
                           uint64_t link_id) {
      const size_t at = level.cache.at + 12 * (node & mask);
      if (Word32At(image_, at + 4) == node) {
        const uint32_t cached_parent = Word32At(image_, at);
        const uint64_t up = cached_parent == 0 ? 0 : restored[cached_parent];
        restored[node] = Saturated(CachedLength(lengths, at) + up);
        return;
      }
      const uint64_t own =
          linked ? lengths(LinkOf(level, node, link_id)) : 1;
      const uint64_t up = node <= level.level_one_nodes ? 0 : restored[parent];
      restored[node] = Saturated(own + up);
    });
    return restored;
  }

  // The longest key of the top trie: from the root down to a node, by the
  // node bits or by any used cache entry (which names a parent and a child
  // and stands for the child's label or link).
  uint64_t LongestKey(const std::vector<uint64_t>& below) {
    const Level& level = levels_[0];
    const LinkLengths lengths(*this, level, below);
    // The used cache entries by child: they lead from an earlier node.
    std::vector<std::pair<uint32_t, size_t>> cached;
    for (uint64_t i = 0; i < level.cache.bytes / 12; ++i) {
      const size_t at = level.cache.at + 12 * i;
      const uint32_t child = Word32At(image_, at + 4);
      if (child != UINT32_MAX) cached.emplace_back(child, at);
    }
    std::sort(cached.begin(), cached.end());
    std::vector<uint64_t> key(level.louds.ones, 0);
    uint64_t longest = 0;
    auto next = cached.begin();
    ForEachNode(level, [&](uint64_t node, uint64_t parent, bool linked,
                           uint64_t link_id) {
      if (node == 0) return;  // the root adds nothing
      const uint64_t own =
          linked ? lengths(LinkOf(level, node, link_id)) : 1;
      uint64_t bytes = Saturated(own + key[parent]);
      for (; next != cached.end() && next->first == node; ++next) {
        const uint32_t from = Word32At(image_, next->second);
        bytes = std::max(bytes, Saturated(CachedLength(lengths, next->second) +
                                          key[from]));
      }
      key[node] = bytes;
      longest = std::max<uint64_t>(longest, bytes);
    });
    return longest;
  }

  const std::string& image_;
  const std::vector<Level>& levels_;
  const uint64_t max_key_bytes_;
  std::string prefix_;
  std::string problem_;
};

std::string WithSize(const std::string& image, const std::string& problem) {
  if (problem.empty()) return problem;
  return "marisa-trie image of " + std::to_string(image.size()) +
         " bytes: " + problem;
}

}  // namespace

std::string MarisaImageProblem(const std::string& image,
                               uint64_t max_key_bytes) {
  Layout layout(image);
  if (!layout.Header() || !layout.Trie(0) || !layout.End()) {
    return WithSize(image, layout.problem());
  }
  return WithSize(image,
                  Contents(image, layout.levels(), max_key_bytes).Problem());
}

std::vector<MarisaImagePiece> MarisaImagePieces(const std::string& image) {
  Layout layout(image);
  if (!layout.Header() || !layout.Trie(0) || !layout.End()) return {};
  return layout.pieces();
}

}  // namespace zelvar
