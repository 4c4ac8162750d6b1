// The grammar compiler's public class: turns word lists given at run time
// (hotwords, contacts) into a decoding graph and the word table that goes
// with it. A host builds one compiler per thread and calls Compile one at a
// time:
//
//   std::map<std::string, std::vector<std::string>> slots = {
//       {"CONTACT", {"alice", "bob"}}};
//   fst::VectorFst<fst::StdArc> graph;
//   fst::SymbolTable words;
//   compiler->Compile(slots, *resources, &graph, &words);
//
// The compilation itself is not built yet: construction raises the toolkit
// error.
#ifndef GRAMMAR_GRAMMAR_COMPILER_IMPL_H_
#define GRAMMAR_GRAMMAR_COMPILER_IMPL_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/openfst.h"

namespace zelvar {

class CompilerResourceManager;
class GrammarCompilerImpl;
class GrammarCompilerManager;

class GrammarCompiler {
 public:
  // A compiler over the shared model-side resources of `manager`.
  explicit GrammarCompiler(std::shared_ptr<GrammarCompilerManager> manager);
  virtual ~GrammarCompiler();
  GrammarCompiler(const GrammarCompiler&) = delete;
  GrammarCompiler& operator=(const GrammarCompiler&) = delete;

  // Compiles the word lists of `slots` (slot name -> words; "HOTWORD",
  // "CONTACT", ...) into `graph` and fills `words` with a copy of the word
  // table of `resources` extended by the compiled words. True on success.
  bool Compile(const std::map<std::string, std::vector<std::string>>& slots,
               const CompilerResourceManager& resources,
               fst::VectorFst<fst::StdArc>* graph, fst::SymbolTable* words);

 private:
  GrammarCompilerImpl* impl_ = nullptr;  // owned
};

}  // namespace zelvar

#endif  // GRAMMAR_GRAMMAR_COMPILER_IMPL_H_
