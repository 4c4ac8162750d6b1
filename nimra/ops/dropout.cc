/*
 * Multiplies a float tensor by a random mask that is rebuilt from a stored seed on every run. The
 * node itself holds only the keep probability; output, mask and seed live in the context, so
 * interpreters sharing a graph do not disturb each other. Prepare declares these tensors, the
 * interpreter's reset places the seed, and only then may SetSeed write it and Eval read it.
 */
#include "nimra/ops/dropout.h"

#include <cereal/archives/binary.hpp>
#include <cstring>
#include <sstream>

#include "nimra/core/context.h"
#include "nimra/core/op_registry.h"
#include "nimra/core/tensor.h"
#include "nimra/math/math.h"
#include "nimra/utils/logging.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

[[maybe_unused]] const bool kDropoutRegistered =
    RegisterOp(OpType::kDropout, 1, &LoadOp<Dropout>);

constexpr uint64_t kModulus = 2147483647;  // 2^31 − 1
constexpr uint64_t kMultiplier = 16807;
// This is 2^−31, which brings a state less one into the range from 0 to 1.
constexpr float kTwoToMinus31 = 4.656612873077392578125e-10f;

// Fills mask[0, n) with scale where the generator's uniform draw is below
// keep_prob, else 0. The generator starts at seed mod (2^31 − 1), 0 taken
// as 1.
void FillDropoutMask(uint64_t seed, float keep_prob, int n, float* mask) {
  uint64_t s = seed % kModulus;
  // A state of 0 would stay 0 under multiplication, and every draw would be the same.
  if (s == 0) s = 1;
  // A keep_prob of 0 makes this infinite, but it is then never stored, since no draw is below 0.
  const float scale = 1.0f / keep_prob;
  for (int i = 0; i < n; ++i) {
    // s stays below 2^31, so the product stays below 2^46 and cannot overflow 64 bits.
    s = s * kMultiplier % kModulus;
    // From seed 0 the first state is 16807, so u is 16806 / 2^31, about 0.0000078. The largest
    // states round up to 2^31 as floats and give exactly 1, which is dropped even when keep_prob
    // is 1.
    const float u = static_cast<float>(s - 1) * kTwoToMinus31;
    mask[i] = u < keep_prob ? scale : 0.0f;
  }
}

}  // namespace

Dropout::Dropout(const std::string& name, Edge* x, float keep_prob)
    : Node(name),
      x_(this),
      y_(this, 0),
      mask_(this, 1),
      seed_(this, 2),
      keep_prob_(keep_prob) {
  x_.Reset(x);
  inputs_.push_back(&x_);
  outputs_.push_back(&y_);
  // The order is relied on by callers that index the internal edges: mask first, seed second.
  internal_edges_.push_back(&mask_);
  internal_edges_.push_back(&seed_);
}

Dropout::Dropout(cereal::BinaryInputArchive& archive, const std::string& name,
                 const std::vector<Edge*>& inputs)
    : Dropout(name, inputs[0], 1.0f) {
  archive(keep_prob_);
}

void Dropout::Prepare(Context* context) {
  const Tensor* x = context->GetTensor(x_.edge());
  NIMRA_CHECK(x->dtype() == DataType::kFloat32);
  for (const Edge* edge : {&y_, &mask_}) {
    Tensor* t = context->AllocateTensor(edge, false, x->dtype(), x->dims(),
                                        MemoryType::kShared, false);
    SetEmptyAxes(t, x->dims());
  }
  // The seed must outlast a run, so it is persistent; the mask can be shared scratch because Eval
  // refills it each time.
  context->AllocateTensor(&seed_, false, DataType::kSizeT, {1},
                          MemoryType::kPersistent, false);
}

void Dropout::Eval(Context* context) const {
  const Tensor* x = context->GetTensor(x_.edge());
  const int n = x->NumElements();
  if (n <= 0) return;
  Tensor* y = context->GetTensor(&y_);
  Tensor* mask = context->GetTensor(&mask_);
  uint64_t seed;
  // The generator advances this local copy, which leaves the stored seed as it was.
  std::memcpy(&seed, context->GetTensor(&seed_)->raw_data(), sizeof(seed));
  FillDropoutMask(seed, keep_prob_, n, mask->data<float>());
  VectorCwiseMulVector<float, void>(
      n, x->const_data<float>(), mask->data<float>(), y->data<float>(), false);
}

int Dropout::Cost(Context* context) {
  return context->GetTensor(x_.edge())->NumElements();
}

// It can be const because the seed goes into the given context, not into the node.
void Dropout::SetSeed(Context* context, uint64_t seed) const {
  Tensor* t = context->GetTensor(&seed_);
  NIMRA_CHECK(t->raw_data() != nullptr)
      << "Dropout " << name_
      << ": SetSeed before the interpreter's reset placed the seed.";
  std::memcpy(t->raw_data(), &seed, sizeof(seed));
}

void Dropout::Save(cereal::BinaryOutputArchive& archive) const {
  Node::Save(archive);
  // The loading constructor reads this value straight after the common part of the record, so the
  // two must change together.
  archive(keep_prob_);
}

std::string Dropout::ToString() const {
  std::ostringstream keep;
  keep << std::boolalpha << static_cast<double>(keep_prob_);
  return Node::ToString() + "\nx: " + x_.ToString() +
         "\nKeepProb: " + keep.str();
}

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar
