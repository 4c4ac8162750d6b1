/*
 * Runs gated recurrent layers in one or two directions and registers them with the op registry.
 * Prepare checks the shapes and declares outputs and scratch; Eval then copies the initial state
 * into the final-state output, where ComputeGRU2 advances it in place, step by step. Each step
 * needs two recurrent products, because the candidate's input depends on the reset gate just
 * computed; with int8 weights both go through one quantisation buffer. The two directions of BGRU2
 * run one after the other over the same scratch. Prepare must come before Eval and Cost, which
 * read the tensors it declares.
 */
#include "nimra/ops/gru2.h"

#include <cstddef>

#include "nimra/core/context.h"
#include "nimra/core/op_registry.h"
#include "nimra/core/tensor.h"
#include "nimra/core/types.h"
#include "nimra/math/math.h"
#include "nimra/ops/recurrent_util.h"
#include "nimra/utils/basic_utils.h"
#include "nimra/utils/logging.h"

// Prepare makes many checks: each names the condition it tests.
#define GRU2_CHECK(condition) NIMRA_CHECK(condition) << #condition

// The five checks of a weight tensor [blocks, rows, cols] of x's type.
#define GRU2_CHECK_WEIGHTS(w, blocks, rows, cols) \
  GRU2_CHECK(w.dtype() == x.dtype());             \
  GRU2_CHECK(w.ndims() == 3);                     \
  GRU2_CHECK(w.dim(0) == blocks);                 \
  GRU2_CHECK(w.dim(1) == rows);                   \
  GRU2_CHECK(w.dim(2) == cols)

// The four checks of the candidate's square weights [H, H].
#define GRU2_CHECK_SQUARE(w)          \
  GRU2_CHECK(w.dtype() == x.dtype()); \
  GRU2_CHECK(w.ndims() == 2);         \
  GRU2_CHECK(w.dim(0) == H);          \
  GRU2_CHECK(w.dim(1) == H)

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

// Runs during static initialisation; nothing reads the flag, hence the attribute. The counts 6 and
// 9 must match the inputs that the archive constructors index. Because of the &&, BGRU2 is
// registered only if the first call returned true.
[[maybe_unused]] const bool kGru2Registered =
    RegisterOp(OpType::kGRU2, 6, &LoadOp<GRU2>) &&
    RegisterOp(OpType::kBGRU2, 9, &LoadOp<BGRU2>);

// The weights of one direction.
struct GRU2Weights {
  // [3, H, D]: reset, update and candidate rows, applied to the input.
  const Tensor* xw;
  // [2, H, H]: reset and update rows, applied to the unscaled state.
  const Tensor* hruw;
  // [H, H]: candidate rows, applied to the state after the reset gate has scaled it.
  const Tensor* hcw;
};

// The scratch of one layer, shared by its directions.
struct GRU2Scratch {
  Tensor* hq;           // [B, H] int8: the state, then the reset state
  Tensor* projections;  // [T, B, 3H]
  Tensor* gates;        // [B, 2H]: reset, update
  Tensor* reset;        // [B, H]: r * h
  Tensor* candidate;    // [B, H]
};

// c = a w^T, through the quantisation buffer when w is int8.
void RecurrentProduct(Context* context, Tensor* a, const Tensor* w, Tensor* hq,
                      Tensor* c) {
  // The weight's type alone picks the path. Float weights multiply a directly and leave hq
  // untouched, so hq needs no memory then.
  if (w->dtype() == DataType::kFloat32) {
    MatMul(a, w, nullptr, c, context->backend(), false);
    return;
  }
  // Overwrites whatever hq held. That is fine within a step, because the gate product is finished
  // before the reset state is quantised.
  Quantize(*static_cast<const DenseTensor*>(a), static_cast<DenseTensor*>(hq));
  MatMul(hq, w, nullptr, c, context->backend(), false);
}

// One direction over all T steps of x. state ([B, H] float) holds the
// initial state on entry and the final one on return; y ([T, B, L]) gets
// each step's state at columns [0, H) forward or [H, 2H) backward, walking
// the steps from T - 1 down; bias is the direction's [3, H].
void ComputeGRU2(Context* context, const Tensor* x, const GRU2Weights& w,
                 const float* bias, Tensor* y, Tensor* state,
                 const GRU2Scratch& scratch, bool approximate, bool forward) {
  const int T = x->dim(0), B = x->dim(1);
  // H comes from the state and L from the output: L is H for one direction and 2H for two, so one
  // routine can fill either layout.
  const int H = state->dim(1), L = y->last_dim();
  // With no steps the state stays as the caller set it, so the final state equals the initial one.
  if (T == 0) return;
  // Input projections of all steps at once, with all three biases.
  MatMul(x, w.xw, bias, scratch.projections, context->backend(), false);
  // Held as size_t so that the row offsets below are computed in the wider type rather than in
  // int.
  const size_t H3 = 3 * static_cast<size_t>(H);
  float* s = state->data<float>();
  float* g = scratch.gates->data<float>();
  float* rs = scratch.reset->data<float>();
  float* c = scratch.candidate->data<float>();
  const int offset = forward ? 0 : H;
  for (int step = 0; step < T; ++step) {
    // Backward, step 0 handles t = T - 1. Results are still stored at t, so both directions line
    // up in y by time.
    const int t = forward ? step : T - 1 - step;
    const float* xt =
        scratch.projections->data<float>() + static_cast<size_t>(t) * B * H3;
    // Computes both gates' recurrent parts for the whole batch from the previous state. It must
    // run before the loop that updates s.
    RecurrentProduct(context, state, w.hruw, scratch.hq, scratch.gates);
    for (int i = 0; i < B; ++i) {
      float* gi = g + static_cast<size_t>(i) * 2 * H;
      // The first 2H values of the projected row are the reset and update parts, bias already
      // included, so a plain addition completes the pre-activations.
      VectorAddVector<float, void>(2 * H, xt + i * H3, gi, gi, false);
      VectorSigmoid(2 * H, gi, gi, approximate);  // r, z
      // The scaled state goes to its own buffer because the interpolation below still needs the
      // unscaled s.
      VectorCwiseMulVector<float, void>(H, s + static_cast<size_t>(i) * H, gi,
                                        rs + static_cast<size_t>(i) * H, false);
    }
    // This cannot be merged with the gate product: its operand exists only once the reset gates of
    // all rows are known. It reuses hq, replacing the quantised state.
    RecurrentProduct(context, scratch.reset, w.hcw, scratch.hq,
                     scratch.candidate);
    // Finishes each row in place. For one unit with h = 0.8, z = 0.25 and c = 0.4, the new state
    // is (0.8 - 0.4) * 0.25 + 0.4 = 0.5.
    for (int i = 0; i < B; ++i) {
      float* ci = c + static_cast<size_t>(i) * H;
      float* si = s + static_cast<size_t>(i) * H;
      // The candidate block starts 2H into the projected row, after reset and update.
      VectorAddVector<float, void>(H, xt + i * H3 + 2 * H, ci, ci, false);
      VectorTanh(H, ci, ci, approximate);
      // h = (h - c) * z + c: z * h + (1 - z) * c.
      VectorInterpolate(H, g + static_cast<size_t>(i) * 2 * H + H, ci, si);
      // Rows of y are L wide, so a direction writes only its own H columns. With B = 2, H = 4, L =
      // 8, the backward row t = 1, i = 1 starts at (1 * 2 + 1) * 8 + 4 = 28.
      utils::MemCopy(
          y->data<float>() + (static_cast<size_t>(t) * B + i) * L + offset, si,
          sizeof(float) * H);
    }
  }
}

// The outputs and scratch of both layers: the common ones (the quantised
// state serves as the quantisation buffer of both products), then the gates
// [B, 2H], the reset state and the candidate [B, H].
void DeclareGRU2Tensors(Context* context, int T, int B, int L, int H,
                        const Tensor& h, const Tensor& hruw, Edge* y,
                        Edge* h_out, Edge* hq, Edge* projections, Edge* gates,
                        Edge* reset, Edge* candidate) {
  DeclareGRUSequenceTensors(context, T, B, L, H, h, hruw, y, h_out, hq,
                            projections);
  // The scratch covers one step of one direction, except the projections, which span all T steps.
  // Nothing in it has to survive from one run to the next, unlike the final state.
  context->AllocateTensor(gates, false, DataType::kFloat32, {B, 2 * H},
                          MemoryType::kShared, false);
  for (Edge* e : {reset, candidate}) {
    context->AllocateTensor(e, false, DataType::kFloat32, {B, H},
                            MemoryType::kShared, false);
  }
}

// The order must follow that of inputs_ in the constructor, since the labels are matched to the
// inputs by position.
const char* const kGRU2Labels[] = {"x", "h", "xw", "hruw", "hcw", "b"};
// Forward weights come before backward ones, in the same order as BGRU2's inputs_.
const char* const kBGRU2Labels[] = {"x",   "h",     "fxw",  "fhruw", "fhcw",
                                    "bxw", "bhruw", "bhcw", "b"};

}  // namespace

GRU2::GRU2(const std::string& name, Edge* x, Edge* h, Edge* xw, Edge* hruw,
           Edge* hcw, Edge* b)
    : RNN(name),
      x_(this),
      h_(this),
      xw_(this),
      hruw_(this),
      hcw_(this),
      b_(this),
      y_(this, 0),
      h_out_(this, 1),
      hq_(this, 2),
      projections_(this, 3),
      gates_(this, 4),
      reset_(this, 5),
      candidate_(this, 6) {
  // The two arrays run in parallel: entry i of edges is bound to entry i of refs. The same order
  // becomes the input order of inputs_, of the saved record and of the printed text.
  EdgeRef* refs[] = {&x_, &h_, &xw_, &hruw_, &hcw_, &b_};
  Edge* edges[] = {x, h, xw, hruw, hcw, b};
  for (int i = 0; i < 6; ++i) {
    refs[i]->Reset(edges[i]);
    inputs_.push_back(refs[i]);
  }
  // The positions continue the indices given to the edges above: outputs 0 and 1, then scratch 2
  // to 6. Keep both lists and indices in step when adding a tensor.
  outputs_ = {&y_, &h_out_};
  internal_edges_ = {&hq_, &projections_, &gates_, &reset_, &candidate_};
}

// Indexes inputs without a size check, relying on the count given at registration. The indices
// follow the order in which inputs_ is filled.
GRU2::GRU2(cereal::BinaryInputArchive&, const std::string& name,
           const std::vector<Edge*>& inputs)
    : GRU2(name, inputs[0], inputs[1], inputs[2], inputs[3], inputs[4],
           inputs[5]) {}

int GRU2::type() const { return OpType::kGRU2; }

const char* GRU2::type_name() const { return kOpTypeNames[OpType::kGRU2]; }

// T, B and D are taken from x and H from h; every other shape is checked against these. Each rank
// is checked before the dimensions that depend on it are read.
void GRU2::Prepare(Context* context) {
  const Tensor& x = *context->GetTensor(x_.edge());
  const Tensor& h = *context->GetTensor(h_.edge());
  const Tensor& xw = *context->GetTensor(xw_.edge());
  const Tensor& hruw = *context->GetTensor(hruw_.edge());
  const Tensor& hcw = *context->GetTensor(hcw_.edge());
  const Tensor& b = *context->GetTensor(b_.edge());
  GRU2_CHECK(x.ndims() == 3);
  const int T = x.dim(0), B = x.dim(1), D = x.dim(2);
  GRU2_CHECK(h.dtype() == DataType::kFloat32);
  GRU2_CHECK(h.ndims() == 2);
  GRU2_CHECK(h.dim(0) == B);
  const int H = h.dim(1);
  // The outer macro substitutes its arguments before GRU2_CHECK turns the condition into text, so
  // a failure names the real tensor and count, as in "hruw.dim(0) == 2".
  GRU2_CHECK_WEIGHTS(xw, 3, H, D);
  GRU2_CHECK_WEIGHTS(hruw, 2, H, H);
  GRU2_CHECK_SQUARE(hcw);
  GRU2_CHECK(b.dtype() == DataType::kFloat32);
  GRU2_CHECK(b.ndims() == 2);
  GRU2_CHECK(b.dim(0) == 3);
  GRU2_CHECK(b.dim(1) == H);
  // The output width L equals H here, as there is a single direction.
  DeclareGRU2Tensors(context, T, B, H, H, h, hruw, &y_, &h_out_, &hq_,
                     &projections_, &gates_, &reset_, &candidate_);
}

void GRU2::Eval(Context* context) const {
  // The final-state output doubles as the working state, so input h keeps its old value until
  // CarryState runs at the end.
  context->GetTensor(&h_out_)->CopyFrom(*context->GetTensor(h_.edge()), 0);
  const GRU2Weights w = {context->GetTensor(xw_.edge()),
                         context->GetTensor(hruw_.edge()),
                         context->GetTensor(hcw_.edge())};
  const GRU2Scratch scratch = {
      context->GetTensor(&hq_), context->GetTensor(&projections_),
      context->GetTensor(&gates_), context->GetTensor(&reset_),
      context->GetTensor(&candidate_)};
  ComputeGRU2(context, context->GetTensor(x_.edge()), w,
              context->GetTensor(b_.edge())->const_data<float>(),
              context->GetTensor(&y_), context->GetTensor(&h_out_), scratch,
              approximate_, true);
  // A virtual call, so that a derived layer's hand-over runs. It changes
  // only the context's tensors, never the node.
  const_cast<GRU2*>(this)->CarryState(context);
}

// Reads H from the declared final state, so Prepare must have run. With T = 5, B = 2, D = 3, H = 4
// the weights hold 36 + 32 + 16 = 84 elements, giving 10 * (84 + 28) = 1120.
int GRU2::Cost(Context* context) {
  const int H = context->GetTensor(&h_out_)->dim(1);
  int weights = 0;
  for (const EdgeRef* w : {&xw_, &hruw_, &hcw_}) {
    weights += context->GetTensor(w->edge())->NumElements();
  }
  return context->GetTensor(x_.edge())->NumRows() * (weights + 7 * H);
}

std::string GRU2::ToString() const { return InputsText(*this, kGRU2Labels); }

void GRU2::ResetState(Context* context) {
  context->GetTensor(h_.edge())->SetZero();
}

void GRU2::CarryState(Context* context) {
  context->GetTensor(h_.edge())->CopyFrom(*context->GetTensor(&h_out_), 0);
}

BGRU2::BGRU2(const std::string& name, Edge* x, Edge* h, Edge* fxw, Edge* fhruw,
             Edge* fhcw, Edge* bxw, Edge* bhruw, Edge* bhcw, Edge* b)
    : RNN(name),
      x_(this),
      h_(this),
      fxw_(this),
      fhruw_(this),
      fhcw_(this),
      bxw_(this),
      bhruw_(this),
      bhcw_(this),
      b_(this),
      y_(this, 0),
      h_out_(this, 1),
      hq_(this, 2),
      projections_(this, 3),
      gates_(this, 4),
      reset_(this, 5),
      candidate_(this, 6) {
  EdgeRef* refs[] = {&x_,   &h_,     &fxw_,  &fhruw_, &fhcw_,
                     &bxw_, &bhruw_, &bhcw_, &b_};
  // Forward and backward weights have equal shapes, so Prepare cannot notice if the two groups are
  // swapped; only this order keeps them apart.
  Edge* edges[] = {x, h, fxw, fhruw, fhcw, bxw, bhruw, bhcw, b};
  for (int i = 0; i < 9; ++i) {
    refs[i]->Reset(edges[i]);
    inputs_.push_back(refs[i]);
  }
  outputs_ = {&y_, &h_out_};
  internal_edges_ = {&hq_, &projections_, &gates_, &reset_, &candidate_};
}

BGRU2::BGRU2(cereal::BinaryInputArchive&, const std::string& name,
             const std::vector<Edge*>& inputs)
    : BGRU2(name, inputs[0], inputs[1], inputs[2], inputs[3], inputs[4],
            inputs[5], inputs[6], inputs[7], inputs[8]) {}

int BGRU2::type() const { return OpType::kBGRU2; }

const char* BGRU2::type_name() const { return kOpTypeNames[OpType::kBGRU2]; }

void BGRU2::Prepare(Context* context) {
  const Tensor& x = *context->GetTensor(x_.edge());
  const Tensor& h = *context->GetTensor(h_.edge());
  const Tensor& fxw = *context->GetTensor(fxw_.edge());
  const Tensor& fhruw = *context->GetTensor(fhruw_.edge());
  const Tensor& fhcw = *context->GetTensor(fhcw_.edge());
  const Tensor& bxw = *context->GetTensor(bxw_.edge());
  const Tensor& bhruw = *context->GetTensor(bhruw_.edge());
  const Tensor& bhcw = *context->GetTensor(bhcw_.edge());
  const Tensor& b = *context->GetTensor(b_.edge());
  GRU2_CHECK(x.ndims() == 3);
  const int T = x.dim(0), B = x.dim(1), D = x.dim(2);
  GRU2_CHECK(h.dtype() == DataType::kFloat32);
  GRU2_CHECK(h.ndims() == 3);
  GRU2_CHECK(h.dim(0) == 2);
  GRU2_CHECK(h.dim(1) == B);
  const int H = h.dim(2);
  GRU2_CHECK_WEIGHTS(fxw, 3, H, D);
  GRU2_CHECK_WEIGHTS(bxw, 3, H, D);
  GRU2_CHECK_WEIGHTS(fhruw, 2, H, H);
  GRU2_CHECK_WEIGHTS(bhruw, 2, H, H);
  GRU2_CHECK_SQUARE(fhcw);
  GRU2_CHECK_SQUARE(bhcw);
  GRU2_CHECK(b.dtype() == DataType::kFloat32);
  GRU2_CHECK(b.ndims() == 3);
  GRU2_CHECK(b.dim(0) == 2);
  GRU2_CHECK(b.dim(1) == 3);
  GRU2_CHECK(b.dim(2) == H);
  // L is 2H to hold both directions side by side. Passing fhruw alone is enough, as the checks
  // above force all six weights to x's type.
  DeclareGRU2Tensors(context, T, B, 2 * H, H, h, fhruw, &y_, &h_out_, &hq_,
                     &projections_, &gates_, &reset_, &candidate_);
}

void BGRU2::Eval(Context* context) const {
  Tensor* h_out = context->GetTensor(&h_out_);
  h_out->CopyFrom(*context->GetTensor(h_.edge()), 0);
  const int B = h_out->dim(1), H = h_out->dim(2);
  // Number of floats in one direction's state; the backward half of [2, B, H] begins there.
  const size_t half = static_cast<size_t>(B) * H;
  const Tensor* x = context->GetTensor(x_.edge());
  const float* b = context->GetTensor(b_.edge())->const_data<float>();
  Tensor* y = context->GetTensor(&y_);
  const GRU2Scratch scratch = {
      context->GetTensor(&hq_), context->GetTensor(&projections_),
      context->GetTensor(&gates_), context->GetTensor(&reset_),
      context->GetTensor(&candidate_)};
  // A view without storage of its own, pointed at one half of h_out in each pass. ComputeGRU2
  // therefore writes the final state straight into the output, with no copy back.
  DenseTensor state(nullptr, false);
  for (bool forward : {true, false}) {
    // State [0] and bias [0] forward, [1] backward.
    ShapeFloatView(&state, B, H, h_out->data<float>() + (forward ? 0 : half));
    const GRU2Weights w = {
        context->GetTensor(forward ? fxw_.edge() : bxw_.edge()),
        context->GetTensor(forward ? fhruw_.edge() : bhruw_.edge()),
        context->GetTensor(forward ? fhcw_.edge() : bhcw_.edge())};
    // The bias of one direction spans 3H floats, so with H = 4 the backward one starts at 12. The
    // second pass overwrites the projections and other scratch but writes different columns of y.
    ComputeGRU2(context, x, w, b + (forward ? 0 : 3 * H), y, &state, scratch,
                approximate_, forward);
  }
}

// As for GRU2, but H is dimension 2 of the [2, B, H] state. The same sizes give 10 * (2 * 84 + 56)
// = 2240.
int BGRU2::Cost(Context* context) {
  const int H = context->GetTensor(&h_out_)->dim(2);
  int weights = 0;
  for (const EdgeRef* w : {&fxw_, &fhruw_, &fhcw_, &bxw_, &bhruw_, &bhcw_}) {
    weights += context->GetTensor(w->edge())->NumElements();
  }
  return context->GetTensor(x_.edge())->NumRows() * (weights + 14 * H);
}

std::string BGRU2::ToString() const { return InputsText(*this, kBGRU2Labels); }

// One call clears both directions, since h holds the two states in a single tensor.
void BGRU2::ResetState(Context* context) {
  context->GetTensor(h_.edge())->SetZero();
}

// Eval does not call this; a caller that wants the states to continue must do so after a run, once
// output 1 holds the final states.
void BGRU2::CarryState(Context* context) {
  context->GetTensor(h_.edge())->CopyFrom(*context->GetTensor(&h_out_), 0);
}

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar
