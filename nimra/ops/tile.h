// Repeats a tensor along each of its axes: along axis a the whole input is
// laid down m[a] times, m being the dims (never the data) of a second input,
// so the output shape is known when the graph is prepared. Moves bytes only,
// so it serves every data type.
#ifndef NIMRA_OPS_TILE_H_
#define NIMRA_OPS_TILE_H_

#include <string>
#include <vector>

#include "nimra/core/node.h"

namespace zelvar {
namespace nimra {
namespace ops {

class Tile : public Node {
 public:
  Tile(const std::string& name, Edge* x, Edge* multiplier);
  // Reads nothing; inputs after the second are ignored.
  Tile(cereal::BinaryInputArchive& archive, const std::string& name,
       const std::vector<Edge*>& inputs);

  int type() const override;
  const char* type_name() const override;
  // Equal ranks of x and the multiplier; output dim a = x.dim(a) * m.dim(a),
  // constant when x is.
  void Prepare(Context* context) override;
  // Last-axis rows are copied from x; further repetitions of a block from
  // the output already written.
  void Eval(Context* context) const override;
  // Node text, "x: <input>", "multiplier: <input>".
  std::string ToString() const override;

 private:
  EdgeRef x_;
  EdgeRef multiplier_;
  Edge y_;
};

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_OPS_TILE_H_
