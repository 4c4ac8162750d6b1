// The grammar compiler's data files, the command-text classifier and the
// graph utilities.
//
// Data files: line lists and pronunciation dictionaries (plain or scrambled
// as whole files), the homophone table (word TAB homophone), the
// phone-sequence table (id TAB phones, optionally one zlib stream), the
// encoded symbol table (one zlib stream holding the graph library's binary
// symbol-table form) and the grammar pattern text that maps recognised
// commands to action codes.
//
//   std::unique_ptr<fst::SymbolTable> words =
//       zelvar::GrammarUtil::LoadEncodedSymbolTable(path);
//   if (words == nullptr) ...  // not a symbol table
//
// Lines are split at LF and fields at TAB with empty pieces dropped, so a
// line holds data only with exactly two fields; other lines are logged as
// "Bad line:" and skipped. A CR before an LF stays part of its line.
//
// Graph utilities, applied between the compiler's construction steps:
// composition through a table matcher, determinization in the log semiring,
// HMM self-loop insertion into a graph over transition ids, removal of
// chosen input labels and a few combinations of library operations.
//
//   zelvar::GrammarUtil::TableCompose(lexicon, grammar, &composed);
//   zelvar::GrammarUtil::DeterminizeStarInLog(&composed);
//   zelvar::GrammarUtil::AddSelfLoopsBefore(trans_model, {}, 0.1f, &hclg);
#ifndef GRAMMAR_GRAMMAR_UTIL_H_
#define GRAMMAR_GRAMMAR_UTIL_H_

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

// Declarations only (no macros): the graph types named below.
#include <fst/fst-decl.h>

namespace fst {
class SymbolTable;
template <class Arc, class I>
class RemoveSomeInputSymbolsMapper;
}  // namespace fst

namespace kaldi {
class TransitionModel;
}  // namespace kaldi

namespace zelvar {

// Word -> its pronunciations (phone symbols separated by single spaces).
typedef std::map<std::string, std::set<std::string>> PronunciationDict;
typedef std::unordered_multimap<std::string, std::string> HomophoneTable;
// Word id -> phone sequence.
typedef std::unordered_map<int32_t, std::string> PhoneSequenceTable;

// The action a recognised command text stands for. The enumerator names are
// also the texts GetActionCodeString returns and the header words of the
// grammar pattern text.
enum ActionCodeType : int32_t {
  INVALID_ACTION_CODE = 0,
  CALL = 1,
  SMS = 2,
  VOICE_ACTIONS = 3,
  GARBAGE = 4,
  OPEN_APP = 5,
  CLOSE_APP = 6,
  UNKNOWN_CODE = 7,
  CALL_NUM = 8,
  ENABLE_SYSTEM_CMD = 9,
  DISABLE_SYSTEM_CMD = 10,
  KEYWORDS = 11,
  APP = 12,
  SYSTEM_CMD = 13,
};

// Action code -> its RE2 patterns, in the order of the text they came from.
typedef std::map<ActionCodeType, std::vector<std::string>> GrammarPatterns;

class GrammarUtil {
 public:
  GrammarUtil() = delete;

  // Replaces *lines with the file's non-empty lines (split at LF; a CR stays
  // part of its line). With `scrambled` the whole file is unscrambled first.
  // A missing file is a warning and leaves *lines as they were.
  static void LoadFileToLines(const std::string& path, bool scrambled,
                              std::vector<std::string>* lines);

  // Writes every line followed by LF, scrambling the whole text when asked,
  // and replaces any file at the path. A failed write ends the process.
  static void SaveLinesToFile(const std::string& path,
                              const std::vector<std::string>& lines,
                              bool scrambled);

  // Writes word TAB pronunciation LF for every word and pronunciation in
  // byte order (the form LoadDict reads), scrambled as a whole when asked,
  // replacing any file at the path. A failed write ends the process.
  static void SaveDict(const std::string& path, const PronunciationDict& dict,
                       bool scrambled);

  // Adds the dictionary's entries to *dict (not cleared first). A line
  // whose first field begins with "===" separates the main section from a
  // supplementary one, which only adds words not yet in the map. With
  // `scrambled` the whole file is unscrambled first. A missing file, and an
  // empty map afterwards, are warnings.
  static void LoadDict(const std::string& path, bool scrambled,
                       PronunciationDict* dict);

  // Adds one entry per valid line to *table. A missing file, and an empty
  // table afterwards, are warnings.
  static void LoadHomo(const std::string& path, HomophoneTable* table);

  // A new table of the file's entries (ids read as strtol does, truncated to
  // 32 bits; an id already present keeps its first sequence). With
  // `compressed` the whole file is one zlib stream. Null, after a warning,
  // when the file does not exist.
  static std::unique_ptr<PhoneSequenceTable> LoadPhoneSequence(
      const std::string& path, bool compressed);

  // Reads the whole file, inflates it and parses the binary symbol table
  // (the path names the source in the parser's messages). Null when the
  // bytes are not a symbol table; a file that cannot be read ends the
  // process with "Could not read: " and the path. The outcome of inflating
  // is not checked: whatever came out is parsed. Callers that destroy the
  // table include base/openfst.h.
  static std::unique_ptr<fst::SymbolTable> LoadEncodedSymbolTable(
      const std::string& path);

  // Writes the table's binary form as one zlib stream at `level` (0 stores
  // it uncompressed, -1 is zlib's default), replacing any file at the path.
  // A level outside -1 ... 9, or a table that cannot be serialised, is an
  // ERROR naming the path and writes nothing; a failed write ends the
  // process.
  static void SaveEncodedSymbolTable(const fst::SymbolTable& table,
                                     const std::string& path, int32_t level);

  // Appends the patterns of the pattern text to their codes' lists in
  // *patterns (not cleared first). Lines are split at LF, empty ones
  // ignored. A line "#NAME" (NAME an action code's name, ASCII case
  // ignored, nothing around it) makes that code current; a header naming no
  // code keeps the current one. Other lines are patterns of the current
  // code, which starts as UNKNOWN_CODE.
  static void GetGrammarPatterns(const std::string& text,
                                 GrammarPatterns* patterns);

  // The code's name; "INVALID_ACTION_CODE" with a warning for a value that
  // is no code.
  static std::string GetActionCodeString(ActionCodeType code);

  // Classifies a recognised text against the pattern text, returning
  // "NAME payload" or "GARBAGE". `voice_actions` replace the patterns of
  // VOICE_ACTIONS. When a system-command word occurs in the text, only the
  // system-command codes decide: "DISABLE_SYSTEM_CMD word" when a
  // DISABLE_SYSTEM_CMD pattern matches at the start of the text, else
  // "ENABLE_SYSTEM_CMD word"; with ENABLE_SYSTEM_CMD patterns only,
  // "ENABLE_SYSTEM_CMD text"; with neither, "GARBAGE". Otherwise the codes
  // are tried from the highest down: the first whose patterns match at the
  // start of the text gives "VOICE_ACTIONS text", or its name, a space and
  // the first capture of the matching pattern over the whole text (empty
  // when the whole text does not match).
  static std::string RegularizeResult(
      std::string text, const std::vector<std::string>& voice_actions,
      const std::vector<std::string>& system_command_words,
      const std::string& pattern_text);
  // *out = a composed with b (sequence filter), a matched on its output
  // labels through a table matcher, b on its input labels (b must be sorted
  // on them); the result is connected.
  static void TableCompose(const fst::StdFst& a, const fst::StdFst& b,
                           fst::StdMutableFst* out);

  // Determinizes in place in the log semiring, removing epsilons. Never
  // throws: a failure logs WARNING "Cannot determinize!" and leaves the
  // graph as the failed operation left it.
  static void DeterminizeStarInLog(fst::StdVectorFst* graph);

  // Adds HMM self-loops to a graph over transition ids that has none. States
  // are first split so that all arcs entering one state come from one
  // transition state; a state entered from transition state t then gets the
  // self-loop of t (cost -log p * self_loop_scale) and -log(1 - p) *
  // self_loop_scale on its outgoing arcs and final weight. Labels in
  // `disambig_labels` (sorted) and 0 enter no transition state. A self-loop
  // already in the graph raises the toolkit error.
  static void AddSelfLoopsBefore(const kaldi::TransitionModel& trans_model,
                                 const std::vector<int>& disambig_labels,
                                 float self_loop_scale,
                                 fst::StdVectorFst* graph);

  // Whether any arc's input label is a self-loop transition id.
  static bool CheckSelfLoops(const kaldi::TransitionModel& trans_model,
                             fst::StdVectorFst* graph);

  // *out = (*out union a), closed under Kleene star.
  static void UnionFst(const fst::StdFst& a, fst::StdMutableFst* out);

  // *out = `in` connected, determinized and minimized with each label pair
  // taken as one label, then without epsilons. `in` may be *out.
  static void Optimize(const fst::StdFst& in, fst::StdMutableFst* out);

  // *out = a composed with b (the library's automatic filter choice,
  // connected), then optimized.
  static void ComposeFst(const fst::StdFst& a, const fst::StdFst& b,
                         fst::StdMutableFst* out);
};

// The transition-state class of an input label, for self-loop insertion:
// -1 for 65535 (no label), the transition state of a transition id, 0 for
// epsilon and for a disambiguation label (looked up in the sorted list).
// A self-loop id raises the toolkit error "AddSelfLoops: graph already has
// self-loops."; any other label ends the process (failed check).
class TidToTstateMapper {
 public:
  TidToTstateMapper(const kaldi::TransitionModel& trans_model,
                    const std::vector<int>& disambig_labels)
      : trans_model_(trans_model), disambig_labels_(disambig_labels) {}

  int operator()(int label) const;

 private:
  const kaldi::TransitionModel& trans_model_;
  const std::vector<int>& disambig_labels_;
};

// Splits states so that all non-epsilon arcs entering one state have input
// labels of one class of f (classes are ints, -1 none, 0 epsilon; with
// start_is_epsilon the start state counts as entered by epsilon). A state
// entered by several classes gets one new state per class, joined to it by
// an epsilon arc, and its non-epsilon entering arcs are redirected there.
// Built for the tropical arc with TidToTstateMapper.
template <class Arc, class F>
void MakePrecedingInputSymbolsSameClass(bool start_is_epsilon,
                                        fst::MutableFst<Arc>* graph,
                                        const F& f);

namespace internal {
// Ends the process when a label list to remove holds epsilon.
void CheckNoEpsilonToRemove(bool has_epsilon);
}  // namespace internal

// The input-label remover of the graph helpers (engine/fstext/
// graph_helpers.h, which users of the mapper include), refusing to remove
// epsilon: a listed 0 ends the process when the mapper is built.
template <class Arc, class I>
class RemoveSomeInputSymbolsMapper
    : public fst::RemoveSomeInputSymbolsMapper<Arc, I> {
 public:
  explicit RemoveSomeInputSymbolsMapper(const std::vector<I>& to_remove)
      : fst::RemoveSomeInputSymbolsMapper<Arc, I>(to_remove) {
    bool has_epsilon = false;
    for (const I label : to_remove) has_epsilon = has_epsilon || label == 0;
    internal::CheckNoEpsilonToRemove(has_epsilon);
  }
};

// Replaces the listed input labels by epsilon, in place; the graph loses its
// input symbol table. Built for the tropical arc with int labels.
template <class Arc, class I>
void RemoveSomeInputSymbols(const std::vector<I>& to_remove,
                            fst::MutableFst<Arc>* graph);

}  // namespace zelvar

#endif  // GRAMMAR_GRAMMAR_UTIL_H_
