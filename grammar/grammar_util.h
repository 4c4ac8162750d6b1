// The grammar compiler's data files. So far the readers the model uses: the
// pronunciation dictionary (word TAB pronunciation lines, scrambled on
// disk), the homophone table (word TAB homophone), the phone-sequence table
// (id TAB phones, optionally one zlib stream) and the encoded word symbol
// table (one zlib stream holding the graph library's binary symbol-table
// form).
//
//   std::unique_ptr<fst::SymbolTable> words =
//       zelvar::GrammarUtil::LoadEncodedSymbolTable(path);
//   if (words == nullptr) ...  // not a symbol table
//
// Lines are split at LF and fields at TAB with empty pieces dropped, so a
// line holds data only with exactly two fields; other lines are logged as
// "Bad line:" and skipped. A CR before an LF stays part of its line.
#ifndef GRAMMAR_GRAMMAR_UTIL_H_
#define GRAMMAR_GRAMMAR_UTIL_H_

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

namespace fst {
class SymbolTable;
}  // namespace fst

namespace zelvar {

// Word -> its pronunciations (phone symbols separated by single spaces).
typedef std::map<std::string, std::set<std::string>> PronunciationDict;
typedef std::unordered_multimap<std::string, std::string> HomophoneTable;
// Word id -> phone sequence.
typedef std::unordered_map<int32_t, std::string> PhoneSequenceTable;

class GrammarUtil {
 public:
  GrammarUtil() = delete;

  // Adds the dictionary's entries to *dict (not cleared first). A line
  // whose first field begins with "===" separates the main section from a
  // supplementary one, which only adds words not yet in the map. With
  // `scrambled` the whole file is unscrambled first. A missing file, and an
  // empty map afterwards, are warnings.
  static void LoadDict(const std::string& path, bool scrambled,
                       PronunciationDict* dict);

  // Adds one entry per valid line to *table. A missing file, and an empty
  // table afterwards, are warnings.
  static void LoadHomo(const std::string& path, HomophoneTable* table);

  // A new table of the file's entries (ids read as strtol does, truncated to
  // 32 bits; an id already present keeps its first sequence). With
  // `compressed` the whole file is one zlib stream. Null, after a warning,
  // when the file does not exist.
  static std::unique_ptr<PhoneSequenceTable> LoadPhoneSequence(
      const std::string& path, bool compressed);

  // Reads the whole file, inflates it and parses the binary symbol table
  // (the path names the source in the parser's messages). Null when the
  // bytes are not a symbol table; a file that cannot be read ends the
  // process with "Could not read: " and the path. The outcome of inflating
  // is not checked: whatever came out is parsed. Callers that destroy the
  // table include base/openfst.h.
  static std::unique_ptr<fst::SymbolTable> LoadEncodedSymbolTable(
      const std::string& path);
};

}  // namespace zelvar

#endif  // GRAMMAR_GRAMMAR_UTIL_H_
