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
// Every model type compiles: word-level replacement graphs (POI and
// wake-up-word resources), the partial-match frame, and the lexicon paths
// to HCLG or static CLG graphs, in memory or to the files the resources
// name.
#ifndef GRAMMAR_GRAMMAR_COMPILER_IMPL_H_
#define GRAMMAR_GRAMMAR_COMPILER_IMPL_H_

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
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
enum OfflineModelType : int;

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
// The lexicon entries of one compilation: pronunciation key (phones joined
// by the byte 0x0B) -> word, in unsigned byte order of the keys, equal keys
// in insertion order.
typedef std::multimap<std::string, std::string> LexiconMap;
// Slot name -> its word-level graph (null: none was built), as the
// grammar filling takes them over.
typedef std::map<std::string, std::unique_ptr<fst::VectorFst<fst::StdArc>>>
    SlotGraphs;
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
  // words. True on success; on false (a WARNING says why) `graph` and
  // `words` are left as they were.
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

  // Rewrites one pronunciation into word-position phones: "_S" on a single
  // phone, else "_B", "_I" ... "_E". A phone that already carries a suffix
  // leaves it and the rest as they are; a first phone that begins with a
  // non-zero decimal number leaves the whole pronunciation unchanged.
  void AddPhoneSuffix(std::vector<std::string>* phones) const;

  // The component graph of one slot's word list, built into `graph`: the
  // entries (split into words, or into characters for the keyword and
  // partial-match types) between a start and a final state with optional
  // silence on both, outputs by type, partial-keyword exits, the
  // partial-match skips, stops, markers and number readings, polyphone
  // variants. `lexicon`, when given, receives every piece's pronunciations.
  // An empty list changes nothing (WARNING).
  void MakeComponentFst(const std::vector<std::string>& list,
                        const OfflineModelType& type, float weight,
                        fst::SymbolTable* words, LexiconMap* lexicon,
                        fst::MutableFst<fst::StdArc>* graph) const;
  // Fills `graph` with the expansion of the slot graph under "ROOT" (the
  // prebuilt grammar), every slot graph entering at the non-terminal "$" +
  // lower-case slot name of `words`, call and return arcs as epsilon. A
  // null graph or a slot without its non-terminal is left out with a
  // WARNING. Every graph of the table is released.
  void ReplaceGrammar(SlotGraphs* slots, const fst::SymbolTable& words,
                      fst::MutableFst<fst::StdArc>* graph) const;
  // The reading of a number in Chinese characters from `start` to `end`,
  // the number on its first arc.
  void InsertChineseNumber(int start, int end,
                           const std::vector<std::string>& chars,
                           const std::string& number, fst::SymbolTable* output,
                           fst::MutableFst<fst::StdArc>* graph) const;
  // The digit-by-digit reading from `start` to `end` (one character per
  // byte of `number`), entered and left at any digit, so that every run of
  // consecutive digits (the empty one too) is read, each character output
  // as its digit. A reading of another length than the number adds nothing
  // (WARNING).
  void InsertNaiveChineseNumber(int start, int end,
                                const std::vector<std::string>& chars,
                                const std::string& number,
                                fst::SymbolTable* output,
                                fst::MutableFst<fst::StdArc>* graph) const;
  // The phone-number graph, built into an empty `graph`: one or more digit
  // words with optional silence; the digits' pronunciations enter
  // `lexicon`.
  void MakePhoneNumFst(fst::SymbolTable* output, LexiconMap* lexicon,
                       fst::MutableFst<fst::StdArc>* graph) const;

  // Lexicon construction. Enters every ordinary word of `words` with its
  // cached pronunciations (position-dependent for kEnglish) and every
  // backtick-quoted symbol with the text between its first and last byte
  // as key; symbols beginning with "!", "#", "$" or "<" are skipped.
  void InitKeywordsLexicon(const fst::SymbolTable& words,
                           const OfflineModelType& model_type,
                           LexiconMap* lexicon) const;
  // Appends one line per distinct entry (word 0x0B key, then 0x0B "#" + i
  // for homophones and for a key that is a byte-wise proper prefix of the
  // next one) and returns n, the index of the silence disambiguation
  // symbol: 1 when no index above 1 was written, else the largest plus 1.
  int AddDisambiguousSymbol(const LexiconMap& lexicon,
                            std::vector<std::string>* lines) const;
  // Builds the lexicon graph into an empty `lexicon_graph`: phones of the
  // compiler's phone table in, words of `words` out, optional silence
  // after each word, #1 ... #n added to the phone table. A line whose word
  // `words` lacks is left out with an INFO line; a line with no phone, or
  // with a phone the phone table lacks, with a WARNING.
  void MakeLexiconFst(const std::vector<std::string>& lines, int n,
                      double silence_probability,
                      const fst::SymbolTable& words,
                      fst::MutableFst<fst::StdArc>* lexicon_graph) const;
  // The whole construction with silence probability 0.5, the result sorted
  // by output label; returns n.
  int BuildLexicon(const LexiconMap& lexicon, const fst::SymbolTable& words,
                   fst::VectorFst<fst::StdArc>* lexicon_graph) const;

  // The fragments below are added to `graph` from `start`; *end receives
  // the fragment's end state, or `start` when nothing was added. Phones are
  // spelt with the phone words phone + "_PHONE" of `reference` (or with the
  // number a phone begins with); unknown ones are skipped with a WARNING.
  // Words and disambiguation symbols whose key in `output` would exceed
  // 65520 are removed again with a WARNING.
  //
  // The phone-word paths of a Chinese character the reference table lacks,
  // the first arc of each outputting the character (added to `output`).
  // False, with *end untouched, when the dictionary does not pronounce it;
  // false with *end = start when it has no pronunciation or no key.
  bool ProcessOOVChineseChar(const std::string& word,
                             const fst::SymbolTable& reference, int start,
                             int* end, fst::MutableFst<fst::StdArc>* graph,
                             fst::SymbolTable* output) const;
  // The paths of an English word: a known word without cached
  // pronunciation by its own and its polyphone keys; any other word by its
  // pronunciations (an unknown word reuses the keys of a differently-cased
  // known form as its pronunciations), each closed by a fresh
  // disambiguation symbol "#" + *disambig_count whose key is appended to
  // *disambig_ids.
  void ProcessOOVEnglishWords(const std::string& word,
                              const fst::SymbolTable& reference, int start,
                              int* end, fst::MutableFst<fst::StdArc>* graph,
                              fst::SymbolTable* output,
                              std::vector<uint16_t>* disambig_ids,
                              int* disambig_count) const;

  // The word-level graph of a hotword or POI list, built into `graph`: each
  // distinct item (case-insensitively, at most 100 bytes, of the first
  // 25,000) spelt with the characters and words of `table` between two slot
  // tags "<" + lower-case name + ">", optionally after one or two garbage
  // words. The tag arc weighs entry_offset + (1 - size_factor) * ln N for a
  // list of N entries. `symbols`, when given, receives `table` with the
  // words the graph added.
  void MakeReplaceComponentFst(const std::string& name,
                               const std::vector<std::string>& list,
                               const std::vector<uint16_t>& garbage_ids,
                               const fst::SymbolTable& table,
                               fst::MutableFst<fst::StdArc>* graph,
                               fst::SymbolTable* symbols,
                               std::vector<uint16_t>* disambig_ids,
                               int* disambig_count, float entry_offset,
                               float size_factor) const;

  // Wraps `graph` and the garbage graph in a loop that repeats keyword or
  // garbage, with optional silence ("!SIL") before and after each: the
  // expansion of a root graph over "$garbage" and "$keyword" ("<eps>",
  // "!SIL", "$garbage", "$keyword" and "$root" are looked up or inserted
  // in `words`). The silence arcs read "!SIL" on both levels of a
  // word-level graph; a graph whose input side is phones (L o G) passes
  // the silence phone as `silence_ilabel` (fst::kNoSymbol: no silence
  // arcs), so that the loop consumes silence and not the phone that
  // happens to have the word's number.
  void UnionAndLoop(const fst::StdFst& garbage, fst::SymbolTable* words,
                    fst::StdVectorFst* graph,
                    std::optional<int64_t> silence_ilabel = std::nullopt) const;
  // Wraps `graph` in a garbage-keyword-garbage frame over the resources'
  // garbage graph: any number of garbage graphs, the keyword graph or
  // nothing, any number of garbage graphs. A null garbage graph leaves
  // `graph` as it is (WARNING).
  void UnionAndLoopForPsm(const CompilerResourceManager& resources,
                          fst::SymbolTable* words,
                          fst::StdVectorFst* graph) const;

  // One component graph of `list` (model type `type`, entries of `weight`)
  // composed to an HCLG graph into `out`, over `words` (extended); the
  // component graph is written to `grammar_path` first unless it is empty.
  // False, with `out` and `words` untouched, when the compiler lacks the
  // pronunciation cache, phone table, transition model or tree (WARNING).
  bool ConstructHCLGFst(const std::vector<std::string>& list,
                        const ModelType& type, float weight,
                        fst::SymbolTable* words, fst::StdVectorFst* out,
                        const std::string& grammar_path);
  // The garbage component graph of `list` into `out`, whatever `type` is
  // given. False (WARNING) without a pronunciation cache.
  bool ConstructGrammarFst(const std::vector<std::string>& list,
                           const ModelType& type, float weight,
                           fst::SymbolTable* words, fst::StdVectorFst* out);

  // Graph composition, the last steps of a lexicon-path compilation. `n` is
  // the count BuildLexicon returned (its "#1" ... "#n" are in the phone
  // table); the manager's transition model, tree and phone table must
  // exist. The context stage composes the context transducer of the
  // manager's N and P on the left of the phone-level graph; when that
  // leaves no state, WARNING "No slot words is set!" and `out` stays as it
  // was. At verbose level 1 each stage logs its time ("... take: " ms).
  //
  // The static graph over transition ids: L o G determinised and
  // minimised, the context stage, the H transducer, then determinised,
  // without disambiguation ids and epsilons where that saves arcs,
  // minimised, with the HMM self-loops at the manager's self-loop scale.
  void ComposeHCLG(const fst::StdFst& grammar, const fst::StdFst& lexicon,
                   int n, fst::StdVectorFst* out) const;
  // The static CLG graph of the CLG decoder: the context stage over `lg`
  // (which receives the subsequential loop when the context reaches to the
  // right), every input label replaced by its HMM arc type, determinised
  // into `out`. The HMM graphs go to the arc-type file at `arc_type_path`
  // unless it is empty. False only when that file could not be written
  // (ERROR logged by the writer); `out` is filled all the same.
  bool ComposeStaticCLG(fst::StdVectorFst* lg, int n, fst::StdVectorFst* out,
                        const std::string& arc_type_path) const;
  // Writes a compiled graph as a short-arc graph file (16-bit labels and
  // next states) to `strm`, with header and both symbol tables, aligned
  // when the flag fst_align is set; `source` names the file in messages.
  // The header keeps the graph's own start state. False, after an ERROR,
  // for a graph of more than 65,536 states or a label above 65535, or when
  // the stream fails.
  static bool CreateShortFst(const fst::StdFst& graph,
                             const std::string& source, std::ostream* strm);

  const std::shared_ptr<GrammarCompilerManager>& manager() const {
    return manager_;
  }
  // May be null (a manager without cache).
  const std::shared_ptr<PronCache>& pron_cache() const { return pron_cache_; }
  // The compiler's own copy of the manager's phone table; null when the
  // manager has none.
  fst::SymbolTable* phone_table() const { return phone_table_.get(); }

 private:
  // What the items of one replacement graph share: the reference table,
  // the output table, the graph, the states where items begin and end, and
  // the disambiguation symbols of English words.
  struct ReplaceItems {
    const fst::SymbolTable& table;
    fst::SymbolTable* words;
    fst::MutableFst<fst::StdArc>* graph;
    int start;
    int end;
    std::vector<uint16_t>* disambig_ids;
    int* disambig_count;
  };
  // Spells one item from items.start to items.end, character by character.
  void AddReplaceItem(const std::string& item, const ReplaceItems& items) const;
  // Closes an English pronunciation ending at `from` with an arc to `to` on
  // a fresh disambiguation symbol.
  void CloseEnglishPronunciation(int from, int to,
                                 fst::MutableFst<fst::StdArc>* graph,
                                 fst::SymbolTable* output,
                                 std::vector<uint16_t>* disambig_ids,
                                 int* disambig_count) const;
  // One entry of a component graph, from `from` (the state where entries
  // begin) to the graph's end state.
  struct ComponentFrame {
    OfflineModelType type;
    int from;
    int end;
    int64_t eps;
  };
  void AddComponentEntry(const std::string& entry, int position,
                         const ComponentFrame& frame, fst::SymbolTable* words,
                         LexiconMap* lexicon,
                         fst::MutableFst<fst::StdArc>* graph) const;
  // The pronunciations of a piece word into the lexicon map.
  void AddPieceToLexicon(const std::string& piece, bool english,
                         LexiconMap* lexicon) const;
  // The phone ids of a lexicon line's fields after the word; false, after
  // a WARNING naming the word, when it has no phone or a phone the phone
  // table lacks.
  bool LexiconLinePhones(const std::vector<std::string>& fields,
                         std::vector<int>* phones) const;
  // Flow E for the word-level replacement graphs (POI and wake-up-word
  // resources).
  bool CompileReplaceGraph(const SlotWordLists& slots,
                           const CompilerResourceManager& resources,
                           fst::VectorFst<fst::StdArc>* graph,
                           fst::SymbolTable* words);
  // Flow E for the partial-match frame (kPsm resources).
  bool CompilePsmGraph(const SlotWordLists& slots,
                       const CompilerResourceManager& resources,
                       fst::VectorFst<fst::StdArc>* graph,
                       fst::SymbolTable* words);
  // Flow E for the lexicon paths (every other type).
  bool CompileLexiconGraph(const SlotWordLists& slots,
                           const CompilerResourceManager& resources,
                           fst::VectorFst<fst::StdArc>* graph,
                           fst::SymbolTable* words);
  // The word-level graph G of a lexicon-path compilation, built over
  // `words` with the pronunciations of its pieces entered in `lexicon`.
  void MakeLexiconGrammar(const SlotWordLists& slots,
                          const CompilerResourceManager& resources,
                          fst::SymbolTable* words, LexiconMap* lexicon,
                          fst::StdVectorFst* grammar) const;
  // The HCLG or static CLG of G and L (with the garbage graph joined) into
  // *result; false when the arc-type file could not be written.
  bool ComposeLexiconGraph(const fst::StdVectorFst& grammar,
                           const fst::StdVectorFst& lexicon, int n,
                           const CompilerResourceManager& resources,
                           fst::SymbolTable* words,
                           fst::StdVectorFst* result) const;
  // Writes a compiled graph to `path` in the const form (compact-const
  // when a state exceeds the const record), then, when `short_path` is not
  // empty, as a short-arc graph there; false after INFO "Write file error
  // : " and the path. A file that cannot be opened ends the process.
  bool WriteCompiledGraph(const fst::StdVectorFst& graph,
                          const std::string& path,
                          const std::string& short_path) const;
  // Writes the word table (encoded, level 0) and, when the path is set,
  // the pronunciation cache.
  void WriteWordsAndCache(const fst::SymbolTable& words,
                          const CompilerResourceManager& resources) const;
  // Whether the compiler holds what a lexicon-path compilation of `type`
  // needs (and, for the types that fill one, whether the resources hold a
  // grammar graph); a WARNING names what is missing.
  bool HasLexiconResources(OfflineModelType type, bool has_grammar) const;
  // Determinises and minimises a replacement graph, drops the
  // disambiguation labels from its input side and from `words`, relabels
  // its input through the resources' map and sorts it for matching.
  void FinishReplaceGraph(const std::string& name,
                          const std::vector<uint16_t>& disambig_ids,
                          const CompilerResourceManager& resources,
                          fst::VectorFst<fst::StdArc>* graph,
                          fst::SymbolTable* words) const;

  // The context stage: C o x into *clg, with the phone window of each of
  // its input labels in *ilabel_info; x receives the subsequential loop
  // when P != N - 1. False, after the WARNING, when *clg has no state.
  bool ComposeContext(int n, fst::StdVectorFst* x, fst::StdVectorFst* clg,
                      std::vector<std::vector<int>>* ilabel_info) const;

  std::shared_ptr<GrammarCompilerManager> manager_;
  std::shared_ptr<PronCache> pron_cache_;
  std::unique_ptr<fst::SymbolTable> phone_table_;
};

}  // namespace zelvar

#endif  // GRAMMAR_GRAMMAR_COMPILER_IMPL_H_
