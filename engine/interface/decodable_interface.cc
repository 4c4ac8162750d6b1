/*
 * Supplies the base answers for optional calls: hints and cache hand-overs are dropped, no frame
 * counts as ready, and only a request for posteriors raises an error.
 */
#include "engine/interface/decodable_interface.h"

#include "util/kaldi-error.h"

namespace kaldi {

DecodableInterface::~DecodableInterface() = default;

void DecodableInterface::LogLikelihood(int frame, Vector<float>* out) {}

int DecodableInterface::NumFramesReady() const { return 0; }

void DecodableInterface::UpdateBatchSize(unsigned int batch_size) {}

void DecodableInterface::SetMatrixCacheData(std::set<void*>* cache) {}

void DecodableInterface::GetPosterior(int frame, VectorBase<float>* out) {
  KALDI_ERR << "GetPosterior function is not implemented.";
}

}  // namespace kaldi
