// Takes a box out of a tensor in place: along each axis i, size[i] elements
// from begin[i] (stored parameters; a negative size counts from the end, -1
// to the last element). The output is a view of the box moved to the start
// of x's buffer when the interpreter finds that safe (x computed in the run,
// read by nothing after this node and shown by no Output); otherwise the
// interpreter gives the output a buffer of its own and Eval copies the box
// into it with the same walk. Record: begin and size, each a uint64 count
// and int32 entries.
#ifndef NIMRA_OPS_SLICE2_H_
#define NIMRA_OPS_SLICE2_H_

#include <string>
#include <vector>

#include "nimra/core/node.h"
#include "nimra/core/types.h"

namespace zelvar {
namespace nimra {
namespace ops {

class Slice2 : public Node {
 public:
  // begin and size must have equal lengths, begin no negative entry and
  // size no 0.
  Slice2(const std::string& name, Edge* x, const std::vector<int>& begin,
         const std::vector<int>& size);
  // Builds with no entries, reads begin and size and checks them as the
  // build constructor does; inputs after the first are ignored.
  Slice2(cereal::BinaryInputArchive& archive, const std::string& name,
         const std::vector<Edge*>& inputs);

  int type() const override { return OpType::kSlice2; }
  const char* type_name() const override {
    return kOpTypeNames[OpType::kSlice2];
  }
  // x's rank equals the entries'; on every axis begin lies inside x, a
  // positive size ends inside it and a negative one leaves at least one
  // element. The output (resolved sizes, x's type and constant flag) is
  // declared kExternal.
  void Prepare(Context* context) override;
  // An external output is pointed at x's data and the box moved to its
  // start; any other output receives a copy of the box.
  void Eval(Context* context) const override;
  // Common record, then begin and size.
  void Save(cereal::BinaryOutputArchive& archive) const override;
  // Node text, "x: <input>", "begin: [: <entries>]", "size: [: <entries>]".
  std::string ToString() const override;

 private:
  // The size of each axis of x's box, negative sizes resolved.
  std::vector<int> ResolvedSizes(const std::vector<int>& dims) const;
  // Ends the process unless the parameters fit the operator.
  void CheckParameters() const;

  EdgeRef x_;
  Edge y_;
  std::vector<int> begin_;
  std::vector<int> size_;
};

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_OPS_SLICE2_H_
