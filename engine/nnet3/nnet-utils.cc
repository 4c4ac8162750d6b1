#include "engine/nnet3/nnet-utils.h"

#include "engine/nnet3/nnet-graph.h"

namespace kaldi {
namespace nnet3 {

void FindOrphanComponents(const Nnet& nnet, std::vector<int32_t>* components) {
  const int32_t num_components = nnet.NumComponents();
  std::vector<bool> is_used(num_components, false);
  for (int32_t n = 0; n < nnet.NumNodes(); ++n) {
    if (nnet.IsComponentNode(n)) {
      is_used[nnet.GetNode(n).u.component_index] = true;
    }
  }
  components->clear();
  for (int32_t c = 0; c < num_components; ++c) {
    if (!is_used[c]) components->push_back(c);
  }
}

void FindOrphanNodes(const Nnet& nnet, std::vector<int32_t>* nodes) {
  std::vector<std::vector<int32_t>> depend_on_graph, dependency_graph;
  NnetToDirectedGraph(nnet, &depend_on_graph);
  // In the transpose, a node's list holds the nodes it reads.
  ComputeGraphTranspose(depend_on_graph, &dependency_graph);

  const int32_t num_nodes = nnet.NumNodes();
  std::vector<bool> node_is_required(num_nodes, false);
  std::vector<int32_t> queue;
  for (int32_t n = 0; n < num_nodes; ++n) {
    if (nnet.IsOutputNode(n)) queue.push_back(n);
  }
  while (!queue.empty()) {
    const int32_t n = queue.back();
    queue.pop_back();
    if (node_is_required[n]) continue;
    node_is_required[n] = true;
    for (int32_t dep : dependency_graph[n]) queue.push_back(dep);
  }
  nodes->clear();
  for (int32_t n = 0; n < num_nodes; ++n) {
    if (!node_is_required[n]) nodes->push_back(n);
  }
}

}  // namespace nnet3
}  // namespace kaldi
