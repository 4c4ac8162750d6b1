// Questions about a whole nnet3 network: the components and nodes that no
// output uses.
//
//   std::vector<int32_t> unused;
//   FindOrphanComponents(nnet, &unused);
#ifndef ENGINE_NNET3_NNET_UTILS_H_
#define ENGINE_NNET3_NNET_UTILS_H_

#include <cstdint>
#include <vector>

#include "engine/nnet3/nnet-nnet.h"

namespace kaldi {
namespace nnet3 {

// The indexes of the components that no component node refers to,
// increasing.
void FindOrphanComponents(const Nnet& nnet, std::vector<int32_t>* components);

// The indexes of the nodes that no output node depends on, directly or
// indirectly, increasing.
void FindOrphanNodes(const Nnet& nnet, std::vector<int32_t>* nodes);

}  // namespace nnet3
}  // namespace kaldi

#endif  // ENGINE_NNET3_NNET_UTILS_H_
