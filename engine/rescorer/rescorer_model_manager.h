// The n-gram models of a rescorer: reads the rescorer configuration (a
// positional layout for epoch 1, a named one otherwise), loads every model,
// builds for each a map from recognizer word ids to the model's vocabulary
// indexes, and keeps the init list by model name. With dynamic updates on,
// a stored "config.proto" under <base dir>/<model name>/ is merged over a
// model's configured entry, and the models of the updatable groups are
// recorded for updates at run time; an update is stored in that file and
// committed to the dynamic list, from which rescorers take it over.
//
//   RescorerModelManager manager(model_dir, true);
//   manager.Init(config.lm_rescorer_config(), word_symbols);  // may throw
//   std::vector<RescorerModelItem> items = manager.GetInitModelItems();
#ifndef ENGINE_RESCORER_RESCORER_MODEL_MANAGER_H_
#define ENGINE_RESCORER_RESCORER_MODEL_MANAGER_H_

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/rescorer/lm_rescorer_config.pb.h"
#include "lm/model.h"

namespace fst {
class SymbolTable;
}  // namespace fst

namespace zelvar {

// Recognizer word id to the model's vocabulary index (0 for a word the
// model does not know). Indexes are 32-bit, so models of more than 65,535
// words map correctly.
typedef std::unordered_map<uint16_t, lm::WordIndex> RelabelMap;

// The same mapping as a table indexed by word id, for the look-ups of every
// query: one read instead of a hash and a node.
class RelabelTable {
 public:
  // What Find gives for a word id without an entry: a value no vocabulary
  // index takes.
  static constexpr lm::WordIndex kAbsent =
      std::numeric_limits<lm::WordIndex>::max();

  explicit RelabelTable(const RelabelMap& map);

  lm::WordIndex Find(uint16_t word) const {
    return word < table_.size() ? table_[word] : kAbsent;
  }

 private:
  std::vector<lm::WordIndex> table_;
};

// One loaded model. Copies share the model and the relabel map.
struct RescorerModelItem {
  // True when the item holds both a model and a relabel map.
  bool valid = false;
  int32_t ngram_order = 4;
  // The model file last applied to this item.
  std::string model_path;
  std::shared_ptr<RelabelMap> relabel_map;
  // relabel_map as a table; built and replaced with it.
  std::shared_ptr<const RelabelTable> relabel_table;
  std::shared_ptr<lm::base::Model> model;
  // The class of the loaded model.
  lm::ngram::ModelType model_type = lm::ngram::PROBING;
  float weight = 1.0f;
  std::string group;
  std::string name;
};

class RescorerModelManager {
 public:
  // One run-time update of a model: a private copy of the model's current
  // item into which DoUpdate loads, so that nothing a session reads is
  // touched until the request is committed.
  class UpdateRequest {
   public:
    // `config` is the model's entry as recorded by Init; the name is the
    // item's.
    UpdateRequest(RescorerModelManager* manager, const KenLMConfig& config,
                  const std::string& config_file_path,
                  std::shared_ptr<RescorerModelItem> item);

    // Merges `update` over the recorded entry and applies it to the
    // request's item, loading a changed model path; then stores `update`,
    // as given, in the model's "config.proto" (written whole through a
    // temporary file). False, with nothing stored, when the update changes
    // the model's name or group or when the file cannot be written. Throws
    // when the new model file is malformed; nothing is stored then either.
    bool DoUpdate(const KenLMConfig& update);
    // Files the item in the manager's dynamic list.
    void Commit();

    const std::string& name() const { return name_; }
    const std::shared_ptr<RescorerModelItem>& item() const { return item_; }

   private:
    RescorerModelManager* manager_;
    KenLMConfig config_;
    std::string config_file_path_;
    std::string name_;
    std::shared_ptr<RescorerModelItem> item_;
  };

  // `base_dir` holds the stored dynamic configurations.
  RescorerModelManager(const std::string& base_dir, bool support_dynamic_update);
  virtual ~RescorerModelManager();
  RescorerModelManager(const RescorerModelManager&) = delete;
  RescorerModelManager& operator=(const RescorerModelManager&) = delete;

  // Reads the configuration and loads every model. Call once. The manager
  // keeps its own copy of `word_symbols` (which must not be null) and maps
  // every later load against it. Throws when a model file is not a valid
  // model, and when a key of the table is above 65535.
  void Init(const LMRescorerConfig& config, const fst::SymbolTable* word_symbols);
  // Throws when a key of `word_symbols` lies outside the 16-bit word ids the
  // manager maps (Init checks this first), so that a loader can name the
  // word table apart from the models.
  static void CheckWordIds(const fst::SymbolTable& word_symbols);

  // A copy of every item of the init list, in ascending order of names.
  std::vector<RescorerModelItem> GetInitModelItems() const;
  // Updated models by name; empty until an update is committed.
  const std::map<std::string, std::shared_ptr<RescorerModelItem>>&
  GetDynamicModelItems() const {
    return dynamic_model_items_;
  }
  // A request to update the model `name`, starting from its current item
  // (the dynamic one when there is one); empty, with a warning, when the
  // name is not among the updatable models.
  std::shared_ptr<UpdateRequest> MakeUpdateRequest(const std::string& name);
  // Stores the request's item in the dynamic list under its name. The
  // caller excludes readers of the dynamic list.
  void CommitUpdate(UpdateRequest* request);
  // MakeUpdateRequest, DoUpdate and Commit without any lock: for a manager
  // that no rescorer reads concurrently.
  bool UpdateModel(const std::string& name, const KenLMConfig& update);

  // The configured entries of the models that may be updated at run time.
  const std::unordered_map<std::string, const KenLMConfig>&
  dynamic_model_configs() const {
    return dynamic_model_configs_;
  }

  const ContextScoringFunctionConfig& function_config() const {
    return function_config_;
  }
  const std::string& homophone_path() const { return homophone_path_; }

  // Fills a new item from an entry, with the stored dynamic configuration
  // merged over it when dynamic updates are on.
  void LoadModelItem(const KenLMConfig& entry, RescorerModelItem* item);
  // Applies a configuration to an item: name, group, weight and order are
  // copied; a model path that differs from the item's is loaded (a path
  // without a file leaves the item invalid, silently) with a new relabel
  // map. An unchanged path reloads nothing.
  void UpdateModelItem(const KenLMConfig& config, RescorerModelItem* item);
  // The relabel map of `model`, whose class `type` names. A type above 5
  // ends the process.
  std::unique_ptr<RelabelMap> CreateRelabelMapping(lm::ngram::ModelType type,
                                                   const lm::base::Model* model);

 private:
  void ParseLMRescorerConfig(const LMRescorerConfig& config);
  void ParseLMRescorerConfigV1(const LMRescorerConfig& config);
  template <class ModelT>
  std::unique_ptr<RelabelMap> RelabelMappingHelper(const ModelT* model);

  std::string base_dir_;
  ContextScoringFunctionConfig function_config_;
  std::string homophone_path_;
  std::map<std::string, RescorerModelItem> init_model_items_;
  std::map<std::string, std::shared_ptr<RescorerModelItem>> dynamic_model_items_;
  std::unordered_map<std::string, const KenLMConfig> dynamic_model_configs_;
  // Owned copy of the word table given to Init: the caller's table may be
  // replaced while the manager still loads updates.
  std::unique_ptr<const fst::SymbolTable> word_symbols_;
  bool support_dynamic_update_;
};

}  // namespace zelvar

#endif  // ENGINE_RESCORER_RESCORER_MODEL_MANAGER_H_
