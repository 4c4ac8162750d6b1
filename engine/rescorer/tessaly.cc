/*
 * Gives sessions stamped rescorer copies and lets new models replace old ones behind them.
 * UpdateConfig passes through three phases: a request made under the read lock, a load with no
 * lock, then commit, prototype sync and version raise under one write lock. Clone and SyncConfig
 * read version_ for the stamp under the read lock, so a stamp names the models taken with it.
 */
#include "engine/rescorer/tessaly.h"

namespace zelvar {

Tessaly::Tessaly(std::unique_ptr<LMRescorer> prototype,
                 std::unique_ptr<RescorerModelManager> manager)
    : prototype_(std::move(prototype)), manager_(std::move(manager)), version_(0) {}

Tessaly::~Tessaly() = default;

std::unique_ptr<LMRescorer> Tessaly::Clone() const {
  if (prototype_ == nullptr) return nullptr;
  ReadLock lock(&mutex_);
  std::unique_ptr<LMRescorer> copy = prototype_->Copy();
  copy->set_config_version(version_.load());
  return copy;
}

void Tessaly::SyncConfig(LMRescorer* rescorer) {
  // The common case, at every utterance start: no update since, no lock.
  if (version_.load() == rescorer->config_version()) return;
  ReadLock lock(&mutex_);
  rescorer->SyncDynamicModels(manager_.get());
  rescorer->set_config_version(version_.load());
}

std::vector<std::pair<std::string, std::string>> Tessaly::GetModelStates() const {
  if (prototype_ == nullptr) return {};
  ReadLock lock(&mutex_);
  return prototype_->GetEnabledModelState();
}

bool Tessaly::UpdateConfig(const std::string& name, const KenLMConfig& config) {
  std::shared_ptr<RescorerModelManager::UpdateRequest> request;
  {
    ReadLock lock(&mutex_);
    request = manager_->MakeUpdateRequest(name);
  }
  if (request == nullptr) return false;
  // The slow part, loading the model, holds no lock.
  if (!request->DoUpdate(config)) return false;
  WriteLock lock(&mutex_);
  manager_->CommitUpdate(request.get());
  if (prototype_ != nullptr) prototype_->SyncDynamicModels(manager_.get());
  // Raised before the write lock is released, so a reader holding the lock sees the new models and
  // the new number together.
  version_.fetch_add(1);
  return true;
}

}  // namespace zelvar
