// A check of a marisa-trie image (the bytes the library saves and loads),
// made before the library is given the image. The library sizes each of its
// arrays from a length stored in the image and allocates that much before
// reading, so a damaged length makes a load allocate gigabytes or write
// through a failed allocation; and its lookups and searches follow the
// stored indexes, links and cache entries without a bounds check, so a
// damaged entry makes them read outside the arrays.
//
//   const std::string problem = zelvar::MarisaImageProblem(bytes);
//   if (!problem.empty()) LOG("ERROR") << path << ": " << problem;
//
// The image is the 16-byte header "We love Marisa." and a trie: nine bit
// vectors and arrays (each a 64-bit byte length, the bytes and padding to a
// multiple of eight), the next trie when the trie links to one and holds no
// tail, its cache and two 32-bit words.
#ifndef UTIL_STRING_MARISA_IMAGE_H_
#define UTIL_STRING_MARISA_IMAGE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zelvar {

// The longest key an image may restore to: 1 MiB. The tries hold words,
// pronunciations and lists of place names, a few hundred bytes at most,
// while the format allows 4 GiB; a few kilobytes of image whose links
// chain through next tries can stand for gigabytes of key, which a lookup
// or a search builds in memory byte by byte. Over a thousand times the
// longest real key keeps every real model, and a restore builds at most a
// megabyte.
constexpr uint64_t kMarisaMaxKeyBytes = uint64_t{1} << 20;

// Empty when the image holds exactly what its stored lengths declare and
// its arrays agree with each other as far as a lookup, a search or a key
// restore relies on; else what is wrong. Checked, in time linear in the
// image: each bit vector's count of ones, rank index and select indexes
// against its bits; the node bits form a tree in breadth-first order with
// the stored count of the root's children; the flags and labels hold one
// entry per node; the packed extra labels hold one value per link; each
// link and each cached link points into the tail or the next trie; each
// tail string ends inside the tail; each used cache entry names a node of
// its trie after its parent; no key restores to more than `max_key_bytes`.
std::string MarisaImageProblem(const std::string& image,
                               uint64_t max_key_bytes = kMarisaMaxKeyBytes);

// Where a stored array or word of an image lies: its name (as problems name
// it, after "trie <level>: "), the offset of its bytes and their count.
struct MarisaImagePiece {
  std::string name;
  size_t offset;
  size_t bytes;
};

// The pieces of an image in the order the library reads them; empty when
// the image's layout does not hold together. For tests and inspection.
std::vector<MarisaImagePiece> MarisaImagePieces(const std::string& image);

}  // namespace zelvar

#endif  // UTIL_STRING_MARISA_IMAGE_H_
