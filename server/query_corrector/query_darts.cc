#include "server/query_corrector/query_darts.h"

namespace zelvar {

QueryDarts::QueryDarts(const SyllableIdMap* symbols,
                       const FuzzyPinyinMap* fuzzy_map)
    : symbols_(symbols), fuzzy_map_(fuzzy_map) {
  names_.resize(symbols_->size());
  for (const auto& [syllable, id] : *symbols_) {
    if (id >= 0 && static_cast<size_t>(id) < names_.size()) {
      names_[id] = syllable;
    }
  }
}

QueryDarts::~QueryDarts() = default;

}  // namespace zelvar
