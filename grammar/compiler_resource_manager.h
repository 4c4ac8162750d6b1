// The grammar-side resources of one kind of grammar compilation: above all
// the word symbol table (the base vocabulary) that every compilation copies
// and extends. Hosts that compile hotword and contact lists hold one and
// read its word table; compilers only read it.
//
// The loading of these resources is not built yet: construction raises the
// toolkit error naming the word table it was asked to read.
#ifndef GRAMMAR_COMPILER_RESOURCE_MANAGER_H_
#define GRAMMAR_COMPILER_RESOURCE_MANAGER_H_

#include <memory>

namespace fst {
class SymbolTable;
}  // namespace fst

namespace zelvar {

class CompilerResourceParams;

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

}  // namespace zelvar

#endif  // GRAMMAR_COMPILER_RESOURCE_MANAGER_H_
