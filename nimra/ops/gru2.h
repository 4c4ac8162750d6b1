// Gated recurrent unit layers in the reset-before form over time-major
// sequences [T, B, D]: the reset gate scales the state before the
// candidate's own square recurrent product, and every bias sits on the input
// side. GRU2 hands its final state back to its state input after every run;
// the bidirectional BGRU2 puts forward and backward states side by side and
// never carries by itself. Gate blocks are ordered reset, update, candidate.
#ifndef NIMRA_OPS_GRU2_H_
#define NIMRA_OPS_GRU2_H_

#include <string>
#include <vector>

#include "nimra/core/node.h"
#include "nimra/ops/rnn.h"

namespace zelvar {
namespace nimra {
namespace ops {

class GRU2 : public RNN {
 public:
  // x [T, B, D] (float, or int8 with row scales), h [B, H] float, of x's
  // type xw [3, H, D], hruw [2, H, H] (reset, update) and hcw [H, H]
  // (candidate), b [3, H] float.
  GRU2(const std::string& name, Edge* x, Edge* h, Edge* xw, Edge* hruw,
       Edge* hcw, Edge* b);
  // Reads nothing (the loader checks that the record lists six inputs).
  GRU2(cereal::BinaryInputArchive& archive, const std::string& name,
       const std::vector<Edge*>& inputs);

  int type() const override;
  const char* type_name() const override;
  // Checks the shapes and types (each failure names its condition), then
  // declares the output sequence [T, B, H], the persistent final state and
  // the scratch.
  void Prepare(Context* context) override;
  // Copies h into the final state, runs the sequence and carries the final
  // state back into h. Allocates nothing.
  void Eval(Context* context) const override;
  // Rows of x times (elements of the three weights + 7H).
  int Cost(Context* context) override;
  // Node text, then "x", "h", "xw", "hruw", "hcw", "b".
  std::string ToString() const override;
  // Zeroes the tensor of input h.
  void ResetState(Context* context) override;
  // Copies output 1 into the tensor of input h.
  void CarryState(Context* context) override;

 private:
  EdgeRef x_, h_, xw_, hruw_, hcw_, b_;
  Edge y_, h_out_, hq_, projections_, gates_, reset_, candidate_;
};

class BGRU2 : public RNN {
 public:
  // x [T, B, D], h [2, B, H] (forward, backward), fxw and bxw [3, H, D],
  // fhruw and bhruw [2, H, H], fhcw and bhcw [H, H], b [2, 3, H].
  BGRU2(const std::string& name, Edge* x, Edge* h, Edge* fxw, Edge* fhruw,
        Edge* fhcw, Edge* bxw, Edge* bhruw, Edge* bhcw, Edge* b);
  // Reads nothing (the loader checks that the record lists nine inputs).
  BGRU2(cereal::BinaryInputArchive& archive, const std::string& name,
        const std::vector<Edge*>& inputs);

  int type() const override;
  const char* type_name() const override;
  // As GRU2's, for the two directions; the output sequence is [T, B, 2H].
  void Prepare(Context* context) override;
  // Copies h into the final state and runs both directions; h is left as
  // it is.
  void Eval(Context* context) const override;
  // Rows of x times (elements of the six weights + 14H).
  int Cost(Context* context) override;
  // Node text, then "x", "h", "fxw", "fhruw", "fhcw", "bxw", "bhruw",
  // "bhcw", "b".
  std::string ToString() const override;
  void ResetState(Context* context) override;
  void CarryState(Context* context) override;

 private:
  EdgeRef x_, h_, fxw_, fhruw_, fhcw_, bxw_, bhruw_, bhcw_, b_;
  Edge y_, h_out_, hq_, projections_, gates_, reset_, candidate_;
};

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_OPS_GRU2_H_
