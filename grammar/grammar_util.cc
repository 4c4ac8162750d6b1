#include "grammar/grammar_util.h"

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
#include "engine/fstext/table_matcher.h"
#include "engine/hmm/transition-model.h"
#include "util/encode/scrambler.h"
#include "util/encode/zlib_util.h"
#include "util/kaldi-error.h"

namespace zelvar {
namespace {

const int32_t kSymbolTableMagic = 2125658996;

// Reads fixed-size little-endian fields from a byte string, failing (and
// staying failed) instead of reading past its end.
class FieldReader {
 public:
  explicit FieldReader(const std::string& bytes) : bytes_(bytes) {}

  template <typename T>
  bool Read(T* value) {
    if (!Skip(sizeof(T))) return false;
    memcpy(value, bytes_.data() + position_ - sizeof(T), sizeof(T));
    return true;
  }

  bool Skip(int64_t count) {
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
  FieldReader reader(bytes);
  int32_t magic = 0, name_length = 0;
  int64_t available_key = 0, count = 0;
  if (!reader.Read(&magic) || magic != kSymbolTableMagic) return false;
  if (!reader.Read(&name_length) || !reader.Skip(name_length)) return false;
  if (!reader.Read(&available_key) || !reader.Read(&count) || count < 0) {
    return false;
  }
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
  std::vector<std::string> fields;
  for (const std::string& line : lines) {
    SplitStringToVector(line, '\t', &fields);
    if (fields.size() != 2) {
      LOG("WARNING") << "Bad line:" << line;
      continue;
    }
    on_entry(fields[0], fields[1]);
  }
}

}  // namespace

void GrammarUtil::LoadDict(const std::string& path, bool scrambled,
                           PronunciationDict* dict) {
  if (!File::Exists(path)) {
    LOG("WARNING") << "DecryptAndLoadDict can not find the requested file "
                   << path;
    return;
  }
  std::string text;
  File::ReadFileToStringOrDie(path, &text);
  if (scrambled) text = Decrypt(text);
  // Before the separator line, known words gain further pronunciations;
  // after it only new words enter, each with its first pronunciation.
  bool extend = true;
  ForEachTwoFieldLine(text, [&](const std::string& word,
                                const std::string& pronunciation) {
    if (StartsWithASCII(word, "===", true)) {
      extend = false;
      return;
    }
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
  if (!File::Exists(path)) {
    LOG("WARNING") << "Word_homophone can not find the requested file "
                   << path;
    return;
  }
  std::string text;
  File::ReadFileToStringOrDie(path, &text);
  ForEachTwoFieldLine(text, [&](const std::string& word,
                                const std::string& homophone) {
    table->emplace(word, homophone);
  });
  if (table->empty()) {
    LOG("WARNING") << "There is no valid homo word pair found in " << path;
  }
}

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

std::unique_ptr<fst::SymbolTable> GrammarUtil::LoadEncodedSymbolTable(
    const std::string& path) {
  std::string encoded;
  File::ReadFileToStringOrDie(path, &encoded);
  std::string decoded;
  ZlibStringUnCompress(encoded, &decoded);
  if (!FitsBinarySymbolTable(decoded)) {
    LOG("ERROR") << "Not an encoded symbol table: " << path;
    return nullptr;
  }
  std::istringstream stream(decoded);
  return std::unique_ptr<fst::SymbolTable>(
      fst::SymbolTable::Read(stream, path));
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
  const Weight leave(-trans_model.GetNonSelfLoopLogProb(t) * self_loop_scale);
  for (fst::MutableArcIterator<fst::StdVectorFst> aiter(graph, s);
       !aiter.Done(); aiter.Next()) {
    StdArc arc = aiter.Value();
    arc.weight = fst::Times(arc.weight, leave);
    aiter.SetValue(arc);
  }
  graph->SetFinal(s, fst::Times(graph->Final(s), leave));
  const int self_loop = trans_model.SelfLoopOf(t);
  if (self_loop == 0) return;
  const Weight cost(-trans_model.GetTransitionLogProb(self_loop) *
                    self_loop_scale);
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
  if (label == kNoLabel16) return -1;
  if (label >= 1 && label <= trans_model_.NumTransitionIds()) {
    if (trans_model_.IsSelfLoop(label)) {
      KALDI_ERR << "AddSelfLoops: graph already has self-loops.";
    }
    return trans_model_.TransitionIdToTransitionState(label);
  }
  if (label == 0) return 0;
  CHECK(std::binary_search(disambig_labels_.begin(), disambig_labels_.end(),
                           label))
      << " label " << label
      << " is neither a transition id nor a disambiguation label";
  return 0;
}

template <class Arc, class F>
void MakePrecedingInputSymbolsSameClass(bool start_is_epsilon,
                                        fst::MutableFst<Arc>* graph,
                                        const F& f) {
  using State = typename Arc::StateId;
  const State num_states = graph->NumStates();
  std::vector<int> classes(num_states, -1);
  if (start_is_epsilon) {
    if (graph->Start() == fst::kNoStateId) return;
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
      fst::ArcIterator<fst::MutableFst<Arc>> reader(*graph, s);
      reader.Seek(position);
      arc = reader.Value();
    }
    const std::pair<State, int> key(arc.nextstate, f(arc.ilabel));
    auto found = new_states.find(key);
    if (found == new_states.end()) {
      const State added = graph->AddState();
      graph->AddArc(added, Arc(0, 0, Arc::Weight::One(), arc.nextstate));
      found = new_states.emplace(key, added).first;
    }
    arc.nextstate = found->second;
    fst::MutableArcIterator<fst::MutableFst<Arc>> writer(graph, s);
    writer.Seek(position);
    writer.SetValue(arc);
  }
}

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
  try {
    fst::DeterminizeStarInLog(graph, kGraphDelta, nullptr, -1);
  } catch (const std::exception&) {
    LOG("WARNING") << "Cannot determinize!";
  }
}

void GrammarUtil::AddSelfLoopsBefore(const kaldi::TransitionModel& trans_model,
                                     const std::vector<int>& disambig_labels,
                                     float self_loop_scale,
                                     fst::StdVectorFst* graph) {
  const TidToTstateMapper f(trans_model, disambig_labels);
  MakePrecedingInputSymbolsSameClass(true, graph, f);
  const std::vector<int> classes = EnteringClasses(*graph, f);
  const StateId start = graph->Start();
  if (start != fst::kNoStateId) {
    CHECK(classes[start] == -1 || classes[start] == 0)
        << " the start state is entered from transition state "
        << classes[start];
  }
  for (StateId s = 0; s < static_cast<StateId>(classes.size()); ++s) {
    if (classes[s] > 0) {
      AddSelfLoopToState(trans_model, classes[s], self_loop_scale, s, graph);
    }
  }
}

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

void GrammarUtil::UnionFst(const fst::StdFst& a, fst::StdMutableFst* out) {
  fst::Union(out, a);
  fst::Closure(out, fst::CLOSURE_STAR);
}

void GrammarUtil::Optimize(const fst::StdFst& in, fst::StdMutableFst* out) {
  fst::StdVectorFst graph(in);
  fst::Connect(&graph);
  fst::EncodeMapper<StdArc> encoder(fst::kEncodeLabels, fst::ENCODE);
  fst::Encode(&graph, &encoder);
  const fst::DeterminizeFstOptions<StdArc> options(
      fst::CacheOptions(FLAGS_fst_default_cache_gc, 0), kGraphDelta, 0,
      fst::DETERMINIZE_FUNCTIONAL);
  *out = fst::DeterminizeFst<StdArc>(graph, options);
  fst::Minimize(out, static_cast<fst::StdMutableFst*>(nullptr), kGraphDelta);
  fst::Decode(out, encoder);
  fst::RmEpsilon(out, true, Weight::Zero(), fst::kNoStateId, kGraphDelta);
}

void GrammarUtil::ComposeFst(const fst::StdFst& a, const fst::StdFst& b,
                             fst::StdMutableFst* out) {
  fst::Compose(a, b, out, fst::ComposeOptions(true, fst::AUTO_FILTER));
  Optimize(*out, out);
}

}  // namespace zelvar
