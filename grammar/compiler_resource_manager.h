// The resources of grammar compilation. `GrammarCompilerManager` holds the
// model side (transition model, context tree, phone table, pronunciation
// cache, HMM settings), loaded once and shared by every compiler of a
// process. `CompilerResourceManager` holds the grammar side of one kind of
// compilation: the prebuilt grammar graph, the word symbol table every
// compilation copies and extends, the garbage graph, the relabel map, the
// garbage-word ids, the precompiled graphs, the model type and the output
// paths. Both are complete after construction and only read afterwards, so
// compilers on several threads share them.
//
//   auto resources = std::make_shared<zelvar::CompilerResourceManager>(params);
//   const fst::SymbolTable& words = *resources->word_symbols();
#ifndef GRAMMAR_COMPILER_RESOURCE_MANAGER_H_
#define GRAMMAR_COMPILER_RESOURCE_MANAGER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/openfst.h"

namespace kaldi {
class ContextDependency;
class TransitionModel;
}  // namespace kaldi

namespace zelvar {

class CompilerResourceParams;
class GrammarCompilerParams;
class PronCache;
enum OfflineModelType : int;

class CompilerResourceManager {
 public:
  typedef fst::VectorFst<fst::StdArc> Graph;

  // Loads everything the parameters name (Init).
  explicit CompilerResourceManager(const CompilerResourceParams& params);
  ~CompilerResourceManager();
  CompilerResourceManager(const CompilerResourceManager&) = delete;
  CompilerResourceManager& operator=(const CompilerResourceManager&) = delete;

  // A missing relabel file is an ERROR and leaves the map empty. A grammar
  // graph path that does not read, and a word table that cannot be had, end
  // the process; a garbage graph that does not read stays null, and
  // precompiled files that do not read add nothing (each an ERROR).
  void Init(const CompilerResourceParams& params);

  // The prebuilt grammar graph with its non-terminal arcs; null when none
  // was named.
  const std::shared_ptr<Graph>& grammar_fst() const { return grammar_fst_; }
  // Joined to compiled graphs; may be null.
  const std::shared_ptr<Graph>& garbage_hclg() const { return garbage_hclg_; }
  // The word symbol table every compilation copies; never changed by one.
  const std::shared_ptr<fst::SymbolTable>& word_symbols() const {
    return word_symbols_;
  }
  // Replaces the word table: the several-graph compilation does so on the
  // manager it builds for itself, so that each graph knows the words the
  // previous ones added. Not for shared managers.
  void set_word_symbols(std::shared_ptr<fst::SymbolTable> words) {
    word_symbols_ = std::move(words);
  }
  // Input-label relabelling of word-level results.
  const std::unordered_map<uint16_t, uint16_t>& relabel_ipairs() const {
    return relabel_ipairs_;
  }
  // Word ids allowed as garbage before a wake-up word.
  const std::vector<uint16_t>& garbage_word_ids() const {
    return garbage_word_ids_;
  }
  // Graphs joined to general compilations, in directory listing order.
  const std::vector<std::shared_ptr<Graph>>& precompiled_fsts() const {
    return precompiled_fsts_;
  }
  OfflineModelType model_type() const;
  // Where the file-writing compilations write; empty: not written (the word
  // table and graph paths are always used by them).
  const std::string& word_symbols_output() const { return word_symbols_output_; }
  const std::string& hclg_output() const { return hclg_output_; }
  const std::string& arcs_output() const { return arcs_output_; }
  const std::string& short_hclg_output() const { return short_hclg_output_; }
  const std::string& pron_cache_output() const { return pron_cache_output_; }

 private:
  std::shared_ptr<Graph> grammar_fst_;
  std::shared_ptr<Graph> garbage_hclg_;
  std::shared_ptr<fst::SymbolTable> word_symbols_;
  std::unordered_map<uint16_t, uint16_t> relabel_ipairs_;
  std::vector<uint16_t> garbage_word_ids_;
  std::vector<std::shared_ptr<Graph>> precompiled_fsts_;
  int32_t model_type_ = 0;
  std::string word_symbols_output_;
  std::string hclg_output_;
  std::string arcs_output_;
  std::string short_hclg_output_;
  std::string pron_cache_output_;
};

class GrammarCompilerManager {
 public:
  // Loads everything the parameters name (Init).
  explicit GrammarCompilerManager(const GrammarCompilerParams& params);
  ~GrammarCompilerManager();
  GrammarCompilerManager(const GrammarCompilerManager&) = delete;
  GrammarCompilerManager& operator=(const GrammarCompilerManager&) = delete;

  // A pronunciation cache only when both its dictionary and its
  // grapheme-to-phoneme model are named; the phone table, tree and
  // transition model each only when named. Read errors of the tree and the
  // transition model raise the toolkit error.
  void Init(const GrammarCompilerParams& params);

  // Each may be null.
  const std::shared_ptr<kaldi::TransitionModel>& transition_model() const {
    return transition_model_;
  }
  const std::shared_ptr<kaldi::ContextDependency>& context_dependency() const {
    return context_dependency_;
  }
  const std::shared_ptr<fst::SymbolTable>& phone_symbols() const {
    return phone_symbols_;
  }
  const std::shared_ptr<PronCache>& pron_cache() const { return pron_cache_; }
  float self_loop_scale() const { return self_loop_scale_; }
  // N and P of context composition.
  int32_t context_width() const { return context_width_; }
  int32_t central_position() const { return central_position_; }
  // True when some phone symbol ends with "_B": the phone set carries
  // word-position suffixes.
  bool position_dependent_phones() const { return position_dependent_phones_; }

 private:
  std::shared_ptr<kaldi::TransitionModel> transition_model_;
  std::shared_ptr<kaldi::ContextDependency> context_dependency_;
  std::shared_ptr<fst::SymbolTable> phone_symbols_;
  std::shared_ptr<PronCache> pron_cache_;
  float self_loop_scale_ = 0;
  int32_t context_width_ = 0;
  int32_t central_position_ = 0;
  bool position_dependent_phones_ = false;
};

}  // namespace zelvar

#endif  // GRAMMAR_COMPILER_RESOURCE_MANAGER_H_
