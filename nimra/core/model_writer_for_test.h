// Whole engine model files written from nodes built in code, and loaded back
// into a Graph, for the tests of the graph, the interpreter and every
// operator. FakeOps loads records of chosen operator ids as TestOps (with
// their parameter record) for as long as it lives.
#ifndef NIMRA_CORE_MODEL_WRITER_FOR_TEST_H_
#define NIMRA_CORE_MODEL_WRITER_FOR_TEST_H_

#include <cereal/archives/binary.hpp>
#include <cereal/types/string.hpp>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "nimra/core/graph.h"
#include "nimra/core/node.h"
#include "nimra/core/node_for_test.h"
#include "nimra/core/op_registry.h"

namespace zelvar {
namespace nimra {

// Version, commit, int32 node count, each node's record, the magic. The
// nodes are given in an order where each follows the nodes it reads.
inline std::string WriteModel(const std::vector<const Node*>& nodes,
                              const std::string& version = kNimraVersion,
                              const std::string& commit = kNimraCommit,
                              int32_t magic = kModelMagic) {
  std::ostringstream out;
  {
    cereal::BinaryOutputArchive archive(out);
    archive(version, commit, static_cast<int32_t>(nodes.size()));
    for (const Node* node : nodes) node->Save(archive);
    archive(magic);
  }
  return out.str();
}

inline std::unique_ptr<Graph> LoadModel(const std::string& bytes) {
  std::istringstream in(bytes);
  return std::make_unique<Graph>(in);
}

// Registers, for its lifetime, a TestOp loader under each id (inputs are
// not required).
class FakeOps {
 public:
  explicit FakeOps(const std::vector<int>& op_ids) {
    for (int id : op_ids) {
      registrations_.push_back(std::make_unique<ScopedOpRegistration>(
          id, 0,
          [id](cereal::BinaryInputArchive& archive, const std::string& name,
               const std::vector<Edge*>& inputs) -> Node* {
            return new TestOp(archive, name, inputs, id);
          }));
    }
  }

 private:
  std::vector<std::unique_ptr<ScopedOpRegistration>> registrations_;
};

}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_CORE_MODEL_WRITER_FOR_TEST_H_
