// One step of a reset-after gated recurrent unit for one row, over
// projections the graph computes with other operators: the cell combines
// the input-side and recurrent-side projections with its hidden state and
// writes the new state back into its state input, so the state moves on
// from run to run without carrying.
#ifndef NIMRA_OPS_SIMPLE_GRU_CELL_H_
#define NIMRA_OPS_SIMPLE_GRU_CELL_H_

#include <string>
#include <vector>

#include "nimra/core/node.h"
#include "nimra/ops/rnn.h"

namespace zelvar {
namespace nimra {
namespace ops {

class SimpleGRUCell : public RNN {
 public:
  // xruc and hruc: the input-side and recurrent-side projections [3H] or
  // [1, 3H] (reset, update, candidate; biases included); h [1, H], the
  // state. Only the reset-after form exists: reset_after must be true.
  SimpleGRUCell(const std::string& name, Edge* xruc, Edge* hruc, Edge* h,
                bool reset_after);
  // Reads the reset_after byte, which must be non-zero.
  SimpleGRUCell(cereal::BinaryInputArchive& archive, const std::string& name,
                const std::vector<Edge*>& inputs);

  int type() const override;
  const char* type_name() const override;
  // Checks the shapes (each failure names its condition; an h of more than
  // one row is refused) and declares the output like h, constant when both
  // projections are.
  void Prepare(Context* context) override;
  // Overwrites hruc with the gates, updates h in place and copies it to the
  // output.
  void Eval(Context* context) const override;
  // Common record, then reset_after as one byte.
  void Save(cereal::BinaryOutputArchive& archive) const override;
  // Node text, "xruc", "hruc", "h", then "reset_after: true".
  std::string ToString() const override;
  // Zeroes the tensor of input h.
  void ResetState(Context* context) override;
  // Nothing: Eval has written the new state into h.
  void CarryState(Context* context) override;

 private:
  EdgeRef xruc_, hruc_, h_;
  Edge y_;
  bool reset_after_;
};

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_OPS_SIMPLE_GRU_CELL_H_
