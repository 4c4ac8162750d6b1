// Converts every element of a tensor to another of the engine's data types
// (float32, int8, uint8, int32, char, size_t), keeping the dims. Floats
// truncate toward zero (out-of-range values get fixed results, never
// undefined behaviour); integers keep their low bits or widen by their
// signedness; integers to float round to nearest.
#ifndef NIMRA_OPS_CAST_H_
#define NIMRA_OPS_CAST_H_

#include <cstdint>
#include <string>
#include <vector>

#include "nimra/core/node.h"

namespace zelvar {
namespace nimra {
namespace ops {

class Cast : public Node {
 public:
  Cast(const std::string& name, Edge* x, int dtype);
  // Reads the int32 target type (not validated: a type without an element
  // size is refused when the arena is planned).
  Cast(cereal::BinaryInputArchive& archive, const std::string& name,
       const std::vector<Edge*>& inputs);

  int type() const override;
  const char* type_name() const override;
  // The target must differ from x's type; y: x's dims, constant flag and a
  // buffer of its own.
  void Prepare(Context* context) override;
  // A source or target type outside 1 to 6 ends the process with "Unknown
  // data type:" and the type's name.
  void Eval(Context* context) const override;
  void Save(cereal::BinaryOutputArchive& archive) const override;
  // Node text, then "x" and "DType" (the target's name; a code without a
  // name throws std::out_of_range).
  std::string ToString() const override;

 private:
  EdgeRef x_;
  Edge y_;
  int32_t dtype_;
};

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_OPS_CAST_H_
