// The frame cache of streaming TDNN-F layers. A run's input [T, K, D] holds
// T groups of `subsampling` (S) sequence positions, the positions flagged in
// `input_indices` carrying the group's K rows in order. The run appends its
// T·S positions to a ring kept in the interpreter's context, then writes one
// output per offset: output j [T, K_j, D] holds, for each position of the
// run flagged in mask j of `output_indices`, the row of the position
// |offsets[j]| earlier in the sequence (zeros before the stream's start; an
// unflagged position reads what its ring row last held). Moves bytes only.
#ifndef NIMRA_OPS_TDNNF_CACHE_H_
#define NIMRA_OPS_TDNNF_CACHE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nimra/core/node.h"
#include "nimra/core/types.h"

namespace zelvar {
namespace nimra {
namespace ops {

class TdnnfCache : public Node {
 public:
  // One output per offset; makes no checks.
  TdnnfCache(const std::string& name, Edge* x, const std::vector<int>& offsets,
             const std::vector<int>& input_indices,
             const std::vector<std::vector<int>>& output_indices);
  // Reads offsets, input_indices and the masks (each a uint64 count and
  // int32 entries), then creates the outputs. A record outside the data
  // model is refused: no offsets or more than 99, no input flag, fewer masks
  // than offsets, one of the first n masks without exactly S flags, or a
  // flag other than 0 and 1 among them.
  TdnnfCache(cereal::BinaryInputArchive& archive, const std::string& name,
             const std::vector<Edge*>& inputs);

  int type() const override { return OpType::kTdnnfCache; }
  const char* type_name() const override {
    return kOpTypeNames[OpType::kTdnnfCache];
  }
  // x [T, K, D] with T >= 1 and K the number of input flags. Declares the
  // outputs [T, K_j, D] (x's type and constant flag), then the ring of
  // M + T·S rows (M the largest delay) and the int32 position, both
  // persistent.
  void Prepare(Context* context) override;
  // Writes the run's rows into the ring, copies each output's rows out and
  // advances the position by T·S rows.
  void Eval(Context* context) const override;
  void Save(cereal::BinaryOutputArchive& archive) const override;
  // Node text, then "x", "subsampling", "offsets" and "input_indices" lines
  // each ended by "\n", then one "output_indices<j>" line per mask, the
  // last without a line break.
  std::string ToString() const override;

 private:
  void CreateOutputs();
  // The record checks of the load constructor.
  void CheckRecord() const;

  EdgeRef x_;
  Edge ring_;
  Edge position_;
  int32_t subsampling_;
  std::vector<int> offsets_;
  std::vector<int> input_indices_;
  std::vector<std::vector<int>> output_indices_;
  std::vector<std::unique_ptr<Edge>> outputs_owned_;
};

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_OPS_TDNNF_CACHE_H_
