// The grammar compiler's data files. So far: the encoded word symbol table,
// one zlib stream holding the graph library's binary symbol-table form, which
// the model, its graph reloads and the embedding remapper read.
//
//   std::unique_ptr<fst::SymbolTable> words =
//       zelvar::GrammarUtil::LoadEncodedSymbolTable(path);
//   if (words == nullptr) ...  // not a symbol table
#ifndef GRAMMAR_GRAMMAR_UTIL_H_
#define GRAMMAR_GRAMMAR_UTIL_H_

#include <memory>
#include <string>

namespace fst {
class SymbolTable;
}  // namespace fst

namespace zelvar {

class GrammarUtil {
 public:
  GrammarUtil() = delete;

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
