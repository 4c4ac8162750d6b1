// Looks up rows of a two-dimensional table by int32 ids: the output holds,
// for every id in order, the table row of that index. The table is an input
// of any data type; rows are copied as bytes (a quantised table's rows
// without their scales).
#ifndef NIMRA_OPS_EMBEDDING_H_
#define NIMRA_OPS_EMBEDDING_H_

#include <string>
#include <vector>

#include "nimra/core/node.h"

namespace zelvar {
namespace nimra {
namespace ops {

class Embedding : public Node {
 public:
  Embedding(const std::string& name, Edge* x, Edge* table);
  // Reads nothing; inputs after the second are ignored.
  Embedding(cereal::BinaryInputArchive& archive, const std::string& name,
            const std::vector<Edge*>& inputs);

  int type() const override;
  const char* type_name() const override;
  // int32 ids of any dims and a table of two dims; the output has the ids'
  // dims and one more axis of the table's width, in the table's type.
  void Prepare(Context* context) override;
  // Every id must index a row of the table.
  void Eval(Context* context) const override;
  // Node text, "x: <ids>", "table: <table>".
  std::string ToString() const override;

 private:
  EdgeRef x_;
  EdgeRef table_;
  Edge y_;
};

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_OPS_EMBEDDING_H_
