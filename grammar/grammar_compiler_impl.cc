#include "grammar/grammar_compiler_impl.h"

#include "util/kaldi-error.h"

namespace zelvar {

GrammarCompiler::GrammarCompiler(
    std::shared_ptr<GrammarCompilerManager> manager) {
  KALDI_ERR << "GrammarCompiler is not built yet";
}

// impl_ is never set while the compiler is not built.
GrammarCompiler::~GrammarCompiler() = default;

bool GrammarCompiler::Compile(
    const std::map<std::string, std::vector<std::string>>& slots,
    const CompilerResourceManager& resources,
    fst::VectorFst<fst::StdArc>* graph, fst::SymbolTable* words) {
  KALDI_ERR << "GrammarCompiler is not built yet";
  return false;
}

}  // namespace zelvar
