// Long short-term memory layers over time-major sequences [T, B, D]: the
// unidirectional LSTM, which hands its final state back to its state inputs
// after every run so that consecutive runs continue one sequence, and the
// bidirectional BLSTM, whose forward and backward hidden sequences stand side
// by side in its output and which never carries its state by itself; and the
// zoneout LSTM, which blends its final state with the state the run started
// from and leaves the carrying to its caller. Gate
// blocks are ordered input, cell candidate, forget, output. The state lives
// in the interpreter's tensors (the state inputs' producers, usually
// persistent placeholders, and the persistent final-state outputs), never in
// the operator.
#ifndef NIMRA_OPS_LSTM_H_
#define NIMRA_OPS_LSTM_H_

#include <string>
#include <vector>

#include "nimra/core/node.h"
#include "nimra/ops/rnn.h"

namespace zelvar {
namespace nimra {

class Tensor;

namespace ops {

// One direction of an LSTM layer over all T steps of x. h and c (float
// [B, H]) hold the initial state on entry and the final state on return; y
// ([T, B, L]) receives each step's hidden rows at columns [0, H) forward or
// [H, 2H) backward (walking the steps from T - 1 down); b is [4, H] forward,
// and its second half is used backward. gates ([T, B, 4H]) is scratch; hq
// ([B, H], int8) holds the quantised state when hw is int8.
void ComputeLSTM(Context* context, const Tensor* x, const Tensor* xw,
                 const Tensor* hw, const Tensor* b, Tensor* y, Tensor* h,
                 Tensor* c, Tensor* hq, Tensor* gates, bool approximate,
                 bool forward);

class LSTM : public RNN {
 public:
  // x [T, B, D] (float, or int8 with row scales), h and c [B, H] float,
  // xw [4, H, D] and hw [4, H, H] of x's type, b [4, H] float.
  LSTM(const std::string& name, Edge* x, Edge* h, Edge* c, Edge* xw, Edge* hw,
       Edge* b);
  // Reads nothing (the loader checks that the record lists six inputs).
  LSTM(cereal::BinaryInputArchive& archive, const std::string& name,
       const std::vector<Edge*>& inputs);

  int type() const override;
  const char* type_name() const override;
  // Checks the shapes and types (each failure names its condition), then
  // declares the hidden sequence [T, B, H], the persistent final states and
  // the scratch.
  void Prepare(Context* context) override;
  // Copies the state inputs into the final states, runs the sequence and,
  // when AutoCarry says so, carries the final state back.
  void Eval(Context* context) const override;
  // Rows of x times (elements of xw + elements of hw + 3H).
  int Cost(Context* context) override;
  // Node text, then one line per input: "x", "h", "c", "xw", "hw", "b".
  std::string ToString() const override;
  // Zeroes the tensors of inputs h and c.
  void ResetState(Context* context) override;
  // Copies outputs 1 and 2 into the tensors of inputs h and c.
  void CarryState(Context* context) override;
  // Whether Eval ends with CarryState: true.
  virtual bool AutoCarry() const;

 private:
  EdgeRef x_, h_, c_, xw_, hw_, b_;
  Edge y_, h_out_, c_out_, hq_, gates_;
};

// The LSTM with inference-time zoneout: after a run the final hidden and
// cell states become factor * computed + (1 - factor) * the state inputs,
// once per run. The hidden sequence is the plain LSTM's. It does not carry
// by itself: callers hand the blended state on with CarryState.
class ZoneoutLSTM : public LSTM {
 public:
  // The LSTM over inputs 0 to 5, then the factor as 4 bytes.
  ZoneoutLSTM(cereal::BinaryInputArchive& archive, const std::string& name,
              const std::vector<Edge*>& inputs);

  int type() const override;
  const char* type_name() const override;
  // The LSTM's Eval (without carrying), then the blend of outputs 1 and 2
  // with inputs h and c.
  void Eval(Context* context) const override;
  // The LSTM's cost plus 4 per element of output 1.
  int Cost(Context* context) override;
  // Common record, then the factor as 4 bytes.
  void Save(cereal::BinaryOutputArchive& archive) const override;
  // The LSTM's text, then "factor: " and the factor.
  std::string ToString() const override;
  // False: the caller carries.
  bool AutoCarry() const override;

 private:
  float factor_ = 1.0f;
};

class BLSTM : public RNN {
 public:
  // x [T, B, D], h and c [2, B, H] (forward, backward), fxw and bxw
  // [4, H, D], fhw and bhw [4, H, H], b [2, 4, H].
  BLSTM(const std::string& name, Edge* x, Edge* h, Edge* c, Edge* fxw,
        Edge* fhw, Edge* bxw, Edge* bhw, Edge* b);
  // Reads nothing (the loader checks that the record lists eight inputs).
  BLSTM(cereal::BinaryInputArchive& archive, const std::string& name,
        const std::vector<Edge*>& inputs);

  int type() const override;
  const char* type_name() const override;
  // As LSTM's, for the two directions; the hidden sequences are [T, B, 2H].
  void Prepare(Context* context) override;
  // Copies the state inputs into the final states and runs both directions;
  // the state inputs are left as they are.
  void Eval(Context* context) const override;
  // Rows of x times (elements of the four weights + 6H).
  int Cost(Context* context) override;
  // Node text, then "x", "h", "c", "fxw", "fhw", "bxw", "bhw", "b".
  std::string ToString() const override;
  void ResetState(Context* context) override;
  void CarryState(Context* context) override;

 private:
  EdgeRef x_, h_, c_, fxw_, fhw_, bxw_, bhw_, b_;
  Edge y_, h_out_, c_out_, hq_, gates_;
};

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_OPS_LSTM_H_
