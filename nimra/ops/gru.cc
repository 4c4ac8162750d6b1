/*
 * Runs gated recurrent layers over a sequence, one way (GRU) or both ways (BGRU). Each Prepare
 * checks the shapes and declares outputs and scratch tensors; each Eval copies the initial state
 * into h_out_, which then serves as the working state, and calls ComputeGRU once per direction.
 * ComputeGRU projects the inputs of all steps at once, then at each step computes the recurrent
 * product and lets GRUCellStep update the state row by row. The final state reaches the h input
 * only through CarryState.
 */
#include "nimra/ops/gru.h"

#include <cstddef>
#include <cstdlib>
#include <memory>

#include "nimra/core/context.h"
#include "nimra/core/op_registry.h"
#include "nimra/core/tensor.h"
#include "nimra/core/types.h"
#include "nimra/math/math.h"
#include "nimra/ops/recurrent_util.h"
#include "nimra/utils/basic_utils.h"
#include "nimra/utils/logging.h"

// Prepare makes many checks: each names the condition it tests.
#define GRU_CHECK(condition) NIMRA_CHECK(condition) << #condition

// The five checks of a weight tensor [3, rows, cols] of x's type.
#define GRU_CHECK_WEIGHTS(w, rows, cols) \
  GRU_CHECK(w.dtype() == x.dtype());     \
  GRU_CHECK(w.ndims() == 3);             \
  GRU_CHECK(w.dim(0) == 3);              \
  GRU_CHECK(w.dim(1) == rows);           \
  GRU_CHECK(w.dim(2) == cols)

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

[[maybe_unused]] const bool kGruRegistered =
    RegisterOp(OpType::kGRU, 5, &LoadOp<GRU>) &&
    RegisterOp(OpType::kBGRU, 7, &LoadOp<BGRU>);

// The memory in RecurrentBias comes from utils::AlignedMalloc and is released with std::free; the
// default deleter would call delete instead.
struct FreeFloats {
  void operator()(float* p) const { std::free(p); }
};

// The bias of the per-step recurrent product (3H, 64-byte aligned): zeros
// for the two gates, so the reset gate scales the candidate's bias together
// with its product; `bias` is the layer's four rows [4, H].
std::unique_ptr<float, FreeFloats> RecurrentBias(int H, const float* bias) {
  std::unique_ptr<float, FreeFloats> rb(static_cast<float*>(
      utils::AlignedMalloc(sizeof(float) * 3 * static_cast<size_t>(H))));
  // With H = 2 and a last bias row of {5, 6} the result is {0, 0, 0, 0, 5, 6}. The gates get their
  // biases through the input projection, so non-zero values here would add a second bias.
  for (int j = 0; j < 2 * H; ++j) rb.get()[j] = 0.0f;
  utils::MemCopy(rb.get() + 2 * H, bias + 3 * H, sizeof(float) * H);
  return rb;
}

// One direction over all T steps of x. state ([B, H] float) holds the
// initial state on entry and the final one on return; y ([T, B, L]) gets
// each step's state at columns [0, H) forward or [H, 2H) backward, walking
// the steps from T - 1 down; bias is the direction's [4, H].
void ComputeGRU(Context* context, const Tensor* x, const Tensor* xw,
                const Tensor* hw, const float* bias, Tensor* y, Tensor* state,
                Tensor* hq, Tensor* projections, Tensor* gates,
                bool approximate, bool forward) {
  const int T = x->dim(0), B = x->dim(1);
  const int H = state->dim(1), L = y->last_dim();
  // With no steps the state keeps its initial values, which are then also the final ones.
  if (T == 0) return;
  const std::unique_ptr<float, FreeFloats> rb = RecurrentBias(H, bias);
  // Input projections of all steps at once, with the first three bias rows.
  MatMul(x, xw, bias, projections, context->backend(), false);
  const size_t row = 3 * static_cast<size_t>(H);
  float* s = state->data<float>();
  float* p = gates->data<float>();
  const int offset = forward ? 0 : H;
  for (int step = 0; step < T; ++step) {
    // For T = 3 the backward pass visits 2, 1, 0. Results are still stored at t, so both
    // directions' outputs for one step share a row of y.
    const int t = forward ? step : T - 1 - step;
    // The recurrent product of all rows, before any row's state changes.
    if (hw->dtype() == DataType::kFloat32) {
      MatMul(state, hw, rb.get(), gates, context->backend(), false);
    } else {
      // The state changes at every step, so it has to be quantised again inside the loop before it
      // can meet weights that are not float.
      Quantize(*static_cast<const DenseTensor*>(state),
               static_cast<DenseTensor*>(hq));
      MatMul(hq, hw, rb.get(), gates, context->backend(), false);
    }
    for (int i = 0; i < B; ++i) {
      // Row of batch entry i at step t: B = 2, t = 1, i = 1 gives r = 3. With H = 4 and L = 8, y
      // is then written from float 24 forward or 28 backward.
      const size_t r = static_cast<size_t>(t) * B + i;
      float* pi = p + i * row;
      const float* xi = projections->data<float>() + r * row;
      // Only the two gate blocks are summed here. The candidate's two parts stay apart, because
      // the reset gate must scale the recurrent part alone.
      VectorAddVector<float, void>(2 * H, xi, pi, pi, false);
      GRUCellStep(H, pi, pi + 2 * H, xi + 2 * H, s + static_cast<size_t>(i) * H,
                  y->data<float>() + r * L + offset, approximate);
    }
  }
}

// The outputs and scratch of both layers: the common ones, then the
// per-step gates [B, 3H].
void DeclareGRUTensors(Context* context, int T, int B, int L, int H,
                       const Tensor& h, const Tensor& hw, Edge* y, Edge* h_out,
                       Edge* hq, Edge* projections, Edge* gates) {
  DeclareGRUSequenceTensors(context, T, B, L, H, h, hw, y, h_out, hq,
                            projections);
  // One step's worth of rows is enough, since the gates are computed anew at each step.
  context->AllocateTensor(gates, false, DataType::kFloat32, {B, 3 * H},
                          MemoryType::kShared, false);
}

void CopyInitialState(Context* context, const EdgeRef& h, const Edge* h_out) {
  context->GetTensor(h_out)->CopyFrom(*context->GetTensor(h.edge()), 0);
}

// Writes into the tensor of an input edge, so that the next run can start from this run's final
// state.
void CopyFinalState(Context* context, const Edge* h_out, const EdgeRef& h) {
  context->GetTensor(h.edge())->CopyFrom(*context->GetTensor(h_out), 0);
}

const char* const kGRULabels[] = {"x", "h", "xw", "hw", "b"};
const char* const kBGRULabels[] = {"x", "h", "fxw", "fhw", "bxw", "bhw", "b"};

}  // namespace

// One step for one batch row of n units. On entry gates holds 2n summed gate inputs, then room for
// n candidate values. ComputeGRU passes that same room as hidden_candidate, so the recurrent part
// is overwritten by the candidate and cannot be read afterwards.
void GRUCellStep(int n, float* gates, const float* hidden_candidate,
                 const float* input_candidate, float* h, float* y,
                 bool approximate) {
  float* candidate = gates + 2 * n;
  VectorSigmoid(2 * n, gates, gates, approximate);  // r, z
  // With a reset gate of 0.5, a recurrent part of 4 and an input part of 1, the candidate is 3
  // before tanh.
  VectorMulAddVector(n, gates, hidden_candidate, input_candidate, candidate);
  VectorTanh(n, candidate, candidate, approximate);
  // h = (h - c) * z + c: z * h + (1 - z) * c.
  VectorInterpolate(n, gates + n, candidate, h);
  // With an old h of 2, z of 0.75 and a candidate of 1, h is now 1.75. y needs its own copy
  // because the next step changes h in place.
  utils::MemCopy(y, h, sizeof(float) * n);
}

GRU::GRU(const std::string& name, Edge* x, Edge* h, Edge* xw, Edge* hw, Edge* b)
    : RNN(name),
      x_(this),
      h_(this),
      xw_(this),
      hw_(this),
      b_(this),
      y_(this, 0),
      h_out_(this, 1),
      hq_(this, 2),
      projections_(this, 3),
      gates_(this, 4) {
  // The two arrays run in parallel. Their order fixes the input positions that the archive
  // constructor and kGRULabels follow.
  EdgeRef* refs[] = {&x_, &h_, &xw_, &hw_, &b_};
  Edge* edges[] = {x, h, xw, hw, b};
  for (int i = 0; i < 5; ++i) {
    refs[i]->Reset(edges[i]);
    inputs_.push_back(refs[i]);
  }
  outputs_ = {&y_, &h_out_};
  internal_edges_ = {&hq_, &projections_, &gates_};
}

GRU::GRU(cereal::BinaryInputArchive&, const std::string& name,
         const std::vector<Edge*>& inputs)
    : GRU(name, inputs[0], inputs[1], inputs[2], inputs[3], inputs[4]) {}

int GRU::type() const { return OpType::kGRU; }

const char* GRU::type_name() const { return kOpTypeNames[OpType::kGRU]; }

void GRU::Prepare(Context* context) {
  const Tensor& x = *context->GetTensor(x_.edge());
  const Tensor& h = *context->GetTensor(h_.edge());
  const Tensor& xw = *context->GetTensor(xw_.edge());
  const Tensor& hw = *context->GetTensor(hw_.edge());
  const Tensor& b = *context->GetTensor(b_.edge());
  GRU_CHECK(x.ndims() == 3);
  const int T = x.dim(0), B = x.dim(1), D = x.dim(2);
  GRU_CHECK(h.dtype() == DataType::kFloat32);
  GRU_CHECK(h.ndims() == 2);
  GRU_CHECK(h.dim(0) == B);
  const int H = h.dim(1);
  // The macro takes the type from the local named x and expands to five statements, so it cannot
  // be the body of an unbraced if.
  GRU_CHECK_WEIGHTS(xw, H, D);
  GRU_CHECK_WEIGHTS(hw, H, H);
  GRU_CHECK(b.dtype() == DataType::kFloat32);
  GRU_CHECK(b.ndims() == 2);
  GRU_CHECK(b.dim(0) == 4);
  GRU_CHECK(b.dim(1) == H);
  DeclareGRUTensors(context, T, B, H, H, h, hw, &y_, &h_out_, &hq_,
                    &projections_, &gates_);
}

void GRU::Eval(Context* context) const {
  CopyInitialState(context, h_, &h_out_);
  ComputeGRU(context, context->GetTensor(x_.edge()),
             context->GetTensor(xw_.edge()), context->GetTensor(hw_.edge()),
             context->GetTensor(b_.edge())->const_data<float>(),
             context->GetTensor(&y_), context->GetTensor(&h_out_),
             context->GetTensor(&hq_), context->GetTensor(&projections_),
             context->GetTensor(&gates_), approximate_, true);
  // A virtual call, so that a derived layer's hand-over runs. It changes
  // only the context's tensors, never the node.
  const_cast<GRU*>(this)->CarryState(context);
}

// Needs Prepare to have run, because H is read from h_out_. With D = 4 and H = 8 each input row
// costs 96 + 192 + 56 = 344.
int GRU::Cost(Context* context) {
  const int H = context->GetTensor(&h_out_)->dim(1);
  return context->GetTensor(x_.edge())->NumRows() *
         (context->GetTensor(xw_.edge())->NumElements() +
          context->GetTensor(hw_.edge())->NumElements() + 7 * H);
}

std::string GRU::ToString() const { return InputsText(*this, kGRULabels); }

// Clears the h input itself, since that is where the next Eval takes its initial state from.
void GRU::ResetState(Context* context) {
  context->GetTensor(h_.edge())->SetZero();
}

void GRU::CarryState(Context* context) { CopyFinalState(context, &h_out_, h_); }

BGRU::BGRU(const std::string& name, Edge* x, Edge* h, Edge* fxw, Edge* fhw,
           Edge* bxw, Edge* bhw, Edge* b)
    : RNN(name),
      x_(this),
      h_(this),
      fxw_(this),
      fhw_(this),
      bxw_(this),
      bhw_(this),
      b_(this),
      y_(this, 0),
      h_out_(this, 1),
      hq_(this, 2),
      projections_(this, 3),
      gates_(this, 4) {
  EdgeRef* refs[] = {&x_, &h_, &fxw_, &fhw_, &bxw_, &bhw_, &b_};
  Edge* edges[] = {x, h, fxw, fhw, bxw, bhw, b};
  for (int i = 0; i < 7; ++i) {
    refs[i]->Reset(edges[i]);
    inputs_.push_back(refs[i]);
  }
  outputs_ = {&y_, &h_out_};
  internal_edges_ = {&hq_, &projections_, &gates_};
}

BGRU::BGRU(cereal::BinaryInputArchive&, const std::string& name,
           const std::vector<Edge*>& inputs)
    : BGRU(name, inputs[0], inputs[1], inputs[2], inputs[3], inputs[4],
           inputs[5], inputs[6]) {}

int BGRU::type() const { return OpType::kBGRU; }

const char* BGRU::type_name() const { return kOpTypeNames[OpType::kBGRU]; }

void BGRU::Prepare(Context* context) {
  const Tensor& x = *context->GetTensor(x_.edge());
  const Tensor& h = *context->GetTensor(h_.edge());
  const Tensor& fxw = *context->GetTensor(fxw_.edge());
  const Tensor& fhw = *context->GetTensor(fhw_.edge());
  const Tensor& bxw = *context->GetTensor(bxw_.edge());
  const Tensor& bhw = *context->GetTensor(bhw_.edge());
  const Tensor& b = *context->GetTensor(b_.edge());
  GRU_CHECK(x.ndims() == 3);
  const int T = x.dim(0), B = x.dim(1), D = x.dim(2);
  GRU_CHECK(h.dtype() == DataType::kFloat32);
  GRU_CHECK(h.ndims() == 3);
  GRU_CHECK(h.dim(0) == 2);
  GRU_CHECK(h.dim(1) == B);
  const int H = h.dim(2);
  GRU_CHECK_WEIGHTS(fxw, H, D);
  GRU_CHECK_WEIGHTS(bxw, H, D);
  GRU_CHECK_WEIGHTS(fhw, H, H);
  GRU_CHECK_WEIGHTS(bhw, H, H);
  GRU_CHECK(b.dtype() == DataType::kFloat32);
  GRU_CHECK(b.ndims() == 3);
  GRU_CHECK(b.dim(0) == 2);
  GRU_CHECK(b.dim(1) == 4);
  GRU_CHECK(b.dim(2) == H);
  // The width 2H puts forward and backward columns side by side. Passing fhw alone is enough, as
  // the checks above require the same type and dims of bhw.
  DeclareGRUTensors(context, T, B, 2 * H, H, h, fhw, &y_, &h_out_, &hq_,
                    &projections_, &gates_);
}

void BGRU::Eval(Context* context) const {
  CopyInitialState(context, h_, &h_out_);
  Tensor* h_out = context->GetTensor(&h_out_);
  const int B = h_out->dim(1), H = h_out->dim(2);
  // Floats before the backward state in h_out, which is [2, B, H]: B = 2 and H = 4 give 8, while
  // the backward bias starts at 16.
  const size_t half = static_cast<size_t>(B) * H;
  const Tensor* x = context->GetTensor(x_.edge());
  const float* b = context->GetTensor(b_.edge())->const_data<float>();
  Tensor* y = context->GetTensor(&y_);
  Tensor* hq = context->GetTensor(&hq_);
  Tensor* projections = context->GetTensor(&projections_);
  Tensor* gates = context->GetTensor(&gates_);
  // Serves as a view into h_out that is pointed at one half per direction, so each final state
  // ends up directly in the output.
  DenseTensor state(nullptr, false);
  // The directions share hq, projections and gates, so they must run one after the other; in y
  // they write separate columns.
  for (bool forward : {true, false}) {
    // State [0] and bias [0] forward, [1] backward.
    ShapeFloatView(&state, B, H, h_out->data<float>() + (forward ? 0 : half));
    const EdgeRef& xw = forward ? fxw_ : bxw_;
    const EdgeRef& hw = forward ? fhw_ : bhw_;
    ComputeGRU(context, x, context->GetTensor(xw.edge()),
               context->GetTensor(hw.edge()), b + (forward ? 0 : 4 * H), y,
               &state, hq, projections, gates, approximate_, forward);
  }
}

int BGRU::Cost(Context* context) {
  const int H = context->GetTensor(&h_out_)->dim(2);
  int weights = 0;
  for (const EdgeRef* w : {&fxw_, &fhw_, &bxw_, &bhw_}) {
    weights += context->GetTensor(w->edge())->NumElements();
  }
  // 14 * H is GRU's 7 * H taken once for each direction.
  return context->GetTensor(x_.edge())->NumRows() * (weights + 14 * H);
}

std::string BGRU::ToString() const { return InputsText(*this, kBGRULabels); }

void BGRU::ResetState(Context* context) {
  context->GetTensor(h_.edge())->SetZero();
}

// BGRU::Eval does not call this, so a run by itself leaves the h input as it was.
void BGRU::CarryState(Context* context) {
  CopyFinalState(context, &h_out_, h_);
}

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar
