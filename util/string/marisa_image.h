// A check of a marisa-trie image (the bytes the library saves and loads)
// against its own sizes, made before the library is given the image: the
// library sizes each of its arrays from a length stored in the image and
// allocates that much before reading, so a damaged length makes a load
// allocate gigabytes or write through a failed allocation.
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

#include <string>

namespace zelvar {

// Empty when the image holds exactly what its stored lengths declare, each
// length a whole number of the array's elements, and each used cache entry
// names a node of its trie after its parent; else what is wrong. The other
// arrays' contents are not checked.
std::string MarisaImageProblem(const std::string& image);

}  // namespace zelvar

#endif  // UTIL_STRING_MARISA_IMAGE_H_
