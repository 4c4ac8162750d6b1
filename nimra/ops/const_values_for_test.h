// Constant nodes made from typed values, for the tests of operators that
// read constant inputs (masks, lengths, tables, weights): dense, int8 with
// one scale per row, and block-sparse.
#ifndef NIMRA_OPS_CONST_VALUES_FOR_TEST_H_
#define NIMRA_OPS_CONST_VALUES_FOR_TEST_H_

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "nimra/core/types.h"
#include "nimra/math/math.h"
#include "nimra/ops/const.h"

namespace zelvar {
namespace nimra {
namespace ops {

// A dense constant of `dtype` (whose element size must be sizeof(T)).
template <typename T>
std::unique_ptr<Const> ConstOf(const std::string& name, int dtype,
                               const std::vector<int>& dims,
                               const std::vector<T>& values) {
  std::vector<char> bytes(values.size() * sizeof(T));
  if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  return std::make_unique<Const>(name, dtype, dims, bytes, std::vector<float>{},
                                 std::vector<int>{});
}

// The int8 constant of float values quantised row by row (rows along the
// last axis) as the engine's Quantize does: codes and one scale per row.
inline std::unique_ptr<Const> QuantizedConstOf(
    const std::string& name, const std::vector<int>& dims,
    const std::vector<float>& values) {
  const int cols = dims.back();
  const int rows = cols == 0 ? 0 : static_cast<int>(values.size()) / cols;
  std::vector<char> codes(values.size());
  std::vector<float> scales(rows);
  for (int r = 0; r < rows; ++r) {
    float min, max;
    Quantize(cols, values.data() + r * cols,
             reinterpret_cast<int8_t*>(codes.data()) + r * cols, &min, &max,
             &scales[r], false);
  }
  return std::make_unique<Const>(name, DataType::kInt8, dims, codes, scales,
                                 std::vector<int>{});
}

// The block-sparse float constant of a rows x cols matrix (rows a multiple
// of 16), its zero blocks dropped by the engine's DenseToBlockSparse.
inline std::unique_ptr<Const> SparseConstOf(const std::string& name, int rows,
                                            int cols,
                                            const std::vector<float>& w) {
  const int blocks = CountNonZeroBlocks(rows, cols, w.data());
  std::vector<float> values(16 * static_cast<size_t>(blocks));
  std::vector<int> indices(rows / 16 + blocks);
  DenseToBlockSparse(rows, cols, w.data(), values.data(), indices.data());
  std::vector<char> bytes(values.size() * sizeof(float));
  if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  return std::make_unique<Const>(name, DataType::kFloat32,
                                 std::vector<int>{rows, cols}, bytes,
                                 std::vector<float>{}, indices);
}

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_OPS_CONST_VALUES_FOR_TEST_H_
