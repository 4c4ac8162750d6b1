// Whole engine model files written from nodes built in code, and loaded back
// into a Graph, for the tests of the graph, the interpreter and every
// operator. FakeOps loads records of chosen operator ids as TestOps (with
// their parameter record) for as long as it lives. The Replace functions
// change one field of a written model, as a damaged file would.
#ifndef NIMRA_CORE_MODEL_WRITER_FOR_TEST_H_
#define NIMRA_CORE_MODEL_WRITER_FOR_TEST_H_

#include <cereal/archives/binary.hpp>
#include <cereal/types/string.hpp>
#include <cstdint>
#include <memory>
#include <sstream>
#include <stdexcept>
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

// The length-prefixed string as a record holds it.
inline std::string RecordString(const std::string& s) {
  const uint64_t size = s.size();
  return std::string(reinterpret_cast<const char*>(&size), 8) + s;
}

// Where the first record string `s` of the model bytes starts; throws
// std::invalid_argument when there is none.
inline size_t FindRecordString(const std::string& bytes, const std::string& s) {
  const size_t at = bytes.find(RecordString(s));
  if (at == std::string::npos) {
    throw std::invalid_argument("no string \"" + s + "\" in the model");
  }
  return at;
}

// The model bytes with the first record string `from` (a node name or an
// input name) replaced by `to` with its own length.
inline std::string ReplaceRecordString(const std::string& bytes,
                                       const std::string& from,
                                       const std::string& to) {
  std::string out = bytes;
  out.replace(FindRecordString(bytes, from), 8 + from.size(),
              RecordString(to));
  return out;
}

// The model bytes with the operator id of the record of node `name` (the
// int32 before its name) replaced by `op_id`.
inline std::string ReplaceOpId(const std::string& bytes,
                               const std::string& name, int32_t op_id) {
  const size_t at = FindRecordString(bytes, name);
  if (at < 4) throw std::invalid_argument("no record of node " + name);
  std::string out = bytes;
  out.replace(at - 4, 4, reinterpret_cast<const char*>(&op_id), 4);
  return out;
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
