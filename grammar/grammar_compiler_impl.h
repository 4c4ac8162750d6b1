// The grammar compiler: turns word lists given at run time (hotwords,
// contacts, keywords, command options) into a decoding graph and the word
// table that goes with it, or writes them to files. `GrammarCompiler` is the
// public class; it owns a `GrammarCompilerImpl`, which holds the shared
// model-side resources, the compiler's own pronunciation cache and phone
// table, the word constants and the word-table lookups every graph builder
// uses. A host builds one compiler per thread and compiles one list at a
// time:
//
//   std::map<std::string, std::vector<std::string>> slots = {
//       {"CONTACT", {"alice", "bob"}}};
//   fst::VectorFst<fst::StdArc> graph;
//   fst::SymbolTable words;
//   compiler->Compile(slots, *resources, &graph, &words);
//
// The compile flows are not built yet: every Compile raises the toolkit
// error.
#ifndef GRAMMAR_GRAMMAR_COMPILER_IMPL_H_
#define GRAMMAR_GRAMMAR_COMPILER_IMPL_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/openfst.h"

namespace zelvar {

class CompilerResourceManager;
class CompilerResourceParams;
class GrammarCompilerImpl;
class GrammarCompilerManager;
class GrammarCompilerParams;
class PronCache;

// The non-terminals a code-keyed slot map may name; each is compiled under
// the slot name of the same spelling (NonTerminalName).
enum class NonTerminalCode : int32_t {
  INVALID_NON_TERMINAL_CODE = 0,
  ROOT = 1,
  CONTACT = 2,
  APP = 3,
  VOICE_ACTION = 4,
  SYSCMD = 5,
};

// The slot name a code stands for ("ROOT", "CONTACT", ...); empty for a
// value that is no code.
std::string NonTerminalName(NonTerminalCode code);

// The compile path of a single-list construction; its values are those of
// OfflineModelType, passed on unchanged.
enum ModelType : int32_t {};

// Slot name -> word list, in byte order of the names.
typedef std::map<std::string, std::vector<std::string>> SlotWordLists;
// Non-terminal code -> word list.
typedef std::map<NonTerminalCode, std::vector<std::string>> CodeWordLists;
// Graph name -> (output graph path, word list).
typedef std::map<std::string, std::pair<std::string, std::vector<std::string>>>
    GraphWordLists;

class GrammarCompiler {
 public:
  // A compiler over a new model-side manager loaded from `params`.
  explicit GrammarCompiler(const GrammarCompilerParams& params);
  // A compiler over the shared model-side resources of `manager`, with a
  // pronunciation cache of its own.
  explicit GrammarCompiler(std::shared_ptr<GrammarCompilerManager> manager);
  virtual ~GrammarCompiler();
  GrammarCompiler(const GrammarCompiler&) = delete;
  GrammarCompiler& operator=(const GrammarCompiler&) = delete;

  // Sets the process-wide verbose level (the flag v).
  void SetVlogLevel(int level);

  // Compile to the files the resources name: the code-keyed lists, the
  // slot lists (with resources loaded for the call or given), and several
  // graphs each to its own path. True on success.
  bool Compile(const CodeWordLists& slots, const CompilerResourceParams& params);
  bool Compile(const SlotWordLists& slots, const CompilerResourceParams& params);
  bool Compile(const SlotWordLists& slots,
               const CompilerResourceManager& resources);
  bool Compile(const GraphWordLists& graphs,
               const CompilerResourceParams& params);
  // Compiles the word lists of `slots` (slot name -> words; "HOTWORD",
  // "CONTACT", ...) into `graph` and, when `words` is not null, fills it
  // with a copy of the word table of `resources` extended by the compiled
  // words. True on success.
  bool Compile(const std::map<std::string, std::vector<std::string>>& slots,
               const CompilerResourceManager& resources,
               fst::VectorFst<fst::StdArc>* graph, fst::SymbolTable* words);

 private:
  GrammarCompilerImpl* impl_ = nullptr;  // owned
};

class GrammarCompilerImpl {
 public:
  // The word of optional silence and the silence phone.
  static const char* const kSilWord;
  static const char* const kSilPhone;
  // The epsilon word and the garbage non-terminal.
  static const char* const kEpsWord;
  static const char* const kGarbageWord;
  // The separator (0x0B) of lexicon fields and of the phones of a
  // pronunciation key.
  static const char* const kSeparateStr;
  static const char kSeparateChar;
  // Slot names the compile flows look for.
  static const char* const kOptionKey;
  static const char* const kKeywordKey;

  // Builds a new manager from `params` and shares its pronunciation cache.
  explicit GrammarCompilerImpl(const GrammarCompilerParams& params);
  // Shares `manager`; the pronunciation cache is a copy of the manager's
  // (its entries and possessive rules over the same generators) that only
  // this compiler fills; none when the manager has none.
  explicit GrammarCompilerImpl(std::shared_ptr<GrammarCompilerManager> manager);
  virtual ~GrammarCompilerImpl();
  GrammarCompilerImpl(const GrammarCompilerImpl&) = delete;
  GrammarCompilerImpl& operator=(const GrammarCompilerImpl&) = delete;

  void SetVlogLevel(int level);

  bool Compile(const CodeWordLists& slots, const CompilerResourceParams& params);
  bool Compile(const SlotWordLists& slots, const CompilerResourceParams& params);
  bool Compile(const SlotWordLists& slots,
               const CompilerResourceManager& resources);
  bool Compile(const GraphWordLists& graphs,
               const CompilerResourceParams& params);
  bool Compile(const SlotWordLists& slots,
               const CompilerResourceManager& resources,
               fst::VectorFst<fst::StdArc>* graph, fst::SymbolTable* words);

  // The word's key in `table`; a missing word is added at the table's next
  // free key.
  int64_t FindOrInsertWordId(const std::string& word,
                             fst::SymbolTable* table) const;
  // Appends the keys of the word's polyphone variants (word + "DDDD" + i,
  // i from 1) up to the first missing one. A variant name longer than 255
  // bytes ends the search. Always true.
  bool FindPolyphoneIds(const fst::SymbolTable& table, const std::string& word,
                        std::vector<int>* ids) const;
  // Appends the word's key and its polyphone keys when the table has the
  // word; true when *ids is not empty afterwards.
  bool FindEnglishPronIds(const fst::SymbolTable& table,
                          const std::string& word, std::vector<int>* ids) const;
  // FindEnglishPronIds for the upper-case, the lower-case and the
  // capitalised form (ASCII), stopping at the first that succeeds; false
  // for an empty word.
  bool FindCaseInsensitiveSymbolId(const fst::SymbolTable& table,
                                   const std::string& word,
                                   std::vector<int>* ids) const;

  const std::shared_ptr<GrammarCompilerManager>& manager() const {
    return manager_;
  }
  // May be null (a manager without cache).
  const std::shared_ptr<PronCache>& pron_cache() const { return pron_cache_; }
  // The compiler's own copy of the manager's phone table; null when the
  // manager has none.
  fst::SymbolTable* phone_table() const { return phone_table_.get(); }

 private:
  std::shared_ptr<GrammarCompilerManager> manager_;
  std::shared_ptr<PronCache> pron_cache_;
  std::unique_ptr<fst::SymbolTable> phone_table_;
};

}  // namespace zelvar

#endif  // GRAMMAR_GRAMMAR_COMPILER_IMPL_H_
