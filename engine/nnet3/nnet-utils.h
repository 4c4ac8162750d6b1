// Questions about a whole nnet3 network: counts of its parts, whether it has
// the simple shape the acoustic model expects (input "input", output
// "output", optionally a second input "ivector"), its left and right context
// measured by trial computation graphs, and the components and nodes that
// no output uses.
//
//   int32_t left, right;
//   if (IsSimpleNnet(nnet)) ComputeSimpleNnetContext(nnet, &left, &right);
#ifndef ENGINE_NNET3_NNET_UTILS_H_
#define ENGINE_NNET3_NNET_UTILS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "engine/nnet3/nnet-computation.h"
#include "engine/nnet3/nnet-nnet.h"
#include "matrix/kaldi-vector.h"

namespace kaldi {
namespace nnet3 {

int32_t NumOutputNodes(const Nnet& nnet);
int32_t NumInputNodes(const Nnet& nnet);
// Components with the kUpdatableComponent property.
int32_t NumUpdatableComponents(const Nnet& nnet);

// An output node "output", an input node "input", and either no other input
// node or exactly one more, "ivector".
bool IsSimpleNnet(const Nnet& nnet);

// Per output of the request, one flag per requested row: whether it can be
// computed from the supplied rows. Logs the graph at verbose level 2.
void EvaluateComputationRequest(const Nnet& nnet,
                                const ComputationRequest& request,
                                std::vector<std::vector<bool>>* is_computable);

// The frames of input a simple network needs before and after an output
// frame: the largest over trials of 100 rows at every shift from 0 to the
// network's modulus. Each trial draws one value from the C library's rand()
// to label its rows. A network whose output cannot be computed from the
// trial rows raises the toolkit error.
void ComputeSimpleNnetContext(const Nnet& nnet, int32_t* left_context,
                              int32_t* right_context);

// "[ name:value ... ]" over the updatable components, taking the values of
// `vec` in order; `vec` needs one element per updatable component.
std::string PrintVectorPerUpdatableComponent(const Nnet& nnet,
                                             const VectorBase<float>& vec);

// The indexes of the components that no component node refers to,
// increasing.
void FindOrphanComponents(const Nnet& nnet, std::vector<int32_t>* components);

// The indexes of the nodes that no output node depends on, directly or
// indirectly, increasing.
void FindOrphanNodes(const Nnet& nnet, std::vector<int32_t>* nodes);

}  // namespace nnet3
}  // namespace kaldi

#endif  // ENGINE_NNET3_NNET_UTILS_H_
