/*
 * Builds speech-decoding graphs from lists of words and slot entries, and writes them out with
 * their word table and pronunciation cache. The Compile overloads end in the one that fills a
 * graph and a word table in memory, which picks one of three ways by model type: a word-level
 * replacement graph, a PSM graph, or a full composition with lexicon, context and model. In the
 * full composition, the grammar step comes first because it adds words to the table and
 * pronunciations to the lexicon, and the later steps read both. A working copy of the word table
 * goes through the steps, so an id given in one step is a valid label in the next. The compiler
 * object itself keeps the pronunciation cache and a private phone table, and both grow as
 * compilations run.
 */
#include "grammar/grammar_compiler_impl.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <set>
#include <typeinfo>
#include <unordered_set>
#include <utility>

#include "base/log_lite.h"
#include "base/string_util.h"
#include "engine/fstext/compact_const_fst.h"
#include "engine/fstext/const_fst_io.h"
#include "engine/fstext/context_fst.h"
#include "engine/fstext/determinize_star.h"
#include "engine/fstext/fst_io.h"
#include "engine/fstext/graph_helpers.h"
#include "engine/fstext/remove_eps_local.h"
#include "engine/fstext/short_arc.h"
#include "engine/fstext/std_algorithms.h"
#include "engine/hmm/hmm-utils.h"
#include "engine/hmm/transition-model.h"
#include "engine/tree/context-dep.h"
#include "engine/util/hmm_util.h"
#include "grammar/chinese_number_converter.h"
#include "grammar/compiler_resource_manager.h"
#include "grammar/grammar_util.h"
#include "grammar/proto/compiler_resource_params.pb.h"
#include "pron/pron_cache.h"
#include "util/kaldi-error.h"
#include "util/timer.h"
#include "util/utf8/rune.h"

namespace zelvar {
namespace {

// NonTerminalName indexes this array with the numeric value of the code. The names must therefore
// stand in the order of the enum and reach at least as far as SYSCMD, the upper bound it checks.
const char* const kNonTerminalNames[] = {
    "INVALID_NON_TERMINAL_CODE", "ROOT", "CONTACT", "APP", "VOICE_ACTION",
    "SYSCMD"};

// A private copy of the manager's phone table, so that the symbols a
// compilation adds never reach the shared one.
std::unique_ptr<fst::SymbolTable> CopyPhoneTable(
    const GrammarCompilerManager& manager) {
  // A manager without a phone table still gives a usable compiler: HasLexiconResources and
  // MakeLexiconFst test the copy for null before they read it.
  if (manager.phone_symbols() == nullptr) return nullptr;
  return std::unique_ptr<fst::SymbolTable>(manager.phone_symbols()->Copy());
}

// The byte passes through unsigned char so that `map` gets 128 to 255, not a negative number, for
// the bytes of multi-byte characters. The two ASCII maps below return those values unchanged, so
// UTF-8 text survives the mapping.
std::string MapBytes(const std::string& word, int (*map)(int)) {
  std::string out = word;
  for (char& c : out) c = static_cast<char>(map(static_cast<unsigned char>(c)));
  return out;
}

// The byte mappings of the C locale: only ASCII letters change.
int AsciiUpper(int c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }
int AsciiLower(int c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

typedef fst::StdArc Arc;
typedef fst::MutableFst<Arc> MutableGraph;
// The pronunciations of one word: the outer list has one element per alternative, the inner one
// holds its phones in spoken order.
typedef std::vector<std::vector<std::string>> Prons;

// Word ids above this never label a word arc: the 16-bit labels above it
// are kept for the decoders' marks.
constexpr int64_t kMaxWordId = 65520;
// The delta of determinisation and minimisation of compiled graphs.
constexpr float kGraphDelta = 1.0f / 1024;
// Replacement lists: items visited at most, bytes per item at most, and the
// cost of each garbage word before a wake-up word.
constexpr int kMaxReplaceItems = 25000;
// Bytes, not characters: 33 characters of three bytes take 99 bytes and pass, 34 take 102 and the
// item is skipped.
constexpr size_t kMaxReplaceItemBytes = 100;
// At most two garbage words fit before the tag in MakeReplaceComponentFst, so a lead-in costs 0, 8
// or 16.
constexpr float kGarbageWordCost = 8.0f;
// The cost of the arc that keeps the graph of an empty list valid.
constexpr float kEmptyListCost = 1e9f;

// Graph labels are 16-bit: an id is narrowed to its low 16 bits.
int Label16(int64_t id) { return static_cast<uint16_t>(id); }

// Both labels are narrowed here, so a caller must sort out a missing symbol first: kNoSymbol,
// which is -1, would turn into label 65535, and an id of 65536 into 0, which is epsilon.
void AddArc(MutableGraph* graph, int from, int64_t ilabel, int64_t olabel,
            int to, float weight = 0.0f) {
  graph->AddArc(from, Arc(Label16(ilabel), Label16(olabel), weight, to));
}

// The graph label of one phone of an out-of-vocabulary path: the number the
// phone begins with when that is not 0, else the key of phone + "_PHONE" in
// `reference`. False, after a WARNING, for a phone without one.
bool OovPhoneLabel(const std::string& phone, const fst::SymbolTable& reference,
                   int* label) {
  // Word ids get into the cache as pronunciations through ProcessOOVEnglishWords. A phone spelt
  // "812" is thus label 812 itself, while "AH_B" is looked up as "AH_B_PHONE".
  const int32_t number = StringToInt(phone);
  if (number != 0) {
    *label = Label16(number);
    return true;
  }
  const int64_t key = reference.Find(phone + "_PHONE");
  if (key == fst::kNoSymbol) {
    LOG("WARNING") << "Unknown phoneme found, please check! pron : " << phone
                   << "_PHONE";
    return false;
  }
  *label = Label16(key);
  return true;
}

// Adds `word` to `output`; removes it again, after a WARNING ending in
// `what`, when its key is above the word-id range. The key, or -1.
int64_t AddOovWord(const std::string& word, const char* what,
                   fst::SymbolTable* output) {
  // AddSymbol returns the old key for a word the table already holds, so a word met in several
  // items keeps one id.
  const int64_t key = output->AddSymbol(word);
  // Key 65520 is the last one accepted; 65521 is taken out again, so that the table does not list
  // a word no arc can carry.
  if (key <= kMaxWordId) return key;
  LOG("WARNING") << "word: " << word << "| word id: " << key
                 << " is larger than uint16 max." << what;
  output->RemoveSymbol(key);
  return -1;
}

// A backtick-quoted word spells its phones with the field separator inside
// it: its pieces are joined back into the first field.
void JoinLiteralWord(std::vector<std::string>* fields) {
  // Undoes the split that SplitString makes inside a quoted word. The fields "`a", "b`", "a", "b"
  // become "`a" + separator + "b`", "a", "b": the word first, then its phones. There must be at
  // least one field, and none after the first may be empty, because back() is called on them.
  std::vector<std::string>& f = *fields;
  // A lone backtick is an opening quote and not a closed word, hence the test for more than one
  // character.
  auto closed = [](const std::string& piece) {
    return piece.size() > 1 && piece.back() == '`';
  };
  if (f[0][0] != '`' || closed(f[0])) return;
  size_t end = 1;
  while (end < f.size() && f[end].back() != '`') ++end;
  // Nothing has been changed up to this point, so an unclosed word leaves the fields exactly as
  // they were split.
  if (end == f.size()) return;  // Not closed: the line stays as it is.
  for (size_t i = 1; i <= end; ++i) {
    f[0] += GrammarCompilerImpl::kSeparateStr + f[i];
  }
  f.erase(f.begin() + 1, f.begin() + end + 1);
}

bool IsAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Characters gathered into English words by the replacement graphs: ASCII
// letters and apostrophes (and the empty string).
bool IsEnglishCharacter(const std::string& h) {
  // Digits and '#' are not in the set, so both end an English run in AddReplaceItem. A multi-byte
  // character fails on its first byte.
  for (const char c : h) {
    if (!IsAsciiLetter(c) && c != '\'') return false;
  }
  return true;
}

std::string AsciiLowerCase(const std::string& text) {
  return MapBytes(text, AsciiLower);
}

// Logs, at verbose level 1, how long a composition stage took
// ("Compose lg take: 12.5 ms").
void LogStageTime(const char* stage, const kaldi::Timer& timer) {
  VLOG(1) << stage << timer.Elapsed() * 1000.0 << " ms";
}

// Graphs handed over as raw pointers, deleted with their holder.
struct OwnedGraphs {
  // Filled through a pointer by HMMUtil::MakeArcTypes. Holding the graphs here frees them also
  // when a later step throws.
  std::vector<fst::StdVectorFst*> graphs;
  OwnedGraphs() = default;
  // Two holders with the same pointers would delete each graph twice, so copying is ruled out.
  OwnedGraphs(const OwnedGraphs&) = delete;
  OwnedGraphs& operator=(const OwnedGraphs&) = delete;
  ~OwnedGraphs() {
    for (fst::StdVectorFst* graph : graphs) delete graph;
  }
};

// Relabels the input side through the resources' map, when it has one, and
// sorts the arcs by input label.
void RelabelInput(const CompilerResourceManager& resources,
                  fst::StdVectorFst* graph) {
  const auto& relabel = resources.relabel_ipairs();
  if (!relabel.empty()) {
    std::vector<std::pair<int, int>> ipairs(relabel.begin(), relabel.end());
    // The empty second list leaves the output labels as they are: only the input side is
    // renumbered.
    fst::Relabel(graph, ipairs, std::vector<std::pair<int, int>>());
  }
  // The sort has to follow the relabelling, because new label numbers change the order of the
  // arcs.
  fst::ArcSort(graph, fst::ILabelCompare<Arc>());
}

// L o G (or L o garbage) as the static CLG composition takes it:
// determinised, minimised and sorted by input label.
void PrepareLG(const fst::StdFst& lexicon, const fst::StdFst& grammar,
               fst::StdVectorFst* lg) {
  // The lexicon's output side is matched with the grammar's input side, which is why BuildLexicon
  // sorts the lexicon by output label. The "#k" labels are still on the input side here and keep
  // words of equal sound apart while the graph is determinised.
  GrammarUtil::TableCompose(lexicon, grammar, lg);
  GrammarUtil::DeterminizeStarInLog(lg);
  fst::MinimizeEncoded(lg);
  fst::ArcSort(lg, fst::ILabelCompare<Arc>());
}

// *graph = the expansion of `root` under `root_label`, its "$garbage" arcs
// entering `garbage` and its "$keyword" arcs the old *graph; call and
// return arcs become epsilon.
void ExpandRoot(const fst::StdFst& root, int64_t garbage_label,
                const fst::StdFst& garbage, int64_t keyword_label,
                int64_t root_label, fst::StdVectorFst* graph) {
  // Replace writes its result into *graph, which is also one of its parts, so the old graph has to
  // be kept aside under another name.
  const fst::StdVectorFst keyword = *graph;
  // The labels are narrowed just as AddArc narrows them on the arcs of `root`; otherwise Replace
  // would not recognise an arc as a call.
  const std::vector<std::pair<int, const fst::Fst<Arc>*>> parts = {
      {Label16(root_label), &root},
      {Label16(garbage_label), &garbage},
      {Label16(keyword_label), &keyword}};
  fst::Replace(parts, graph,
               fst::ReplaceFstOptions<Arc>(Label16(root_label),
                                           fst::REPLACE_LABEL_NEITHER,
                                           fst::REPLACE_LABEL_NEITHER, 0));
}

// The non-terminals of the keyword loops.
const char* const kKeywordWord = "$keyword";
const char* const kRootWord = "$root";

// Opens a compiled graph's output file; one that cannot be opened ends the
// process.
std::unique_ptr<std::ofstream> OpenGraphFile(const std::string& path) {
  auto out = std::make_unique<std::ofstream>(path, std::ios::binary);
  if (!*out) {
    LOG("FATAL") << "Fst::Write: Can't open file: " << path << ", "
                 << strerror(errno);
  }
  return out;
}

// Whether every state fits the record of a const graph file.
bool FitsConstRecords(const fst::StdFst& graph) {
  // A single state over a limit decides for the whole graph, and WriteCompiledGraph then takes the
  // compact form. A graph without states fits.
  for (fst::StateIterator<fst::StdFst> siter(graph); !siter.Done();
       siter.Next()) {
    const int s = siter.Value();
    if (static_cast<int64_t>(graph.NumArcs(s)) > kMaxConstArcsPerState ||
        static_cast<int64_t>(graph.NumInputEpsilons(s)) >
            kMaxConstEpsilonsPerState ||
        static_cast<int64_t>(graph.NumOutputEpsilons(s)) >
            kMaxConstEpsilonsPerState) {
      return false;
    }
  }
  return true;
}

// Logs the end of one file's write and restarts the timer.
void LogFileWritten(const std::string& path, kaldi::Timer* timer) {
  LOG("INFO") << "Write file done : " << path;
  LOG("INFO") << "write " << path << " take: " << timer->Elapsed() * 1000.0
              << " ms";
  timer->Reset();
}

}  // namespace

std::string NonTerminalName(NonTerminalCode code) {
  const int32_t value = static_cast<int32_t>(code);
  // A code outside the enum gives the empty name instead of a read beyond the array.
  if (value < 0 || value > static_cast<int32_t>(NonTerminalCode::SYSCMD)) return "";
  return kNonTerminalNames[value];
}

GrammarCompiler::GrammarCompiler(const GrammarCompilerParams& params)
    : impl_(new GrammarCompilerImpl(params)) {}

// Takes a manager that other compilers may share. The implementation copies the phone table and
// the pronunciation cache out of it, so what one compilation adds stays with this object.
GrammarCompiler::GrammarCompiler(std::shared_ptr<GrammarCompilerManager> manager)
    : impl_(new GrammarCompilerImpl(std::move(manager))) {}

// impl_ is a plain owning pointer: both constructors allocate it and nothing else here frees it.
GrammarCompiler::~GrammarCompiler() { delete impl_; }

void GrammarCompiler::SetVlogLevel(int level) { impl_->SetVlogLevel(level); }

bool GrammarCompiler::Compile(const CodeWordLists& slots,
                              const CompilerResourceParams& params) {
  return impl_->Compile(slots, params);
}

bool GrammarCompiler::Compile(const SlotWordLists& slots,
                              const CompilerResourceParams& params) {
  return impl_->Compile(slots, params);
}

bool GrammarCompiler::Compile(const SlotWordLists& slots,
                              const CompilerResourceManager& resources) {
  return impl_->Compile(slots, resources);
}

bool GrammarCompiler::Compile(const GraphWordLists& graphs,
                              const CompilerResourceParams& params) {
  return impl_->Compile(graphs, params);
}

// Hands the graph and the words to the caller instead of writing them to files. `words` may be
// null when the table is not wanted. A static CLG compilation still writes its arc-type file when
// the resources give a path for it.
bool GrammarCompiler::Compile(
    const std::map<std::string, std::vector<std::string>>& slots,
    const CompilerResourceManager& resources,
    fst::VectorFst<fst::StdArc>* graph, fst::SymbolTable* words) {
  return impl_->Compile(slots, resources, graph, words);
}

// The name of silence in the word table; kSilPhone is its name in the phone table. The two ids are
// unrelated, so a graph that reads phones must not take the word's id.
const char* const GrammarCompilerImpl::kSilWord = "!SIL";
const char* const GrammarCompilerImpl::kSilPhone = "SIL";
const char* const GrammarCompilerImpl::kEpsWord = "<eps>";
const char* const GrammarCompilerImpl::kGarbageWord = "$garbage";
// Joins a word and its phones into one lexicon line, which MakeLexiconFst splits again.
// AddComponentEntry strips this byte from the entries, so that no entry can break a line apart.
// kSeparateChar must stay the same byte.
const char* const GrammarCompilerImpl::kSeparateStr = "\x0B";
const char GrammarCompilerImpl::kSeparateChar = '\x0B';
// Slot names that CompilePsmGraph looks up; it refuses to compile unless both are there.
const char* const GrammarCompilerImpl::kOptionKey = "OPTION";
const char* const GrammarCompilerImpl::kKeywordKey = "KEYWORD";

// The manager is created here for this compiler, so its cache is used directly and not copied. The
// initialisers of pron_cache_ and phone_table_ read manager_, which must therefore be declared
// before them.
GrammarCompilerImpl::GrammarCompilerImpl(const GrammarCompilerParams& params)
    : manager_(std::make_shared<GrammarCompilerManager>(params)),
      pron_cache_(manager_->pron_cache()),
      phone_table_(CopyPhoneTable(*manager_)) {}

// `manager` must not be null, since its cache is read at once. The cache is copied because the
// manager may be shared and compilations add pronunciations to it. A manager without a cache gives
// a compiler that refuses each compilation with a warning.
GrammarCompilerImpl::GrammarCompilerImpl(
    std::shared_ptr<GrammarCompilerManager> manager)
    : manager_(std::move(manager)),
      pron_cache_(manager_->pron_cache() == nullptr
                      ? nullptr
                      : std::make_shared<PronCache>(*manager_->pron_cache())),
      phone_table_(CopyPhoneTable(*manager_)) {}

GrammarCompilerImpl::~GrammarCompilerImpl() = default;

// Sets the global logging flag: the level is not kept in this object and also changes what other
// code logs with VLOG.
void GrammarCompilerImpl::SetVlogLevel(int level) { FLAGS_v = level; }

bool GrammarCompilerImpl::Compile(const CodeWordLists& slots,
                                  const CompilerResourceParams& params) {
  SlotWordLists named;
  // Slots are keyed by name from here on. Codes without a name share the key "", where a later
  // list replaces an earlier one.
  for (const auto& [code, list] : slots) named[NonTerminalName(code)] = list;
  return Compile(named, params);
}

bool GrammarCompilerImpl::Compile(const SlotWordLists& slots,
                                  const CompilerResourceParams& params) {
  const CompilerResourceManager resources(params);
  return Compile(slots, resources);
}

bool GrammarCompilerImpl::Compile(const SlotWordLists& slots,
                                  const CompilerResourceManager& resources) {
  fst::StdVectorFst graph;
  fst::SymbolTable words("<unspecified>");
  // Nothing is written until the compilation has succeeded. The graph goes out before the words,
  // so a graph that cannot be written leaves the word table and the cache file untouched.
  if (!Compile(slots, resources, &graph, &words)) return false;
  if (!WriteCompiledGraph(graph, resources.hclg_output(),
                          resources.short_hclg_output())) {
    return false;
  }
  WriteWordsAndCache(words, resources);
  return true;
}

// Compiles several graphs, each with one list and its own output path, against one growing word
// table. When one fails, the graph files written before it remain, and neither the word table nor
// the cache is written.
bool GrammarCompilerImpl::Compile(const GraphWordLists& graphs,
                                  const CompilerResourceParams& params) {
  // With no graphs there is nothing to do: the call succeeds without loading resources or writing
  // a file.
  if (graphs.empty()) return true;
  CompilerResourceManager resources(params);
  auto words = std::make_shared<fst::SymbolTable>("<unspecified>");
  for (const auto& [name, entry] : graphs) {
    fst::StdVectorFst graph;
    if (!Compile(SlotWordLists{{name, entry.second}}, resources, &graph,
                 words.get())) {
      LOG("ERROR") << "Compile failed, model type : " << name;
      return false;
    }
    // The next graph starts from the words of this one. Ids therefore mean the same in each of the
    // graphs, and the single table written at the end serves them all.
    resources.set_word_symbols(words);
    // entry.first is the output path, entry.second the word list. The empty last argument means
    // that no short form is written.
    if (!WriteCompiledGraph(graph, entry.first, "")) return false;
  }
  WriteWordsAndCache(*words, resources);
  return true;
}

// Writes the graph to `path` and, when `short_path` is not empty, its short form too. False means
// that writing failed. A file that cannot be opened does not come back as false: OpenGraphFile
// ends the process.
bool GrammarCompilerImpl::WriteCompiledGraph(
    const fst::StdVectorFst& graph, const std::string& path,
    const std::string& short_path) const {
  kaldi::Timer timer;
  {
    // The block closes the first file before the second one is opened.
    const std::unique_ptr<std::ofstream> out = OpenGraphFile(path);
    LOG("INFO") << "Begin to write file : " << path;
    // The last argument asks for aligned output whatever FLAGS_fst_align says; CreateShortFst
    // follows the flag instead.
    const fst::FstWriteOptions opts(path, true, true, true, true);
    const bool written =
        FitsConstRecords(graph)
            ? WriteConstFst<Arc>(graph, *out, opts)
            : fst::CompactConstFst<Arc>(graph).Write(*out, opts);
    // Output is buffered, so a full disk may show up only when the buffer is flushed. Without the
    // flush the method could report success too early.
    if (!written || !out->flush()) {
      LOG("INFO") << "Write file error : " << path;
      return false;
    }
    LogFileWritten(path, &timer);
  }
  if (short_path.empty()) return true;
  const std::unique_ptr<std::ofstream> out = OpenGraphFile(short_path);
  if (!CreateShortFst(graph, short_path, out.get()) || !out->flush()) {
    LOG("INFO") << "Write file error : " << short_path;
    return false;
  }
  LogFileWritten(short_path, &timer);
  return true;
}

void GrammarCompilerImpl::WriteWordsAndCache(
    const fst::SymbolTable& words,
    const CompilerResourceManager& resources) const {
  kaldi::Timer timer;
  const std::string& path = resources.word_symbols_output();
  LOG("INFO") << "Begin to write symbol table : " << path;
  GrammarUtil::SaveEncodedSymbolTable(words, path, 0);
  LOG("INFO") << "Write symbol table done :" << path
              << ", take: " << timer.Elapsed() * 1000.0 << " ms";
  timer.Reset();
  const std::string& cache = resources.pron_cache_output();
  // The cache file is optional: an empty path skips it. The word table above is written in either
  // case.
  if (cache.empty()) return;
  LOG("INFO") << "Begin to write pron cache : " << cache;
  // The cache cannot be null here, because callers get this far only after a successful Compile,
  // which refuses to run without one.
  pron_cache_->Write(cache);
  LOG("INFO") << "Write pron cache done, takes" << timer.Elapsed() * 1000.0
              << " ms";
}

// Builds a graph from one list alone, without a resource manager: no garbage graph is joined and
// no relabelling is done. The result is true even when the composition comes out empty, in which
// case ComposeHCLG leaves *out as it was.
bool GrammarCompilerImpl::ConstructHCLGFst(
    const std::vector<std::string>& list, const ModelType& type, float weight,
    fst::SymbolTable* words, fst::StdVectorFst* out,
    const std::string& grammar_path) {
  const OfflineModelType model_type = static_cast<OfflineModelType>(type);
  if (pron_cache_ == nullptr) {
    LOG("WARNING") << "The grammar compiler has no pronunciation cache: "
                      "nothing can be compiled.";
    return false;
  }
  // Passing true for the grammar graph skips that check, since the list itself is the whole
  // grammar.
  if (!HasLexiconResources(model_type, true)) return false;
  fst::StdVectorFst grammar;
  LexiconMap lexicon;
  // This call has to come before BuildLexicon: it puts the words into `words` and their
  // pronunciations into `lexicon`, and the lexicon graph is made from both.
  MakeComponentFst(list, model_type, weight, words, &lexicon, &grammar);
  if (!grammar_path.empty()) WriteFst<Arc>(grammar, grammar_path);
  fst::StdVectorFst lexicon_graph;
  const int n = BuildLexicon(lexicon, *words, &lexicon_graph);
  ComposeHCLG(grammar, lexicon_graph, n, out);
  return true;
}

// Builds just the word-level graph, with no lexicon or model, so neither the phone table nor the
// tree is needed.
bool GrammarCompilerImpl::ConstructGrammarFst(
    const std::vector<std::string>& list, const ModelType& type, float weight,
    fst::SymbolTable* words, fst::StdVectorFst* out) {
  if (pron_cache_ == nullptr) {
    LOG("WARNING") << "The grammar compiler has no pronunciation cache: "
                      "nothing can be compiled.";
    return false;
  }
  // The component is built as kGarbage: a loop over the list that outputs the tag GARBAGE once and
  // pays `weight` on entry and again before each further entry. The null lexicon means that no
  // pronunciations are gathered.
  MakeComponentFst(list, kGarbage, weight, words, nullptr, out);
  return true;
}

// The other Compile overloads end here, and the checks before the switch hold for all model types.
// When the result is false, *graph and *words are still as the caller passed them: each way does
// its refusing before it touches them, or works on copies.
bool GrammarCompilerImpl::Compile(const SlotWordLists& slots,
                                  const CompilerResourceManager& resources,
                                  fst::VectorFst<fst::StdArc>* graph,
                                  fst::SymbolTable* words) {
  // Every graph asks the cache for pronunciations.
  if (pron_cache_ == nullptr) {
    LOG("WARNING") << "The grammar compiler has no pronunciation cache: "
                      "nothing can be compiled.";
    return false;
  }
  // Label 0 is epsilon in every graph; a table that names another word 0,
  // or lacks "<eps>", would put that word on epsilon arcs.
  if (resources.word_symbols()->Find(kEpsWord) != 0) {
    LOG("WARNING") << "The word symbol table must hold \"" << kEpsWord
                   << "\" at key 0: nothing compiled.";
    return false;
  }
  // The replacement and PSM ways work without the transition model, the tree and the phone table.
  // The default way needs them and checks for them itself.
  switch (resources.model_type()) {
    case kPoi:
    case kWakeUpWord:
      return CompileReplaceGraph(slots, resources, graph, words);
    case kPsm:
      return CompilePsmGraph(slots, resources, graph, words);
    default:
      return CompileLexiconGraph(slots, resources, graph, words);
  }
}

// Joins two word-level graphs, one that accepts any run of an option's pieces and one of whole
// keywords, then puts garbage around them. Both slots and the garbage graph are needed before
// anything is built.
bool GrammarCompilerImpl::CompilePsmGraph(
    const SlotWordLists& slots, const CompilerResourceManager& resources,
    fst::VectorFst<fst::StdArc>* graph, fst::SymbolTable* words) {
  const auto options = slots.find(kOptionKey);
  const auto keywords = slots.find(kKeywordKey);
  if (options == slots.end() || keywords == slots.end() ||
      resources.garbage_hclg() == nullptr) {
    LOG("WARNING") << "Can not find option | keyword | garbage.";
    return false;
  }
  // Both components add words to this one copy, so their labels agree, and the resources' own
  // table stays unchanged.
  std::unique_ptr<fst::SymbolTable> table(resources.word_symbols()->Copy());
  fst::StdVectorFst result;
  MakeComponentFst(options->second, kPsm, 0.0f, table.get(), nullptr, &result);
  fst::StdVectorFst keyword_graph;
  MakeComponentFst(keywords->second, kMultiKeyword, 0.0f, table.get(), nullptr,
                   &keyword_graph);
  // The union must come before the garbage frame, because UnionAndLoopForPsm takes the whole of
  // `result` as what its "$keyword" arc stands for.
  fst::Union(&result, keyword_graph);
  UnionAndLoopForPsm(resources, table.get(), &result);
  RelabelInput(resources, &result);
  *graph = result;
  if (words != nullptr) *words = *table;
  return true;
}

// Checks in advance what the lexicon way dereferences later without a test. `has_grammar` tells
// whether a grammar graph is at hand; it matters for kGeneral, kEnglish and kContactsOnly, whose
// slots are spliced into that graph.
bool GrammarCompilerImpl::HasLexiconResources(OfflineModelType type,
                                              bool has_grammar) const {
  // All four conditions are evaluated first; the loop then reports the first one that fails, so a
  // log shows one missing resource at a time.
  const struct {
    bool present;
    const char* what;
  } needs[] = {
      {phone_table_ != nullptr, "phone table"},
      {manager_->transition_model() != nullptr, "transition model"},
      {manager_->context_dependency() != nullptr, "tree"},
      {has_grammar ||
           (type != kGeneral && type != kEnglish && type != kContactsOnly),
       "grammar graph"},
  };
  for (const auto& need : needs) {
    if (!need.present) {
      LOG("WARNING") << "The grammar compiler has no " << need.what
                     << ": a compilation of model type " << type
                     << " cannot be done.";
      return false;
    }
  }
  return true;
}

// Runs the full composition: grammar, lexicon, then the graph, with garbage joined where the model
// type asks for it. It works on copies of the word table and of the graph and hands both over at
// the end, so a failure leaves the caller's objects alone.
bool GrammarCompilerImpl::CompileLexiconGraph(
    const SlotWordLists& slots, const CompilerResourceManager& resources,
    fst::VectorFst<fst::StdArc>* graph, fst::SymbolTable* words) {
  const OfflineModelType type = resources.model_type();
  if (!HasLexiconResources(type, resources.grammar_fst() != nullptr)) {
    return false;
  }
  // kGeneral and kEnglish may come without slots, since the grammar graph can stand alone. The
  // other types read slots.begin(), which has to exist and hold at least one entry.
  if (type != kGeneral && type != kEnglish &&
      (slots.empty() || slots.begin()->second.empty())) {
    LOG("WARNING") << "No keyword is found!";
    return false;
  }
  kaldi::Timer step;
  const kaldi::Timer total;
  std::unique_ptr<fst::SymbolTable> table(resources.word_symbols()->Copy());
  LexiconMap lexicon;
  // Seeds the lexicon with the words already in the table. The words of the slots are added to the
  // same map by MakeLexiconGrammar.
  InitKeywordsLexicon(*table, type, &lexicon);
  fst::StdVectorFst grammar;
  MakeLexiconGrammar(slots, resources, table.get(), &lexicon, &grammar);
  LogStageTime("make grammar take: ", step);
  step.Reset();
  fst::StdVectorFst lexicon_graph;
  // Has to wait until the grammar is made, for by then the table and the lexicon hold the slots'
  // words too. `n` is the number of "#k" phones, which the context step needs again.
  const int n = BuildLexicon(lexicon, *table, &lexicon_graph);
  LogStageTime("make lexicon take: ", step);
  // A composition that leaves its output alone leaves the caller's graph.
  fst::StdVectorFst result = *graph;
  try {
    if (!ComposeLexiconGraph(grammar, lexicon_graph, n, resources, table.get(),
                             &result)) {
      return false;
    }
  } catch (const std::exception& e) {
    // The H and arc-type constructions raise the toolkit error for a model
    // that does not cover the phones; no exception leaves a compilation.
    LOG("WARNING") << "The compilation failed: " << e.what();
    return false;
  }
  if (type == kGeneral) {
    // These graphs are already complete, so they join as alternatives after the composition and do
    // not pass through the lexicon.
    for (const auto& precompiled : resources.precompiled_fsts()) {
      fst::Union(&result, *precompiled);
    }
  }
  *graph = result;
  if (words != nullptr) *words = *table;
  LOG("INFO") << "compile hclg used time: " << total.Elapsed() * 1000.0
              << " ms";
  return true;
}

// Produces the word-level grammar in one of three shapes: the given slots spliced into the grammar
// graph, the first slot and a phone-number loop spliced into it, or the component of the first
// slot alone.
void GrammarCompilerImpl::MakeLexiconGrammar(
    const SlotWordLists& slots, const CompilerResourceManager& resources,
    fst::SymbolTable* words, LexiconMap* lexicon,
    fst::StdVectorFst* grammar) const {
  const OfflineModelType type = resources.model_type();
  // Each component shares `words` and `lexicon`, so a word that occurs in two slots has one id and
  // one set of pronunciations.
  auto component = [&](const std::vector<std::string>& list) {
    auto slot = std::make_unique<fst::StdVectorFst>();
    MakeComponentFst(list, type, 0.0f, words, lexicon, slot.get());
    return slot;
  };
  SlotGraphs graphs;
  if (type == kGeneral || type == kEnglish) {
    for (const auto& [name, list] : slots) graphs[name] = component(list);
  } else if (type == kContactsOnly) {
    graphs[slots.begin()->first] = component(slots.begin()->second);
    auto phone_numbers = std::make_unique<fst::StdVectorFst>();
    MakePhoneNumFst(words, lexicon, phone_numbers.get());
    graphs["PHONE_NUM"] = std::move(phone_numbers);
  } else {
    // These types have no surrounding grammar: the component is the result, and the splicing below
    // is skipped.
    MakeComponentFst(slots.begin()->second, type, 0.0f, words, lexicon, grammar);
    return;
  }
  // Set after the slots, so the grammar graph replaces a slot that the caller named "ROOT". It is
  // copied because ReplaceGrammar empties the map it is given.
  graphs["ROOT"] = std::make_unique<fst::StdVectorFst>(*resources.grammar_fst());
  ReplaceGrammar(&graphs, *words, grammar);
}

// Composes grammar and lexicon and joins the garbage graph. False comes only from the static CLG
// way, when its arc-type file could not be written.
bool GrammarCompilerImpl::ComposeLexiconGraph(
    const fst::StdVectorFst& grammar, const fst::StdVectorFst& lexicon, int n,
    const CompilerResourceManager& resources, fst::SymbolTable* words,
    fst::StdVectorFst* result) const {
  const OfflineModelType type = resources.model_type();
  const std::shared_ptr<fst::StdVectorFst>& garbage = resources.garbage_hclg();
  // This type stops before the HMM level. Its garbage graph is still at word level, so it goes
  // through the lexicon first and both branches of the loop read phones. For the other types the
  // garbage graph is joined to the finished HCLG.
  if (type == kStaticClgMultiKeyword) {
    fst::StdVectorFst lg;
    PrepareLG(lexicon, grammar, &lg);
    if (garbage != nullptr) {
      fst::StdVectorFst lg_garbage;
      PrepareLG(lexicon, *garbage, &lg_garbage);
      // L o G reads phones: its optional silence is the silence phone.
      const int64_t silence_phone = phone_table_->Find(kSilPhone);
      if (silence_phone == fst::kNoSymbol) {
        LOG("WARNING") << "The phone table has no silence phone " << kSilPhone
                       << ": the keyword loop has no optional silence.";
      }
      UnionAndLoop(lg_garbage, words, &lg, silence_phone);
    }
    // The loop is a new graph whose arcs are in the order Replace made them, so the sort done in
    // PrepareLG no longer holds.
    fst::ArcSort(&lg, fst::ILabelCompare<Arc>());
    return ComposeStaticCLG(&lg, n, result, resources.arcs_output());
  }
  ComposeHCLG(grammar, lexicon, n, result);
  if (garbage == nullptr) return true;
  // For these two types garbage is one alternative to the whole grammar; for the others keywords
  // and garbage may follow one another in a loop.
  if (type == kGeneral || type == kContactsOnly) {
    fst::Union(result, *garbage);
  } else {
    UnionAndLoop(*garbage, words, result);
  }
  return true;
}

// Wraps *graph in a loop that accepts one or more garbage or keyword parts, with optional silence
// around them. State 0 is the entry, 1 the final state, 2 follows garbage and 3 follows a keyword.
// Garbage and then a keyword runs 0, 2, 1, 0, 3, 1.
void GrammarCompilerImpl::UnionAndLoop(
    const fst::StdFst& garbage, fst::SymbolTable* words,
    fst::StdVectorFst* graph, std::optional<int64_t> silence_ilabel) const {
  const int64_t eps = FindOrInsertWordId(kEpsWord, words);
  const int64_t sil_word = FindOrInsertWordId(kSilWord, words);
  // Without an argument the silence label is the id of the word "!SIL". A caller that passes
  // kNoSymbol switches the silence arcs off below.
  const int64_t sil = silence_ilabel.value_or(sil_word);
  const int64_t garbage_label = FindOrInsertWordId(kGarbageWord, words);
  const int64_t keyword_label = FindOrInsertWordId(kKeywordWord, words);
  fst::StdVectorFst root;
  for (int s = 0; s < 4; ++s) root.AddState();
  root.SetStart(0);
  root.SetFinal(1, Arc::Weight::One());
  if (sil != fst::kNoSymbol) {
    AddArc(&root, 0, sil, eps, 0);
    AddArc(&root, 1, sil, eps, 1);
  }
  // Closes the loop. Without this arc the graph would accept a single garbage or keyword part and
  // no more.
  AddArc(&root, 1, eps, eps, 0);
  AddArc(&root, 0, garbage_label, garbage_label, 2);
  AddArc(&root, 2, eps, eps, 1);
  AddArc(&root, 0, keyword_label, keyword_label, 3);
  AddArc(&root, 3, eps, eps, 1);
  ExpandRoot(root, garbage_label, garbage, keyword_label,
             FindOrInsertWordId(kRootWord, words), graph);
}

// Frames the graph so that any amount of garbage may come before and after it. Unlike UnionAndLoop
// there is no way back to the start, so the keyword graph is entered at most once.
void GrammarCompilerImpl::UnionAndLoopForPsm(
    const CompilerResourceManager& resources, fst::SymbolTable* words,
    fst::StdVectorFst* graph) const {
  if (resources.garbage_hclg() == nullptr) {
    LOG("WARNING") << "The resources hold no garbage graph: the keyword graph "
                      "gets no garbage frame.";
    return;
  }
  const int64_t eps = FindOrInsertWordId(kEpsWord, words);
  const int64_t garbage_label = FindOrInsertWordId(kGarbageWord, words);
  const int64_t keyword_label = FindOrInsertWordId(kKeywordWord, words);
  fst::StdVectorFst root;
  for (int s = 0; s < 3; ++s) root.AddState();
  root.SetStart(0);
  root.SetFinal(1, Arc::Weight::One());
  AddArc(&root, 0, garbage_label, garbage_label, 0);
  AddArc(&root, 2, garbage_label, garbage_label, 2);
  // Goes round the keyword: input that is garbage from beginning to end also reaches the final
  // state, by 0, 2, 1.
  AddArc(&root, 0, eps, eps, 2);
  AddArc(&root, 2, eps, eps, 1);
  AddArc(&root, 0, keyword_label, keyword_label, 2);
  ExpandRoot(root, garbage_label, *resources.garbage_hclg(), keyword_label,
             FindOrInsertWordId(kRootWord, words), graph);
}

// Builds the graph of a single list: for kWakeUpWord the slot named "HOTWORD", for the other type
// the first slot. Further slots are not compiled.
bool GrammarCompilerImpl::CompileReplaceGraph(
    const SlotWordLists& slots, const CompilerResourceManager& resources,
    fst::VectorFst<fst::StdArc>* graph, fst::SymbolTable* words) {
  if (slots.empty()) {
    LOG("WARNING") << "No keyword is found!";
    return false;
  }
  const bool hotword = resources.model_type() == kWakeUpWord;
  const auto hotwords = slots.find("HOTWORD");
  if (hotword && hotwords == slots.end()) {
    LOG("WARNING") << "Please provide a valid commands with hotword key";
    return false;
  }
  // Collects the ids of the "#k" labels that the English words bring in, so that
  // FinishReplaceGraph can take out exactly these.
  std::vector<uint16_t> disambig_ids;
  int disambig_count = 1;
  static const std::vector<uint16_t> kNoGarbage;
  const auto& list = hotword ? *hotwords : *slots.begin();
  // The last two values set the entry cost. With 0 and 0.75 it is 0.25 times the natural logarithm
  // of the list size.
  MakeReplaceComponentFst(list.first, list.second,
                          hotword ? resources.garbage_word_ids() : kNoGarbage,
                          *resources.word_symbols(), graph, words,
                          &disambig_ids, &disambig_count, 0.0f, 0.75f);
  FinishReplaceGraph(slots.begin()->first, disambig_ids, resources, graph,
                     words);
  return true;
}

// The order matters: determinise while the "#k" labels still tell equal pronunciations apart, then
// turn them into epsilons, remove epsilons and minimise, and renumber the input labels last, since
// `disambig_ids` holds the old numbers.
void GrammarCompilerImpl::FinishReplaceGraph(
    const std::string& name, const std::vector<uint16_t>& disambig_ids,
    const CompilerResourceManager& resources,
    fst::VectorFst<fst::StdArc>* graph, fst::SymbolTable* words) const {
  // typeid on the reference gives the type that was actually thrown, not std::exception.
  auto caught = [](const std::exception& e) {
    LOG("WARNING") << "Caught: " << e.what() << " Type: " << typeid(e).name();
  };
  // A list that is not functional (two items spelt alike) cannot be
  // determinised; the graph then stays as it was and is finished all the
  // same, so that no disambiguation label is left in it.
  try {
    LOG("INFO") << "Determinize: " << name << " FST.";
    // The last argument, -1, sets no limit on the number of states.
    fst::DeterminizeStarInLog(graph, kGraphDelta, nullptr, -1);
  } catch (const std::exception& e) {
    caught(e);
  }
  try {
    const std::vector<int> disambig(disambig_ids.begin(), disambig_ids.end());
    zelvar::RemoveSomeInputSymbols<Arc, int>(disambig, graph);
    // The work is done in the constructor, so the object looks unused but must stay.
    fst::RemoveEpsLocalClass<Arc> remove_eps(graph);
    if (words != nullptr) {
      // The "#k" symbols served only this compilation; they leave the table so that they do not
      // reach the caller's word list.
      for (const uint16_t id : disambig_ids) words->RemoveSymbol(id);
    }
    LOG("INFO") << "Minimize: " << name << " FST.";
    fst::MinimizeEncoded(graph, kGraphDelta);
  } catch (const std::exception& e) {
    caught(e);
  }
  // Stands outside both try blocks: the graph is relabelled and sorted even if a step above has
  // failed.
  RelabelInput(resources, graph);
}

// Gives the key of `word`, adding it under the next free key when it is new, so existing ids stay
// as they are. MakeLexiconFst uses it on the phone table as well, for the "#k" phones.
int64_t GrammarCompilerImpl::FindOrInsertWordId(const std::string& word,
                                                fst::SymbolTable* table) const {
  const int64_t key = table->Find(word);
  if (key != fst::kNoSymbol) return key;
  return table->AddSymbol(word, table->AvailableKey());
}

// Variants of a word are named by a suffix and numbered from 1: "xDDDD1", "xDDDD2" and so on. The
// search ends at the first gap, so with variants 1 and 3 in the table only 1 is found. The keys
// are appended to `ids`, whatever it holds already, and the result is true even if none is found.
bool GrammarCompilerImpl::FindPolyphoneIds(const fst::SymbolTable& table,
                                           const std::string& word,
                                           std::vector<int>* ids) const {
  char name[256];
  for (int i = 1;; ++i) {
    // A cut name no longer names variant i (and would name the same symbol
    // for every later i).
    const int length = snprintf(name, sizeof(name), "%sDDDD%d", word.c_str(), i);
    // The buffer holds 255 characters and the closing zero. A word of 250 bytes with "DDDD1" just
    // fits; one of 251 does not, and the search stops.
    if (length < 0 || length >= static_cast<int>(sizeof(name))) break;
    const int64_t key = table.Find(name);
    if (key == fst::kNoSymbol) break;
    ids->push_back(static_cast<int>(key));
  }
  return true;
}

bool GrammarCompilerImpl::FindEnglishPronIds(const fst::SymbolTable& table,
                                             const std::string& word,
                                             std::vector<int>* ids) const {
  const int64_t key = table.Find(word);
  if (key != fst::kNoSymbol) {
    ids->push_back(static_cast<int>(key));
    FindPolyphoneIds(table, word, ids);
  }
  // The answer is whether `ids` holds anything, so the caller has to pass an empty vector for it
  // to speak of this word. Variants are looked up only if the plain word is known.
  return !ids->empty();
}

// Tries three spellings in turn and stops at the first one known. "iPhone" is tried as "IPHONE",
// "iphone" and "Iphone". The spelling as given is not tried; ProcessOOVEnglishWords has looked
// that up before.
bool GrammarCompilerImpl::FindCaseInsensitiveSymbolId(
    const fst::SymbolTable& table, const std::string& word,
    std::vector<int>* ids) const {
  // The first byte is overwritten below, so the empty word has to leave here.
  if (word.empty()) return false;
  std::string capitalised = MapBytes(word, AsciiLower);
  capitalised[0] = static_cast<char>(AsciiUpper(static_cast<unsigned char>(capitalised[0])));
  for (const std::string& form :
       {MapBytes(word, AsciiUpper), MapBytes(word, AsciiLower), capitalised}) {
    if (FindEnglishPronIds(table, form, ids)) return true;
  }
  return false;
}

// Marks where each phone stands in its word: four phones HH AH L OW become HH_B AH_I L_I OW_E, and
// a single phone gets "_S".
void GrammarCompilerImpl::AddPhoneSuffix(
    std::vector<std::string>* phones) const {
  const size_t size = phones->size();
  for (size_t i = 0; i < size; ++i) {
    std::string& phone = (*phones)[i];
    // An underscore before the last character means that the phone has its mark already. Returning
    // here makes a second call on the same pronunciation harmless.
    if (phone.size() > 2 && phone[phone.size() - 2] == '_') return;
    if (i == 0) {
      // A phone spelt as a number (a word id standing for a pronunciation)
      // takes no position.
      if (StringToInt(phone) != 0) return;
      phone += size == 1 ? "_S" : "_B";
    } else {
      phone += i + 1 == size ? "_E" : "_I";
    }
  }
}

// Adds the dictionary pronunciations of a character that the word table lacks as parallel chains
// of phones from `start` to one common end. False means that the character has no pronunciation or
// no usable id; no arc has been added then.
bool GrammarCompilerImpl::ProcessOOVChineseChar(
    const std::string& word, const fst::SymbolTable& reference, int start,
    int* end, MutableGraph* graph, fst::SymbolTable* output) const {
  if (!pron_cache_->HasDictPron(word)) return false;
  Prons prons;
  pron_cache_->GetPron(word, &prons);
  const int64_t key =
      prons.empty() ? -1
                    : AddOovWord(word, " Remove the OOV Chinese word.", output);
  if (key < 0) {
    *end = start;
    return false;
  }
  // The chains share this end state, so the caller goes on from one place whichever pronunciation
  // was taken.
  const int last = graph->AddState();
  for (std::vector<std::string>& pron : prons) {
    if (manager_->position_dependent_phones()) AddPhoneSuffix(&pron);
    int current = start;
    for (size_t j = 0; j < pron.size(); ++j) {
      int label = 0;
      if (!OovPhoneLabel(pron[j], reference, &label)) continue;
      const int target = j + 1 == pron.size() ? last : graph->AddState();
      // The word is output on the first arc alone. Three phones give start -p1:word-> a -p2:0-> b
      // -p3:0-> last, so the word comes out once per path.
      AddArc(graph, current, label, current == start ? key : 0, target);
      current = target;
    }
  }
  *end = last;
  return true;
}

// Adds one English word from `start` and reports through `end` where it finishes. *end equal to
// `start` means that nothing was added. Lookups go to `reference`, the table as it was given,
// while new words and labels go into `output`.
void GrammarCompilerImpl::ProcessOOVEnglishWords(
    const std::string& word, const fst::SymbolTable& reference, int start,
    int* end, MutableGraph* graph, fst::SymbolTable* output,
    std::vector<uint16_t>* disambig_ids, int* disambig_count) const {
  int64_t key = reference.Find(word);
  // A known word that does have a cached pronunciation goes on to the phone chains below and keeps
  // its key from `reference`.
  if (key != fst::kNoSymbol && !pron_cache_->HasPronCache(word)) {
    // The lexicon pronounces a known word: its own and its variants' keys.
    std::vector<int> keys = {static_cast<int>(key)};
    FindPolyphoneIds(reference, word, &keys);
    *end = graph->AddState();
    // The variants differ on the input side only; each of them outputs the key of the plain word.
    for (const int k : keys) AddArc(graph, start, k, key, *end);
    return;
  }
  if (key == fst::kNoSymbol) {
    key = AddOovWord(word, " Remove the OOV word.", output);
    if (key < 0) {
      *end = start;
      return;
    }
    // A known form in another letter case lends its keys as pronunciation.
    std::vector<int> keys;
    if (FindCaseInsensitiveSymbolId(reference, word, &keys)) {
      // The keys are stored as if they were a pronunciation. GetPron below then returns them as
      // numbers, which OovPhoneLabel takes directly as labels.
      pron_cache_->UpdatePronCache(word, std::vector<int32_t>(keys.begin(), keys.end()));
    }
  }
  Prons prons;
  pron_cache_->GetPron(word, &prons);
  if (prons.empty()) {
    *end = start;
    return;
  }
  const int last = graph->AddState();
  for (std::vector<std::string>& pron : prons) {
    if (manager_->position_dependent_phones()) AddPhoneSuffix(&pron);
    int current = start;
    for (const std::string& phone : pron) {
      int label = 0;
      // An unknown phone is left out and the chain goes on from the same state. That also keeps
      // `current == start` true until an arc has been made, so the word is output on the first
      // phone that is known.
      if (!OovPhoneLabel(phone, reference, &label)) continue;
      const int target = graph->AddState();
      AddArc(graph, current, label, current == start ? key : 0, target);
      VLOG(2) << "word: " << word << "; pron_id: " << label
              << "; state: " << current << " --> " << target;
      current = target;
    }
    // A pronunciation without any known phone adds nothing.
    if (current == start) continue;
    // Each chain ends with a "#k" of its own before it reaches `last`. Two words that sound alike
    // thus remain different inputs for the determinisation in FinishReplaceGraph.
    CloseEnglishPronunciation(current, last, graph, output, disambig_ids,
                              disambig_count);
  }
  VLOG(2) << "end state: " << last;
  *end = last;
}

// Links the end of a pronunciation to the word's end state through a fresh "#k" label. The counter
// is shared by all words of the list, so no label is given out twice.
void GrammarCompilerImpl::CloseEnglishPronunciation(
    int from, int to, MutableGraph* graph, fst::SymbolTable* output,
    std::vector<uint16_t>* disambig_ids, int* disambig_count) const {
  std::string symbol = "#" + std::to_string(*disambig_count);
  // Passes over numbers that are taken. With "#1" and "#2" already in the table and the counter at
  // 1, the label becomes "#3" and the counter ends at 4.
  while (output->Find(symbol) != fst::kNoSymbol) {
    symbol = "#" + std::to_string(++*disambig_count);
  }
  const int64_t id = output->AddSymbol(symbol);
  if (id > kMaxWordId) {
    LOG("WARNING") << "disambig_str: " << symbol << "| word id: " << id
                   << " is larger than uint16 max.";
    output->RemoveSymbol(id);
    return;
  }
  VLOG(2) << "disambig count: " << *disambig_count << " disambig_id: " << id
          << " state: " << from << " --> " << to;
  // FinishReplaceGraph removes the labels listed here. One that was missing from the list would
  // stay in the graph as an input that nothing can match.
  disambig_ids->push_back(static_cast<uint16_t>(id));
  AddArc(graph, from, id, 0, to);
  ++*disambig_count;
}

// Builds tag, item, tag: the graph outputs the slot's tag, such as "<contact>" for "CONTACT",
// before and after one item of the list. With garbage ids, up to two garbage words may come before
// it. The states are added to *graph as it is, and its start state is set anew.
void GrammarCompilerImpl::MakeReplaceComponentFst(
    const std::string& name, const std::vector<std::string>& list,
    const std::vector<uint16_t>& garbage_ids, const fst::SymbolTable& table,
    MutableGraph* graph, fst::SymbolTable* symbols,
    std::vector<uint16_t>* disambig_ids, int* disambig_count,
    float entry_offset, float size_factor) const {
  // The set drops exact duplicates and fixes a byte order, so the graph does not depend on the
  // order of the caller's list.
  const std::set<std::string> items(list.begin(), list.end());
  const int start = graph->AddState();
  graph->SetStart(start);
  const int final_state = graph->AddState();
  graph->SetFinal(final_state, Arc::Weight::One());
  // Epsilon is label 0 in every graph (the compile flow refuses a table
  // whose "<eps>" has another key).
  const int64_t eps = 0;
  fst::SymbolTable words(table);
  if (items.empty()) {
    AddArc(graph, start, eps, eps, final_state, kEmptyListCost);
    if (symbols != nullptr) *symbols = words;
    return;
  }
  const int64_t tag = FindOrInsertWordId("<" + AsciiLowerCase(name) + ">", &words);
  const int items_start = graph->AddState();
  int tag_from = start;
  if (!garbage_ids.empty()) {
    const int g1 = graph->AddState();
    const int g2 = graph->AddState();
    // The two epsilon arcs make both garbage words optional; the loop below puts the paid arcs
    // beside them.
    AddArc(graph, start, eps, eps, g1);
    AddArc(graph, g1, eps, eps, g2);
    for (const uint16_t q : garbage_ids) {
      AddArc(graph, start, q, q, g1, kGarbageWordCost);
      AddArc(graph, g1, q, q, g2, kGarbageWordCost);
    }
    tag_from = g2;
  }
  // 1 - b in single precision, the rest in double.
  const float one_minus_b = 1.0f - size_factor;
  // The logarithm makes entry dearer for longer lists: 1000 items cost 0.25 * ln(1000), about
  // 1.73, and a single item costs 0. The size is that of `list`, so duplicates count.
  const float tag_weight = static_cast<float>(
      static_cast<double>(entry_offset) +
      static_cast<double>(one_minus_b) * std::log(static_cast<double>(list.size())));
  AddArc(graph, tag_from, eps, tag, items_start, tag_weight);
  const int items_end = graph->AddState();
  AddArc(graph, items_end, eps, tag, final_state);
  LOG("INFO") << "slot uniq list count size : " << items.size();
  // `table` stays the table as given, for lookups, while additions go into `words`. An added word
  // is therefore not mistaken for one that the given table knows.
  ReplaceItems items_state{table, &words, graph, items_start, items_end,
                           disambig_ids, disambig_count};
  std::unordered_set<std::string> seen;
  int visited = 0;
  for (const std::string& item : items) {
    // Items skipped below count towards this limit too.
    if (visited++ >= kMaxReplaceItems) break;
    if (item.size() > kMaxReplaceItemBytes) {
      LOG("INFO") << "Skip long contact : " << item;
      continue;
    }
    // In byte order upper case comes before lower case, so of "ABC" and "abc" the first is kept.
    if (!seen.insert(AsciiLowerCase(item)).second) {
      LOG("INFO") << "Skip duplicated item: \"" << item
                  << "\", since case insensitive.";
      continue;
    }
    AddReplaceItem(item, items_state);
  }
  if (symbols != nullptr) *symbols = words;
}

// Turns one item into a path from items.start to items.end. Letters are gathered into words, while
// other characters are taken one by one: as known words with their variants, or by dictionary
// pronunciation. `current` is where the next arc begins and `last` where the latest piece ended.
void GrammarCompilerImpl::AddReplaceItem(const std::string& item,
                                         const ReplaceItems& items) const {
  std::string trimmed;
  TrimWhitespaceASCII(item, TRIM_ALL, &trimmed);
  std::vector<std::string> pieces;
  SplitString(trimmed, ' ', &pieces);
  std::vector<std::string> characters;
  // The '#' keeps the words of an item apart: "Li Wei" becomes "Li#Wei" and gives the words "Li"
  // and "Wei"; without it the letters would run together as "LiWei".
  util::SplitUtf8String(JoinVector(pieces, '#'), &characters);
  MutableGraph* graph = items.graph;
  const int no_exit = -1;
  int current = items.start;
  int last = items.start;
  int early_exit = no_exit;
  std::string english;
  // Called when a run of letters ends, at a character of another kind or at the end of the item. A
  // word that cannot be added sets `last` back to `current`, so the path goes on as if it were
  // absent.
  auto flush_english = [&] {
    if (english.empty()) return;
    ProcessOOVEnglishWords(english, items.table, current, &last, graph,
                           items.words, items.disambig_ids,
                           items.disambig_count);
    current = last;
    english.clear();
  };
  for (const std::string& h : characters) {
    if (IsEnglishCharacter(h)) {
      english += h;
      continue;
    }
    flush_english();
    if (h == "#") continue;  // Word separator: no arc.
    const int64_t key = items.table.Find(h);
    if (key != fst::kNoSymbol) {
      last = graph->AddState();
      AddArc(graph, current, key, key, last);
      std::vector<int> variants;
      FindPolyphoneIds(items.table, h, &variants);
      // Here a variant outputs its own key, unlike the English variants in ProcessOOVEnglishWords,
      // which output the plain word's key.
      for (const int z : variants) AddArc(graph, current, z, z, last);
      current = last;
    } else if (ProcessOOVChineseChar(h, items.table, current, &last, graph,
                                     items.words)) {
      current = last;
    } else {
      LOG("WARNING") << "Ignore unkown word found during compilation: " << h;
      // The part before the first unknown character may stand as an item by itself. For A,
      // unknown, B the graph gets an exit after A and another after B, so both "A" and "A B" are
      // accepted.
      if (early_exit == no_exit && current != items.start) {
        AddArc(graph, current, 0, 0, items.end);
        early_exit = current;
      }
    }
  }
  flush_english();
  // An item that added nothing gets no exit, which would let the empty input through as an item. A
  // state that has its early exit gets no second one.
  if (last != items.start && last != early_exit) {
    AddArc(graph, last, 0, 0, items.end);
  }
}

// Fills the lexicon with the words of the table. The pronunciation is the key and the word the
// value, so that entries lie in the order of their phones, as AddDisambiguousSymbol needs them.
void GrammarCompilerImpl::InitKeywordsLexicon(
    const fst::SymbolTable& words, const OfflineModelType& model_type,
    LexiconMap* lexicon) const {
  std::vector<std::string> word_list;
  std::vector<std::string> literals;
  for (size_t pos = 0; pos < words.NumSymbols(); ++pos) {
    const std::string symbol = words.Find(words.GetNthKey(pos));
    const char first = symbol.empty() ? '\0' : symbol[0];
    // Leaves out symbols that are not spoken words, such as "!SIL", "#1", "$keyword" and "<eps>".
    // A table taken over from an earlier graph may contain these.
    if (first == '!' || first == '#' || first == '$' || first == '<') continue;
    (first == '`' ? literals : word_list).push_back(symbol);
  }
  // Every word is pronounced before any is read.
  pron_cache_->UpdatePronCache(word_list);
  for (const std::string& word : word_list) {
    Prons prons;
    pron_cache_->GetPron(word, &prons);
    for (std::vector<std::string>& pron : prons) {
      if (model_type == kEnglish) AddPhoneSuffix(&pron);
      lexicon->emplace(JoinVector(pron, kSeparateChar), word);
    }
  }
  // A backtick-quoted symbol spells its own phones.
  for (const std::string& literal : literals) {
    // The key is the text between the backticks, which must be phones joined by the separator
    // already. A symbol too short to have two backticks gets the empty key.
    const std::string key =
        literal.size() < 2 ? std::string() : literal.substr(1, literal.size() - 2);
    lexicon->emplace(key, literal);
  }
}

// Writes one line per lexicon entry and adds "#k" where entries could not be told apart by their
// phones. For "a b" X, "a b" Y and "a b c" Z the lines are X with #1, Y with #2 and Z without an
// index, and the result is 3. MakeLexiconFst makes the phones "#1" up to that number and uses the
// last one for silence.
int GrammarCompilerImpl::AddDisambiguousSymbol(
    const LexiconMap& lexicon, std::vector<std::string>* lines) const {
  if (lexicon.empty()) return 1;
  auto entry = lexicon.begin();
  std::string key = entry->first;
  std::string word = entry->second;
  int count = 1;
  int largest = 1;
  // Entries are written one step late: whether an entry needs an index is known only once the next
  // one has been seen.
  auto emit = [&](bool indexed) {
    std::string line = word + kSeparateStr + key;
    if (indexed) line += kSeparateStr + ("#" + std::to_string(count));
    lines->push_back(line);
  };
  for (++entry; entry != lexicon.end(); ++entry) {
    // The entries must be sorted by key. A key that begins any later key then also begins the next
    // different one, so looking one entry ahead is enough. The test is on bytes, so a next key
    // that merely continues the last phone's name counts as well.
    if (!StartsWithASCII(entry->first, key, true)) {
      if (count > 1) largest = std::max(largest, count);
      emit(count > 1);
    } else if (entry->first.size() > key.size()) {
      // A proper prefix of the next key is told apart from it.
      largest = std::max(largest, count);
      emit(true);
    } else {
      // A homophone takes the next index; a repeated entry is dropped.
      if (entry->second != word) {
        emit(true);
        ++count;
        word = entry->second;
      }
      continue;
    }
    key = entry->first;
    word = entry->second;
    count = 1;
  }
  // The last entry has no successor, so it gets an index only if it belongs to a group of
  // homophones.
  if (count == 1) {
    emit(false);
    return largest == 1 ? 1 : largest + 1;
  }
  emit(true);
  return std::max(largest, count) + 1;
}

// Turns the fields after the word into phone ids, the closing "#k" included. On false, `phones`
// may hold a part of them and must not be used.
bool GrammarCompilerImpl::LexiconLinePhones(
    const std::vector<std::string>& fields, std::vector<int>* phones) const {
  const std::string& word = fields[0];
  // The disambiguation index closes the line; it is not a phone of it.
  size_t last = fields.size();
  // A field "#" alone counts as a phone; only "#" with something after it is an index.
  if (last > 1 && fields[last - 1].size() > 1 && fields[last - 1][0] == '#') --last;
  if (last < 2) {
    LOG("WARNING") << "The lexicon entry of word " << word
                   << " has no phone; it is left out.";
    return false;
  }
  // The loop runs over the index as well: its "#k" is looked up like a phone, so MakeLexiconFst
  // has to add those symbols to the table before it reads a line.
  for (size_t i = 1; i < fields.size(); ++i) {
    const int64_t id = phone_table_->Find(fields[i]);
    if (id == fst::kNoSymbol) {
      LOG("WARNING") << "Phone " << fields[i] << " of word " << word
                     << " is not in the phone table; that pronunciation is "
                        "left out.";
      return false;
    }
    phones->push_back(static_cast<int>(id));
  }
  return true;
}

// Builds the lexicon graph around one loop state, from phones on the input side to words on the
// output side. Each word leaves the loop state and returns to it, directly or through an optional
// silence. A word W with the phones a, b and #1 runs loop -a:W-> s -b:0-> t -#1:0-> loop.
void GrammarCompilerImpl::MakeLexiconFst(const std::vector<std::string>& lines,
                                         int n, double silence_probability,
                                         const fst::SymbolTable& words,
                                         MutableGraph* lexicon_graph) const {
  if (phone_table_ == nullptr) {
    LOG("WARNING") << "The grammar compiler has no phone table: no lexicon "
                      "graph is built.";
    return;
  }
  // Costs are negative logarithms. With the probability 0.5 that BuildLexicon passes, both come to
  // about 0.693.
  const float no_silence_cost =
      static_cast<float>(-std::log(1.0 - silence_probability));
  const float silence_cost = static_cast<float>(-std::log(silence_probability));
  const int start = lexicon_graph->AddState();
  lexicon_graph->SetStart(start);
  const int loop = lexicon_graph->AddState();
  lexicon_graph->SetFinal(loop, Arc::Weight::One());
  const int silence = lexicon_graph->AddState();
  const int silence_disambig = lexicon_graph->AddState();
  AddArc(lexicon_graph, start, 0, 0, loop, no_silence_cost);
  int64_t last_disambig = 0;
  for (int i = 1; i <= n; ++i) {
    // Adds to the compiler's private phone table, where ComposeContext finds the same symbols
    // again. After the loop `last_disambig` is the id of "#n".
    last_disambig = FindOrInsertWordId("#" + std::to_string(i), phone_table_.get());
  }
  const int64_t silence_phone = phone_table_->Find(kSilPhone);
  if (silence_phone == fst::kNoSymbol) {
    LOG("WARNING") << "The phone table has no silence phone " << kSilPhone
                   << ": the lexicon graph has no optional silence.";
  } else {
    // Silence before the first word. The way from silence back to the loop state carries "#n", so
    // that a path with silence stays distinct from one without.
    AddArc(lexicon_graph, start, silence_phone, 0, silence_disambig, silence_cost);
    AddArc(lexicon_graph, silence, silence_phone, 0, silence_disambig);
    AddArc(lexicon_graph, silence_disambig, last_disambig, 0, loop);
  }
  for (const std::string& line : lines) {
    std::vector<std::string> fields;
    SplitString(line, kSeparateChar, &fields);
    if (fields.empty()) continue;
    JoinLiteralWord(&fields);
    const int64_t word = words.Find(fields[0]);
    if (word == fst::kNoSymbol) {
      LOG("INFO") << "cannot find word: " << fields[0]
                  << " in the word symbol table";
      continue;
    }
    std::vector<int> phones;
    if (!LexiconLinePhones(fields, &phones)) continue;
    int current = loop;
    for (size_t i = 0; i + 1 < phones.size(); ++i) {
      const int next = lexicon_graph->AddState();
      AddArc(lexicon_graph, current, phones[i], i == 0 ? word : 0, next);
      current = next;
    }
    const int64_t olabel = phones.size() == 1 ? word : 0;
    // A word that ends in the silence phone gets no optional silence after it, hence one arc
    // without extra cost.
    if (fields.back() == kSilPhone) {
      AddArc(lexicon_graph, current, phones.back(), olabel, loop);
    } else {
      // The last phone is doubled: one arc goes straight back to the loop state, the other goes on
      // to the silence phone, and the two costs share out the probability between them.
      AddArc(lexicon_graph, current, phones.back(), olabel, loop, no_silence_cost);
      AddArc(lexicon_graph, current, phones.back(), olabel, silence, silence_cost);
    }
  }
}

// Returns the number of "#k" phones. The caller has to pass it on to the composition, which must
// treat exactly these as disambiguation symbols.
int GrammarCompilerImpl::BuildLexicon(const LexiconMap& lexicon,
                                      const fst::SymbolTable& words,
                                      fst::VectorFst<fst::StdArc>* lexicon_graph) const {
  std::vector<std::string> lines;
  const int n = AddDisambiguousSymbol(lexicon, &lines);
  MakeLexiconFst(lines, n, 0.5, words, lexicon_graph);
  // The composition matches this side with the words of the grammar.
  fst::ArcSort(lexicon_graph, fst::OLabelCompare<Arc>());
  return n;
}

// Builds the word-level graph of one list: parallel paths for the entries between a start and an
// end state, both with a silence self-loop. An empty list leaves the graph without states.
// `lexicon` may be null when pronunciations are not wanted.
void GrammarCompilerImpl::MakeComponentFst(const std::vector<std::string>& list,
                                           const OfflineModelType& type,
                                           float weight, fst::SymbolTable* words,
                                           LexiconMap* lexicon,
                                           MutableGraph* graph) const {
  if (list.empty()) {
    LOG("WARNING") << "entry is empty , skip it.";
    return;
  }
  const int start = graph->AddState();
  graph->SetStart(start);
  const int end = graph->AddState();
  graph->SetFinal(end, Arc::Weight::One());
  const int64_t eps = FindOrInsertWordId(kEpsWord, words);
  const int64_t sil = FindOrInsertWordId(kSilWord, words);
  AddArc(graph, start, sil, eps, start);
  AddArc(graph, end, sil, eps, end);
  int from = start;
  if (type == kGarbage || type == kPoi) {
    // The tag is output once; each further entry pays the weight again.
    const int64_t tag = FindOrInsertWordId(type == kGarbage ? "GARBAGE" : "POI", words);
    const int tagged = graph->AddState();
    AddArc(graph, start, eps, tag, tagged);
    // Makes the component a loop: after an entry the path goes back behind the tag, through the
    // arc that carries the weight. `weight` has no effect for other types.
    AddArc(graph, end, eps, eps, tagged);
    from = graph->AddState();
    AddArc(graph, tagged, eps, eps, from, weight);
  }
  // The whole list is handed to the cache at once, before AddPieceToLexicon reads single pieces
  // from it.
  pron_cache_->UpdatePronCache(list);
  const ComponentFrame frame{type, from, end, eps};
  for (size_t k = 0; k < list.size(); ++k) {
    AddComponentEntry(list[k], static_cast<int>(k), frame, words, lexicon, graph);
  }
}

// Adds the path of one entry. The type decides how the entry is cut into pieces, which arc carries
// the output and where the path may be left early.
void GrammarCompilerImpl::AddComponentEntry(const std::string& entry,
                                            int position,
                                            const ComponentFrame& frame,
                                            fst::SymbolTable* words,
                                            LexiconMap* lexicon,
                                            MutableGraph* graph) const {
  const OfflineModelType type = frame.type;
  const bool keyword = type == kMultiKeyword || type == kStaticClgMultiKeyword;
  const bool psm = type == kPsm;
  std::string text;
  TrimWhitespaceASCII(entry, TRIM_ALL, &text);
  // The separator would split the entry's line in MakeLexiconFst at the wrong place.
  text.erase(std::remove(text.begin(), text.end(), kSeparateChar), text.end());
  const bool letter_first = !text.empty() && IsAsciiLetter(text[0]);
  std::string spaced = text;
  // For keywords and PSM options, text that does not begin with an ASCII letter is cut into
  // characters; other text is cut at its spaces.
  if ((keyword || psm) && !letter_first) {
    // Every character is a word of its own.
    std::vector<std::string> characters;
    util::SplitUtf8String(text, &characters);
    spaced.clear();
    for (const std::string& h : characters) spaced += h + " ";
  }
  std::vector<std::string> entry_words;
  SplitString(spaced, ' ', &entry_words);
  // The whole entry is a word too, spelt with '#' between its parts: "play music" becomes
  // "play#music". It serves as an output label only.
  const int64_t entry_word = FindOrInsertWordId(JoinVector(entry_words, '#'), words);
  int path_end = frame.end;
  std::vector<std::pair<std::string, bool>> pieces;
  // The entry's own end state outputs a marker, "##1" for the first entry, so the result tells
  // which option was matched.
  if (psm) {
    path_end = graph->AddState();
    const int64_t marker =
        FindOrInsertWordId("##" + std::to_string(position + 1), words);
    AddArc(graph, path_end, frame.eps, marker, frame.end);
  }
  if (psm && !letter_first) {
    ChineseNumberConverter::PreprocessArabicNumber(text, &pieces);
  } else {
    for (const std::string& word : entry_words) pieces.emplace_back(word, false);
  }
  const int count = static_cast<int>(pieces.size());
  int from = frame.from;
  for (int i = 0; i < count; ++i) {
    const std::string& piece = pieces[i].first;
    const int to = i + 1 == count ? path_end : graph->AddState();
    const int64_t id = FindOrInsertWordId(piece, words);
    // A keyword outputs its whole entry on the last piece, so a part of it outputs nothing. A PSM
    // option outputs each piece, garbage outputs no words, and the other types output the entry on
    // the first piece.
    int64_t olabel = frame.eps;
    if (keyword) {
      if (i + 1 == count) olabel = entry_word;
    } else if (psm) {
      olabel = id;
    } else if (type != kGarbage && i == 0) {
      olabel = entry_word;
    }
    // Where a keyword may break off depends on its length: of two or three pieces after the first,
    // of four after the first or second, of five or more after any but the last. The path then
    // leaves for the end or goes back to begin again.
    if (keyword && ((count == 2 && i == 0) ||
                    (count >= 3 && count <= 4 && i < count - 2) ||
                    (count >= 5 && i < count - 1))) {
      // A partial keyword ends here.
      AddArc(graph, to, frame.eps, frame.eps, frame.end);
      AddArc(graph, to, frame.eps, frame.eps, frame.from);
    }
    if (psm) {
      // Any run of the entry: stop after this piece, or start after it.
      if (to != path_end) AddArc(graph, to, frame.eps, frame.eps, path_end);
      AddArc(graph, frame.from, frame.eps, frame.eps, to);
    }
    // A number gets two readings between the same two states, digit by digit and as a full number.
    // When both are the same, the second would only duplicate the paths.
    if (psm && pieces[i].second) {
      std::vector<std::string> naive;
      std::vector<std::string> full;
      ChineseNumberConverter::NaiveArabicNumberToCn(piece, &naive);
      ChineseNumberConverter::ArabicNumberToCn(piece, &full);
      InsertNaiveChineseNumber(from, to, naive, piece, words, graph);
      if (naive != full) InsertChineseNumber(from, to, full, piece, words, graph);
    } else {
      VLOG(3) << "add arc(s1 to s2) : " << from << " -- > " << to
              << ", ilabel : " << id << ", olabel : " << olabel;
      AddArc(graph, from, id, olabel, to);
    }
    std::vector<int> variants;
    FindPolyphoneIds(*words, piece, &variants);
    for (const int z : variants) AddArc(graph, from, z, olabel, to);
    // The lexicon gets the piece, which is on the input side, and not the joined entry, which is
    // only output.
    if (lexicon != nullptr) AddPieceToLexicon(piece, type == kEnglish, lexicon);
    from = to;
  }
}

// Adds each pronunciation of the piece. A piece without one adds nothing, and the composition then
// finds no phones for its arcs.
void GrammarCompilerImpl::AddPieceToLexicon(const std::string& piece,
                                            bool english,
                                            LexiconMap* lexicon) const {
  Prons prons;
  pron_cache_->GetPron(piece, &prons);
  for (std::vector<std::string>& pron : prons) {
    if (english) AddPhoneSuffix(&pron);
    lexicon->emplace(JoinVector(pron, kSeparateChar), piece);
  }
}

// Adds the full reading of a number as one chain that outputs the number as a whole on its first
// character. A reading of two characters c and d for "12" gives start -c:12-> s -d:0-> end.
void GrammarCompilerImpl::InsertChineseNumber(
    int start, int end, const std::vector<std::string>& chars,
    const std::string& number, fst::SymbolTable* output,
    MutableGraph* graph) const {
  if (chars.empty()) return;
  const int64_t number_word = FindOrInsertWordId(number, output);
  const int64_t eps = FindOrInsertWordId(kEpsWord, output);
  int from = start;
  for (size_t i = 0; i < chars.size(); ++i) {
    const int to = i + 1 == chars.size() ? end : graph->AddState();
    const int64_t id = FindOrInsertWordId(chars[i], output);
    const int64_t olabel = i == 0 ? number_word : eps;
    AddArc(graph, from, id, olabel, to);
    std::vector<int> variants;
    FindPolyphoneIds(*output, chars[i], &variants);
    for (const int z : variants) AddArc(graph, from, z, olabel, to);
    from = to;
  }
}

// Adds the reading digit by digit, where each character outputs its own digit. As a run may begin
// and end at any digit, "110" also covers "11", "10" and "0".
void GrammarCompilerImpl::InsertNaiveChineseNumber(
    int start, int end, const std::vector<std::string>& chars,
    const std::string& number, fst::SymbolTable* output,
    MutableGraph* graph) const {
  if (chars.empty()) return;
  // Character i is paired with digit i of `number`, so the two must be of equal length.
  if (chars.size() != number.size()) {
    LOG("WARNING") << "The digit reading of number " << number << " has "
                   << chars.size() << " characters, not one per digit; it is "
                      "left out.";
    return;
  }
  const int64_t eps = FindOrInsertWordId(kEpsWord, output);
  int from = start;
  for (size_t i = 0; i < chars.size(); ++i) {
    const int to = i + 1 == chars.size() ? end : graph->AddState();
    const int64_t id = FindOrInsertWordId(chars[i], output);
    const int64_t digit = FindOrInsertWordId(number.substr(i, 1), output);
    // Any run of digits: leave after this one, or enter before the next.
    if (to != end) AddArc(graph, to, eps, eps, end);
    if (to != start) AddArc(graph, start, eps, eps, to);
    AddArc(graph, from, id, digit, to);
    std::vector<int> variants;
    FindPolyphoneIds(*output, chars[i], &variants);
    for (const int z : variants) AddArc(graph, from, z, digit, to);
    from = to;
  }
}

// Accepts one or more digits in any order, with optional silence before, between and after them,
// and outputs them as they are. It also adds the ten digits to the lexicon.
void GrammarCompilerImpl::MakePhoneNumFst(fst::SymbolTable* output,
                                          LexiconMap* lexicon,
                                          MutableGraph* graph) const {
  const int64_t eps = FindOrInsertWordId(kEpsWord, output);
  const int64_t sil = FindOrInsertWordId(kSilWord, output);
  const int start = graph->AddState();
  AddArc(graph, start, sil, eps, start);
  const int final_state = graph->AddState();
  AddArc(graph, final_state, sil, eps, final_state);
  graph->SetStart(start);
  graph->SetFinal(final_state, Arc::Weight::One());
  // Lets a further digit follow; without this arc a phone number would be a single digit.
  AddArc(graph, final_state, eps, eps, start);
  std::vector<std::string> digits;
  for (char d = '0'; d <= '9'; ++d) digits.emplace_back(1, d);
  pron_cache_->UpdatePronCache(digits);
  for (const std::string& digit : digits) {
    const int64_t key = FindOrInsertWordId(digit, output);
    const int state = graph->AddState();
    AddArc(graph, start, key, key, state);
    AddArc(graph, state, eps, eps, final_state);
    AddPieceToLexicon(digit, false, lexicon);
  }
}

// Splices the slots into the grammar. Slot "CONTACT" stands for the word "$contact": arcs with
// that label are replaced by the slot's graph. A slot whose "$" word the table lacks is left out
// with a warning. The map is empty afterwards.
void GrammarCompilerImpl::ReplaceGrammar(SlotGraphs* slots,
                                         const fst::SymbolTable& words,
                                         MutableGraph* graph) const {
  std::vector<std::pair<int, const fst::Fst<Arc>*>> parts;
  int root = 0;
  for (auto& [name, slot] : *slots) {
    if (slot == nullptr) {
      LOG("WARNING") << "No " << name << " added to the graph!";
      continue;
    }
    const int64_t label = words.Find("$" + AsciiLowerCase(name));
    if (label == fst::kNoSymbol) {
      LOG("WARNING") << "Symbol " << name << " doesn't exist in the symbol table."
                     << "Please check!";
      slot.reset();
      continue;
    }
    // Only a pointer is stored here. The map owns the graphs, so it may be cleared only after
    // Replace has read them.
    parts.emplace_back(static_cast<int>(label), slot.get());
    if (name == "ROOT") root = static_cast<int>(label);
  }
  fst::Replace(parts, graph,
               fst::ReplaceFstOptions<Arc>(root, fst::REPLACE_LABEL_NEITHER,
                                           fst::REPLACE_LABEL_NEITHER, 0));
  slots->clear();
}

// Composes the phone context onto *x. The input labels of *clg are indices into *ilabel_info,
// whose entries say which phones in context each one means. False means that the result has no
// states. *x may gain arcs on the way.
bool GrammarCompilerImpl::ComposeContext(
    int n, fst::StdVectorFst* x, fst::StdVectorFst* clg,
    std::vector<std::vector<int>>* ilabel_info) const {
  // A missing "#k" stays in the list as -1, which no label equals.
  std::vector<int> disambig;
  for (int k = 1; k <= n; ++k) {
    disambig.push_back(
        static_cast<int>(phone_table_->Find("#" + std::to_string(k))));
  }
  // binary_search below needs the list in order; the -1 entries move to the front.
  std::sort(disambig.begin(), disambig.end());
  std::vector<int> symbols;
  fst::GetInputSymbols<Arc, int>(*x, false, &symbols);
  std::vector<int> phones;
  // Whatever is on the input side and is not a "#k" counts as a real phone.
  for (const int symbol : symbols) {
    if (!std::binary_search(disambig.begin(), disambig.end(), symbol)) {
      phones.push_back(symbol);
    }
  }
  // The end-of-input symbol must differ from every label of x and from
  // every disambiguation phone.
  int subsequential = 1;
  // If the highest label of *x is 210 and the highest "#k" is 214, the first step gives 211 and
  // the second 215. Both lists are sorted, so back() is their largest value.
  if (!symbols.empty()) subsequential = std::max(subsequential, symbols.back() + 1);
  if (!disambig.empty()) subsequential = std::max(subsequential, disambig.back() + 1);
  const int context_width = manager_->context_width();
  const int central_position = manager_->central_position();
  // The extra symbol feeds the last phones when there is right context. A width of 3 with centre 1
  // needs it; a width of 2 with centre 1 has only left context and does not.
  if (central_position != context_width - 1) {
    fst::AddSubsequentialLoop(Label16(subsequential), x);
  }
  fst::ContextFst<Arc> context(Label16(subsequential), phones, disambig,
                               context_width, central_position);
  fst::ComposeContextFst(context, *x, clg);
  *ilabel_info = context.ILabelSequences();
  if (clg->NumStates() == 0) {
    LOG("WARNING") << "No slot words is set!";
    return false;
  }
  return true;
}

// Composes grammar and lexicon, then context, then the HMMs, and adds self-loops at the end. `n`
// must be the number that BuildLexicon returned for this lexicon. If the context step finds
// nothing, *out is left alone and no error is returned. The manager's transition model and tree
// must exist, which HasLexiconResources checks.
void GrammarCompilerImpl::ComposeHCLG(const fst::StdFst& grammar,
                                      const fst::StdFst& lexicon, int n,
                                      fst::StdVectorFst* out) const {
  kaldi::Timer timer;
  fst::StdVectorFst lg;
  GrammarUtil::TableCompose(lexicon, grammar, &lg);
  GrammarUtil::DeterminizeStarInLog(&lg);
  fst::MinimizeEncoded(&lg);
  fst::ArcSort(&lg, fst::ILabelCompare<Arc>());
  LogStageTime("Compose lg take: ", timer);

  timer.Reset();
  fst::StdVectorFst clg;
  std::vector<std::vector<int>> ilabel_info;
  if (!ComposeContext(n, &lg, &clg, &ilabel_info)) return;
  LogStageTime("Compose CLG take: ", timer);

  timer.Reset();
  const kaldi::TransitionModel& trans_model = *manager_->transition_model();
  kaldi::HTransducerConfig config;
  config.transition_prob_scale = 1.0f;
  config.reverse_hmms = false;
  config.push_reversed = true;
  config.push_tolerance = 0.001f;
  std::vector<int32_t> disambig_tids;
  // GetHTransducer returns a new graph that the caller owns. It also fills `disambig_tids`, the
  // input labels that stand for the "#k" phones at this level.
  std::unique_ptr<fst::StdVectorFst> h(
      kaldi::GetHTransducer(ilabel_info, *manager_->context_dependency(),
                            trans_model, config, &disambig_tids));
  LogStageTime("Make H transducer take: ", timer);

  timer.Reset();
  GrammarUtil::TableCompose(*h, clg, out);
  LogStageTime("Compose HCLG take: ", timer);

  timer.Reset();
  GrammarUtil::DeterminizeStarInLog(out);
  const std::vector<int> disambig(disambig_tids.begin(), disambig_tids.end());
  // The labels are needed up to the determinisation just done. Turned into epsilons afterwards,
  // they can be removed by the next step, which does its work in its constructor.
  zelvar::RemoveSomeInputSymbols<Arc, int>(disambig, out);
  fst::RemoveEpsLocalClass<Arc, fst::ReweightPlusLogArc> remove_eps(out);
  fst::MinimizeEncoded(out, kGraphDelta);
  LogStageTime("Optimize HCLG take: ", timer);

  // Self-loops go in last, so that the determinising and minimising above work on a graph without
  // them. The empty list says that no disambiguation labels are left on the input side.
  GrammarUtil::AddSelfLoopsBefore(trans_model, std::vector<int>(),
                                  manager_->self_loop_scale(), out);
}

// Ends at the context level: instead of composing with HMMs, it renumbers the input labels to arc
// types and writes the HMM of each type to a separate file. False means that this file failed,
// though *out is filled. An empty context step gives true with *out left alone and no file
// written.
bool GrammarCompilerImpl::ComposeStaticCLG(
    fst::StdVectorFst* lg, int n, fst::StdVectorFst* out,
    const std::string& arc_type_path) const {
  const kaldi::Timer timer;
  fst::StdVectorFst clg;
  std::vector<std::vector<int>> ilabel_info;
  if (!ComposeContext(n, lg, &clg, &ilabel_info)) return true;
  LogStageTime("Compose CLG take: ", timer);

  MakeArcTypeOpts opts;
  opts.transition_scale = 1.0f;
  opts.share_hmms = false;
  // The CLG decoder scores its HMMs' labels through the acoustic model's
  // decodable, which reads an index as a transition id.
  opts.use_transition_ids = true;
  // The file's silence labels are those of the silence phone's HMMs (one
  // per context it meets): the decoder tells silence from speech by them.
  const int64_t silence_phone =
      phone_table_ != nullptr ? phone_table_->Find(kSilPhone) : fst::kNoSymbol;
  if (silence_phone == fst::kNoSymbol) {
    LOG("WARNING") << "The phone table has no silence phone " << kSilPhone
                   << ": the arc-type file lists no silence labels.";
  } else {
    opts.collect_phones = {static_cast<int>(silence_phone)};
  }
  std::vector<int> disambig;
  std::vector<int> arc_types;
  std::vector<int> collected;
  bool written = true;
  {
    // The HMM graphs are needed only for the file.
    OwnedGraphs hmms;
    HMMUtil::MakeArcTypes(ilabel_info, *manager_->context_dependency(),
                          *manager_->transition_model(), opts, &disambig,
                          &hmms.graphs, &arc_types, &collected);
    // Without a path there is no file, and `written` stays true.
    if (!arc_type_path.empty()) {
      written = HMMUtil::WriteArcTypesAsFsts(arc_type_path, hmms.graphs,
                                             collected, true);
    }
  }
  if (!arc_types.empty()) {
    std::vector<std::pair<int, int>> ipairs;
    for (size_t i = 0; i < arc_types.size(); ++i) {
      // arc_types is indexed by the old label: if element 5 is 2, label 5 on the graph becomes 2.
      // Contexts that share an arc type end up with the same label.
      ipairs.emplace_back(Label16(static_cast<int64_t>(i)), Label16(arc_types[i]));
    }
    fst::Relabel(&clg, ipairs, std::vector<std::pair<int, int>>());
  }
  fst::ArcSort(&clg, fst::ILabelCompare<Arc>());
  // Must follow the relabelling, because arcs that have just got the same label can be merged only
  // now.
  fst::DeterminizeStd(clg, out);
  LogStageTime("Compose Static CLG take: ", timer);
  return written;
}

// Writes to a stream that the caller has opened and has to flush; `source` is passed on only as
// the name in the write options.
bool GrammarCompilerImpl::CreateShortFst(const fst::StdFst& graph,
                                         const std::string& source,
                                         std::ostream* strm) {
  const fst::FstWriteOptions opts(source, true, true, true, FLAGS_fst_align);
  return WriteShortArcFst(graph, *strm, opts);
}

}  // namespace zelvar
