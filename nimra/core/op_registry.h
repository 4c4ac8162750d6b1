// The table from operator id to load constructor that the model reader uses.
// Each operator unit registers itself at start-up, so the core needs no
// operator code and every program linking the operators can load them:
//
//   const bool kConstRegistered =
//       RegisterOp(OpType::kConst, /*num_inputs=*/0, &LoadOp<Const>);
//
// (named after its unit: the operator units are compiled together in
// batches, where file-local names meet).
// An entry also says how many input names the operator's record must list.
// Tests replace an entry for their own duration with ScopedOpRegistration.
#ifndef NIMRA_CORE_OP_REGISTRY_H_
#define NIMRA_CORE_OP_REGISTRY_H_

#include <functional>
#include <string>
#include <vector>

namespace cereal {
class BinaryInputArchive;
}  // namespace cereal

namespace zelvar {
namespace nimra {

class Edge;
class Node;

// Builds a node from its parameter record; the reader owns the result.
using OpLoader = std::function<Node*(cereal::BinaryInputArchive& archive,
                                     const std::string& name,
                                     const std::vector<Edge*>& inputs)>;

// Builds a constant from the fields of a legacy constant record.
using LegacyConstBuilder = std::function<Node*(
    const std::string& name, int dtype, const std::vector<int>& dims,
    const std::vector<char>& data, const std::vector<float>& scales)>;

struct OpEntry {
  OpLoader load;
  int num_inputs = 0;
};

// Registers the loader of op_id (1 to 72); a second registration of an id
// ends the process. Returns true, for use in a static initialiser.
bool RegisterOp(int op_id, int num_inputs, OpLoader load);
// The builder for constants of files whose version begins "0.1".
bool RegisterLegacyConst(LegacyConstBuilder build);

// The entry of op_id, or null when none is registered.
const OpEntry* FindOp(int op_id);
const LegacyConstBuilder* FindLegacyConst();

template <typename T>
Node* LoadOp(cereal::BinaryInputArchive& archive, const std::string& name,
             const std::vector<Edge*>& inputs) {
  return new T(archive, name, inputs);
}

// Replaces (or adds) an entry until destroyed, then restores the old one.
class ScopedOpRegistration {
 public:
  ScopedOpRegistration(int op_id, int num_inputs, OpLoader load);
  ~ScopedOpRegistration();
  ScopedOpRegistration(const ScopedOpRegistration&) = delete;
  ScopedOpRegistration& operator=(const ScopedOpRegistration&) = delete;

 private:
  int op_id_;
  OpEntry saved_;
};

}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_CORE_OP_REGISTRY_H_
