/*
 * Turns recognised text into action strings such as "CALL bob" and prepares the finite-state
 * graphs and data files that go with that work. The text half reads and writes line lists,
 * dictionaries and symbol tables, optionally scrambled or zlib-compressed, and parses a sectioned
 * pattern text into lists per action code, which RegularizeResult matches against the recognised
 * text. The graph half composes, determinizes and minimizes graphs and adds HMM self-loops to
 * them. Self-loop insertion depends on order: states are first split until the arcs entering a
 * state agree on one transition state, and only then are loops and leaving costs added. The
 * methods share no mutable state; results travel through return values and output pointers.
 */
#include "grammar/grammar_util.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/file/file.h"
#include "base/log_lite.h"
#include "base/openfst.h"
#include "base/string_util.h"
#include "engine/fstext/determinize_star.h"
#include "engine/fstext/graph_helpers.h"
#include "engine/fstext/std_algorithms.h"
#include "engine/fstext/table_matcher.h"
#include "engine/hmm/transition-model.h"
#include "util/encode/scrambler.h"
#include "util/encode/zlib_util.h"
#include "util/kaldi-error.h"

namespace zelvar {
namespace {

using re2::RE2;

// FitsBinarySymbolTable refuses bytes whose first four do not hold this value.
const int32_t kSymbolTableMagic = 2125658996;

// The names of the action codes, indexed by code.
const char* const kActionCodeNames[] = {
    "INVALID_ACTION_CODE", "CALL",          "SMS",
    "VOICE_ACTIONS",       "GARBAGE",       "OPEN_APP",
    "CLOSE_APP",           "UNKNOWN_CODE",  "CALL_NUM",
    "ENABLE_SYSTEM_CMD",   "DISABLE_SYSTEM_CMD", "KEYWORDS",
    "APP",                 "SYSTEM_CMD",
};
// With 14 names the valid codes run from 0 to 13. A name's position is its code, so inserting a
// name in the middle shifts the codes after it and also changes the order in which PatternAction
// tries them.
const int32_t kNumActionCodes =
    sizeof(kActionCodeNames) / sizeof(kActionCodeNames[0]);

// Reads the whole file into *text, unscrambled when asked. False, after the
// warning `missing` and the path, when the file does not exist.
bool ReadText(const std::string& path, bool scrambled, const char* missing,
              std::string* text) {
  // A missing file is an ordinary outcome here: *text stays as it was and the caller decides what
  // to do. Testing first keeps that case away from the OrDie read.
  if (!File::Exists(path)) {
    LOG("WARNING") << missing << path;
    return false;
  }
  File::ReadFileToStringOrDie(path, text);
  if (scrambled) *text = Decrypt(*text);
  return true;
}

// Writes the text, scrambled as a whole when asked, replacing the file.
void WriteText(const std::string& path, const std::string& text,
               bool scrambled) {
  // The text is scrambled in one piece, so ReadText has to unscramble the whole file before
  // anything splits it into lines.
  File::WriteStringToFileOrDie(scrambled ? Encrypt(text) : text, path, false);
}

// The code whose name equals `name` with ASCII case ignored, or -1.
int32_t ActionCodeOfName(const std::string& name) {
  for (int32_t code = 0; code < kNumActionCodes; ++code) {
    // Equal length plus a prefix match amounts to equality. "call_num" has 8 characters, so it
    // cannot stop at CALL, which has 4, and goes on to CALL_NUM at code 8.
    if (name.size() == strlen(kActionCodeNames[code]) &&
        StartsWithASCII(name, kActionCodeNames[code], false)) {
      return code;
    }
  }
  return -1;
}

// One code's patterns compiled into a set anchored at the start of the
// text. A pattern RE2 refuses is left out (RE2 logs why), so the set's
// indices are mapped back to positions in the code's list.
class AnchoredPatternSet {
 public:
  explicit AnchoredPatternSet(const std::vector<std::string>& patterns)
      : set_(RE2::DefaultOptions, RE2::ANCHOR_START) {
    for (size_t i = 0; i < patterns.size(); ++i) {
      std::string error;
      // RE2 numbers only the patterns it accepts. For a list of three whose second is refused,
      // positions_ becomes {0, 2}, and set index 1 leads back to list position 2.
      if (set_.Add(patterns[i], &error) >= 0) positions_.push_back(i);
    }
    // RE2 requires Compile after the last Add and before the first Match. With no accepted
    // pattern, compiled_ stays false and Match answers -1 without touching the set.
    compiled_ = !positions_.empty() && set_.Compile();
  }

  // The list position of the first pattern the set reports as matching the
  // text's start, or -1.
  int Match(const std::string& text) const {
    std::vector<int> matches;
    if (!compiled_ || !set_.Match(text, &matches) || matches.empty()) {
      return -1;
    }
    return static_cast<int>(positions_[matches[0]]);
  }

 private:
  RE2::Set set_;
  std::vector<size_t> positions_;
  bool compiled_ = false;
};

// "NAME payload" for a code.
std::string ActionString(ActionCodeType code, const std::string& payload) {
  return GrammarUtil::GetActionCodeString(code) + " " + payload;
}

// The answer when a system-command word occurs in the text.
std::string SystemCommandAction(const std::string& text,
                                const std::string& word,
                                const GrammarPatterns& patterns) {
  // What matters first is whether the code has an entry at all. Given a list for
  // DISABLE_SYSTEM_CMD, its patterns choose between disable and enable, and the payload is the
  // word found.
  auto disable = patterns.find(DISABLE_SYSTEM_CMD);
  if (disable != patterns.end()) {
    const bool matches = AnchoredPatternSet(disable->second).Match(text) >= 0;
    return ActionString(matches ? DISABLE_SYSTEM_CMD : ENABLE_SYSTEM_CMD,
                        word);
  }
  // The enable patterns are not matched; their presence is enough. The payload here is the whole
  // text, unlike the branch above, which passes only the word.
  if (patterns.count(ENABLE_SYSTEM_CMD) > 0) {
    return ActionString(ENABLE_SYSTEM_CMD, text);
  }
  return GrammarUtil::GetActionCodeString(GARBAGE);
}

// The answer of the highest code (system-command codes aside) with a
// pattern matching at the start of the text.
std::string PatternAction(const std::string& text,
                          const GrammarPatterns& patterns) {
  // Walking the ordered map backwards gives higher codes precedence: KEYWORDS (11) is tried before
  // GARBAGE (4), and CALL (1) comes after VOICE_ACTIONS (3). The first code with a match ends the
  // search.
  for (auto it = patterns.rbegin(); it != patterns.rend(); ++it) {
    const ActionCodeType code = it->first;
    if (code == ENABLE_SYSTEM_CMD || code == DISABLE_SYSTEM_CMD) continue;
    const int position = AnchoredPatternSet(it->second).Match(text);
    if (position < 0) continue;
    if (code == VOICE_ACTIONS) return ActionString(code, text);
    std::string capture;
    // The set reports which pattern matched but no captures, so that pattern is compiled again
    // alone. The set needs a match only at the start, while FullMatch needs the whole text and a
    // capturing group. "call (.*)" under CALL turns "call bob" into "CALL bob"; if FullMatch
    // fails, capture stays empty and the answer is the name followed by a space.
    RE2::FullMatch(text, RE2(it->second[position]), &capture);
    return ActionString(code, capture);
  }
  return GrammarUtil::GetActionCodeString(GARBAGE);
}

// Reads fixed-size little-endian fields from a byte string, failing (and
// staying failed) instead of reading past its end.
class FieldReader {
 public:
  // Only a reference is kept, so the string must outlive the reader and stay unchanged while it is
  // in use.
  explicit FieldReader(const std::string& bytes) : bytes_(bytes) {}

  template <typename T>
  bool Read(T* value) {
    // Skip does the bounds check and moves position_ past the field, which is why the copy below
    // starts sizeof(T) bytes back. On failure *value is left untouched.
    if (!Skip(sizeof(T))) return false;
    memcpy(value, bytes_.data() + position_ - sizeof(T), sizeof(T));
    return true;
  }

  bool Skip(int64_t count) {
    // The count is compared with the bytes that remain rather than added to position_ first, so a
    // huge stored length cannot overflow the sum. position_ never exceeds the size, so the
    // subtraction cannot wrap. A count equal to the remainder is accepted.
    if (count < 0 || count > static_cast<int64_t>(bytes_.size() - position_)) {
      return false;
    }
    position_ += static_cast<size_t>(count);
    return true;
  }

 private:
  const std::string& bytes_;
  size_t position_ = 0;
};

// Whether every length and count of the binary symbol-table form fits the
// bytes. The library's reader allocates each name as its stored length
// says, so a garbled file is refused here, before it can ask for gigabytes.
bool FitsBinarySymbolTable(const std::string& bytes) {
  // The order of reads is the file layout: magic (4 bytes), name length (4) and name, available
  // key (8), symbol count (8), then for each symbol its length (4), its bytes and its key (8). An
  // unnamed table holding just "ab" therefore takes 24 + 14 = 38 bytes.
  FieldReader reader(bytes);
  int32_t magic = 0, name_length = 0;
  int64_t available_key = 0, count = 0;
  if (!reader.Read(&magic) || magic != kSymbolTableMagic) return false;
  if (!reader.Read(&name_length) || !reader.Skip(name_length)) return false;
  if (!reader.Read(&available_key) || !reader.Read(&count) || count < 0) {
    return false;
  }
  // A garbled, enormous count does no harm to the running time: an entry uses at least 12 bytes,
  // so the loop stops as soon as the bytes run out. Bytes left over after the last entry are
  // accepted.
  for (int64_t i = 0; i < count; ++i) {
    int32_t length = 0;
    int64_t key = 0;
    if (!reader.Read(&length) || !reader.Skip(length) || !reader.Read(&key)) {
      return false;
    }
  }
  return true;
}

// The text's lines (split at LF, empty pieces dropped), each split at TAB
// into its non-empty fields; calls on_entry for lines of exactly two fields
// and logs the others.
template <typename OnEntry>
void ForEachTwoFieldLine(const std::string& text, OnEntry on_entry) {
  std::vector<std::string> lines;
  lines.reserve(10000);
  SplitStringToVector(text, '\n', &lines);
  // The vector is reused from line to line, so the size test below relies on the split replacing
  // its previous contents.
  std::vector<std::string> fields;
  for (const std::string& line : lines) {
    SplitStringToVector(line, '\t', &fields);
    // Because empty fields are dropped, two TABs in a row between two values still count as two
    // fields. A line separated by spaces alone is one field and is logged.
    if (fields.size() != 2) {
      LOG("WARNING") << "Bad line:" << line;
      continue;
    }
    on_entry(fields[0], fields[1]);
  }
}

}  // namespace

// When the file is missing, *lines is not touched. Empty lines do not come back from a file
// written by SaveLinesToFile, since the split drops them.
void GrammarUtil::LoadFileToLines(const std::string& path, bool scrambled,
                                  std::vector<std::string>* lines) {
  std::string text;
  if (!ReadText(path, scrambled,
                "LoadFileToLines can not find the requested file ", &text)) {
    return;
  }
  SplitStringToVector(text, '\n', lines);
}

void GrammarUtil::SaveLinesToFile(const std::string& path,
                                  const std::vector<std::string>& lines,
                                  bool scrambled) {
  std::string text;
  // A line that itself contains LF is read back as two lines.
  for (const std::string& line : lines) {
    text += line;
    text += '\n';
  }
  WriteText(path, text, scrambled);
}

void GrammarUtil::SaveDict(const std::string& path,
                           const PronunciationDict& dict, bool scrambled) {
  std::string text;
  // A word is repeated for each of its pronunciations, in the two-field form that LoadDict reads.
  // A word without pronunciations leaves no trace in the file, and no "===" separator is written,
  // so reading the file back merges repeated words.
  for (const auto& [word, pronunciations] : dict) {
    for (const std::string& pronunciation : pronunciations) {
      text += word;
      text += '\t';
      text += pronunciation;
      text += '\n';
    }
  }
  WriteText(path, text, scrambled);
}

void GrammarUtil::LoadDict(const std::string& path, bool scrambled,
                           PronunciationDict* dict) {
  std::string text;
  if (!ReadText(path, scrambled,
                "DecryptAndLoadDict can not find the requested file ", &text)) {
    return;
  }
  // Before the separator line, known words gain further pronunciations;
  // after it only new words enter, each with its first pronunciation.
  bool extend = true;
  ForEachTwoFieldLine(text, [&](const std::string& word,
                                const std::string& pronunciation) {
    // The separator must itself have two TAB-separated fields to arrive here; "===" alone is
    // logged as a bad line and extend stays true. For a-x, a-y, separator, a-z, b-p, b-q and an
    // empty dict, the result is a with {x, y} and b with {p}.
    if (StartsWithASCII(word, "===", true)) {
      extend = false;
      return;
    }
    // The lookup also finds words that were in *dict before the call, so loading several files
    // into one dictionary follows the same extend rule.
    auto it = dict->find(word);
    if (it == dict->end()) {
      (*dict)[word].insert(pronunciation);
    } else if (extend) {
      it->second.insert(pronunciation);
    }
  });
  if (dict->empty()) {
    LOG("WARNING") << "There is no valid entry found in " << path;
  }
}

void GrammarUtil::LoadHomo(const std::string& path, HomophoneTable* table) {
  std::string text;
  if (!ReadText(path, false,
                "Word_homophone can not find the requested file ", &text)) {
    return;
  }
  // This file is read as plain text, without a scrambled form, and its pairs are added to whatever
  // *table already holds.
  ForEachTwoFieldLine(text, [&](const std::string& word,
                                const std::string& homophone) {
    table->emplace(word, homophone);
  });
  if (table->empty()) {
    LOG("WARNING") << "There is no valid homo word pair found in " << path;
  }
}

// A null result means only that the file does not exist. A file without a valid line yields an
// empty, non-null table, so callers have to tell the two apart. The caller owns the table.
std::unique_ptr<PhoneSequenceTable> GrammarUtil::LoadPhoneSequence(
    const std::string& path, bool compressed) {
  if (!File::Exists(path)) {
    LOG("WARNING") << "Can not find the phone sequence file " << path;
    return nullptr;
  }
  auto table = std::make_unique<PhoneSequenceTable>();
  std::string text;
  File::ReadFileToStringOrDie(path, &text);
  if (compressed) {
    std::string decompressed;
    ZlibStringUnCompress(text, &decompressed);
    text.swap(decompressed);
  }
  ForEachTwoFieldLine(text, [&](const std::string& id,
                                const std::string& phones) {
    table->emplace(StringToInt(id), phones);
  });
  if (table->empty()) {
    LOG("WARNING") << "There is no valid phone sequence pair found in "
                   << path;
  } else {
    LOG("INFO") << "Phone sequence map size : " << table->size();
  }
  return table;
}

// There is no existence test, so a missing file goes straight to the OrDie read; null is returned
// for content that does not have the expected form. The caller owns the result.
std::unique_ptr<fst::SymbolTable> GrammarUtil::LoadEncodedSymbolTable(
    const std::string& path) {
  std::string encoded;
  File::ReadFileToStringOrDie(path, &encoded);
  std::string decoded;
  ZlibStringUnCompress(encoded, &decoded);
  // This has to run on the decompressed bytes and before SymbolTable::Read, which trusts the
  // stored lengths. An empty decoded string already fails here because no magic number can be
  // read.
  if (!FitsBinarySymbolTable(decoded)) {
    LOG("ERROR") << "Not an encoded symbol table: " << path;
    return nullptr;
  }
  std::istringstream stream(decoded);
  return std::unique_ptr<fst::SymbolTable>(
      fst::SymbolTable::Read(stream, path));
}

void GrammarUtil::SaveEncodedSymbolTable(const fst::SymbolTable& table,
                                         const std::string& path,
                                         int32_t level) {
  // These are zlib's levels: -1 picks its default, 0 stores without compression, and 1 to 9 go
  // from fastest to smallest. Any other value is refused before work starts.
  if (level < -1 || level > 9) {
    LOG("ERROR") << "Bad zlib level " << level
                 << " for the encoded symbol table " << path;
    return;
  }
  std::ostringstream binary;
  std::string encoded;
  // The table is serialized and compressed in memory first, so a failure in either step returns
  // before the existing file is replaced.
  if (!table.Write(binary) ||
      !ZlibStringCompress(binary.str(), &encoded, level)) {
    LOG("ERROR") << "Could not encode the symbol table for " << path;
    return;
  }
  File::WriteStringToFileOrDie(encoded, path, false);
}

void GrammarUtil::GetGrammarPatterns(const std::string& text,
                                     GrammarPatterns* patterns) {
  std::vector<std::string> lines;
  SplitStringToVector(text, "\n", true, &lines);
  // Patterns that come before the first recognised header are filed under UNKNOWN_CODE.
  // PatternAction does not skip that code, so such patterns can still produce an answer.
  ActionCodeType current = UNKNOWN_CODE;
  for (const std::string& line : lines) {
    if (StartsWithASCII(line, "#", true)) {
      // "#call" and "#CALL" open the same section. A "#" line that names no code is dropped
      // without closing the current section, so it can serve as a comment. A header with no
      // pattern below it creates no map entry, which SystemCommandAction notices because it tests
      // for presence.
      const int32_t code = ActionCodeOfName(line.substr(1));
      if (code >= 0) current = static_cast<ActionCodeType>(code);
      continue;
    }
    (*patterns)[current].push_back(line);
  }
}

std::string GrammarUtil::GetActionCodeString(ActionCodeType code) {
  // Codes may come from a cast, so the range is checked before indexing; outside 0 to 13 the
  // caller gets the name of code 0 instead of a failure.
  if (code < 0 || code >= kNumActionCodes) {
    LOG("WARNING") << "No string is ever defined for code: "
                   << static_cast<int32_t>(code);
    return kActionCodeNames[INVALID_ACTION_CODE];
  }
  return kActionCodeNames[code];
}

std::string GrammarUtil::RegularizeResult(
    std::string text, const std::vector<std::string>& voice_actions,
    const std::vector<std::string>& system_command_words,
    const std::string& pattern_text) {
  GrammarPatterns patterns;
  GetGrammarPatterns(pattern_text, &patterns);
  // This replaces a VOICE_ACTIONS section that the pattern text may have supplied. An empty list
  // is harmless, as its pattern set answers -1.
  patterns[VOICE_ACTIONS] = voice_actions;
  // The first word in list order that occurs anywhere in the text, even inside a longer word,
  // decides the answer, and PatternAction is then not consulted even if the outcome is GARBAGE. An
  // empty word is found in any text.
  for (const std::string& word : system_command_words) {
    if (text.find(word) != std::string::npos) {
      return SystemCommandAction(text, word, patterns);
    }
  }
  return PatternAction(text, patterns);
}

}  // namespace zelvar

// ---- Graph utilities ----

namespace zelvar {
namespace {

using fst::StdArc;
using StateId = StdArc::StateId;
using Weight = StdArc::Weight;

// The library's determinization and minimization delta of the compiler.
const float kGraphDelta = 1.0f / 1024;
// The 16-bit form of the no-label value.
const int kNoLabel16 = 65535;

// For every state, the class of the labels of the arcs that enter it
// (-1 while none has). A conflict is a failed check.
std::vector<int> EnteringClasses(const fst::StdVectorFst& graph,
                                 const TidToTstateMapper& f) {
  std::vector<int> classes(graph.NumStates(), -1);
  for (StateId s = 0; s < graph.NumStates(); ++s) {
    for (fst::ArcIterator<fst::StdVectorFst> aiter(graph, s); !aiter.Done();
         aiter.Next()) {
      const StdArc& arc = aiter.Value();
      // The mapper also gives -1 for the 16-bit no-label value, which leaves an unset entry unset.
      const int c = f(arc.ilabel);
      int& entering = classes[arc.nextstate];
      if (entering == -1) {
        entering = c;
      } else {
        CHECK(entering == c) << " state " << arc.nextstate
                             << " is entered from transition states "
                             << entering << " and " << c;
      }
    }
  }
  return classes;
}

// Adds the self-loop of transition state t to state s and the cost of
// leaving t to every arc and the final weight of s.
void AddSelfLoopToState(const kaldi::TransitionModel& trans_model, int t,
                        float self_loop_scale, StateId s,
                        fst::StdVectorFst* graph) {
  // Weights are costs, that is negated log probabilities, and Times adds them. With a log
  // probability of -0.7 and a scale of 0.1, leave is 0.07, and an arc of cost 1.0 becomes 1.07.
  const Weight leave(-trans_model.GetNonSelfLoopLogProb(t) * self_loop_scale);
  // The existing arcs are charged before the loop is added; otherwise the loop would carry the
  // leaving cost as well.
  for (fst::MutableArcIterator<fst::StdVectorFst> aiter(graph, s);
       !aiter.Done(); aiter.Next()) {
    StdArc arc = aiter.Value();
    arc.weight = fst::Times(arc.weight, leave);
    aiter.SetValue(arc);
  }
  // Ending in s also counts as leaving t. A non-final state has infinite cost, and adding to it
  // keeps it non-final.
  graph->SetFinal(s, fst::Times(graph->Final(s), leave));
  const int self_loop = trans_model.SelfLoopOf(t);
  // Transition ids start at 1, so 0 means that t has no self-loop. The leaving cost above has been
  // applied by then.
  if (self_loop == 0) return;
  const Weight cost(-trans_model.GetTransitionLogProb(self_loop) *
                    self_loop_scale);
  // Output label 0 keeps repeated frames from emitting the output symbol again.
  graph->AddArc(s, StdArc(self_loop, 0, cost, s));
}

}  // namespace

namespace internal {

void CheckNoEpsilonToRemove(bool has_epsilon) {
  CHECK(!has_epsilon) << " epsilon (0) is in the list of input labels to "
                         "remove";
}

}  // namespace internal

int TidToTstateMapper::operator()(int label) const {
  // Labels fall into classes: -1 for no label, the transition state for a transition id, and 0 for
  // epsilon and disambiguation labels, which belong to no transition state. This test comes first
  // so that 65535 is not taken for a transition id in a large model.
  if (label == kNoLabel16) return -1;
  if (label >= 1 && label <= trans_model_.NumTransitionIds()) {
    // Self-loop ids are refused, so a graph that has already received its loops cannot be passed
    // through AddSelfLoopsBefore again.
    if (trans_model_.IsSelfLoop(label)) {
      KALDI_ERR << "AddSelfLoops: graph already has self-loops.";
    }
    return trans_model_.TransitionIdToTransitionState(label);
  }
  if (label == 0) return 0;
  // The binary search needs disambig_labels_ sorted in ascending order.
  CHECK(std::binary_search(disambig_labels_.begin(), disambig_labels_.end(),
                           label))
      << " label " << label
      << " is neither a transition id nor a disambiguation label";
  return 0;
}

// Splits states whose incoming arcs belong to different classes under f. One pass finds them, a
// second lists the non-epsilon arcs into them, and a third redirects those arcs. If state 5 is
// entered by classes 3 and 7, two new states take those arcs, one per class, and each leads to 5
// by an epsilon arc. State 5 is then entered by epsilon alone.
template <class Arc, class F>
void MakePrecedingInputSymbolsSameClass(bool start_is_epsilon,
                                        fst::MutableFst<Arc>* graph,
                                        const F& f) {
  using State = typename Arc::StateId;
  const State num_states = graph->NumStates();
  std::vector<int> classes(num_states, -1);
  if (start_is_epsilon) {
    if (graph->Start() == fst::kNoStateId) return;
    // Presetting class 0 makes an arc of any other class into the start state count as a conflict,
    // so the start is split too and cannot end up with a self-loop of its own.
    classes[graph->Start()] = 0;
  }
  std::vector<bool> bad(num_states, false);
  bool any_bad = false;
  for (State s = 0; s < num_states; ++s) {
    for (fst::ArcIterator<fst::MutableFst<Arc>> aiter(*graph, s);
         !aiter.Done(); aiter.Next()) {
      const Arc& arc = aiter.Value();
      const int c = f(arc.ilabel);
      if (classes[arc.nextstate] == -1) {
        classes[arc.nextstate] = c;
      } else if (classes[arc.nextstate] != c) {
        bad[arc.nextstate] = true;
        any_bad = true;
      }
    }
  }
  if (!any_bad) return;
  // Arcs are recorded by state and position before the graph is changed. The positions stay valid
  // because arcs are added only to new states and existing arcs are replaced in place.
  std::vector<std::pair<State, size_t>> to_change;
  for (State s = 0; s < num_states; ++s) {
    size_t position = 0;
    for (fst::ArcIterator<fst::MutableFst<Arc>> aiter(*graph, s);
         !aiter.Done(); aiter.Next(), ++position) {
      const Arc& arc = aiter.Value();
      if (arc.ilabel != 0 && bad[arc.nextstate]) {
        to_change.emplace_back(s, position);
      }
    }
  }
  CHECK(!to_change.empty()) << " no arc to redirect into a split state";
  // (split state, class) -> the new state entered by that class.
  std::map<std::pair<State, int>, State> new_states;
  for (const auto& [s, position] : to_change) {
    Arc arc;
    {
      // The arc is copied inside its own scope so that the reader is gone before AddState and
      // AddArc change the graph.
      fst::ArcIterator<fst::MutableFst<Arc>> reader(*graph, s);
      reader.Seek(position);
      arc = reader.Value();
    }
    const std::pair<State, int> key(arc.nextstate, f(arc.ilabel));
    // Arcs of the same class into the same split state share one new state, so at most one is
    // added per class and not one per arc.
    auto found = new_states.find(key);
    if (found == new_states.end()) {
      const State added = graph->AddState();
      // Weight One is zero cost, so the detour leaves path costs unchanged, and the epsilon labels
      // leave the accepted strings unchanged.
      graph->AddArc(added, Arc(0, 0, Arc::Weight::One(), arc.nextstate));
      found = new_states.emplace(key, added).first;
    }
    arc.nextstate = found->second;
    fst::MutableArcIterator<fst::MutableFst<Arc>> writer(graph, s);
    writer.Seek(position);
    writer.SetValue(arc);
  }
}

// The template body lives in this source file, so another arc or mapper type needs its own
// instantiation here before other files can link to it.
template void MakePrecedingInputSymbolsSameClass<StdArc, TidToTstateMapper>(
    bool, fst::MutableFst<StdArc>*, const TidToTstateMapper&);

template <class Arc, class I>
void RemoveSomeInputSymbols(const std::vector<I>& to_remove,
                            fst::MutableFst<Arc>* graph) {
  fst::ArcMap(graph, RemoveSomeInputSymbolsMapper<Arc, I>(to_remove));
}

template void RemoveSomeInputSymbols<StdArc, int>(const std::vector<int>&,
                                                  fst::MutableFst<StdArc>*);

void GrammarUtil::TableCompose(const fst::StdFst& a, const fst::StdFst& b,
                               fst::StdMutableFst* out) {
  fst::TableCompose(a, b, out);
}

void GrammarUtil::DeterminizeStarInLog(fst::StdVectorFst* graph) {
  // A failure is only logged, so the caller gets no sign of it from the return. The -1 sets no
  // limit on the number of states.
  try {
    fst::DeterminizeStarInLog(graph, kGraphDelta, nullptr, -1);
  } catch (const std::exception&) {
    LOG("WARNING") << "Cannot determinize!";
  }
}

// Places the loop of a transition state on the state that its arc enters, so repeats are consumed
// after that arc. An arc from 0 to 1 whose label belongs to transition state 4 gives state 1 the
// loop of 4 and charges the cost of leaving 4 on what goes out of state 1.
void GrammarUtil::AddSelfLoopsBefore(const kaldi::TransitionModel& trans_model,
                                     const std::vector<int>& disambig_labels,
                                     float self_loop_scale,
                                     fst::StdVectorFst* graph) {
  const TidToTstateMapper f(trans_model, disambig_labels);
  MakePrecedingInputSymbolsSameClass(true, graph, f);
  // The classes are taken after the split, which adds states and removes conflicts that would fail
  // the check, and before any loop exists, since the mapper refuses self-loop labels.
  const std::vector<int> classes = EnteringClasses(*graph, f);
  const StateId start = graph->Start();
  if (start != fst::kNoStateId) {
    CHECK(classes[start] == -1 || classes[start] == 0)
        << " the start state is entered from transition state "
        << classes[start];
  }
  for (StateId s = 0; s < static_cast<StateId>(classes.size()); ++s) {
    // Classes 0 and -1 stand for states entered by epsilon, by disambiguation labels or by
    // nothing, and these get no loop.
    if (classes[s] > 0) {
      AddSelfLoopToState(trans_model, classes[s], self_loop_scale, s, graph);
    }
  }
}

// True means that a self-loop label was found, not that the graph passed a test. The input label
// decides, not whether the arc returns to its own state. The upper bound keeps disambiguation
// labels above the id range away from IsSelfLoop.
bool GrammarUtil::CheckSelfLoops(const kaldi::TransitionModel& trans_model,
                                 fst::StdVectorFst* graph) {
  const int num_ids = trans_model.NumTransitionIds();
  for (StateId s = 0; s < graph->NumStates(); ++s) {
    for (fst::ArcIterator<fst::StdVectorFst> aiter(*graph, s); !aiter.Done();
         aiter.Next()) {
      const int label = aiter.Value().ilabel;
      if (label != 0 && label <= num_ids && trans_model.IsSelfLoop(label)) {
        return true;
      }
    }
  }
  return false;
}

// Leaves in *out the closure of its old content united with a: any sequence of paths from either,
// including the empty one. Repeated calls keep adding alternatives.
void GrammarUtil::UnionFst(const fst::StdFst& a, fst::StdMutableFst* out) {
  fst::Union(out, a);
  fst::Closure(out, fst::CLOSURE_STAR);
}

void GrammarUtil::Optimize(const fst::StdFst& in, fst::StdMutableFst* out) {
  // Working on a copy lets in and out be the same object, which is how ComposeFst calls this.
  fst::StdVectorFst graph(in);
  fst::Connect(&graph);
  fst::EncodeMapper<StdArc> encoder(fst::kEncodeLabels, fst::ENCODE);
  // Each input and output label pair becomes a single label, so the transducer can be determinized
  // and minimized as an acceptor. Weights are not encoded and still take part.
  fst::Encode(&graph, &encoder);
  const fst::DeterminizeFstOptions<StdArc> options(
      fst::CacheOptions(FLAGS_fst_default_cache_gc, 0), kGraphDelta, 0,
      fst::DETERMINIZE_FUNCTIONAL);
  // The encoded graph is an acceptor: the acceptor-only constructor.
  *out = fst::DeterminizeFst<StdArc>(graph, nullptr, nullptr, options);
  // Minimization expects a deterministic graph, so it follows determinization. Decode needs the
  // same encoder, which holds the table from labels back to pairs.
  fst::MinimizeStd(out, kGraphDelta);
  fst::Decode(out, encoder);
  // Arcs with both labels 0 can be recognised only once the pairs are restored, so this step comes
  // last. The Zero threshold and kNoStateId mean that nothing is pruned by weight or state count.
  fst::RmEpsilon(out, true, Weight::Zero(), fst::kNoStateId, kGraphDelta);
}

void GrammarUtil::ComposeFst(const fst::StdFst& a, const fst::StdFst& b,
                             fst::StdMutableFst* out) {
  fst::ComposeStd(a, b, out);
  Optimize(*out, out);
}

}  // namespace zelvar
