/*
 * Answers structural questions about a network by scanning its nodes and components, and measures
 * its context by experiment. For each shift the context path builds a request of consecutive
 * frames, passes it through EvaluateComputationRequest to learn which output rows are computable,
 * and counts the missing rows at both ends; the largest counts win. Orphan nodes are found by
 * walking dependencies back from the outputs, whereas orphan components need just one pass over
 * the component nodes.
 */
#include "engine/nnet3/nnet-utils.h"

#include <cstdlib>
#include <sstream>

#include "engine/nnet3/nnet-computation-graph.h"
#include "engine/nnet3/nnet-graph.h"
#include "util/kaldi-error.h"

namespace kaldi {
namespace nnet3 {
namespace {

// Bounds what a trial can measure: if each output needs 60 frames on the left and 40 on the right,
// no row is computable.
constexpr int32_t kContextTrialRows = 100;

// The context measured from one trial: 100 input and output rows starting
// at frame `input_start`.
void ComputeSimpleNnetContextForShift(const Nnet& nnet, int32_t input_start,
                                      int32_t* left_context,
                                      int32_t* right_context) {
  // Only labels the trial's rows.
  const int32_t n = std::rand() % 10;
  IoSpecification input, output, ivector;
  input.name = "input";
  output.name = "output";
  ivector.name = "ivector";
  for (int32_t t = input_start; t < input_start + kContextTrialRows; ++t) {
    input.indexes.push_back(Index(n, t, 0));
    output.indexes.push_back(Index(n, t, 0));
  }
  // The ivector gets one row at time 0 whatever the shift, so output rows are computable only if
  // the network maps its ivector reads to that time.
  ivector.indexes.push_back(Index(n, 0, 0));

  ComputationRequest request;
  request.inputs.push_back(input);
  if (nnet.GetNodeIndex("ivector") != -1) request.inputs.push_back(ivector);
  request.outputs.push_back(output);

  std::vector<std::vector<bool>> computable;
  EvaluateComputationRequest(nnet, request, &computable);
  const std::vector<bool>& flags = computable[0];
  // With start 0 and reads at t - 2 and t + 3, rows 0 and 1 fail, rows 2 to 96 succeed and row 97
  // fails again. That gives first_ok 2 and first_not_ok 97, hence left 2 and right 100 - 97 = 3.
  int32_t first_ok = 0;
  while (first_ok < kContextTrialRows && !flags[first_ok]) ++first_ok;
  int32_t first_not_ok = first_ok;
  while (first_not_ok < kContextTrialRows && flags[first_not_ok]) {
    ++first_not_ok;
  }
  // Without this stop, flags that are all false would be reported as a left context of 100 and a
  // right context of 0.
  if (first_ok == kContextTrialRows) {
    KALDI_ERR << "No outputs were computable (perhaps not a simple nnet?)";
  }
  *left_context = first_ok;
  *right_context = kContextTrialRows - first_not_ok;
}

}  // namespace

int32_t NumOutputNodes(const Nnet& nnet) {
  int32_t ans = 0;
  for (int32_t n = 0; n < nnet.NumNodes(); ++n) ans += nnet.IsOutputNode(n);
  return ans;
}

int32_t NumInputNodes(const Nnet& nnet) {
  int32_t ans = 0;
  for (int32_t n = 0; n < nnet.NumNodes(); ++n) ans += nnet.IsInputNode(n);
  return ans;
}

int32_t NumUpdatableComponents(const Nnet& nnet) {
  int32_t ans = 0;
  for (int32_t c = 0; c < nnet.NumComponents(); ++c) {
    if (nnet.GetComponent(c)->Properties() & kUpdatableComponent) ++ans;
  }
  return ans;
}

bool IsSimpleNnet(const Nnet& nnet) {
  const int32_t output = nnet.GetNodeIndex("output");
  // The -1 test comes first, so that the node query is made only with an index that was found.
  if (output == -1 || !nnet.IsOutputNode(output)) return false;
  const int32_t input = nnet.GetNodeIndex("input");
  if (input == -1 || !nnet.IsInputNode(input)) return false;
  const int32_t num_inputs = NumInputNodes(nnet);
  if (num_inputs == 1) return true;
  const int32_t ivector = nnet.GetNodeIndex("ivector");
  // A third input fails the test even when "ivector" is among the three.
  return num_inputs == 2 && ivector != -1 && nnet.IsInputNode(ivector);
}

void EvaluateComputationRequest(
    const Nnet& nnet, const ComputationRequest& request,
    std::vector<std::vector<bool>>* is_computable) {
  ComputationGraph graph;
  ComputationGraphBuilder builder(nnet, request, &graph);
  builder.Compute();
  builder.GetComputableInfo(is_computable);
  // The graph is turned into text only when it will be logged, since that string can be large.
  if (g_kaldi_verbose_level >= 2) {
    std::ostringstream graph_text;
    graph.Print(graph_text, nnet.GetNodeNames());
    KALDI_VLOG(2) << "Graph is " << graph_text.str();
  }
}

void ComputeSimpleNnetContext(const Nnet& nnet, int32_t* left_context,
                              int32_t* right_context) {
  const int32_t modulus = nnet.Modulus();
  int32_t left = 0, right = 0;
  // Both ends are included, so modulus 3 runs four trials. Where the need depends on t modulo the
  // period, a trial may start or end on a frame that needs little, so each side takes its own
  // maximum and the two may come from different shifts.
  for (int32_t shift = 0; shift <= modulus; ++shift) {
    int32_t this_left, this_right;
    ComputeSimpleNnetContextForShift(nnet, shift, &this_left, &this_right);
    if (shift == 0 || this_left > left) left = this_left;
    if (shift == 0 || this_right > right) right = this_right;
  }
  *left_context = left;
  *right_context = right;
}

std::string PrintVectorPerUpdatableComponent(const Nnet& nnet,
                                             const VectorBase<float>& vec) {
  std::ostringstream os;
  os << "[ ";
  int32_t i = 0;
  for (int32_t c = 0; c < nnet.NumComponents(); ++c) {
    if (nnet.GetComponent(c)->Properties() & kUpdatableComponent) {
      // The position in vec advances only here, so it falls behind c once a component of another
      // kind has been passed.
      os << nnet.GetComponentName(c) << ":" << vec(i++) << " ";
    }
  }
  os << "]";
  return os.str();
}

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
  // Entries are taken from the back, so the walk is depth first; the order has no effect on the
  // resulting set.
  std::vector<int32_t> queue;
  for (int32_t n = 0; n < num_nodes; ++n) {
    if (nnet.IsOutputNode(n)) queue.push_back(n);
  }
  while (!queue.empty()) {
    const int32_t n = queue.back();
    queue.pop_back();
    // A node is queued once per reader, so it can turn up repeatedly. Skipping visited nodes also
    // ends the walk when a recurrent network contains a cycle.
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
