/*
 * Runs LSTM layers in one or two directions, with float or int8 weights. Prepare checks the
 * operands and declares the outputs and scratch; Eval copies the state inputs into the final-state
 * outputs and lets ComputeLSTM advance those in place, step by step. The state inputs therefore
 * keep the starting state until CarryState overwrites them. The plain LSTM does that at the end of
 * its Eval, while the zoneout variant first needs the starting state for its blend and, like the
 * bidirectional layer, leaves carrying to the caller.
 */
#include "nimra/ops/lstm.h"

#include <cereal/archives/binary.hpp>
#include <cstddef>
#include <sstream>

#include "nimra/core/context.h"
#include "nimra/core/op_registry.h"
#include "nimra/core/tensor.h"
#include "nimra/core/types.h"
#include "nimra/math/math.h"
#include "nimra/ops/recurrent_util.h"
#include "nimra/utils/basic_utils.h"
#include "nimra/utils/logging.h"

// Prepare makes twenty checks and more: each names the condition it tests.
#define LSTM_CHECK(condition) NIMRA_CHECK(condition) << #condition

// The five checks of a weight tensor [4, rows, cols] of x's type.
#define LSTM_CHECK_WEIGHTS(w, rows, cols) \
  LSTM_CHECK(w.dtype() == x.dtype());     \
  LSTM_CHECK(w.ndims() == 3);             \
  LSTM_CHECK(w.dim(0) == 4);              \
  LSTM_CHECK(w.dim(1) == rows);           \
  LSTM_CHECK(w.dim(2) == cols)

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

// The && chain registers in order and would skip the later types if an earlier call returned
// false. The zoneout layer takes the LSTM's six inputs, as its factor is stored in the record and
// is not an input.
[[maybe_unused]] const bool kLstmRegistered =
    RegisterOp(OpType::kLSTM, 6, &LoadOp<LSTM>) &&
    RegisterOp(OpType::kBLSTM, 8, &LoadOp<BLSTM>) &&
    RegisterOp(OpType::kZoneoutLSTM, 6, &LoadOp<ZoneoutLSTM>);

// The outputs and scratch of both layers: the hidden sequence [T, B, L],
// the persistent final states like h and c, the gates [T, B, 4H], and the
// quantised state [B, H] only for int8 recurrent weights (else the tensor is
// only created and never placed).
void DeclareLSTMTensors(Context* context, int T, int B, int L, int H,
                        const Tensor& h, const Tensor& c, const Tensor& hw,
                        Edge* y, Edge* h_out, Edge* c_out, Edge* hq,
                        Edge* gates) {
  // L is H for one direction and 2H for two. The gates stay 4H wide in both cases, since the two
  // directions run one after the other and reuse them.
  const std::vector<int> y_dims = {T, B, L};
  const std::vector<int> gate_dims = {T, B, 4 * H};
  SetEmptyAxes(context->AllocateTensor(y, false, DataType::kFloat32, y_dims,
                                       MemoryType::kShared, false),
               y_dims);
  // Taking the dims from the state input makes this fit both [B, H] and [2, B, H].
  context->AllocateTensor(h_out, false, h.dtype(), h.dims(),
                          MemoryType::kPersistent, false);
  context->AllocateTensor(c_out, false, c.dtype(), c.dims(),
                          MemoryType::kPersistent, false);
  if (hw.dtype() == DataType::kInt8) {
    context
        ->AllocateTensor(hq, false, DataType::kInt8, {B, H},
                         MemoryType::kShared, false)
        ->set_quantized(true);
  } else {
    // Eval asks for this tensor whatever the weight type, so it is created here too.
    context->CreateTensor(hq, false, false);
  }
  SetEmptyAxes(context->AllocateTensor(gates, false, DataType::kFloat32,
                                       gate_dims, MemoryType::kShared, false),
               gate_dims);
}

// The final states start as copies of the state inputs.
void CopyInitialState(Context* context, const EdgeRef& h, const EdgeRef& c,
                      const Edge* h_out, const Edge* c_out) {
  context->GetTensor(h_out)->CopyFrom(*context->GetTensor(h.edge()), 0);
  context->GetTensor(c_out)->CopyFrom(*context->GetTensor(c.edge()), 0);
}

void ZeroState(Context* context, const EdgeRef& h, const EdgeRef& c) {
  context->GetTensor(h.edge())->SetZero();
  context->GetTensor(c.edge())->SetZero();
}

void CopyFinalState(Context* context, const Edge* h_out, const Edge* c_out,
                    const EdgeRef& h, const EdgeRef& c) {
  context->GetTensor(h.edge())->CopyFrom(*context->GetTensor(h_out), 0);
  context->GetTensor(c.edge())->CopyFrom(*context->GetTensor(c_out), 0);
}

// The labels follow the order in which the constructors fill inputs_; a change to one needs the
// same change to the other.
const char* const kLSTMLabels[] = {"x", "h", "c", "xw", "hw", "b"};
const char* const kBLSTMLabels[] = {"x",   "h",   "c",   "fxw",
                                    "fhw", "bxw", "bhw", "b"};

}  // namespace

// Each row's gate block is worked on in place: it first holds the input projection plus bias, then
// the recurrent product is added, then the activations turn it into gates. With those, c = forget
// * c + input * candidate and h = output * tanh(c). Both directions share this code and differ in
// where the pointers start and which way they move.
void ComputeLSTM(Context* context, const Tensor* x, const Tensor* xw,
                 const Tensor* hw, const Tensor* b, Tensor* y, Tensor* h,
                 Tensor* c, Tensor* hq, Tensor* gates, bool approximate,
                 bool forward) {
  const int T = x->dim(0), B = x->dim(1);
  const int H = h->dim(1), L = y->last_dim();
  // With no steps the state stays as it came in, and the backward offsets below, which use T - 1,
  // are never formed.
  if (T == 0) return;
  const size_t step = static_cast<size_t>(B) * 4 * H;
  // The backward bias is the second half of [2, 4, H]: with H = 3 it starts at float 12 of 24.
  const float* bias = b->const_data<float>() +
                      (forward ? 0 : static_cast<size_t>(b->NumElements()) / 2);
  // Input projection of all steps at once.
  MatMul(x, xw, bias, gates, context->backend(), false);

  // Backward output starts at the first row of the last step, in column H. With T = 3, B = 2, H =
  // 4 and L = 8 that is 48 - 16 + 4 = 36, which is row 4, column 4.
  float* out =
      y->data<float>() +
      (forward ? 0 : static_cast<size_t>(y->NumElements()) - B * L + H);
  float* step_gates = gates->data<float>() + (forward ? 0 : (T - 1) * step);
  // A [B, 4H] window onto one step's gates, moved along the buffer by set_data at the end of each
  // step.
  DenseTensor view(nullptr, false);
  ShapeFloatView(&view, B, 4 * H, step_gates);
  float* hs = h->data<float>();
  float* cs = c->data<float>();
  for (int t = 0; t < T; ++t) {
    // The recurrent product of all rows, before any row's state changes.
    if (hw->dtype() == DataType::kFloat32) {
      // The final true adds to the input projection already in the window; storing instead would
      // lose it.
      MatMul(h, hw, nullptr, &view, context->backend(), true);
    } else {
      // h changes at every step, so it has to be quantised anew each time. Prepare places hq
      // exactly when hw is int8, the type that leads here.
      Quantize(*static_cast<const DenseTensor*>(h),
               static_cast<DenseTensor*>(hq));
      MatMul(hq, hw, nullptr, &view, context->backend(), true);
    }
    for (int j = 0; j < B; ++j) {
      // The row's four blocks start at v (input), v + H (candidate), v + 2H (forget) and v + 3H
      // (output).
      float* v = view.data<float>() + static_cast<size_t>(j) * 4 * H;
      float* hj = hs + static_cast<size_t>(j) * H;
      float* cj = cs + static_cast<size_t>(j) * H;
      VectorSigmoid(H, v, v, approximate);                      // input gate
      VectorTanh(H, v + H, v + H, approximate);                 // candidate
      // The forget and output blocks lie side by side and share an activation, so one call covers
      // both.
      VectorSigmoid(2 * H, v + 2 * H, v + 2 * H, approximate);  // forget, out
      // Updates the cell state in place from its old value. With forget 0.5, old cell 2, input
      // 0.25 and candidate 0.8 the new cell is 1 + 0.2 = 1.2.
      VectorMulAddMul(H, v + 2 * H, v, v + H, cj);
      // Must follow the cell update, since h is built from the new cell state; the next line
      // scales it by the output gate.
      VectorTanh(H, cj, hj, approximate);
      VectorCwiseMulVector<float>(H, v + 3 * H, hj, hj, false);
      utils::MemCopy(out, hj, sizeof(float) * H);
      // Moves by L rather than H, so that with L = 2H the other direction's columns are skipped.
      out += L;
    }
    if (t + 1 == T) break;  // no pointer past the data
    if (forward) {
      view.set_data(view.data<float>() + step);
    } else {
      view.set_data(view.data<float>() - step);
      // The row loop has moved out forward by B * L, so going back one step takes twice that. With
      // B = 2 and L = 8, a step that began at 36 ends at 52, and 52 - 32 = 20 is the start of the
      // step before.
      out -= 2 * static_cast<size_t>(B) * L;
    }
  }
}

LSTM::LSTM(const std::string& name, Edge* x, Edge* h, Edge* c, Edge* xw,
           Edge* hw, Edge* b)
    : RNN(name),
      x_(this),
      h_(this),
      c_(this),
      xw_(this),
      hw_(this),
      b_(this),
      y_(this, 0),
      h_out_(this, 1),
      c_out_(this, 2),
      hq_(this, 3),
      gates_(this, 4) {
  // The two arrays must list the inputs in the same order as the loading constructor's indices.
  // ZoneoutLSTM also relies on h and c being inputs 1 and 2.
  EdgeRef* refs[] = {&x_, &h_, &c_, &xw_, &hw_, &b_};
  Edge* edges[] = {x, h, c, xw, hw, b};
  for (int i = 0; i < 6; ++i) {
    refs[i]->Reset(edges[i]);
    inputs_.push_back(refs[i]);
  }
  // The positions match the indices given to the edges above, and the scratch edges continue with
  // 3 and 4.
  outputs_ = {&y_, &h_out_, &c_out_};
  internal_edges_ = {&hq_, &gates_};
}

LSTM::LSTM(cereal::BinaryInputArchive&, const std::string& name,
           const std::vector<Edge*>& inputs)
    : LSTM(name, inputs[0], inputs[1], inputs[2], inputs[3], inputs[4],
           inputs[5]) {}

int LSTM::type() const { return OpType::kLSTM; }

const char* LSTM::type_name() const { return kOpTypeNames[OpType::kLSTM]; }

void LSTM::Prepare(Context* context) {
  const Tensor& x = *context->GetTensor(x_.edge());
  const Tensor& h = *context->GetTensor(h_.edge());
  const Tensor& c = *context->GetTensor(c_.edge());
  const Tensor& xw = *context->GetTensor(xw_.edge());
  const Tensor& hw = *context->GetTensor(hw_.edge());
  const Tensor& b = *context->GetTensor(b_.edge());
  LSTM_CHECK(x.ndims() == 3);
  // The axes are read after the check of their number; B and D then serve as the measure for the
  // operands that follow.
  const int T = x.dim(0), B = x.dim(1), D = x.dim(2);
  LSTM_CHECK(h.dtype() == DataType::kFloat32);
  LSTM_CHECK(h.ndims() == 2);
  LSTM_CHECK(h.dim(0) == B);
  // H is taken from h, and the cell state, weights and bias must agree with it.
  const int H = h.dim(1);
  LSTM_CHECK(c.dtype() == DataType::kFloat32);
  LSTM_CHECK(c.ndims() == 2);
  LSTM_CHECK(c.dim(0) == B);
  LSTM_CHECK(c.dim(1) == H);
  // The macro compares the weight's type with the local variable x, so that name is part of its
  // contract. Float x thus demands float weights, and int8 x demands int8 ones.
  LSTM_CHECK_WEIGHTS(xw, H, D);
  LSTM_CHECK_WEIGHTS(hw, H, H);
  LSTM_CHECK(b.dtype() == DataType::kFloat32);
  LSTM_CHECK(b.ndims() == 2);
  LSTM_CHECK(b.dim(0) == 4);
  LSTM_CHECK(b.dim(1) == H);
  DeclareLSTMTensors(context, T, B, H, H, h, c, hw, &y_, &h_out_, &c_out_, &hq_,
                     &gates_);
}

void LSTM::Eval(Context* context) const {
  // Must come first, because ComputeLSTM reads its starting state from these outputs and
  // overwrites it.
  CopyInitialState(context, h_, c_, &h_out_, &c_out_);
  ComputeLSTM(context, context->GetTensor(x_.edge()),
              context->GetTensor(xw_.edge()), context->GetTensor(hw_.edge()),
              context->GetTensor(b_.edge()), context->GetTensor(&y_),
              context->GetTensor(&h_out_), context->GetTensor(&c_out_),
              context->GetTensor(&hq_), context->GetTensor(&gates_),
              approximate_, true);
  // A virtual call, so that a derived layer's hand-over runs. It changes
  // only the context's tensors, never the node.
  if (AutoCarry()) const_cast<LSTM*>(this)->CarryState(context);
}

// For T = 2, B = 3, D = 5 and H = 4, x has 6 rows and the weights 80 and 64 elements, giving 6 *
// (80 + 64 + 12) = 936.
int LSTM::Cost(Context* context) {
  const int H = context->GetTensor(h_.edge())->dim(1);
  return context->GetTensor(x_.edge())->NumRows() *
         (context->GetTensor(xw_.edge())->NumElements() +
          context->GetTensor(hw_.edge())->NumElements() + 3 * H);
}

std::string LSTM::ToString() const { return InputsText(*this, kLSTMLabels); }

// Clears the inputs, not the final-state outputs: those keep the last run's values until the next
// Eval copies the zeros over them.
void LSTM::ResetState(Context* context) { ZeroState(context, h_, c_); }

void LSTM::CarryState(Context* context) {
  CopyFinalState(context, &h_out_, &c_out_, h_, c_);
}

bool LSTM::AutoCarry() const { return true; }

ZoneoutLSTM::ZoneoutLSTM(cereal::BinaryInputArchive& archive,
                         const std::string& name,
                         const std::vector<Edge*>& inputs)
    : LSTM(name, inputs[0], inputs[1], inputs[2], inputs[3], inputs[4],
           inputs[5]) {
  // Read after the common part, in the order in which Save writes it.
  archive(factor_);
}

int ZoneoutLSTM::type() const { return OpType::kZoneoutLSTM; }

const char* ZoneoutLSTM::type_name() const {
  return kOpTypeNames[OpType::kZoneoutLSTM];
}

void ZoneoutLSTM::Eval(Context* context) const {
  // AutoCarry is virtual and false here, so this call leaves the state inputs untouched. Had it
  // carried, inputs and outputs would be equal and the blend below would change nothing.
  LSTM::Eval(context);
  // Outputs 1 and 2 against inputs h and c.
  for (int i : {1, 2}) {
    Tensor* out = context->GetTensor(outputs()[i]);
    const Tensor* in = context->GetTensor(inputs()[i]->edge());
    const int n = out->NumElements();
    // Scales the output in place, then adds the share of the starting state. With factor 0.9,
    // computed 2 and start 1 the result is 1.8 + 0.1 = 1.9.
    VectorCwiseMulScalar<float, void>(n, out->data<float>(), factor_,
                                      out->data<float>(), false);
    VectorCwiseMulScalar<float, void>(n, in->const_data<float>(),
                                      1.0f - factor_, out->data<float>(), true);
  }
}

int ZoneoutLSTM::Cost(Context* context) {
  // Eval makes two passes over each of the two states, and both have the size of output 1.
  return LSTM::Cost(context) +
         4 * context->GetTensor(outputs()[1])->NumElements();
}

void ZoneoutLSTM::Save(cereal::BinaryOutputArchive& archive) const {
  Node::Save(archive);
  archive(factor_);
}

std::string ZoneoutLSTM::ToString() const {
  std::ostringstream factor;
  factor << static_cast<double>(factor_);
  return LSTM::ToString() + "\nfactor: " + factor.str();
}

bool ZoneoutLSTM::AutoCarry() const { return false; }

BLSTM::BLSTM(const std::string& name, Edge* x, Edge* h, Edge* c, Edge* fxw,
             Edge* fhw, Edge* bxw, Edge* bhw, Edge* b)
    : RNN(name),
      x_(this),
      h_(this),
      c_(this),
      fxw_(this),
      fhw_(this),
      bxw_(this),
      bhw_(this),
      b_(this),
      y_(this, 0),
      h_out_(this, 1),
      c_out_(this, 2),
      hq_(this, 3),
      gates_(this, 4) {
  // Both forward weights precede both backward ones; the labels and the loading constructor use
  // the same order.
  EdgeRef* refs[] = {&x_, &h_, &c_, &fxw_, &fhw_, &bxw_, &bhw_, &b_};
  Edge* edges[] = {x, h, c, fxw, fhw, bxw, bhw, b};
  for (int i = 0; i < 8; ++i) {
    refs[i]->Reset(edges[i]);
    inputs_.push_back(refs[i]);
  }
  outputs_ = {&y_, &h_out_, &c_out_};
  internal_edges_ = {&hq_, &gates_};
}

BLSTM::BLSTM(cereal::BinaryInputArchive&, const std::string& name,
             const std::vector<Edge*>& inputs)
    : BLSTM(name, inputs[0], inputs[1], inputs[2], inputs[3], inputs[4],
            inputs[5], inputs[6], inputs[7]) {}

int BLSTM::type() const { return OpType::kBLSTM; }

const char* BLSTM::type_name() const { return kOpTypeNames[OpType::kBLSTM]; }

void BLSTM::Prepare(Context* context) {
  const Tensor& x = *context->GetTensor(x_.edge());
  const Tensor& h = *context->GetTensor(h_.edge());
  const Tensor& c = *context->GetTensor(c_.edge());
  const Tensor& fxw = *context->GetTensor(fxw_.edge());
  const Tensor& fhw = *context->GetTensor(fhw_.edge());
  const Tensor& bxw = *context->GetTensor(bxw_.edge());
  const Tensor& bhw = *context->GetTensor(bhw_.edge());
  const Tensor& b = *context->GetTensor(b_.edge());
  LSTM_CHECK(x.ndims() == 3);
  const int T = x.dim(0), B = x.dim(1), D = x.dim(2);
  LSTM_CHECK(h.dtype() == DataType::kFloat32);
  LSTM_CHECK(h.ndims() == 3);
  LSTM_CHECK(h.dim(0) == 2);
  LSTM_CHECK(h.dim(1) == B);
  const int H = h.dim(2);
  LSTM_CHECK(c.dtype() == DataType::kFloat32);
  LSTM_CHECK(c.ndims() == 3);
  LSTM_CHECK(c.dim(0) == 2);
  LSTM_CHECK(c.dim(1) == B);
  LSTM_CHECK(c.dim(2) == H);
  LSTM_CHECK_WEIGHTS(fxw, H, D);
  LSTM_CHECK_WEIGHTS(bxw, H, D);
  LSTM_CHECK_WEIGHTS(fhw, H, H);
  LSTM_CHECK_WEIGHTS(bhw, H, H);
  LSTM_CHECK(b.dtype() == DataType::kFloat32);
  LSTM_CHECK(b.ndims() == 3);
  LSTM_CHECK(b.dim(0) == 2);
  LSTM_CHECK(b.dim(1) == 4);
  LSTM_CHECK(b.dim(2) == H);
  // L is passed as 2H, to hold both hidden sequences side by side. fhw can decide alone whether hq
  // is needed, because the checks above give fhw and bhw the type of x.
  DeclareLSTMTensors(context, T, B, 2 * H, H, h, c, fhw, &y_, &h_out_, &c_out_,
                     &hq_, &gates_);
}

void BLSTM::Eval(Context* context) const {
  CopyInitialState(context, h_, c_, &h_out_, &c_out_);
  Tensor* h_out = context->GetTensor(&h_out_);
  Tensor* c_out = context->GetTensor(&c_out_);
  const int B = h_out->dim(1), H = h_out->dim(2);
  // The floats of one direction's state: with B = 2 and H = 3 the backward half starts at float 6
  // of 12.
  const size_t half = static_cast<size_t>(B) * H;
  // These become views of the final-state outputs, so ComputeLSTM's updates land there without a
  // copy back.
  DenseTensor h(nullptr, false), c(nullptr, false);
  const Tensor* x = context->GetTensor(x_.edge());
  const Tensor* b = context->GetTensor(b_.edge());
  Tensor* y = context->GetTensor(&y_);
  Tensor* hq = context->GetTensor(&hq_);
  Tensor* gates = context->GetTensor(&gates_);
  // The directions can share hq and gates because one finishes before the other starts, and they
  // write separate columns of y.
  for (bool forward : {true, false}) {
    // Direction [0] forward, [1] backward.
    const size_t offset = forward ? 0 : half;
    ShapeFloatView(&h, B, H, h_out->data<float>() + offset);
    ShapeFloatView(&c, B, H, c_out->data<float>() + offset);
    const EdgeRef& xw = forward ? fxw_ : bxw_;
    const EdgeRef& hw = forward ? fhw_ : bhw_;
    // b and y are passed whole; ComputeLSTM picks its half of the bias and its columns from the
    // forward flag.
    ComputeLSTM(context, x, context->GetTensor(xw.edge()),
                context->GetTensor(hw.edge()), b, y, &h, &c, hq, gates,
                approximate_, forward);
  }
}

int BLSTM::Cost(Context* context) {
  const int H = context->GetTensor(&h_out_)->dim(2);
  int weights = 0;
  for (const EdgeRef* w : {&fxw_, &fhw_, &bxw_, &bhw_}) {
    weights += context->GetTensor(w->edge())->NumElements();
  }
  // 6H is the LSTM's 3H counted for both directions.
  return context->GetTensor(x_.edge())->NumRows() * (weights + 6 * H);
}

std::string BLSTM::ToString() const { return InputsText(*this, kBLSTMLabels); }

void BLSTM::ResetState(Context* context) { ZeroState(context, h_, c_); }

// Copies both directions' states together. Eval does not call this, so without a call from outside
// the next run starts from the same state inputs again.
void BLSTM::CarryState(Context* context) {
  CopyFinalState(context, &h_out_, &c_out_, h_, c_);
}

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar
