#include "lm/vocabulary.h"

namespace lm {
namespace base {

WordIndex Vocabulary::Index(std::string_view word) const {
  auto it = index_.find(word);
  return it == index_.end() ? 0 : it->second;
}

void Vocabulary::Reserve(size_t count) {
  words_.reserve(count);
  index_.reserve(count);
}

bool Vocabulary::Add(std::string_view word) {
  if (index_.count(word) != 0) return false;
  // Reserve made room, so the strings (and the views of the map) never move.
  words_.emplace_back(word);
  index_.emplace(words_.back(), static_cast<WordIndex>(words_.size() - 1));
  return true;
}

}  // namespace base
}  // namespace lm
