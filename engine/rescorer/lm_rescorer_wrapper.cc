#include "engine/rescorer/lm_rescorer_wrapper.h"

namespace zelvar {
namespace {

// The cost of every word after a blocked history: 2^31, the decoder's
// infinite cost.
constexpr float kBlockedCost = 2147483648.0f;

const std::vector<uint16_t>& OrEmpty(const std::vector<uint16_t>* context) {
  static const std::vector<uint16_t> empty;
  return context != nullptr ? *context : empty;
}

}  // namespace

LMRescorerWrapper::LMRescorerWrapper(LMRescorer* rescorer, bool owns_rescorer,
                                     int cache_size)
    : rescorer_(rescorer),
      owns_rescorer_(owns_rescorer),
      app_context_(nullptr) {
  if (cache_size > 0) {
    score_cache_ = std::make_unique<ScoreCache>(cache_size);
    state_cache_ = std::make_unique<StateCache>(cache_size);
    if (rescorer_ != nullptr) rescorer_->SetRescoringCacheDelegate(this);
  }
}

LMRescorerWrapper::~LMRescorerWrapper() {
  if (rescorer_ != nullptr) {
    rescorer_->SetRescoringCacheDelegate(nullptr);
    if (owns_rescorer_) delete rescorer_;
  }
  state_cache_.reset();
  score_cache_.reset();
  query_context_.reset();
}

template <>
float LMRescorerWrapper::GetLmScore<4>(const RescoringHistoryT<4>& history,
                                       int32_t word, int32_t* match_length) {
  if (word == 0) return 0.0f;
  if (history.Slot(0) == kBlockedHistory) return kBlockedCost;
  LMHistoryCKey key;
  if (score_cache_ != nullptr) {
    key = LMHistoryCKey(static_cast<uint16_t>(word), history,
                        rescorer_->GetRescorerKey());
    auto hit = score_cache_->Peek(key);
    if (hit != score_cache_->end()) {
      if (match_length != nullptr) *match_length = hit->second.second;
      return hit->second.first;
    }
  }
  const float cost = rescorer_->GetLmScore<4>(
      history, word, OrEmpty(query_context_.get()), OrEmpty(app_context_),
      match_length, state_cache_.get());
  if (score_cache_ != nullptr) {
    score_cache_->Put(key, {cost, match_length != nullptr ? *match_length : 0});
  }
  return cost;
}

template <>
float LMRescorerWrapper::GetLmScore<8>(const RescoringHistoryT<8>& history,
                                       int32_t word, int32_t* match_length) {
  if (word == 0) return 0.0f;
  if (history.Slot(0) == kBlockedHistory) return kBlockedCost;
  return rescorer_->GetLmScore<8>(history, word, OrEmpty(query_context_.get()),
                                  OrEmpty(app_context_), match_length, nullptr);
}

void LMRescorerWrapper::SetContext(
    const std::vector<uint16_t>* app_context,
    std::unique_ptr<std::vector<uint16_t>> query_context) {
  app_context_ = app_context;
  query_context_ = std::move(query_context);
}

void LMRescorerWrapper::Reset() {
  OnCacheClear();
  query_context_.reset();
  app_context_ = nullptr;
}

void LMRescorerWrapper::OnCacheClear() {
  if (score_cache_ != nullptr) score_cache_->Clear();
  if (state_cache_ != nullptr) state_cache_->Clear();
}

}  // namespace zelvar
