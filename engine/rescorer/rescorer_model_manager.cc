/*
 * Turns a rescorer configuration into loaded n-gram models and applies run-time updates to them.
 * Init comes first, because later loads map against the word table it copies. Both configuration
 * layouts end in ParseLMRescorerConfig, and its entries pass through LoadModelItem to
 * UpdateModelItem, where the model file is read. An update runs the same UpdateModelItem on a copy
 * of an item, which readers see only once it is committed to the dynamic list; no lock is taken
 * here.
 */
#include "engine/rescorer/rescorer_model_manager.h"

#include <set>
#include <stdexcept>
#include <utility>

#include "base/file/file.h"
#include "base/file/proto_util.h"
#include "base/log_lite.h"
#include "base/openfst.h"

namespace zelvar {
namespace {

// The groups whose models may be updated at run time.
const std::set<std::string>& UpdatableGroups() {
  static const std::set<std::string>* const groups =
      new std::set<std::string>{"bugfix", "newword"};
  return *groups;
}

}  // namespace

RescorerModelManager::RescorerModelManager(const std::string& base_dir,
                                           bool support_dynamic_update)
    : base_dir_(base_dir), support_dynamic_update_(support_dynamic_update) {}

RescorerModelManager::~RescorerModelManager() = default;

void RescorerModelManager::CheckWordIds(const fst::SymbolTable& word_symbols) {
  for (const auto& symbol : word_symbols) {
    // The relabel maps cast labels to uint16_t: key 70000 would wrap to 4464 and clash with that
    // word's entry.
    if (symbol.Label() < 0 || symbol.Label() > 0xffff) {
      throw std::runtime_error(
          "word symbol table key " + std::to_string(symbol.Label()) + " (" +
          symbol.Symbol() + ") is outside the 16-bit word ids of the rescorer");
    }
  }
}

void RescorerModelManager::Init(const LMRescorerConfig& config,
                                const fst::SymbolTable* word_symbols) {
  LOG("INFO") << "config file epoch is: " << config.epoch()
              << ", config base dir is: " << base_dir_;
  homophone_path_ = config.homophone_path();
  function_config_.CopyFrom(config.function_config());
  // The table is checked and copied before the parse below, which loads models that map against
  // the copy.
  CheckWordIds(*CHECK_NOTNULL(word_symbols));
  word_symbols_.reset(word_symbols->Copy());
  if (config.epoch() == 1) {
    ParseLMRescorerConfigV1(config);
  } else {
    ParseLMRescorerConfig(config);
  }
}

// Rewrites a positional configuration as a named one and hands it on. An entry's own weight, name
// and group are overwritten: three entries with base score weights 0.7 and 0.3 become secondpass
// 0.7, bugfix 0.3 and poi2 0, the last with a warning.
void RescorerModelManager::ParseLMRescorerConfigV1(const LMRescorerConfig& config) {
  LMRescorerConfig positional(config);
  const auto& weights = config.base_score_config().weight();
  for (int i = 0; i < positional.kenlm_config_size(); ++i) {
    KenLMConfig* entry = positional.mutable_kenlm_config(i);
    if (weights.size() > i) {
      entry->set_weight(weights.Get(i));
    } else if (i == 0) {
      entry->set_weight(1.0f);
    } else {
      entry->set_weight(0.0f);
      LOG("WARNING") << "kenlm_config (" << i
                     << ") is configured without base score config weight, "
                        "set its weight to 0";
    }
    if (i == 0) {
      entry->set_name("secondpass");
      entry->set_group("secondpass");
    } else if (i == 1) {
      entry->set_name("bugfix");
      entry->set_group("bugfix");
    } else {
      entry->set_name("poi" + std::to_string(i));
      entry->set_group("poi");
    }
  }
  ParseLMRescorerConfig(positional);
}

void RescorerModelManager::ParseLMRescorerConfig(const LMRescorerConfig& config) {
  for (const KenLMConfig& entry : config.kenlm_config()) {
    RescorerModelItem item;
    LoadModelItem(entry, &item);
    VLOG(1) << "ParseLMRescorerConfig" << " name = " << item.name
            << ", group = " << item.group << ", ngram_order = " << item.ngram_order
            << ", weight = " << item.weight << ", path = " << item.model_path;
    // emplace keeps the first item of a name; a later duplicate is loaded and then dropped.
    init_model_items_.emplace(item.name, item);
    if (support_dynamic_update_ && UpdatableGroups().count(item.group) != 0) {
      // The entry is recorded as configured, without the stored update, so a run-time update is
      // merged over the configuration and not over earlier updates.
      dynamic_model_configs_.emplace(item.name, entry);
    }
  }
}

void RescorerModelManager::LoadModelItem(const KenLMConfig& entry,
                                         RescorerModelItem* item) {
  KenLMConfig config(entry);
  if (support_dynamic_update_) {
    const std::string stored =
        File::JoinPath(base_dir_, File::JoinPath(entry.name(), "config.proto"));
    // Read into a message of its own, so an unparsable file leaves the entry untouched. MergeFrom
    // then replaces just the singular fields set in the file: a stored weight of 0.25 keeps the
    // configured model path.
    KenLMConfig update;
    if (File::Exists(stored) && ReadProtoFromFile(stored, &update)) {
      config.MergeFrom(update);
    }
  }
  UpdateModelItem(config, item);
}

void RescorerModelManager::UpdateModelItem(const KenLMConfig& config,
                                           RescorerModelItem* item) {
  item->name = config.name();
  item->group = config.group();
  item->weight = config.weight();
  item->ngram_order = config.ngram_order();
  // The path alone decides whether to load. A new item has an empty one, so an entry without a
  // model path also ends here, still invalid; a path found missing earlier is not tried again.
  if (item->model_path == config.model_path()) return;

  const std::string previous_path = item->model_path;
  item->model_path = config.model_path();
  if (!File::Exists(item->model_path)) {
    // A model and map loaded earlier stay in the item, so readers have to go by valid and not by
    // the pointers.
    item->valid = false;
    return;
  }
  VLOG(1) << "Load model: " << item->name
          << " begin, model_path = " << item->model_path;
  // A copy, because the loader writes the recognized type to it; the item's type must go on
  // matching its model if the load throws.
  lm::ngram::ModelType type = item->model_type;
  std::shared_ptr<lm::base::Model> model;
  try {
    model.reset(lm::ngram::LoadVirtual(item->model_path.c_str(),
                                       lm::ngram::Config(), type));
  } catch (...) {
    // The item keeps the model it holds, so it must keep that model's path.
    item->model_path = previous_path;
    throw;
  }
  item->model = std::move(model);
  item->model_type = type;
  VLOG(1) << "Load model: " << item->name << " done.";
  VLOG(1) << "Generate relabel mapping for " << item->name << " begin.";
  // Indexes belong to one model's vocabulary, so the map is rebuilt with the model. Map and table
  // are replaced, not edited, so copies of the item made earlier keep a matching set.
  item->relabel_map = CreateRelabelMapping(item->model_type, item->model.get());
  item->relabel_table =
      item->relabel_map == nullptr
          ? nullptr
          : std::make_shared<const RelabelTable>(*item->relabel_map);
  VLOG(1) << "Generate relabel mapping for " << item->name << " done.";
  item->valid = item->model != nullptr && item->relabel_map != nullptr;
}

std::unique_ptr<RelabelMap> RescorerModelManager::CreateRelabelMapping(
    lm::ngram::ModelType type, const lm::base::Model* model) {
  using namespace lm::ngram;  // NOLINT: the six model classes
  // The casts are unchecked, so the type has to be the one the loader reported for this model.
  switch (type) {
    case PROBING:
      return RelabelMappingHelper(static_cast<const ProbingModel*>(model));
    case REST_PROBING:
      return RelabelMappingHelper(static_cast<const RestProbingModel*>(model));
    case TRIE:
      return RelabelMappingHelper(static_cast<const TrieModel*>(model));
    case QUANT_TRIE:
      return RelabelMappingHelper(static_cast<const QuantTrieModel*>(model));
    case ARRAY_TRIE:
      return RelabelMappingHelper(static_cast<const ArrayTrieModel*>(model));
    case QUANT_ARRAY_TRIE:
      return RelabelMappingHelper(static_cast<const QuantArrayTrieModel*>(model));
  }
  LOG("FATAL") << "Unrecognized kenlm model type " << static_cast<int>(type);
  return nullptr;
}

RelabelTable::RelabelTable(const RelabelMap& map) {
  for (const auto& entry : map) {
    // Grows to the highest word id seen and fills the gaps: {1: 3, 7: 2} gives eight slots, six of
    // them kAbsent. The order of the map's entries does not matter.
    if (entry.first >= table_.size()) table_.resize(entry.first + 1, kAbsent);
    table_[entry.first] = entry.second;
  }
}

// Walks the word table rather than the vocabulary, so each word id gets an entry; a word the model
// lacks maps to index 0.
template <class ModelT>
std::unique_ptr<RelabelMap> RescorerModelManager::RelabelMappingHelper(
    const ModelT* model) {
  CHECK(word_symbols_ != nullptr) << " a relabel map needs the word table of Init";
  auto map = std::make_unique<RelabelMap>();
  const auto& vocabulary = model->GetVocabulary();
  for (const auto& symbol : *word_symbols_) {
    map->emplace(static_cast<uint16_t>(symbol.Label()),
                 vocabulary.Index(symbol.Symbol()));
  }
  return map;
}

std::shared_ptr<RescorerModelManager::UpdateRequest>
RescorerModelManager::MakeUpdateRequest(const std::string& name) {
  auto config = dynamic_model_configs_.find(name);
  if (config == dynamic_model_configs_.end()) {
    LOG("WARNING") << "Cannot find " << name
                   << " in dynamic model supporting list, is it a wrong name?";
    return nullptr;
  }
  auto dynamic = dynamic_model_items_.find(name);
  // Item and configuration come from different places: the item is the latest one, so an unchanged
  // path needs no reload, while the configuration is the entry recorded by Init. at() finds the
  // name because both lists were filled under it.
  const RescorerModelItem& current = dynamic != dynamic_model_items_.end()
                                         ? *dynamic->second
                                         : init_model_items_.at(name);
  return std::make_shared<UpdateRequest>(
      this, config->second,
      File::JoinPath(base_dir_, File::JoinPath(name, "config.proto")),
      std::make_shared<RescorerModelItem>(current));
}

void RescorerModelManager::CommitUpdate(UpdateRequest* request) {
  dynamic_model_items_[request->name()] = request->item();
}

bool RescorerModelManager::UpdateModel(const std::string& name,
                                       const KenLMConfig& update) {
  std::shared_ptr<UpdateRequest> request = MakeUpdateRequest(name);
  if (request == nullptr || !request->DoUpdate(update)) return false;
  request->Commit();
  return true;
}

// name_ is declared before item_, so it is read from the item before the move empties the pointer.
RescorerModelManager::UpdateRequest::UpdateRequest(
    RescorerModelManager* manager, const KenLMConfig& config,
    const std::string& config_file_path, std::shared_ptr<RescorerModelItem> item)
    : manager_(manager),
      config_(config),
      config_file_path_(config_file_path),
      name_(item->name),
      item_(std::move(item)) {}

bool RescorerModelManager::UpdateRequest::DoUpdate(const KenLMConfig& update) {
  VLOG(1) << "DoUpdate" << " model name: " << name_ << " write to "
          << config_file_path_;
  // Stored, a new name would file the model under another name at the next
  // start, and a new group could make it a second main model there.
  if ((update.has_name() && update.name() != config_.name()) ||
      (update.has_group() && update.group() != config_.group())) {
    LOG("WARNING") << "Update of model " << name_
                   << " refused: an update may not change the model's name ("
                   << config_.name() << ") or group (" << config_.group() << ")";
    return false;
  }
  // Loaded before it is stored: a model file that cannot be read throws
  // here and leaves the stored file as it was, so later starts still load.
  config_.MergeFrom(update);
  manager_->UpdateModelItem(config_, item_.get());

  // Renaming a finished temporary file keeps a half-written update from replacing the old one. The
  // update alone is stored, so fields it leaves unset go on following the configuration.
  const std::string temporary = config_file_path_ + ".tmp";
  if (!WriteProtoToFile(temporary, update) ||
      !File::Rename(temporary, config_file_path_)) {
    if (File::Exists(temporary)) File::Delete(temporary);
    LOG("ERROR") << "Failed to update dynamic config proto file "
                 << config_file_path_;
    return false;
  }
  if (!item_->valid) {
    LOG("WARNING") << "Update model: " << name_ << " to invalid state";
  }
  return true;
}

void RescorerModelManager::UpdateRequest::Commit() { manager_->CommitUpdate(this); }

std::vector<RescorerModelItem> RescorerModelManager::GetInitModelItems() const {
  std::vector<RescorerModelItem> items;
  items.reserve(init_model_items_.size());
  for (const auto& entry : init_model_items_) items.push_back(entry.second);
  return items;
}

}  // namespace zelvar
