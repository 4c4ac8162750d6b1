/*
 * Turns the node dependencies of a network into one epoch number per node.
 * ComputeNnetComputationEpochs drives the chain: dependency graph, strongly connected components,
 * the acyclic graph between components, and a topological numbering that is copied back to the
 * member nodes. Component numbers are positions in the list that FindSccs fills, so that list must
 * keep its order between the steps. Both searches are recursive, so their call depth grows with
 * the length of the paths they follow.
 */
#include "engine/nnet3/nnet-graph.h"

#include <algorithm>
#include <sstream>

#include "engine/nnet3/nnet-nnet.h"
#include "util/kaldi-error.h"
#include "util/stl-utils.h"

namespace kaldi {
namespace nnet3 {

void NnetToDirectedGraph(const Nnet& nnet,
                         std::vector<std::vector<int32_t>>* graph) {
  graph->clear();
  const int32_t num_nodes = nnet.NumNodes();
  // All lists must exist before the loop, because a node may depend on a higher-numbered one: when
  // descriptor 1 reads component 2, the pass for n = 1 already writes to list 2.
  graph->resize(num_nodes);
  std::vector<int32_t> node_dependencies;
  for (int32_t n = 0; n < num_nodes; ++n) {
    const NetworkNode& node = nnet.GetNode(n);
    node_dependencies.clear();
    switch (node.node_type) {
      case kInput:
        break;
      case kDescriptor:
        node.descriptor.GetNodeDependencies(&node_dependencies);
        break;
      case kComponent:
        // The component's input descriptor node always stands right before
        // it.
        node_dependencies.push_back(n - 1);
        break;
      case kDimRange:
        node_dependencies.push_back(node.u.node_index);
        break;
      default:
        KALDI_ERR << "Invalid node type";
    }
    // A descriptor may read one node several times, for example at two offsets; without this step
    // n would be entered twice in that node's list. The successor lists need no sorting of their
    // own, since n only rises.
    SortAndUniq(&node_dependencies);
    for (int32_t dep : node_dependencies) (*graph)[dep].push_back(n);
  }
}

void ComputeGraphTranspose(const std::vector<std::vector<int32_t>>& graph,
                           std::vector<std::vector<int32_t>>* graph_transpose) {
  // The output is cleared before the input is read, so the two arguments must be different
  // objects.
  graph_transpose->clear();
  const int32_t size = static_cast<int32_t>(graph.size());
  graph_transpose->resize(size);
  for (int32_t n = 0; n < size; ++n) {
    for (int32_t dest : graph[n]) (*graph_transpose)[dest].push_back(n);
  }
}

void TarjanSccRecursive(int32_t node,
                        const std::vector<std::vector<int32_t>>& graph,
                        int32_t* global_index,
                        std::vector<TarjanNode>* tarjan_nodes,
                        std::vector<int32_t>* tarjan_stack,
                        std::vector<std::vector<int32_t>>* sccs) {
  TarjanNode& v = (*tarjan_nodes)[node];
  // Index and low-link start equal: a node counts as the root of its own component until an edge
  // leads back to an older open node.
  v.index = *global_index;
  v.lowlink = *global_index;
  ++*global_index;
  v.on_stack = true;
  tarjan_stack->push_back(node);

  for (int32_t next : graph[node]) {
    // `tarjan_nodes` is not resized during the search, so references into
    // it stay valid across the recursion.
    TarjanNode& w = (*tarjan_nodes)[next];
    if (w.index == -1) {
      TarjanSccRecursive(next, graph, global_index, tarjan_nodes, tarjan_stack,
                         sccs);
      v.lowlink = std::min(v.lowlink, w.lowlink);
    } else if (w.on_stack) {
      // Being on the stack means that w's component is still open. A visited node off the stack
      // belongs to a finished component; letting it lower the low-link would hide that v is a
      // root.
      v.lowlink = std::min(v.lowlink, w.index);
    }
  }

  // No older open node was reached, so v is a root and its component is everything from v to the
  // top of the stack. With 0 -> (1); 1 -> (2); 2 -> (1,3); 3 -> (), node 3 closes first, the edge
  // 2 -> 1 lowers node 2 to low-link 1, and node 1 then pops {2, 1}.
  if (v.lowlink == v.index) {
    std::vector<int32_t> scc;
    while (true) {
      const int32_t top = tarjan_stack->back();
      tarjan_stack->pop_back();
      (*tarjan_nodes)[top].on_stack = false;
      scc.push_back(top);
      // Entries below the root belong to components that are still open and must stay.
      if (top == node) break;
    }
    sccs->push_back(std::move(scc));
  }
}

void FindSccsTarjan(const std::vector<std::vector<int32_t>>& graph,
                    std::vector<std::vector<int32_t>>* sccs) {
  int32_t global_index = 0;
  std::vector<TarjanNode> tarjan_nodes(graph.size());
  std::vector<int32_t> tarjan_stack;
  // One start node may not reach the whole graph, so each node still unvisited starts a search.
  // The visit counter runs on across the searches.
  for (size_t n = 0; n < graph.size(); ++n) {
    if (tarjan_nodes[n].index == -1) {
      TarjanSccRecursive(static_cast<int32_t>(n), graph, &global_index,
                         &tarjan_nodes, &tarjan_stack, sccs);
    }
  }
}

void FindSccs(const std::vector<std::vector<int32_t>>& graph,
              std::vector<std::vector<int32_t>>* sccs) {
  FindSccsTarjan(graph, sccs);
}

void MakeSccGraph(const std::vector<std::vector<int32_t>>& graph,
                  const std::vector<std::vector<int32_t>>& sccs,
                  std::vector<std::vector<int32_t>>* scc_graph) {
  scc_graph->clear();
  scc_graph->resize(sccs.size());
  // The sccs must cover the whole graph: a node missing from them would keep the 0 and be taken
  // for a member of component 0.
  std::vector<int32_t> node_to_scc(graph.size(), 0);
  for (size_t c = 0; c < sccs.size(); ++c) {
    for (int32_t n : sccs[c]) node_to_scc[n] = static_cast<int32_t>(c);
  }
  for (size_t c = 0; c < sccs.size(); ++c) {
    std::vector<int32_t>& out = (*scc_graph)[c];
    for (int32_t n : sccs[c]) {
      for (int32_t dest : graph[n]) {
        const int32_t dest_scc = node_to_scc[dest];
        // Edges inside a component are dropped; kept, they would become self-loops, which
        // ComputeTopSortOrder reports as cycles.
        if (dest_scc != static_cast<int32_t>(c)) out.push_back(dest_scc);
      }
    }
    SortAndUniq(&out);
  }
}

void ComputeTopSortOrderRecursive(
    int32_t node, const std::vector<std::vector<int32_t>>& graph,
    std::vector<bool>* cycle_detector, std::vector<bool>* is_visited,
    std::vector<int32_t>* reversed_orders) {
  // The flag is set only while a node lies on the current search path, so meeting it again means
  // that the path has closed on itself.
  if ((*cycle_detector)[node]) {
    KALDI_ERR << "Cycle detected when computing the topological sorting order";
  }
  if ((*is_visited)[node]) return;
  (*cycle_detector)[node] = true;
  for (int32_t next : graph[node]) {
    ComputeTopSortOrderRecursive(next, graph, cycle_detector, is_visited,
                                 reversed_orders);
  }
  (*cycle_detector)[node] = false;
  (*is_visited)[node] = true;
  // A node is added after all its successors, so the list runs from the last in order to the
  // first.
  reversed_orders->push_back(node);
}

void ComputeTopSortOrder(const std::vector<std::vector<int32_t>>& graph,
                         std::vector<int32_t>* node_to_order) {
  const int32_t size = static_cast<int32_t>(graph.size());
  std::vector<bool> cycle_detector(size, false), is_visited(size, false);
  std::vector<int32_t> reversed_orders;
  reversed_orders.reserve(size);
  for (int32_t n = 0; n < size; ++n) {
    if (!is_visited[n]) {
      ComputeTopSortOrderRecursive(n, graph, &cycle_detector, &is_visited,
                                   &reversed_orders);
    }
  }
  // No clear is needed, since each node occurs once in reversed_orders and every slot is
  // overwritten. On a cycle the error comes earlier and *node_to_order stays as it was.
  node_to_order->resize(size);
  for (int32_t i = 0; i < size; ++i) {
    (*node_to_order)[reversed_orders[i]] = size - 1 - i;
  }
}

std::string PrintGraphToString(const std::vector<std::vector<int32_t>>& graph) {
  std::ostringstream os;
  for (size_t n = 0; n < graph.size(); ++n) {
    if (n > 0) os << "; ";
    os << n << " -> (";
    for (size_t i = 0; i < graph[n].size(); ++i) {
      if (i > 0) os << ",";
      os << graph[n][i];
    }
    os << ")";
  }
  return os.str();
}

void ComputeNnetComputationEpochs(const Nnet& nnet,
                                  std::vector<int32_t>* node_to_epoch) {
  std::vector<std::vector<int32_t>> graph;
  NnetToDirectedGraph(nnet, &graph);
  KALDI_VLOG(6) << "graph is: " << PrintGraphToString(graph);

  std::vector<std::vector<int32_t>> sccs;
  FindSccs(graph, &sccs);
  std::vector<std::vector<int32_t>> scc_graph;
  MakeSccGraph(graph, sccs, &scc_graph);
  KALDI_VLOG(6) << "scc graph is: " << PrintGraphToString(scc_graph);

  std::vector<int32_t> scc_node_to_epoch;
  ComputeTopSortOrder(scc_graph, &scc_node_to_epoch);
  if (g_kaldi_verbose_level >= 6) {
    std::ostringstream os;
    for (int32_t epoch : scc_node_to_epoch) os << epoch << ", ";
    KALDI_VLOG(6) << "scc_node_to_epoch is: " << os.str();
  }

  node_to_epoch->clear();
  node_to_epoch->resize(graph.size());
  for (size_t c = 0; c < sccs.size(); ++c) {
    // Nodes on a common cycle have no order among themselves, so they all take the number of their
    // component.
    for (int32_t n : sccs[c]) (*node_to_epoch)[n] = scc_node_to_epoch[c];
  }
}

}  // namespace nnet3
}  // namespace kaldi
