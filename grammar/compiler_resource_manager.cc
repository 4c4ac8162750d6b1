#include "grammar/compiler_resource_manager.h"

#include <fstream>
#include <utility>

#include "base/file/file.h"
#include "base/log_lite.h"
#include "base/string_util.h"
#include "engine/fstext/fst_io.h"
#include "engine/hmm/transition-model.h"
#include "engine/online/graph_manager/relabel_file.h"
#include "engine/tree/context-dep.h"
#include "grammar/grammar_util.h"
#include "grammar/proto/compiler_resource_params.pb.h"
#include "grammar/proto/grammar_compiler_params.pb.h"
#include "pron/pron_cache.h"
#include "util/kaldi-io.h"

namespace zelvar {
namespace {

typedef CompilerResourceManager::Graph Graph;

// A vector graph file with 16-bit labels; null after an ERROR line when it
// cannot be opened or read.
std::shared_ptr<Graph> ReadGraph(const std::string& path) {
  std::ifstream strm(path, std::ios_base::in | std::ios_base::binary);
  if (!strm) {
    LOG("ERROR") << "ExpandedFst::Read: Can't open file: " << path;
    return nullptr;
  }
  return ReadVectorFst<fst::StdArc>(strm, fst::FstReadOptions(path));
}

// The word table in the encoded form, or in the graph library's text form
// with negative keys refused; null when it does not parse.
std::shared_ptr<fst::SymbolTable> ReadWordTable(const std::string& path,
                                                bool encoded) {
  if (encoded) return GrammarUtil::LoadEncodedSymbolTable(path);
  return std::shared_ptr<fst::SymbolTable>(fst::SymbolTable::ReadText(
      path, fst::SymbolTableTextOptions(/*allow_negative_labels=*/false)));
}

// The second label of every pair of the relabel file, in the map's order;
// nothing when the file is missing or does not read.
std::vector<uint16_t> ReadGarbageWordIds(const std::string& path) {
  std::vector<uint16_t> ids;
  std::unordered_map<uint16_t, uint16_t> pairs;
  if (!File::Exists(path) || !ReLabelFile::ReadBinaryFile(path, &pairs)) return ids;
  for (const auto& pair : pairs) ids.push_back(pair.second);
  return ids;
}

// The graphs of the directory's files whose names end with
// "precompiled.fst", in listing order; files that do not read add nothing.
std::vector<std::shared_ptr<Graph>> ReadPrecompiledGraphs(const std::string& dir) {
  std::vector<std::shared_ptr<Graph>> graphs;
  std::vector<std::string> paths;
  if (!File::Exists(dir) || !File::GetFilesInDir(dir, &paths)) return graphs;
  for (const std::string& path : paths) {
    if (!EndWith(File::BaseName(path), "precompiled.fst")) continue;
    std::shared_ptr<Graph> graph = ReadGraph(path);
    if (graph != nullptr) graphs.push_back(std::move(graph));
  }
  return graphs;
}

// Reads a token-stream object in the form its header announces.
template <typename Object>
std::shared_ptr<Object> ReadObject(const std::string& path) {
  auto object = std::make_shared<Object>();
  bool binary = false;
  kaldi::Input input(path, &binary);
  object->Read(input.Stream(), binary);
  input.Close();
  return object;
}

// True when some symbol, in table order, ends with "_B".
bool HasWordBeginPhones(const fst::SymbolTable& phones) {
  for (size_t n = 0; n < phones.NumSymbols(); ++n) {
    if (EndWith(phones.Find(phones.GetNthKey(n)), "_B")) return true;
  }
  return false;
}

}  // namespace

CompilerResourceManager::CompilerResourceManager(
    const CompilerResourceParams& params) {
  Init(params);
}

CompilerResourceManager::~CompilerResourceManager() = default;

void CompilerResourceManager::Init(const CompilerResourceParams& params) {
  // A relabel file the reader refuses has had its ERROR already.
  if (File::Exists(params.relabel_ipairs())) {
    ReLabelFile::ReadBinaryFile(params.relabel_ipairs(), &relabel_ipairs_);
  } else {
    LOG("ERROR") << "Please provide a valid path for g.irelabel";
  }
  if (!params.grammar_fst().empty()) {
    grammar_fst_ = ReadGraph(params.grammar_fst());
    CHECK(grammar_fst_ != nullptr)
        << " Please provide a valid path for grammar fst! "
        << params.grammar_fst();
  }
  word_symbols_ = ReadWordTable(params.word_symboltable_input(),
                                params.binary_symbol_table());
  CHECK(word_symbols_ != nullptr)
      << " Please provide a valid path for word symbols! "
      << params.word_symboltable_input();
  if (!params.garbage_hclg().empty()) {
    garbage_hclg_ = ReadGraph(params.garbage_hclg());
  }
  garbage_word_ids_ = ReadGarbageWordIds(params.garbage_words());
  precompiled_fsts_ = ReadPrecompiledGraphs(params.pre_compiled_model_dir());
  word_symbols_output_ = params.word_symboltable_output();
  hclg_output_ = params.hclg();
  arcs_output_ = params.arcs();
  short_hclg_output_ = params.short_hclg();
  pron_cache_output_ = params.pron_cache();
  model_type_ = params.model_type();
}

OfflineModelType CompilerResourceManager::model_type() const {
  return static_cast<OfflineModelType>(model_type_);
}

GrammarCompilerManager::GrammarCompilerManager(
    const GrammarCompilerParams& params) {
  Init(params);
}

GrammarCompilerManager::~GrammarCompilerManager() = default;

void GrammarCompilerManager::Init(const GrammarCompilerParams& params) {
  const PronCacheParams& cache_params = params.pron_cache_params();
  if (!cache_params.g2p_fst().empty() && !cache_params.dict_file().empty()) {
    pron_cache_ = std::make_shared<PronCache>(cache_params);
  }
  self_loop_scale_ = params.self_loop_scale();
  context_width_ = params.context_width();
  central_position_ = params.center_position();
  position_dependent_phones_ = false;
  if (!params.phone_symbol_table().empty()) {
    phone_symbols_ = GrammarUtil::LoadEncodedSymbolTable(params.phone_symbol_table());
    position_dependent_phones_ =
        phone_symbols_ != nullptr && HasWordBeginPhones(*phone_symbols_);
  }
  if (!params.tree().empty()) {
    context_dependency_ = ReadObject<kaldi::ContextDependency>(params.tree());
  }
  if (!params.transition_model().empty()) {
    transition_model_ = ReadObject<kaldi::TransitionModel>(params.transition_model());
  }
}

}  // namespace zelvar
