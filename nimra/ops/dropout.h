// Inverted dropout that stays active at inference: each element of a float
// tensor is kept and scaled by 1/KeepProb or set to 0, from the
// minimal-standard generator (16807, modulus 2^31 − 1) started at a 64-bit
// seed kept in the interpreter's context. Eval never changes the seed, so a
// seed gives the same mask on every run; model classes set it per request
// through Interpreter::GetDropout and SetSeed.
#ifndef NIMRA_OPS_DROPOUT_H_
#define NIMRA_OPS_DROPOUT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "nimra/core/node.h"
#include "nimra/core/types.h"

namespace zelvar {
namespace nimra {
namespace ops {

class Dropout : public Node {
 public:
  Dropout(const std::string& name, Edge* x, float keep_prob);
  // Reads the float32 KeepProb (not validated).
  Dropout(cereal::BinaryInputArchive& archive, const std::string& name,
          const std::vector<Edge*>& inputs);

  int type() const override { return OpType::kDropout; }
  const char* type_name() const override {
    return kOpTypeNames[OpType::kDropout];
  }
  // x must be kFloat32. Declares the output and the mask scratch (x's type
  // and dims, shared, never constant) and the persistent kSizeT seed.
  void Prepare(Context* context) override;
  void Eval(Context* context) const override;
  // The element count of x.
  int Cost(Context* context) override;
  void Save(cereal::BinaryOutputArchive& archive) const override;
  // Node text, then "x" and "KeepProb".
  std::string ToString() const override;

  // Stores the seed of the later runs in the context; valid once the
  // interpreter has prepared and reset (the context must have placed the
  // seed tensor).
  void SetSeed(Context* context, uint64_t seed) const;

  float keep_prob() const { return keep_prob_; }

 private:
  EdgeRef x_;
  Edge y_;
  Edge mask_;
  Edge seed_;
  float keep_prob_;
};

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_OPS_DROPOUT_H_
