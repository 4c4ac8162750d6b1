/*
 * Serializes, hashes and prints Index values (n, t, x) and Cindex values, which pair a node index
 * with an Index. Binary vectors are delta coded: an element close to its predecessor takes one
 * byte, and other elements spell out all three fields, so elements can only be decoded in order
 * from the first. Text vectors store every Index in full, with cindexes grouped in brackets by
 * node. Each writer has a reader that must mirror its byte choices and field order. The Print
 * functions and stream operators produce condensed text that none of the readers here parse.
 */
#include "engine/nnet3/nnet-common.h"

#include <algorithm>
#include <cstdlib>

#include "util/io-funcs.h"
#include "util/kaldi-error.h"

namespace kaldi {
namespace nnet3 {
namespace {

// Byte codes of the compact binary forms.
constexpr int kFullForm = 127;      // n, t, x follow as 32-bit integers
constexpr int kNodeMarker = 124;    // "|": a node index follows
constexpr int kIndexMaxStep = 124;  // largest |t step| of an index vector
constexpr int kCindexMaxStep = 123;  // of a cindex vector (124 is the marker)
// The steps written this way are -1 and +1, giving 124 and 126, since a step of 0 is already
// covered by a t step of 0. The value 126 stays just below kFullForm, while 124 coincides with
// kNodeMarker, which the cindex writer has to work around.
constexpr int kNStepBase = 125;      // cindex n step d is written 125 + d

// Elements are appended in pieces of this many, so that a false count in a
// stream fails at the stream's end instead of allocating the count.
constexpr size_t kReadPiece = size_t{1} << 16;

// The order n, t, x after the code byte must match ReadFullIndex, because the fields carry no
// labels.
void WriteFullIndex(std::ostream& os, const Index& index) {
  os.put(static_cast<char>(kFullForm));
  WriteBasicType(os, true, index.n);
  WriteBasicType(os, true, index.t);
  WriteBasicType(os, true, index.x);
}

void ReadFullIndex(std::istream& is, Index* index) {
  ReadBasicType(is, true, &index->n);
  ReadBasicType(is, true, &index->t);
  ReadBasicType(is, true, &index->x);
}

void CheckOutputStream(const std::ostream& os) {
  if (os.fail()) KALDI_ERR << "Output stream error detected";
}

// Element i of an index vector, relative to element i - 1 (for i = 0,
// relative to (0, 0, 0)).
void WriteIndexVectorElementBinary(std::ostream& os,
                                   const std::vector<Index>& vec, size_t i) {
  const Index& index = vec[i];
  const Index prev = i == 0 ? Index() : vec[i - 1];
  // The difference is taken in 64 bits because two 32-bit t values can lie further apart than an
  // int32_t can hold.
  const int64_t t_step = static_cast<int64_t>(index.t) - prev.t;
  // One byte suffices only if n and x are unchanged. With t going from 10 to 134 the step is 124
  // and fits; from 10 to 135 it does not, and the full form is written. The limit keeps steps
  // apart from kFullForm.
  if (index.n == prev.n && index.x == prev.x &&
      std::abs(t_step) <= kIndexMaxStep) {
    os.put(static_cast<char>(static_cast<signed char>(t_step)));
  } else {
    WriteFullIndex(os, index);
  }
  CheckOutputStream(os);
}

void ReadIndexVectorElementBinary(std::istream& is, size_t i,
                                  std::vector<Index>* vec) {
  // Checked before each element, so a count larger than the data ends in an error at the first
  // missing element.
  if (!is.good()) KALDI_ERR << "End of file while reading vector of Index.";
  const int got = is.get();
  if (got == std::char_traits<char>::eof()) {
    KALDI_ERR << "End of file while reading vector of Index.";
  }
  // get() returns the byte as 0 to 255; the cast restores the sign, so 255 becomes a t step of -1.
  const signed char c = static_cast<signed char>(got);
  Index& index = (*vec)[i];
  if (std::abs(c) <= kIndexMaxStep) {
    if (i == 0) {
      index = Index(0, c, 0);
    } else {
      const Index& prev = (*vec)[i - 1];
      // Adding in 64 bits avoids signed overflow when a corrupt stream steps past the int32_t
      // range.
      index = Index(prev.n, static_cast<int32_t>(int64_t{prev.t} + c), prev.x);
    }
  } else if (c == kFullForm) {
    ReadFullIndex(is, &index);
  } else {
    KALDI_ERR << "Unexpected character " << static_cast<char>(c)
              << " encountered while reading Index vector.";
  }
}

// Element i of a cindex vector: a node marker where the node changes, then
// the index relative to the index of element i - 1.
void WriteCindexVectorElementBinary(std::ostream& os,
                                    const std::vector<Cindex>& vec, size_t i) {
  const int32_t node = vec[i].first;
  const Index& index = vec[i].second;
  // The first element always gets a marker, which the reader insists on. Later elements get one
  // only where the node differs from the one before, so a run of one node stores its index once.
  const bool marker = i == 0 || node != vec[i - 1].first;
  if (marker) {
    os.put(static_cast<char>(kNodeMarker));
    WriteBasicType(os, true, node);
  }
  const Index prev = i == 0 ? Index() : vec[i - 1].second;
  const int64_t t_step = static_cast<int64_t>(index.t) - prev.t;
  const int64_t n_step = static_cast<int64_t>(index.n) - prev.n;
  // Tried in order: t step, n step, full form. After (0, 5, 0), the index (0, 8, 0) becomes byte 3
  // and (1, 5, 0) becomes 126. (1, 6, 0) changes two fields and needs the full form.
  if (index.n == prev.n && index.x == prev.x &&
      std::abs(t_step) <= kCindexMaxStep) {
    os.put(static_cast<char>(static_cast<signed char>(t_step)));
  } else if (index.t == prev.t && index.x == prev.x && std::abs(n_step) <= 1 &&
             // Without a marker before it, the byte 124 of an n step of -1
             // would be read back as a node marker.
             (marker || n_step != -1)) {
    os.put(static_cast<char>(kNStepBase + n_step));
  } else {
    WriteFullIndex(os, index);
  }
  CheckOutputStream(os);
}

void ReadCindexVectorElementBinary(std::istream& is, size_t i,
                                   std::vector<Cindex>* vec) {
  if (!is.good()) KALDI_ERR << "End of file while reading vector of Cindex.";
  Cindex& cindex = (*vec)[i];
  // Peeking leaves the byte in place when it is not a marker, since it is then the index code
  // itself. After a marker and its node, a further 124 is read below as an n step of -1.
  if (is.peek() == kNodeMarker) {
    is.get();
    ReadBasicType(is, true, &cindex.first);
  } else if (i == 0) {
    const int got = is.peek();
    if (got == std::char_traits<char>::eof()) {
      KALDI_ERR << "End of file while reading vector of Cindex.";
    }
    KALDI_ERR << "Expected the node marker " << kNodeMarker
              << " at the start of a Cindex vector, saw byte " << got;
  } else {
    cindex.first = (*vec)[i - 1].first;
  }
  const int got = is.get();
  if (got == std::char_traits<char>::eof()) {
    KALDI_ERR << "End of file while reading vector of Cindex.";
  }
  const signed char c = static_cast<signed char>(got);
  const Index prev = i == 0 ? Index() : (*vec)[i - 1].second;
  const int abs_c = std::abs(c);
  // The ranges are tested from the smallest up, so the t step limit must stay below the n step
  // codes, and those below kFullForm.
  if (abs_c <= kCindexMaxStep) {
    cindex.second =
        Index(prev.n, static_cast<int32_t>(int64_t{prev.t} + c), prev.x);
  } else if (abs_c <= kNStepBase + 1) {
    cindex.second = Index(
        static_cast<int32_t>(int64_t{prev.n} + c - kNStepBase), prev.t, prev.x);
  } else if (c == kFullForm) {
    ReadFullIndex(is, &cindex.second);
  } else {
    KALDI_ERR << "Unexpected character " << static_cast<char>(c)
              << " encountered while reading Cindex vector.";
  }
}

// Reads the element count of a vector; a negative count is an error.
size_t ReadVectorSize(std::istream& is, bool binary) {
  int32_t size = 0;
  ReadBasicType(is, binary, &size);
  if (size < 0) KALDI_ERR << "Error reading Index vector: size = " << size;
  return static_cast<size_t>(size);
}

// Reads `size` elements with read_element(i, &vec), growing vec piece by
// piece.
template <class T, class ReadElement>
void ReadElements(size_t size, ReadElement read_element, std::vector<T>* out) {
  // Elements go into a local vector that is swapped in at the end, so an error thrown midway
  // leaves *out as it was. For a count of 100000 the vector grows to 65536 and then to 100000
  // elements. Each resize happens before the piece is read, because decoding an element looks back
  // at the one before it.
  std::vector<T> vec;
  for (size_t done = 0; done < size;) {
    const size_t end = done + std::min(kReadPiece, size - done);
    vec.resize(end);
    for (; done < end; ++done) read_element(done, &vec);
  }
  out->swap(vec);
}

// Text form of a cindex vector: a failed requirement names the character
// seen.
void ExpectCharacter(std::istream& is, char expected) {
  is >> std::ws;
  // Kept as an int so that the end-of-file value stays distinct from real characters; the message
  // therefore shows the code of what was seen, not its glyph.
  const int c = is.peek();
  if (c != expected) {
    KALDI_ERR << "ReadCintegerVector: expected to see " << expected
              << ", saw " << c << ", at file position " << is.tellg();
  }
  is.get();
}

// Writes [first..last] of one run of integers.
void PrintIntegerRun(std::ostream& os, const std::vector<int32_t>& ints,
                     size_t start, size_t end, bool constant) {
  // The range is half open and must not be empty. The values 7, 7, 7 print as 7x3 and 3, 4, 5 as
  // 3:5; a pair is written out, whichever kind of run it is.
  const size_t length = end - start;
  if (length == 1) {
    os << ints[start];
  } else if (length == 2) {
    os << ints[start] << ", " << ints[start + 1];
  } else if (constant) {
    os << ints[start] << "x" << length;
  } else {
    os << ints[start] << ":" << ints[end - 1];
  }
}

}  // namespace

void Index::Write(std::ostream& os, bool binary) const {
  WriteToken(os, binary, "<I1>");
  WriteBasicType(os, binary, n);
  WriteBasicType(os, binary, t);
  WriteBasicType(os, binary, x);
}

// Fields are overwritten one at a time, so a failure partway leaves the index partly updated.
void Index::Read(std::istream& is, bool binary) {
  ExpectToken(is, binary, "<I1>");
  ReadBasicType(is, binary, &n);
  ReadBasicType(is, binary, &t);
  ReadBasicType(is, binary, &x);
}

// The sum is unsigned so that large or negative fields wrap instead of overflowing. It is then
// sign extended where size_t is 64 bits wide: (1, 2, 0) gives 3239, while (-1, 0, 0) gives a value
// with all bits set.
size_t IndexHasher::operator()(const Index& index) const noexcept {
  const uint32_t sum = static_cast<uint32_t>(index.n) +
                       1619u * static_cast<uint32_t>(index.t) +
                       15649u * static_cast<uint32_t>(index.x);
  return static_cast<size_t>(
      static_cast<int64_t>(static_cast<int32_t>(sum)));
}

size_t CindexHasher::operator()(const Cindex& cindex) const noexcept {
  const Index& index = cindex.second;
  const uint32_t sum = static_cast<uint32_t>(cindex.first) +
                       1619u * static_cast<uint32_t>(index.n) +
                       15649u * static_cast<uint32_t>(index.t) +
                       89809u * static_cast<uint32_t>(index.x);
  return static_cast<size_t>(
      static_cast<int64_t>(static_cast<int32_t>(sum)));
}

void WriteIndexVector(std::ostream& os, bool binary,
                      const std::vector<Index>& vec) {
  // Cindex vectors start with the same token, so the token does not tell the two kinds apart; the
  // caller has to know which one to read.
  WriteToken(os, binary, "<I1V>");
  WriteBasicType(os, binary, static_cast<int32_t>(vec.size()));
  for (size_t i = 0; i < vec.size(); ++i) {
    if (binary) {
      WriteIndexVectorElementBinary(os, vec, i);
    } else {
      vec[i].Write(os, binary);
    }
  }
}

void ReadIndexVector(std::istream& is, bool binary, std::vector<Index>* vec) {
  ExpectToken(is, binary, "<I1V>");
  const size_t size = ReadVectorSize(is, binary);
  ReadElements<Index>(
      size,
      [&is, binary](size_t i, std::vector<Index>* v) {
        if (binary) {
          ReadIndexVectorElementBinary(is, i, v);
        } else {
          (*v)[i].Read(is, binary);
        }
      },
      vec);
}

void WriteCindexVector(std::ostream& os, bool binary,
                       const std::vector<Cindex>& vec) {
  WriteToken(os, binary, "<I1V>");
  WriteBasicType(os, binary, static_cast<int32_t>(vec.size()));
  for (size_t i = 0; i < vec.size(); ++i) {
    if (binary) {
      WriteCindexVectorElementBinary(os, vec, i);
      continue;
    }
    const int32_t node = vec[i].first;
    // A change of node closes the open bracket and starts a new one, and the last element closes
    // its own. An empty vector therefore writes no brackets at all.
    if (i == 0 || node != vec[i - 1].first) {
      if (i > 0) os << "]";
      os << "[";
      WriteBasicType(os, binary, node);
      os << ":";
    }
    vec[i].second.Write(os, binary);
    if (i + 1 == vec.size()) os << "]";
  }
}

void ReadCindexVector(std::istream& is, bool binary, std::vector<Cindex>* vec) {
  ExpectToken(is, binary, "<I1V>");
  const size_t size = ReadVectorSize(is, binary);
  ReadElements<Cindex>(
      size,
      [&is, binary](size_t i, std::vector<Cindex>* v) {
        if (binary) {
          ReadCindexVectorElementBinary(is, i, v);
          return;
        }
        Cindex& cindex = (*v)[i];
        is >> std::ws;
        // The first element has no earlier group to close, so it goes straight to the opening
        // bracket. Later on, a closing bracket before an element means that a new node follows.
        if (i == 0 || is.peek() == ']') {
          if (i > 0) is.get();
          ExpectCharacter(is, '[');
          ReadBasicType(is, binary, &cindex.first);
          ExpectCharacter(is, ':');
        } else {
          cindex.first = (*v)[i - 1].first;
        }
        cindex.second.Read(is, binary);
      },
      vec);
  // The loop consumes a closing bracket only when another element follows, so the last one is
  // taken here. A count of zero has none to take.
  if (!binary && size > 0) ExpectCharacter(is, ']');
}

std::ostream& operator<<(std::ostream& os, const Index& index) {
  return os << "(" << index.n << " " << index.t << " " << index.x << ")";
}

std::ostream& operator<<(std::ostream& os, const Cindex& cindex) {
  return os << "(" << cindex.first << " " << cindex.second << ")";
}

void PrintCindex(std::ostream& os, const Cindex& cindex,
                 const std::vector<std::string>& node_names) {
  // The node index is used to subscript node_names, so it is checked first.
  KALDI_ASSERT(cindex.first >= 0 &&
               static_cast<size_t>(cindex.first) < node_names.size());
  os << node_names[cindex.first] << "(" << cindex.second.n << ","
     << cindex.second.t;
  if (cindex.second.x != 0) os << "," << cindex.second.x;
  os << ")";
}

void PrintIndexes(std::ostream& os, const std::vector<Index>& indexes) {
  if (indexes.empty()) {
    os << "[ ]";
    return;
  }
  os << "[";
  for (size_t start = 0; start < indexes.size();) {
    const Index& first = indexes[start];
    // A run needs equal n and x and a t that rises by exactly 1; a repeated t or a gap starts a
    // new entry. For example (0,1,0), (0,2,0), (0,3,0), (1,3,0) prints as [(0,1:3), (1,3)], with x
    // left out where it is 0.
    size_t end = start + 1;
    while (end < indexes.size() && indexes[end].n == first.n &&
           indexes[end].x == first.x &&
           int64_t{indexes[end].t} == int64_t{indexes[end - 1].t} + 1) {
      ++end;
    }
    if (start > 0) os << ", ";
    os << "(" << first.n << "," << first.t;
    if (end - start > 1) os << ":" << indexes[end - 1].t;
    if (first.x != 0) os << "," << first.x;
    os << ")";
    start = end;
  }
  os << "]";
}

void PrintCindexes(std::ostream& os, const std::vector<Cindex>& cindexes,
                   const std::vector<std::string>& node_names) {
  if (cindexes.empty()) {
    os << "[ ]";
    return;
  }
  for (size_t start = 0; start < cindexes.size();) {
    const int32_t node = cindexes[start].first;
    KALDI_ASSERT(node >= 0 && static_cast<size_t>(node) < node_names.size());
    std::vector<Index> indexes;
    size_t end = start;
    // The element at start always matches, so every pass advances. Only neighbours are grouped: a
    // node that comes back later has its name printed again.
    for (; end < cindexes.size() && cindexes[end].first == node; ++end) {
      indexes.push_back(cindexes[end].second);
    }
    os << node_names[node];
    PrintIndexes(os, indexes);
    start = end;
  }
}

void PrintIntegerVector(std::ostream& os, const std::vector<int32_t>& ints) {
  if (ints.empty()) {
    os << "[ ]";
    return;
  }
  os << "[";
  for (size_t start = 0; start < ints.size();) {
    // Held in 64 bits so that first plus the run length cannot overflow near the top of the
    // int32_t range.
    const int64_t first = ints[start];
    size_t end = start + 1;
    bool constant = false;
    if (end < ints.size()) {
      // The first two values decide whether the run is constant or rising, and the rest must
      // follow that pattern. For 1, 1, 1, 2, 3 the first run stops after three elements and the
      // output is [1x3, 2, 3]. If neither holds, the value stands alone.
      constant = ints[end] == first;
      const bool rising = int64_t{ints[end]} == first + 1;
      if (constant || rising) {
        while (end < ints.size() &&
               int64_t{ints[end]} ==
                   first + (constant ? 0 : static_cast<int64_t>(end - start))) {
          ++end;
        }
      }
    }
    if (start > 0) os << ", ";
    PrintIntegerRun(os, ints, start, end, constant);
    start = end;
  }
  os << "]";
}

}  // namespace nnet3
}  // namespace kaldi
