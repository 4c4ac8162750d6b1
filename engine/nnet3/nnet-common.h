// The names of matrix rows in the nnet3 network: an Index (n, t, x) names a
// row of one node's matrix and a Cindex pairs it with the node. This unit
// holds their order, hashes, file forms (a readable text form and a compact
// binary run form for vectors) and the compressed printing used in
// diagnostics.
//
//   std::vector<Index> rows = ...;
//   WriteIndexVector(os, binary, rows);     // "<I1V>", count, elements
//   PrintIndexes(std::cerr, rows);          // [(0,0:9)]
#ifndef ENGINE_NNET3_NNET_COMMON_H_
#define ENGINE_NNET3_NNET_COMMON_H_

#include <cstddef>
#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace kaldi {
namespace nnet3 {

// One row of a node's matrix: `t` is the frame, `n` and `x` are further
// coordinates (0 in every request the decoder builds).
struct Index {
  int32_t n = 0;
  int32_t t = 0;
  int32_t x = 0;

  Index() = default;
  Index(int32_t n_in, int32_t t_in, int32_t x_in = 0)
      : n(n_in), t(t_in), x(x_in) {}

  bool operator==(const Index& a) const {
    return n == a.n && t == a.t && x == a.x;
  }
  bool operator!=(const Index& a) const { return !(*this == a); }
  // Ordered by t first, then n, then x (not the field order).
  bool operator<(const Index& a) const {
    if (t != a.t) return t < a.t;
    if (n != a.n) return n < a.n;
    return x < a.x;
  }

  // "<I1>" and the three fields as 32-bit integers.
  void Write(std::ostream& os, bool binary) const;
  void Read(std::istream& is, bool binary);
};

// A row of a particular node: (node index, Index). Pairs order by node
// first, then by the Index order.
typedef std::pair<int32_t, Index> Cindex;

// Hash of an Index: n + 1619 t + 15649 x in wrapping 32-bit arithmetic,
// sign-extended.
struct IndexHasher {
  size_t operator()(const Index& index) const noexcept;
};

// Hash of a Cindex: node + 1619 n + 15649 t + 89809 x in wrapping 32-bit
// arithmetic, sign-extended.
struct CindexHasher {
  size_t operator()(const Cindex& cindex) const noexcept;
};

// "<I1V>", a 32-bit count, then the elements: each in the Index::Write form
// in text mode, in the compact run form in binary mode.
void WriteIndexVector(std::ostream& os, bool binary,
                      const std::vector<Index>& vec);
// Replaces *vec with a vector written by WriteIndexVector. A malformed
// vector raises the toolkit error.
void ReadIndexVector(std::istream& is, bool binary, std::vector<Index>* vec);

// "<I1V>", a 32-bit count, then the elements grouped by node: in text mode
// "[node :" and Index records per run of one node, closed by "]"; in binary
// mode a node marker where the node changes and compact Index steps.
void WriteCindexVector(std::ostream& os, bool binary,
                       const std::vector<Cindex>& vec);
// Replaces *vec with a vector written by WriteCindexVector. A malformed
// vector raises the toolkit error.
void ReadCindexVector(std::istream& is, bool binary, std::vector<Cindex>* vec);

// "(n t x)", e.g. (0 5 0).
std::ostream& operator<<(std::ostream& os, const Index& index);
// "(node (n t x))", e.g. (3 (0 5 0)).
std::ostream& operator<<(std::ostream& os, const Cindex& cindex);

// The node's name and "(n,t)" or "(n,t,x)" when x is not 0: output(0,5).
void PrintCindex(std::ostream& os, const Cindex& cindex,
                 const std::vector<std::string>& node_names);

// Runs of one n and x with rising t compressed: [(0,0:2), (0,5), (1,5)].
void PrintIndexes(std::ostream& os, const std::vector<Index>& indexes);

// Each stretch of one node as its name and the PrintIndexes form.
void PrintCindexes(std::ostream& os, const std::vector<Cindex>& cindexes,
                   const std::vector<std::string>& node_names);

// Constant and rising runs compressed: [-1x3, 4:6, 9].
void PrintIntegerVector(std::ostream& os, const std::vector<int32_t>& ints);

}  // namespace nnet3
}  // namespace kaldi

#endif  // ENGINE_NNET3_NNET_COMMON_H_
