// The per-keyword score tables of the search options by position, as the
// keyword checks of the session decoders read them: a table the model has
// not filled reads as an empty one.
#ifndef ENGINE_DECODER_KEYWORD_TABLE_H_
#define ENGINE_DECODER_KEYWORD_TABLE_H_

#include <cstddef>
#include <string>
#include <unordered_map>

namespace zelvar {
namespace dcd {

struct SearchOptions;

// Table `i` of options.per_keyword_tables, or an empty table.
const std::unordered_map<std::string, float>& KeywordTable(
    const SearchOptions& options, size_t i);

}  // namespace dcd
}  // namespace zelvar

#endif  // ENGINE_DECODER_KEYWORD_TABLE_H_
