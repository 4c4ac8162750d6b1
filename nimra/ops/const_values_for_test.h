// Constant nodes made from typed values, for the tests of operators that
// read constant inputs (masks, lengths, tables).
#ifndef NIMRA_OPS_CONST_VALUES_FOR_TEST_H_
#define NIMRA_OPS_CONST_VALUES_FOR_TEST_H_

#include <cstring>
#include <memory>
#include <string>
#include <vector>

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

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_OPS_CONST_VALUES_FOR_TEST_H_
