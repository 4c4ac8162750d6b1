/*
 * Looks up a score table by position, with an empty map for positions past the end.
 */
#include "engine/decoder/keyword_table.h"

#include "engine/decoder/search_options.h"

namespace zelvar {
namespace dcd {

const std::unordered_map<std::string, float>& KeywordTable(
    const SearchOptions& options, size_t i) {
  // Static, so the returned reference outlives the call.
  static const std::unordered_map<std::string, float> kNone;
  return i < options.per_keyword_tables.size() ? options.per_keyword_tables[i]
                                               : kNone;
}

}  // namespace dcd
}  // namespace zelvar
