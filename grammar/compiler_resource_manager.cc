#include "grammar/compiler_resource_manager.h"

#include "base/openfst.h"
#include "grammar/proto/compiler_resource_params.pb.h"
#include "grammar/proto/grammar_compiler_params.pb.h"
#include "util/kaldi-error.h"

namespace zelvar {

CompilerResourceManager::CompilerResourceManager(
    const CompilerResourceParams& params) {
  KALDI_ERR << "CompilerResourceManager is not built yet (word table "
            << params.word_symboltable_input() << ")";
}

CompilerResourceManager::~CompilerResourceManager() = default;

GrammarCompilerManager::GrammarCompilerManager(
    const GrammarCompilerParams& params) {
  KALDI_ERR << "GrammarCompilerManager is not built yet";
}

GrammarCompilerManager::~GrammarCompilerManager() = default;

}  // namespace zelvar
