// The rescorer prototype of a loaded speech model and its model manager,
// behind one read-write lock. Sessions clone their rescorer from the
// prototype and, at each utterance start, bring it up to date with the
// model updates committed since; an update loads its model without the
// lock and only exchanges pointers under the write lock, so sessions never
// wait for a model load.
//
//   Tessaly holder(std::move(prototype), std::move(manager));
//   std::unique_ptr<LMRescorer> session = holder.Clone();
//   holder.SyncConfig(session.get());          // at every utterance start
//   holder.UpdateConfig("bugfix", new_config);  // from the host's thread
#ifndef ENGINE_RESCORER_TESSALY_H_
#define ENGINE_RESCORER_TESSALY_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "engine/rescorer/lm_rescorer.h"
#include "engine/rescorer/rescorer_model_manager.h"

namespace zelvar {

class Tessaly {
 public:
  // Takes both; the prototype may be null. Version 0.
  Tessaly(std::unique_ptr<LMRescorer> prototype,
          std::unique_ptr<RescorerModelManager> manager);
  virtual ~Tessaly();
  Tessaly(const Tessaly&) = delete;
  Tessaly& operator=(const Tessaly&) = delete;

  // A session's rescorer, stamped with the current version; null without
  // a prototype.
  std::unique_ptr<LMRescorer> Clone() const;
  // Takes the committed model updates over into `rescorer` (not null) when
  // its stamp is behind the version, and stamps it. The rescorer must not
  // be in use meanwhile.
  void SyncConfig(LMRescorer* rescorer);
  // The prototype's enabled models as (name, path); empty without one.
  std::vector<std::pair<std::string, std::string>> GetModelStates() const;
  // Updates the model `name` (stores, loads, commits) and raises the
  // version; false when the manager refused or could not store the update.
  // Throws when the new model file is malformed; nothing changes then.
  bool UpdateConfig(const std::string& name, const KenLMConfig& config);

  // The number of committed updates.
  int32_t version() const { return version_.load(); }

 private:
  std::unique_ptr<LMRescorer> prototype_;
  std::unique_ptr<RescorerModelManager> manager_;
  // Guards the prototype and the manager's dynamic list.
  mutable SharedMutex mutex_;
  std::atomic<int32_t> version_;
};

}  // namespace zelvar

#endif  // ENGINE_RESCORER_TESSALY_H_
