// The computation graph of one request: every cindex that has to be present,
// each with the cindexes it reads, numbered by cindex ids in the order they
// were added. Also the computability statuses that the graph builder assigns
// and the two availability views (CindexSet, IndexSet) through which
// descriptors and components ask whether a row can be used.
#ifndef ENGINE_NNET3_NNET_COMPUTATION_GRAPH_H_
#define ENGINE_NNET3_NNET_COMPUTATION_GRAPH_H_

#include <cstdint>
#include <deque>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/nnet3/nnet-common.h"
#include "engine/nnet3/nnet-computation.h"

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

class Nnet;

// Builds the computation graph of one request, backwards from the requested
// outputs through descriptors and components, keeping track of which
// cindexes can be computed from the supplied inputs so that only cindexes
// that can still matter are expanded; then prunes the graph to what the
// outputs use.
//
//   ComputationGraph graph;
//   ComputationGraphBuilder builder(nnet, request, &graph);
//   builder.Compute();
//   if (!builder.AllOutputsAreComputable()) ...;
//   builder.Prune();
//
// A builder serves one request on one thread. The network, the request and
// the graph (empty at the start) must outlive it.
class ComputationGraphBuilder {
 public:
  // The status the builder keeps for each cindex id, one byte each.
  enum ComputableInfo : int32_t {
    kUnknown = 0,         // not decided yet
    kComputable = 1,      // can be computed, or is supplied
    kNotComputable = 2,   // cannot be computed from what is supplied
    kWillNotCompute = 3,  // nothing usable needs it; treated as unavailable
  };

  ComputationGraphBuilder(const Nnet& nnet, const ComputationRequest& request,
                          ComputationGraph* graph);

  // Builds the graph; call once. A request that names a missing node, has no
  // output rows or lists one cindex twice raises the toolkit error, as does
  // a network that needs 10000 expansion passes.
  void Compute();

  // False when a cindex of an output node is not kComputable.
  bool AllOutputsAreComputable() const;

  // Per request output, one flag per index in the request's order: whether
  // that row is computable. Call before Prune.
  void GetComputableInfo(std::vector<std::vector<bool>>* computable) const;

  // Logs how many output rows are not computable, the request, and the
  // reasons for the first 10 of them.
  void ExplainWhyAllOutputsNotComputable() const;

  // Reduces the graph to the inputs and the cindexes the outputs use, with
  // unused optional dependencies dropped. Afterwards only the graph is
  // meant to be used.
  void Prune();

 private:
  void AddInputs();
  void AddOutputs();
  // Extends the per-id lists for a new id.
  void AddCindexId(ComputableInfo status, int32_t usable_count);
  // Refuses a cindex the request lists a second time.
  void CheckNewRequestCindex(bool is_new, const Cindex& cindex) const;
  void BuildGraphOneIter();
  void AddDependencies(int32_t cindex_id);
  // The cindexes that `cindex` reads, by its node's kind.
  void GetInputCindexes(const Cindex& cindex,
                        std::vector<Cindex>* input_cindexes) const;
  ComputableInfo ComputeComputableInfo(int32_t cindex_id) const;
  void UpdateComputableInfo(int32_t cindex_id);
  // Queues the kUnknown dependents of `cindex_id` not yet queued.
  void QueueUnknownDependents(int32_t cindex_id);
  void SetAsWillNotCompute(int32_t cindex_id);
  void UpdateAllComputableInfo();
  void IncrementUsableCount(int32_t cindex_id);
  void DecrementUsableCount(int32_t cindex_id);
  // A sampled consistency check of the stored statuses.
  void Check() const;
  void PruneDependencies(int32_t cindex_id);
  void ComputeRequiredArray(std::vector<bool>* required) const;
  void ExplainWhyNotComputable(int32_t cindex_id) const;
  // "name(n, t, x)".
  void PrintCindexId(std::ostream& os, int32_t cindex_id) const;

  const Nnet& nnet_;
  const ComputationRequest* request_;
  ComputationGraph* graph_;
  // For each id, the ids whose dependency lists contain it.
  std::vector<std::vector<int32_t>> dependents_;
  // One ComputableInfo per id.
  std::vector<char> status_;
  // Ids waiting to have their status re-evaluated, each at most once.
  std::deque<int32_t> status_queue_;
  std::vector<bool> status_queued_;
  // 1 for a requested output, plus the number of users that are usable and
  // not kNotComputable. A cindex of count 0 is not expanded.
  std::vector<int32_t> usable_count_;
  int32_t pass_index_;
  std::vector<int32_t> this_pass_queue_;
  std::vector<int32_t> next_pass_queue_;
};

// A graph of everything reachable backwards from the outputs, without
// computability tracking or pruning.
void ComputeComputationGraph(const Nnet& nnet,
                             const ComputationRequest& request,
                             ComputationGraph* graph);

namespace computation_graph {
// Adds the request's input rows as inputs of the graph.
void AddInputToGraph(const ComputationRequest& request, const Nnet& nnet,
                     ComputationGraph* graph);
// Adds the request's output rows to the graph.
void AddOutputToGraph(const ComputationRequest& request, const Nnet& nnet,
                      ComputationGraph* graph);
}  // namespace computation_graph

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

// Splits the ids of the (pruned) graph into phases: a phase can be computed
// once every earlier phase is done. Inputs form phase 0; then, epoch by
// epoch of the network's nodes, one phase per epoch of at most one node,
// and one phase per dependency level inside an epoch whose nodes form a
// recurrence. Ids are in increasing order within a phase. An id left in no
// phase (cindexes of one epoch that wait on each other) raises the toolkit
// error naming its cindex.
void ComputeComputationPhases(const Nnet& nnet, const ComputationGraph& graph,
                              std::vector<std::vector<int32_t>>* phases);

// Turns phases into steps, lists of ids of one node computed together into
// the rows of one matrix: the request's input steps, then per phase and
// component node a component's input step and its step (rows in cindex
// order, possibly reordered by the component), each followed by the
// dim-range steps that read it, last the output steps. Dim-range steps cover
// every row of their source step; missing cindexes are added to the graph.
// A request whose inputs supply no index raises the toolkit error.
void ComputeComputationSteps(const Nnet& nnet,
                             const ComputationRequest& request,
                             const std::vector<std::vector<int32_t>>& phases,
                             ComputationGraph* graph,
                             std::vector<std::vector<int32_t>>* steps);

namespace compute_computation_steps {

// One step per input of the request, rows in the request's order; returns
// the number of ids placed.
int32_t AddInputSteps(const Nnet& nnet, const ComputationRequest& request,
                      const ComputationGraph& graph,
                      std::vector<std::vector<int32_t>>* steps);
// One step per output of the request, rows in the request's order.
void AddOutputSteps(const Nnet& nnet, const ComputationRequest& request,
                    const ComputationGraph& graph,
                    std::vector<std::vector<int32_t>>* steps);
// Lets each component with kReordersIndexes reorder the rows of its step
// and of its input step (the step before it).
void ReorderIndexes(const Nnet& nnet, const ComputationRequest& request,
                    const ComputationGraph& graph,
                    std::vector<std::vector<int32_t>>* steps);

}  // namespace compute_computation_steps

}  // namespace nnet3
}  // namespace kaldi

#endif  // ENGINE_NNET3_NNET_COMPUTATION_GRAPH_H_
