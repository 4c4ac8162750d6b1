#include "server/query_corrector/poi_corrector.h"

#include "util/kaldi-error.h"

namespace zelvar {

QueryCorrector::~QueryCorrector() = default;

PoiCorrector::PoiCorrector(const PoiCorrectorConfig& config,
                           WordSegmenter* segmenter)
    : language_(config.language()) {
  KALDI_ERR << "PoiCorrector is not built yet (language \""
            << config.language() << "\")";
}

PoiCorrector::~PoiCorrector() = default;

bool PoiCorrector::CorrectQuery(const Query& query,
                                CorrectedResult* result) const {
  KALDI_ERR << "PoiCorrector is not built yet";
  return false;  // not reached: KALDI_ERR throws
}

bool PoiCorrector::ReloadModel(const std::string& path) {
  KALDI_ERR << "PoiCorrector is not built yet (model " << path << ")";
  return false;  // not reached: KALDI_ERR throws
}

}  // namespace zelvar
