// A constant tensor of a model (weights, biases, tables, text): dense,
// quantised int8 with per-row (or per-block) scales, or block-sparse. The
// node owns the bytes in 64-byte aligned storage; every interpreter binds
// its tensor to them in Prepare, so a graph holds each constant once.
#ifndef NIMRA_OPS_CONST_H_
#define NIMRA_OPS_CONST_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "nimra/core/node.h"
#include "nimra/core/types.h"
#include "nimra/utils/basic_utils.h"

namespace zelvar {
namespace nimra {
namespace ops {

class Const : public Node {
 public:
  // Copies the values as given (the legacy record path checks them first
  // with CheckRecord).
  Const(const std::string& name, int dtype, const std::vector<int>& dims,
        const std::vector<char>& data, const std::vector<float>& scales,
        const std::vector<int>& indices);
  // Reads the record: int32 type, dims, data bytes, float scales and int32
  // block indices (each a uint64 count and its elements), then refuses a
  // record whose sizes do not fit together (CheckRecord).
  Const(cereal::BinaryInputArchive& archive, const std::string& name,
        const std::vector<Edge*>& inputs);

  // Ends the process, naming the node and the mismatch, unless the type is
  // 1 to 6 and the data, scale and index sizes fit the dims: a dense
  // constant holds product(dims) values; a block-sparse one has at least two
  // dims, a row count that is a multiple of 16, per 16-row block a count and
  // that many ascending column indices, and 16 values per stored block; a
  // scale count, when not 0, belongs to int8 data with one scale per row
  // (dense) or per 16-row block (sparse).
  static void CheckRecord(const std::string& name, int dtype,
                          const std::vector<int>& dims, size_t data_bytes,
                          size_t num_scales,
                          const std::vector<int32_t>& indices);

  int type() const override { return OpType::kConst; }
  const char* type_name() const override {
    return kOpTypeNames[OpType::kConst];
  }
  // Binds the output to the node's bytes (kExternal, constant).
  void Prepare(Context* context) override;
  void Eval(Context*) const override {}
  // Always the current record layout.
  void Save(cereal::BinaryOutputArchive& archive) const override;
  // Node text, "IsSparse", "DType", "Dims", "UseScale", and for a
  // one-dimensional int32 or float constant its first value, for a char
  // constant its text.
  std::string ToString() const override;

  const utils::AlignedVector<char>& data() const { return data_; }
  // The first product(dims) bytes (one byte for no dims).
  std::string AsString() const;

 private:
  Edge y_;
  int dtype_;
  std::vector<int> dims_;
  utils::AlignedVector<char> data_;
  utils::AlignedVector<float> scales_;
  utils::AlignedVector<int32_t> indices_;
};

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_OPS_CONST_H_
