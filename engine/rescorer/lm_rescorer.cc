#include "engine/rescorer/lm_rescorer.h"

#include "base/registry.h"

namespace zelvar {

LMRescorer::LMRescorer() : config_version_(0) {}

LMRescorer::LMRescorer(const LMRescorer& other)
    : homophone_(other.homophone_),
      function_config_(other.function_config_),
      class_words_(other.class_words_),
      config_version_(other.config_version_) {}

LMRescorer::~LMRescorer() = default;

void LMRescorer::SetRescoringCacheDelegate(RescoringCacheDelegate* delegate) {}
void LMRescorer::EnableModel(const std::string& name) {}
void LMRescorer::EnableModelByPath(const std::string& path) {}
void LMRescorer::SyncDynamicModels(const RescorerModelManager* manager) {}

std::vector<std::pair<std::string, std::string>>
LMRescorer::GetEnabledModelState() const {
  return {};
}

std::unique_ptr<LMRescorer> LMRescorer::Create(const std::string& name) {
  return std::unique_ptr<LMRescorer>(static_cast<LMRescorer*>(
      zudu::ClassRegistryInstance<lm_rescorer_registryRegistryTag>().DoGetObject(
          name)));
}

void LMRescorer::Init(const LMRescorerConfig& config,
                      const fst::SymbolTable* word_symbols) {
  InitInternal(config, word_symbols);
}

void LMRescorer::Init(RescorerModelManager* manager) { InitInternal(manager); }

DummyLMRescorer::~DummyLMRescorer() = default;

std::unique_ptr<LMRescorer> DummyLMRescorer::Copy() const {
  return std::unique_ptr<LMRescorer>(new DummyLMRescorer(*this));
}

void DummyLMRescorer::GetLogProb(const RescoringHistoryT<4>& history,
                                 int32_t word, StateCache* state_cache,
                                 float* base_cost, ExtraCosts* extra) const {
  *base_cost = 0;
}

void DummyLMRescorer::GetLogProb(const RescoringHistoryT<8>& history,
                                 int32_t word, StateCache* state_cache,
                                 float* base_cost, ExtraCosts* extra) const {
  *base_cost = 0;
}

}  // namespace zelvar
