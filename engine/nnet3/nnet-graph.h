// Directed-graph functions over plain node numbers for the nnet3 network: a
// network's node dependency graph, transposition, strongly connected
// components (Tarjan), the acyclic graph of components, a topological order,
// a text form, and the epoch of every network node, which orders the work of
// a computation.
//
//   std::vector<int32_t> epochs;
//   ComputeNnetComputationEpochs(nnet, &epochs);
//
// A graph holds one successor list per node; an edge u -> v means that v
// depends on u. The orders these functions produce are part of their
// contract: epochs, and through them compiled computations, depend on them.
#ifndef ENGINE_NNET3_NNET_GRAPH_H_
#define ENGINE_NNET3_NNET_GRAPH_H_

#include <cstdint>
#include <string>
#include <vector>

namespace kaldi {
namespace nnet3 {

class Nnet;

// The scratch record of the component search.
struct TarjanNode {
  int32_t index = -1;     // visit number, -1 until visited
  int32_t lowlink = -1;   // low-link number, -1 until visited
  bool on_stack = false;
};

// Replaces *graph with the network's dependency graph: a node's successors
// are the nodes that read it, each list ascending and without repeats. A
// node of no known type raises "Invalid node type".
void NnetToDirectedGraph(const Nnet& nnet,
                         std::vector<std::vector<int32_t>>* graph);

// Every edge reversed; the lists come out ascending (with repeats where the
// input repeats an edge).
void ComputeGraphTranspose(const std::vector<std::vector<int32_t>>& graph,
                           std::vector<std::vector<int32_t>>* graph_transpose);

// Appends the strongly connected components in the order they complete (a
// reverse topological order of the component graph); members are listed
// from the last pushed to the component's root. Pass an empty vector.
void FindSccs(const std::vector<std::vector<int32_t>>& graph,
              std::vector<std::vector<int32_t>>* sccs);
void FindSccsTarjan(const std::vector<std::vector<int32_t>>& graph,
                    std::vector<std::vector<int32_t>>* sccs);
// The recursive step of FindSccsTarjan on `node`.
void TarjanSccRecursive(int32_t node,
                        const std::vector<std::vector<int32_t>>& graph,
                        int32_t* global_index,
                        std::vector<TarjanNode>* tarjan_nodes,
                        std::vector<int32_t>* tarjan_stack,
                        std::vector<std::vector<int32_t>>* sccs);

// The graph of the components: an edge j -> c (j != c) when some edge leads
// from a member of j to a member of c; lists ascending, no repeats.
void MakeSccGraph(const std::vector<std::vector<int32_t>>& graph,
                  const std::vector<std::vector<int32_t>>& sccs,
                  std::vector<std::vector<int32_t>>* scc_graph);

// A numbering of the nodes in which every node comes before its successors;
// ties are settled by a depth-first search from the nodes in increasing
// order, successors in list order. A cycle raises "Cycle detected when
// computing the topological sorting order".
void ComputeTopSortOrder(const std::vector<std::vector<int32_t>>& graph,
                         std::vector<int32_t>* node_to_order);
// The recursive step of ComputeTopSortOrder on `node`.
void ComputeTopSortOrderRecursive(
    int32_t node, const std::vector<std::vector<int32_t>>& graph,
    std::vector<bool>* cycle_detector, std::vector<bool>* is_visited,
    std::vector<int32_t>* reversed_orders);

// "0 -> (1,2); 1 -> (2); 2 -> ()"; "" for an empty graph.
std::string PrintGraphToString(const std::vector<std::vector<int32_t>>& graph);

// The epoch of every network node: nodes in one strongly connected
// component share an epoch, and a node's epoch is above those of the other
// components it depends on. Logs the graphs at verbose level 6.
void ComputeNnetComputationEpochs(const Nnet& nnet,
                                  std::vector<int32_t>* node_to_epoch);

}  // namespace nnet3
}  // namespace kaldi

#endif  // ENGINE_NNET3_NNET_GRAPH_H_
