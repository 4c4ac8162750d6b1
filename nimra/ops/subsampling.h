// Keeps every sf_-th slice of a tensor along one axis, starting with slice
// 0: y[…, k, …] = x[…, k·sf_, …]. Stateless: each run subsamples its own
// chunk, whose length along the axis must be a multiple of sf_, so chunked
// streams stay in step. Moves bytes only, for every data type.
#ifndef NIMRA_OPS_SUBSAMPLING_H_
#define NIMRA_OPS_SUBSAMPLING_H_

#include <cstdint>
#include <string>
#include <vector>

#include "nimra/core/node.h"
#include "nimra/core/types.h"

namespace zelvar {
namespace nimra {
namespace ops {

class Subsampling : public Node {
 public:
  // sf must be at least 2 and axis not negative.
  Subsampling(const std::string& name, Edge* x, int sf, int axis);
  // Reads int32 sf_ and axis_; a record with sf_ below 1 or a negative
  // axis_ is refused (a stored sf_ of 1 loads and copies x).
  Subsampling(cereal::BinaryInputArchive& archive, const std::string& name,
              const std::vector<Edge*>& inputs);

  int type() const override { return OpType::kSubsampling; }
  const char* type_name() const override {
    return kOpTypeNames[OpType::kSubsampling];
  }
  // The axis must exist and its size be a multiple of sf_; the output has
  // x's dims with that axis divided by sf_, x's type and constant flag.
  void Prepare(Context* context) override;
  void Eval(Context* context) const override;
  void Save(cereal::BinaryOutputArchive& archive) const override;
  // Node text and "\n", then the lines "x", "sf" and "axis", each ended by
  // a line break.
  std::string ToString() const override;

  int sf() const { return sf_; }
  int axis() const { return axis_; }

 private:
  EdgeRef x_;
  Edge y_;
  int32_t sf_;
  int32_t axis_;
};

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_OPS_SUBSAMPLING_H_
