// Gated recurrent unit layers over time-major sequences [T, B, D], in the
// reset-after form (the reset gate scales the recurrent candidate projection
// together with its bias): the unidirectional GRU, which hands its final
// state back to its state input after every run, and the bidirectional BGRU,
// whose forward and backward states stand side by side in its output and
// which never carries by itself. Gate blocks are ordered reset, update,
// candidate. The state lives in the interpreter's tensors, never in the node.
#ifndef NIMRA_OPS_GRU_H_
#define NIMRA_OPS_GRU_H_

#include <string>
#include <vector>

#include "nimra/core/node.h"
#include "nimra/ops/rnn.h"

namespace zelvar {
namespace nimra {
namespace ops {

// One reset-after cell step of one row of n units. gates (3n) holds on entry
// the summed reset and update pre-activations in its first 2n values; its
// last n are overwritten with the candidate. hidden_candidate is the
// recurrent candidate projection (bias included; may be gates + 2n),
// input_candidate the input one. h is updated in place and copied to y.
void GRUCellStep(int n, float* gates, const float* hidden_candidate,
                 const float* input_candidate, float* h, float* y,
                 bool approximate);

class GRU : public RNN {
 public:
  // x [T, B, D] (float, or int8 with row scales), h [B, H] float,
  // xw [3, H, D] and hw [3, H, H] of x's type, b [4, H] float (reset,
  // update, input candidate, recurrent candidate biases).
  GRU(const std::string& name, Edge* x, Edge* h, Edge* xw, Edge* hw, Edge* b);
  // Reads nothing (the loader checks that the record lists five inputs).
  GRU(cereal::BinaryInputArchive& archive, const std::string& name,
      const std::vector<Edge*>& inputs);

  int type() const override;
  const char* type_name() const override;
  // Checks the shapes and types (each failure names its condition), then
  // declares the output sequence [T, B, H], the persistent final state and
  // the scratch.
  void Prepare(Context* context) override;
  // Copies h into the final state, runs the sequence and carries the final
  // state back into h.
  void Eval(Context* context) const override;
  // Rows of x times (elements of xw + elements of hw + 7H).
  int Cost(Context* context) override;
  // Node text, then one line per input: "x", "h", "xw", "hw", "b".
  std::string ToString() const override;
  // Zeroes the tensor of input h.
  void ResetState(Context* context) override;
  // Copies output 1 into the tensor of input h.
  void CarryState(Context* context) override;

 private:
  EdgeRef x_, h_, xw_, hw_, b_;
  Edge y_, h_out_, hq_, projections_, gates_;
};

class BGRU : public RNN {
 public:
  // x [T, B, D], h [2, B, H] (forward, backward), fxw and bxw [3, H, D],
  // fhw and bhw [3, H, H], b [2, 4, H].
  BGRU(const std::string& name, Edge* x, Edge* h, Edge* fxw, Edge* fhw,
       Edge* bxw, Edge* bhw, Edge* b);
  // Reads nothing (the loader checks that the record lists seven inputs).
  BGRU(cereal::BinaryInputArchive& archive, const std::string& name,
       const std::vector<Edge*>& inputs);

  int type() const override;
  const char* type_name() const override;
  // As GRU's, for the two directions; the output sequence is [T, B, 2H].
  void Prepare(Context* context) override;
  // Copies h into the final state and runs both directions; h is left as
  // it is.
  void Eval(Context* context) const override;
  // Rows of x times (elements of the four weights + 14H).
  int Cost(Context* context) override;
  // Node text, then "x", "h", "fxw", "fhw", "bxw", "bhw", "b".
  std::string ToString() const override;
  void ResetState(Context* context) override;
  void CarryState(Context* context) override;

 private:
  EdgeRef x_, h_, fxw_, fhw_, bxw_, bhw_, b_;
  Edge y_, h_out_, hq_, projections_, gates_;
};

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_OPS_GRU_H_
