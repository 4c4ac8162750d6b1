// Reverses variable-length sequences in a batch: for every index b along
// the batch axis the first lengths[b] elements along the sequence axis are
// reversed and the rest copied. Without a lengths input every sequence is
// reversed whole. Whole blocks of bytes move, so every data type is served.
#ifndef NIMRA_OPS_REVERSE_SEQUENCE_H_
#define NIMRA_OPS_REVERSE_SEQUENCE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "nimra/core/node.h"
#include "nimra/core/types.h"

namespace zelvar {
namespace nimra {
namespace ops {

class ReverseSequence : public Node {
 public:
  // Negative axes count from the end; seq_lengths may be null.
  ReverseSequence(const std::string& name, Edge* x, int seq_axis,
                  int batch_axis, Edge* seq_lengths);
  // Reads int32 seq_axis_, int32 batch_axis_ and the bool "has a lengths
  // input", which binds inputs[1] (a record listing no second input is
  // refused).
  ReverseSequence(cereal::BinaryInputArchive& archive, const std::string& name,
                  const std::vector<Edge*>& inputs);

  int type() const override { return OpType::kReverseSequence; }
  const char* type_name() const override {
    return kOpTypeNames[OpType::kReverseSequence];
  }
  // Checks the axes and the lengths (one-dimensional int32 of the batch
  // size, bound values each from 0 to the sequence size); y is like x.
  void Prepare(Context* context) override;
  // Checks the lengths again, then moves every block once.
  void Eval(Context* context) const override;
  void Save(cereal::BinaryOutputArchive& archive) const override;
  // Node text, then "x", "seq_axis", "batch_axis", and "seq_lengths" when
  // bound.
  std::string ToString() const override;

 private:
  EdgeRef x_;
  EdgeRef seq_lengths_;
  Edge y_;
  int32_t seq_axis_;
  int32_t batch_axis_;
};

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_OPS_REVERSE_SEQUENCE_H_
