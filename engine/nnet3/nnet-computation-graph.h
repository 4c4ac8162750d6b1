// The computation graph of one request: every cindex that has to be present,
// each with the cindexes it reads, numbered by cindex ids in the order they
// were added. Also the computability statuses that the graph builder assigns
// and the two availability views (CindexSet, IndexSet) through which
// descriptors and components ask whether a row can be used.
#ifndef ENGINE_NNET3_NNET_COMPUTATION_GRAPH_H_
#define ENGINE_NNET3_NNET_COMPUTATION_GRAPH_H_

#include <cstdint>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/nnet3/nnet-common.h"

namespace kaldi {
namespace nnet3 {

struct ComputationGraph {
  // The cindex of each id.
  std::vector<Cindex> cindexes;
  // True for a cindex added as an input of the request (supplied, never
  // computed).
  std::vector<bool> is_input;
  // For each id, the ids of the cindexes it reads; empty for inputs.
  std::vector<std::vector<int32_t>> dependencies;

  // The id of `cindex`. A present cindex keeps its id and its input flag
  // (*is_new = false); an absent one is appended with `input` and no
  // dependencies (*is_new = true).
  int32_t GetCindexId(const Cindex& cindex, bool input, bool* is_new);
  // The id of `cindex`, or -1 when it is absent.
  int32_t GetCindexId(const Cindex& cindex) const;

  // Keeps the ids whose flag is set (one flag per id), in their order, and
  // maps the dependency lists to the new ids. A kept cindex that depends on
  // a dropped one raises the toolkit error and leaves the graph unchanged.
  void Renumber(const std::vector<bool>& keep);

  // A text dump, one line per node, at most 50 cindexes per node and 5
  // dependencies per cindex.
  void Print(std::ostream& os,
             const std::vector<std::string>& node_names) const;

 private:
  std::unordered_map<Cindex, int32_t, CindexHasher> cindex_to_cindex_id_;
};

class ComputationGraphBuilder {
 public:
  // The status the builder keeps for each cindex id, one byte each.
  enum ComputableInfo {
    kUnknown = 0,         // not decided yet
    kComputable = 1,      // can be computed, or is supplied
    kNotComputable = 2,   // cannot be computed from what is supplied
    kWillNotCompute = 3,  // nothing usable needs it; treated as unavailable
  };
};

// The status's name, or "[invalid enum value]".
std::ostream& operator<<(std::ostream& os,
                         const ComputationGraphBuilder::ComputableInfo& info);

// Whether a cindex is available: present in the graph, and (with statuses)
// kComputable, or kUnknown too when unknown is treated as computable.
class CindexSet {
 public:
  // Every cindex present in the graph is available.
  explicit CindexSet(const ComputationGraph& graph);
  // `is_computable` holds one ComputableInfo per cindex id.
  CindexSet(const ComputationGraph& graph,
            const std::vector<char>& is_computable,
            bool treat_unknown_as_computable);

  bool operator()(const Cindex& cindex) const;

 private:
  const ComputationGraph& graph_;
  const std::vector<char>* is_computable_;
  bool treat_unknown_as_computable_;
};

// The same question as CindexSet for the rows of one fixed node.
class IndexSet {
 public:
  IndexSet(const ComputationGraph& graph,
           const std::vector<char>& is_computable, int32_t node_id,
           bool treat_unknown_as_computable);

  bool operator()(const Index& index) const;

 private:
  const ComputationGraph& graph_;
  const std::vector<char>& is_computable_;
  int32_t node_id_;
  bool treat_unknown_as_computable_;
};

}  // namespace nnet3
}  // namespace kaldi

#endif  // ENGINE_NNET3_NNET_COMPUTATION_GRAPH_H_
