/*
 * Computes one recurrent step from projections that other nodes supply. The constructors wire
 * three inputs and one output, Prepare checks the shapes and declares the output, and Eval sums
 * the gate parts of the two projections and leaves the rest to GRUCellStep. The state has no
 * storage besides the tensor of input h, which Eval updates and ResetState clears, so a run starts
 * from what the last one left there.
 */
#include "nimra/ops/simple_gru_cell.h"

#include <cereal/archives/binary.hpp>

#include "nimra/core/context.h"
#include "nimra/core/op_registry.h"
#include "nimra/core/record.h"
#include "nimra/core/tensor.h"
#include "nimra/core/types.h"
#include "nimra/math/math.h"
#include "nimra/ops/gru.h"
#include "nimra/ops/recurrent_util.h"
#include "nimra/utils/logging.h"
#include "nimra/utils/printable.h"

// Each check names the condition it tests.
#define CELL_CHECK(condition) NIMRA_CHECK(condition) << #condition

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

[[maybe_unused]] const bool kSimpleGruCellRegistered =
    RegisterOp(OpType::kSimpleGRUCell, 3, &LoadOp<SimpleGRUCell>);

// Listed in the order in which the constructor fills inputs_, so a change to one needs the same
// change to the other.
const char* const kCellLabels[] = {"xruc", "hruc", "h"};

}  // namespace

SimpleGRUCell::SimpleGRUCell(const std::string& name, Edge* xruc, Edge* hruc,
                             Edge* h, bool reset_after)
    : RNN(name),
      xruc_(this),
      hruc_(this),
      h_(this),
      y_(this, 0),
      reset_after_(reset_after) {
  CELL_CHECK(reset_after_);
  EdgeRef* refs[] = {&xruc_, &hruc_, &h_};
  Edge* edges[] = {xruc, hruc, h};
  for (int i = 0; i < 3; ++i) {
    refs[i]->Reset(edges[i]);
    inputs_.push_back(refs[i]);
  }
  outputs_ = {&y_};
}

SimpleGRUCell::SimpleGRUCell(cereal::BinaryInputArchive& archive,
                             const std::string& name,
                             const std::vector<Edge*>& inputs)
    : SimpleGRUCell(name, inputs[0], inputs[1], inputs[2], true) {
  // The delegated call passes true, which satisfies the check there, so the value read here has to
  // be tested again.
  reset_after_ = record::ReadBool(archive);
  CELL_CHECK(reset_after_);
}

int SimpleGRUCell::type() const { return OpType::kSimpleGRUCell; }

const char* SimpleGRUCell::type_name() const {
  return kOpTypeNames[OpType::kSimpleGRUCell];
}

void SimpleGRUCell::Prepare(Context* context) {
  const Tensor& xruc = *context->GetTensor(xruc_.edge());
  const Tensor& hruc = *context->GetTensor(hruc_.edge());
  const Tensor& h = *context->GetTensor(h_.edge());
  CELL_CHECK(h.ndims() == 2);
  CELL_CHECK(xruc.ndims() == hruc.ndims());
  CELL_CHECK(xruc.ndims() <= 2);
  // With H = 4 and projections [1, 12], axis 0 must be 1 and axis 1 must agree; a [12] projection
  // skips the test for 1. Equal last dims let the check after the loop look at hruc alone: 3 * 4
  // == 12.
  for (int i = 0; i < xruc.ndims(); ++i) {
    CELL_CHECK(xruc.dim(i) == hruc.dim(i));
    if (i + 1 < xruc.ndims()) CELL_CHECK(xruc.dim(i) == 1);
  }
  CELL_CHECK(3 * h.last_dim() == hruc.last_dim());
  // The projections describe one row: further rows of h would never be
  // updated, and the matching rows of the output never written.
  NIMRA_CHECK(h.dim(0) == 1)
      << "Node " << name() << " needs a state of one row; h has dims ["
      << utils::ToString(h.dims()) << "]";
  context->AllocateTensor(&y_, xruc.is_const() && hruc.is_const(),
                          DataType::kFloat32, h.dims(), MemoryType::kShared,
                          false);
}

void SimpleGRUCell::Eval(Context* context) const {
  const float* xruc = context->GetTensor(xruc_.edge())->const_data<float>();
  Tensor* hruc = context->GetTensor(hruc_.edge());
  Tensor* h = context->GetTensor(h_.edge());
  const int H = h->last_dim();
  float* gates = hruc->data<float>();
  // A projection holds three parts of H values: for H = 4, reset at 0 to 3, update at 4 to 7,
  // candidate at 8 to 11. The sum covers the first 2H and stops there, because the reset gate
  // scales the recurrent candidate before the input-side one is added, so GRUCellStep needs those
  // two apart.
  VectorAddVector<float, void>(2 * H, xruc, gates, gates, false);
  GRUCellStep(H, gates, gates + 2 * H, xruc + 2 * H, h->data<float>(),
              context->GetTensor(&y_)->data<float>(), approximate_);
}

void SimpleGRUCell::Save(cereal::BinaryOutputArchive& archive) const {
  // The load constructor is handed the archive after the common record, so reset_after has to
  // follow it.
  Node::Save(archive);
  archive(reset_after_);
}

std::string SimpleGRUCell::ToString() const {
  return InputsText(*this, kCellLabels) +
         "\nreset_after: " + (reset_after_ ? "true" : "false");
}

void SimpleGRUCell::ResetState(Context* context) {
  context->GetTensor(h_.edge())->SetZero();
}

void SimpleGRUCell::CarryState(Context*) {}

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar
