// The resources of grammar compilation. `CompilerResourceManager` holds the
// grammar side of one kind of compilation: above all the word symbol table
// (the base vocabulary) that every compilation copies and extends. Hosts
// that compile hotword and contact lists hold one and read its word table;
// compilers only read it. `GrammarCompilerManager` holds the model side
// (transition model, context tree, phone table, pronunciation cache) that
// every compiler of a process shares.
//
// The loading of these resources is not built yet: construction raises the
// toolkit error (for the resources naming the word table it was asked to
// read).
#ifndef GRAMMAR_COMPILER_RESOURCE_MANAGER_H_
#define GRAMMAR_COMPILER_RESOURCE_MANAGER_H_

#include <memory>

namespace fst {
class SymbolTable;
}  // namespace fst

namespace zelvar {

class CompilerResourceParams;
class GrammarCompilerParams;

class CompilerResourceManager {
 public:
  explicit CompilerResourceManager(const CompilerResourceParams& params);
  ~CompilerResourceManager();
  CompilerResourceManager(const CompilerResourceManager&) = delete;
  CompilerResourceManager& operator=(const CompilerResourceManager&) = delete;

  // The word symbol table every compilation copies; never changed by one.
  const std::shared_ptr<fst::SymbolTable>& word_symbols() const {
    return word_symbols_;
  }

 private:
  std::shared_ptr<fst::SymbolTable> word_symbols_;
};

class GrammarCompilerManager {
 public:
  explicit GrammarCompilerManager(const GrammarCompilerParams& params);
  ~GrammarCompilerManager();
  GrammarCompilerManager(const GrammarCompilerManager&) = delete;
  GrammarCompilerManager& operator=(const GrammarCompilerManager&) = delete;
};

}  // namespace zelvar

#endif  // GRAMMAR_COMPILER_RESOURCE_MANAGER_H_
