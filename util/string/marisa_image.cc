#include "util/string/marisa_image.h"

#include <cstdint>
#include <cstring>

namespace zelvar {

namespace {

const char kMarisaHeader[] = "We love Marisa.";  // 16 bytes with its NUL
const size_t kMarisaHeaderSize = 16;
// A trie of more levels than this is no image the library writes (it
// builds at most 127 levels).
const int kMaxLevels = 127;

// Walks the image's layout front to back; the first problem found stays.
class Layout {
 public:
  explicit Layout(const std::string& image) : image_(image) {}

  const std::string& problem() const { return problem_; }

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
    uint32_t link_ones = 0;
    uint64_t tail_bytes = 0, nodes = 0;
    if (!BitVector("the node bits", nullptr) ||
        !BitVector("the terminal flags", nullptr) ||
        !BitVector("the link flags", &link_ones) ||
        !Array("the node labels", 1, &nodes) || !FlatVector() ||
        !Array("the tail", 1, &tail_bytes) ||
        !BitVector("the tail end flags", nullptr)) {
      return false;
    }
    // The library reads a next trie exactly when links exist without a tail.
    if (link_ones != 0 && tail_bytes == 0 && !Trie(level + 1)) return false;
    uint64_t cache_bytes = 0;
    const size_t cache_start = offset_ + 8;
    if (!Array("the cache", 12, &cache_bytes)) return false;
    const uint64_t cache_entries = cache_bytes / 12;
    // The cache is indexed through a mask of its size less one.
    if (cache_entries == 0 || (cache_entries & (cache_entries - 1)) != 0) {
      return Fail("its cache holds " + std::to_string(cache_entries) +
                  " entries, not a power of two");
    }
    // A used entry names a node and its parent, which comes first in the
    // trie's breadth-first order; searches follow it without a check. An
    // unused entry holds the largest value twice.
    for (uint64_t i = 0; i < cache_entries; ++i) {
      const uint32_t parent = WordAt(cache_start + 12 * i);
      const uint32_t child = WordAt(cache_start + 12 * i + 4);
      if (parent == UINT32_MAX && child == UINT32_MAX) continue;
      if (parent >= child || child >= nodes) {
        return Fail("cache entry " + std::to_string(i) + " links node " +
                    std::to_string(child) + " to parent " +
                    std::to_string(parent) + " among " +
                    std::to_string(nodes) + " nodes");
      }
    }
    uint32_t unused = 0;
    return Word32("the node count", &unused) &&
           Word32("the configuration", &unused);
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
    if (problem_.empty()) problem_ = "marisa-trie image of " +
                                     std::to_string(image_.size()) +
                                     " bytes: " + what;
    return false;
  }

  size_t Left() const { return image_.size() - offset_; }

  // The little-endian word at `at`, which the caller knows to be inside.
  uint32_t WordAt(size_t at) const {
    uint32_t word = 0;
    for (int i = 0; i < 4; ++i) {
      word |= static_cast<uint32_t>(static_cast<unsigned char>(image_[at + i]))
              << (8 * i);
    }
    return word;
  }

  bool Word32(const char* what, uint32_t* value) {
    if (Left() < 4) return Fail(std::string(what) + " is cut short");
    *value = WordAt(offset_);
    offset_ += 4;
    return true;
  }

  bool Word64(const char* what, uint64_t* value) {
    uint32_t low = 0, high = 0;
    if (!Word32(what, &low) || !Word32(what, &high)) return false;
    *value = (uint64_t{high} << 32) | low;
    return true;
  }

  // A byte length, that many bytes of `element`-byte entries and the
  // padding to a multiple of eight.
  bool Array(const char* what, uint64_t element, uint64_t* bytes) {
    uint64_t length = 0;
    if (!Word64(what, &length)) return false;
    const uint64_t padded = length + (8 - length % 8) % 8;
    if (length > Left() || padded > Left()) {
      return Fail(std::string(what) + " declares " + std::to_string(length) +
                  " bytes where " + std::to_string(Left()) + " remain");
    }
    if (length % element != 0) {
      return Fail(std::string(what) + " declares " + std::to_string(length) +
                  " bytes, not a whole number of " + std::to_string(element) +
                  "-byte entries");
    }
    offset_ += padded;
    if (bytes != nullptr) *bytes = length;
    return true;
  }

  // Units, bit count, count of ones, rank index, two select indexes.
  bool BitVector(const char* what, uint32_t* ones) {
    uint64_t unit_bytes = 0;
    uint32_t bits = 0, set = 0;
    if (!Array(what, 8, &unit_bytes) || !Word32(what, &bits) ||
        !Word32(what, &set)) {
      return false;
    }
    if (uint64_t{bits} > unit_bytes * 8) {
      return Fail(std::string(what) + " declare " + std::to_string(bits) +
                  " bits in " + std::to_string(unit_bytes) + " bytes");
    }
    if (set > bits) {
      return Fail(std::string(what) + " declare " + std::to_string(set) +
                  " ones among " + std::to_string(bits) + " bits");
    }
    if (!Array(what, 12, nullptr) || !Array(what, 4, nullptr) ||
        !Array(what, 4, nullptr)) {
      return false;
    }
    if (ones != nullptr) *ones = set;
    return true;
  }

  // Units, value width, mask, value count.
  bool FlatVector() {
    const char what[] = "the extra labels";
    uint64_t unit_bytes = 0, count = 0;
    uint32_t width = 0, mask = 0;
    if (!Array(what, 8, &unit_bytes) || !Word32(what, &width) ||
        !Word32(what, &mask) || !Word64(what, &count)) {
      return false;
    }
    if (width > 32 || (width != 0 && count > unit_bytes * 8 / width)) {
      return Fail(std::string(what) + " declare " + std::to_string(count) +
                  " values of " + std::to_string(width) + " bits in " +
                  std::to_string(unit_bytes) + " bytes");
    }
    return true;
  }

  const std::string& image_;
  size_t offset_ = 0;
  std::string problem_;
};

}  // namespace

std::string MarisaImageProblem(const std::string& image) {
  Layout layout(image);
  if (layout.Header() && layout.Trie(0)) layout.End();
  return layout.problem();
}

}  // namespace zelvar
