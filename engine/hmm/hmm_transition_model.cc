#include "engine/hmm/hmm_transition_model.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <unordered_set>
#include <utility>

#include "base/log_lite.h"
#include "engine/fstext/fst_io.h"
#include "engine/hmm/transition-model.h"
#include "engine/interface/decodable_interface.h"
#include "util/kaldi-error.h"

namespace fst {

bool ReadFstArcTypes(const std::string& path, std::vector<StdVectorFst*>* fsts,
                     float scale, bool verify) {
  std::ifstream strm(path, std::ios::in | std::ios::binary);
  if (!strm.is_open()) return false;
  // ERROR, not FATAL even where the flag fst_error_fatal asks for it: the
  // file is part of a model, and a broken model fails its load, not the
  // process.
  int32_t count = 0;
  if (!strm.read(reinterpret_cast<char*>(&count), sizeof(count))) {
    LOG("ERROR") << "ReadArcTypes : Failed to read the arctype count of "
                 << path;
    return false;
  }
  if (count < 0) {
    LOG("ERROR") << "ReadArcTypes : Negative arctype count " << count
                 << " in " << path;
    return false;
  }
  const size_t first = fsts->size();
  for (int64_t i = 0; i <= count; ++i) {
    std::unique_ptr<StdVectorFst> f = zelvar::ReadVectorFst<StdArc>(
        strm, FstReadOptions("<unspecified>"));
    if (f == nullptr) {
      LOG("ERROR") << "ReadArcTypes : Failed to read arctype " << i;
      for (size_t k = first; k < fsts->size(); ++k) delete (*fsts)[k];
      fsts->resize(first);
      return false;
    }
    for (StateIterator<StdVectorFst> siter(*f); !siter.Done(); siter.Next()) {
      for (MutableArcIterator<StdVectorFst> aiter(f.get(), siter.Value());
           !aiter.Done(); aiter.Next()) {
        StdArc arc = aiter.Value();
        arc.weight = TropicalWeight(arc.weight.Value() * scale);
        aiter.SetValue(arc);
      }
    }
    if (verify && !Verify(*f)) {
      LOG("ERROR") << "Invalid FST in arcs files at index " << i;
    }
    fsts->push_back(f.release());
  }
  return true;
}

}  // namespace fst

namespace zelvar {
namespace dcd {
namespace {

// Number of arcs of the whole FST.
size_t CountArcs(const fst::StdVectorFst& f) {
  size_t n = 0;
  for (int s = 0; s < f.NumStates(); ++s) n += f.NumArcs(s);
  return n;
}

template <typename T>
void WriteRaw(std::ostream& os, const T& value) {
  os.write(reinterpret_cast<const char*>(&value), sizeof(T));
}

template <typename T>
void WriteArray(std::ostream& os, const std::vector<T>& values) {
  WriteRaw<int64_t>(os, static_cast<int64_t>(values.size()));
  if (!values.empty()) {
    os.write(reinterpret_cast<const char*>(values.data()),
             static_cast<std::streamsize>(values.size() * sizeof(T)));
  }
}

template <typename T>
bool ReadRaw(std::istream& is, T* value) {
  return static_cast<bool>(is.read(reinterpret_cast<char*>(value), sizeof(T)));
}

// Reads a 64-bit count and that many elements. The count is checked against
// the bytes left in the stream when the stream can tell; otherwise elements
// are read in bounded pieces so a false count fails on the short read.
template <typename T>
bool ReadArray(std::istream& is, const char* name, std::vector<T>* values) {
  int64_t count = 0;
  if (!ReadRaw(is, &count)) {
    LOG("ERROR") << "HMMTransitionModel::Read: missing the size of " << name;
    return false;
  }
  const int64_t remaining = fst_io::RemainingBytes(is);
  if (count < 0 || (count > 0 && remaining >= 0 &&
                    count > remaining / static_cast<int64_t>(sizeof(T)))) {
    LOG("ERROR") << "HMMTransitionModel::Read: size " << count << " of "
                 << name << " does not fit the stream";
    return false;
  }
  values->clear();
  const int64_t kPiece = 65536;
  for (int64_t done = 0; done < count;) {
    const int64_t n = std::min(kPiece, count - done);
    values->resize(static_cast<size_t>(done + n));
    if (!is.read(reinterpret_cast<char*>(values->data() + done),
                 static_cast<std::streamsize>(n * sizeof(T)))) {
      LOG("ERROR") << "HMMTransitionModel::Read: " << name
                   << " ends after fewer than " << count << " elements";
      return false;
    }
    done += n;
  }
  return true;
}

// The token positions of an HMM of `type` in a model whose left-to-right
// HMMs hold `per_bakis` labels each (the header included).
int32_t Positions(int32_t type, int32_t per_bakis) {
  return type == HMMTransitionModel::kEpsilon ? 2 : per_bakis;
}

// The end of HMM h's entries in an array indexed by `offsets`: the next
// HMM's offset, or the array's size for the last.
int64_t SpanEnd(const std::vector<int32_t>& offsets, size_t h, size_t size) {
  return h + 1 < offsets.size() ? offsets[h + 1] : static_cast<int64_t>(size);
}

// The token positions of a left-to-right HMM with self-loops that holds
// `labels` labels: the header and two per emitting state, plus the exit.
int32_t LoopChainPositions(int64_t labels) {
  return static_cast<int32_t>((labels - 1) / 2 + 1);
}

// What a left-to-right HMM with self-loops must hold, for HMM h whose
// labels are [lo, label_end) and weights [ao, arc_end): the header and two
// entries (advancing, staying) per emitting state, one to three states.
std::string LoopChainInconsistency(const HMMTransitionModel& m, size_t h,
                                   int64_t lo, int64_t label_end, int64_t ao,
                                   int64_t arc_end) {
  const int64_t labels = label_end - lo;
  if (lo < 0 || ao < 0 || labels < 5 || labels > 7 || labels % 2 == 0 ||
      arc_end - ao != labels ||
      label_end > static_cast<int64_t>(m.arc_labels().size()) ||
      arc_end > static_cast<int64_t>(m.arc_weights().size())) {
    return "the entries of left-to-right HMM " + std::to_string(h) +
           " with self-loops are not a header and two per state";
  }
  return "";
}

// Whether HMM h's arcs [ao, arc_end) all lead to one of its `count`
// positions; what is wrong, or an empty string.
std::string NextStateOutside(const HMMTransitionModel& m, size_t h,
                             int64_t ao, int64_t arc_end, int64_t count) {
  for (int64_t a = ao; a < arc_end; ++a) {
    const int32_t next = m.arc_next_states()[a];
    if (next < 0 || next >= count) {
      return "a next state of HMM " + std::to_string(h) +
             " lies outside its positions";
    }
  }
  return "";
}

// What FromFsts establishes, checked on a model read from the binary form:
// one type and two offsets per HMM, epsilon and left-to-right types only,
// in the counts the counters give, the labels of one layout (three or four
// per left-to-right HMM), the positions adding up to the state counter,
// offsets that rise and leave every entry that Expand, IsSilenceILabel and
// the text dump read inside the arrays, and next states inside their HMM.
// Returns what is wrong, or an empty string; sets *per_bakis.
std::string Inconsistency(const HMMTransitionModel& m, int32_t* per_bakis) {
  const std::vector<int32_t>& types = m.hmm_types();
  const size_t num = types.size();
  const size_t num_labels = m.arc_labels().size();
  const size_t num_weights = m.arc_weights().size();
  if (m.arc_offsets().size() != num || m.label_offsets().size() != num) {
    return "the offsets are not one per HMM type";
  }
  if (m.arc_next_states().size() != num_weights) {
    return "the next states are not one per arc weight";
  }
  if (m.NumHmms() < 0 || static_cast<size_t>(m.NumHmms()) > num) {
    return "the HMM count is not within the HMM types";
  }
  int64_t epsilon = 0;
  int64_t loops = 0;
  int64_t loop_labels = 0;
  for (size_t h = 0; h < num; ++h) {
    const int32_t type = types[h];
    if (type != HMMTransitionModel::kEpsilon &&
        type != HMMTransitionModel::kBakis &&
        type != HMMTransitionModel::kBakisLoops) {
      return "an HMM type is neither epsilon nor left-to-right";
    }
    epsilon += type == HMMTransitionModel::kEpsilon;
    if (type == HMMTransitionModel::kBakisLoops) {
      ++loops;
      loop_labels += SpanEnd(m.label_offsets(), h, num_labels) -
                     m.label_offsets()[h];
    }
  }
  const int64_t bakis = static_cast<int64_t>(num) - epsilon - loops;
  if (epsilon != m.num_epsilon_hmms() ||
      bakis + loops != m.num_bakis_hmms() || m.num_ergodic_hmms() != 0) {
    return "the HMM types do not match the type counters";
  }
  const int64_t bakis_labels =
      static_cast<int64_t>(num_labels) - epsilon - loop_labels;
  *per_bakis = 3;
  if (bakis > 0) *per_bakis = static_cast<int32_t>(bakis_labels / bakis);
  if (bakis_labels != bakis * *per_bakis || *per_bakis < 3 ||
      *per_bakis > 4) {
    return "the labels are not three or four per left-to-right HMM";
  }
  int64_t positions = 0;
  for (size_t h = 0; h < num; ++h) {
    const int64_t lo = m.label_offsets()[h];
    const int64_t ao = m.arc_offsets()[h];
    const int64_t label_end = SpanEnd(m.label_offsets(), h, num_labels);
    const int64_t arc_end = SpanEnd(m.arc_offsets(), h, num_weights);
    if (types[h] == HMMTransitionModel::kBakisLoops) {
      std::string wrong = LoopChainInconsistency(m, h, lo, label_end, ao,
                                                 arc_end);
      if (wrong.empty()) {
        wrong = NextStateOutside(m, h, ao, arc_end,
                                 LoopChainPositions(label_end - lo));
      }
      if (!wrong.empty()) return wrong;
      positions += LoopChainPositions(label_end - lo);
      continue;
    }
    const int32_t count = Positions(types[h], *per_bakis);
    positions += count;
    // Entries read past the offsets: the text dump's rows, and Expand's
    // positions 0 .. count - 1 (two weights each after the header).
    const int64_t rows = std::min<int64_t>(3, label_end - lo - 1);
    const int64_t last_label = types[h] == HMMTransitionModel::kEpsilon
                                   ? lo
                                   : lo + std::max<int64_t>(count - 1, rows);
    const int64_t last_weight = types[h] == HMMTransitionModel::kEpsilon
                                    ? ao
                                    : ao + 2 * std::max<int64_t>(count - 1,
                                                                 rows);
    if (lo < 0 || ao < 0 || label_end < lo || arc_end < ao ||
        label_end > static_cast<int64_t>(num_labels) ||
        arc_end > static_cast<int64_t>(num_weights) ||
        last_label >= static_cast<int64_t>(num_labels) ||
        last_weight >= static_cast<int64_t>(num_weights)) {
      return "the offsets of HMM " + std::to_string(h) +
             " do not lie within the arrays";
    }
    const std::string wrong = NextStateOutside(m, h, ao, arc_end, count);
    if (!wrong.empty()) return wrong;
  }
  if (positions != m.num_hmm_states()) {
    return "the HMM positions do not add up to the state counter";
  }
  return "";
}

}  // namespace

HMMTransitionModel::~HMMTransitionModel() {
  for (fst::StdVectorFst* f : hmm_fsts_) delete f;
}

HMMTransitionModel* HMMTransitionModel::ReadFsts(const std::string& path,
                                                 float scale) {
  std::vector<fst::StdVectorFst*> fsts;
  if (!fst::ReadFstArcTypes(path, &fsts, scale, false)) {
    LOG("ERROR") << "Failed to read FSTs format arc types from : " << path;
    return nullptr;
  }
  return FromFsts(fsts);
}

namespace {

// The arcs of state s, the one that leads on to s + 1 first when the state
// has exactly a self-loop and an arc to s + 1: topologies list the two in
// either order, and the flattened forms take the advancing cost from the
// first and the staying cost from the second.
std::vector<fst::StdArc> ArcsAdvancingFirst(const fst::StdVectorFst& f,
                                            int s) {
  std::vector<fst::StdArc> arcs;
  for (fst::ArcIterator<fst::StdVectorFst> aiter(f, s); !aiter.Done();
       aiter.Next()) {
    arcs.push_back(aiter.Value());
  }
  if (arcs.size() == 2 && arcs[0].nextstate == s &&
      arcs[1].nextstate == s + 1) {
    std::swap(arcs[0], arcs[1]);
  }
  return arcs;
}

// Whether every state but the last has exactly a self-loop and an arc to
// the next state, and the last has no arcs: a left-to-right HMM with a
// self-loop on every emitting state.
bool IsLoopChain(const fst::StdVectorFst& f) {
  const int n = f.NumStates();
  if (n < 2 || f.NumArcs(n - 1) != 0) return false;
  for (int s = 0; s + 1 < n; ++s) {
    const std::vector<fst::StdArc> arcs = ArcsAdvancingFirst(f, s);
    if (arcs.size() != 2 || arcs[0].nextstate != s + 1 ||
        arcs[1].nextstate != s) {
      return false;
    }
  }
  return true;
}

// Whether every state but the last has exactly one arc, to the next state.
bool IsPlainChain(const fst::StdVectorFst& f) {
  const int n = f.NumStates();
  if (n < 2 || f.NumArcs(n - 1) != 0) return false;
  for (int s = 0; s + 1 < n; ++s) {
    if (f.NumArcs(s) != 1) return false;
    fst::ArcIterator<fst::StdVectorFst> aiter(f, s);
    if (aiter.Value().nextstate != s + 1) return false;
  }
  return true;
}

// A short description of an HMM FST's shape for error messages.
std::string ShapeText(const fst::StdVectorFst& f) {
  std::ostringstream os;
  os << f.NumStates() << " states and " << CountArcs(f) << " arcs";
  if (IsLoopChain(f)) {
    os << " (left-to-right with " << f.NumStates() - 1
       << " emitting states, each with a self-loop)";
  } else if (IsPlainChain(f)) {
    os << " (a chain)";
  } else {
    os << " (neither a chain nor self-loops on every emitting state)";
  }
  return os.str();
}

// The most emitting states a search arc's four tokens can hold.
constexpr int kMaxEmittingStates = 3;

}  // namespace

HMMTransitionModel* HMMTransitionModel::FromFsts(
    const std::vector<fst::StdVectorFst*>& fsts) {
  auto refuse = [&fsts]() -> HMMTransitionModel* {
    for (fst::StdVectorFst* f : fsts) delete f;
    return nullptr;
  };
  if (fsts.empty()) {
    LOG("ERROR") << "HMM model: no FSTs (the label-list FST is missing)";
    return refuse();
  }
  std::unique_ptr<HMMTransitionModel> model(new HMMTransitionModel);
  HMMTransitionModel& m = *model;
  for (size_t i = 0; i + 1 < fsts.size(); ++i) {
    const fst::StdVectorFst& f = *fsts[i];
    const int n = f.NumStates();
    // Every HMM with self-loops on its emitting states but one: one token
    // position per emitting state, each keeping its token over frames.
    if (n >= 3 && IsLoopChain(f)) {
      if (n - 1 > kMaxEmittingStates) {
        LOG("ERROR") << "HMM of input label " << i << " has " << ShapeText(f)
                     << ": a search arc holds at most " << kMaxEmittingStates
                     << " emitting states";
        return refuse();
      }
      m.AddLoopChain(f);
      continue;
    }
    int32_t type;
    int32_t positions = n;
    int32_t layout = 0;
    if (n == 2 && CountArcs(f) == 1) {
      type = kEpsilon;
    } else if (n == 2 || n == 3) {
      type = kBakis;
      layout = 1;
      positions = 3;
    } else if (n == 4) {
      type = kBakis;
      layout = 2;
    } else {
      // Six-state (ergodic) HMMs need six token positions; a search arc
      // holds four. Other state counts have no type at all.
      LOG("ERROR") << "HMM of input label " << i << " has " << ShapeText(f)
                   << ": only HMMs of 2, 3 or 4 states can be searched";
      return refuse();
    }
    if (layout != 0) {
      if (m.bakis_layout_ != 0 && m.bakis_layout_ != layout) {
        LOG("ERROR") << "HMM of input label " << i << " has " << ShapeText(f)
                     << ": its " << (layout == 2 ? 4 : 3)
                     << " token positions differ from the "
                     << (m.bakis_layout_ == 2 ? 4 : 3)
                     << " of the model's earlier HMMs without self-loops on "
                        "every state";
        return refuse();
      }
      m.bakis_layout_ = layout;
    }
    const size_t labels_before = m.arc_labels_.size();
    m.hmm_num_states_.push_back(positions);
    m.num_hmm_states_ += positions;
    m.arc_offsets_.push_back(static_cast<int32_t>(m.arc_weights_.size()));
    m.label_offsets_.push_back(static_cast<int32_t>(m.arc_labels_.size()));
    m.hmm_types_.push_back(type);
    if (type == kEpsilon) {
      ++m.num_epsilon_hmms_;
    } else {
      ++m.num_bakis_hmms_;
      m.arc_weights_.push_back(0.0f);
      m.arc_labels_.push_back(-1);
      m.arc_next_states_.push_back(0);
    }
    for (int s = 0; s < n; ++s) {
      bool first_arc = true;
      for (const fst::StdArc& a : ArcsAdvancingFirst(f, s)) {
        const int copies = type == kBakis ? 2 : 1;
        for (int c = 0; c < copies; ++c) {
          m.arc_weights_.push_back(a.weight.Value());
          m.arc_next_states_.push_back(a.nextstate);
        }
        if (first_arc) {
          m.arc_labels_.push_back(a.ilabel);
          if (type == kEpsilon) {
            m.epsilon_labels_.insert(a.ilabel);
          } else {
            m.state_labels_.insert(a.ilabel);
          }
        } else if (type == kBakis) {
          m.arc_labels_.insert(m.arc_labels_.end() - 1, a.ilabel);
          m.state_labels_.insert(a.ilabel);
        }
        first_arc = false;
      }
    }
    // One emitting state with a self-loop: position 1 is its first frame,
    // entered over the forward arc, position 2 every further frame, kept
    // over the self-loop; each is scored with the label of the arc whose
    // cost it charges (the two differ where a topology gives the self-loop
    // a pdf class of its own).
    if (type == kBakis && n == 2 && IsLoopChain(f)) {
      std::swap(m.arc_labels_[labels_before + 1],
                m.arc_labels_[labels_before + 2]);
    }
    // A left-to-right HMM flattens to the header and one label per token
    // position; any other count leaves Expand reading the wrong entries.
    const size_t added = m.arc_labels_.size() - labels_before;
    const size_t expected =
        type == kEpsilon ? 1 : static_cast<size_t>(positions);
    if (added != expected) {
      LOG("ERROR") << "HMM of input label " << i << " has " << ShapeText(f)
                   << ": it flattens to " << added << " labels where its "
                   << positions << " token positions need " << expected;
      return refuse();
    }
  }
  m.num_hmms_ = 0;
  int32_t layout_labels = 3;
  const std::string wrong = Inconsistency(m, &layout_labels);
  if (!wrong.empty()) {
    LOG("ERROR") << "HMM model: " << wrong;
    return refuse();
  }
  m.hmm_fsts_ = fsts;
  const fst::StdVectorFst& list = *fsts.back();
  for (int s = 0; s < list.NumStates(); ++s) {
    for (fst::ArcIterator<fst::StdVectorFst> aiter(list, s); !aiter.Done();
         aiter.Next()) {
      m.silence_labels_.push_back(
          static_cast<uint16_t>(aiter.Value().olabel));
    }
  }
  m.FindSpeechLabels();
  return model.release();
}

void HMMTransitionModel::AddLoopChain(const fst::StdVectorFst& f) {
  const int emitting = f.NumStates() - 1;
  hmm_num_states_.push_back(emitting + 1);
  num_hmm_states_ += emitting + 1;
  arc_offsets_.push_back(static_cast<int32_t>(arc_weights_.size()));
  label_offsets_.push_back(static_cast<int32_t>(arc_labels_.size()));
  hmm_types_.push_back(kBakisLoops);
  ++num_bakis_hmms_;
  arc_weights_.push_back(0.0f);
  arc_labels_.push_back(-1);
  arc_next_states_.push_back(0);
  // Position p = s + 1 holds emitting state s: entered over the arc that
  // leads on from s (its cost charged on the first frame, as the HCLG
  // charges it on the last), kept over the self-loop.
  for (int s = 0; s < emitting; ++s) {
    for (const fst::StdArc& a : ArcsAdvancingFirst(f, s)) {
      arc_weights_.push_back(a.weight.Value());
      arc_next_states_.push_back(a.nextstate);
      arc_labels_.push_back(a.ilabel);
      state_labels_.insert(a.ilabel);
    }
  }
}

bool HMMTransitionModel::Write(std::ostream& os) const {
  WriteRaw(os, num_hmms_);
  WriteRaw(os, num_hmm_states_);
  WriteRaw(os, num_epsilon_hmms_);
  WriteRaw(os, num_bakis_hmms_);
  WriteRaw(os, num_ergodic_hmms_);
  WriteArray(os, arc_labels_);
  WriteArray(os, label_offsets_);
  WriteArray(os, arc_weights_);
  WriteArray(os, arc_offsets_);
  WriteArray(os, arc_next_states_);
  WriteArray(os, hmm_types_);
  return os.good();
}

bool HMMTransitionModel::Write(const std::string& path) const {
  std::ofstream os(path, std::ios::out | std::ios::binary);
  if (!os.is_open()) return false;
  return Write(os);
}

HMMTransitionModel* HMMTransitionModel::Read(std::istream& is) {
  std::unique_ptr<HMMTransitionModel> m(new HMMTransitionModel);
  if (!ReadRaw(is, &m->num_hmms_) || !ReadRaw(is, &m->num_hmm_states_) ||
      !ReadRaw(is, &m->num_epsilon_hmms_) ||
      !ReadRaw(is, &m->num_bakis_hmms_) ||
      !ReadRaw(is, &m->num_ergodic_hmms_)) {
    LOG("ERROR") << "HMMTransitionModel::Read: the counters are incomplete";
    return nullptr;
  }
  if (!ReadArray(is, "arc_labels", &m->arc_labels_) ||
      !ReadArray(is, "label_offsets", &m->label_offsets_) ||
      !ReadArray(is, "arc_weights", &m->arc_weights_) ||
      !ReadArray(is, "arc_offsets", &m->arc_offsets_) ||
      !ReadArray(is, "arc_next_states", &m->arc_next_states_) ||
      !ReadArray(is, "hmm_types", &m->hmm_types_)) {
    return nullptr;
  }
  int32_t per_bakis = 3;
  const std::string wrong = Inconsistency(*m, &per_bakis);
  if (!wrong.empty()) {
    LOG("ERROR") << "HMMTransitionModel::Read: " << wrong;
    return nullptr;
  }
  // The binary form keeps neither the layout nor the positions per HMM.
  if (m->num_bakis_hmms_ > 0) m->bakis_layout_ = per_bakis == 4 ? 2 : 1;
  for (size_t h = 0; h < m->hmm_types_.size(); ++h) {
    const int32_t type = m->hmm_types_[h];
    if (type == kBakisLoops) {
      const int64_t labels =
          SpanEnd(m->label_offsets_, h, m->arc_labels_.size()) -
          m->label_offsets_[h];
      m->hmm_num_states_.push_back(LoopChainPositions(labels));
    } else {
      m->hmm_num_states_.push_back(Positions(type, per_bakis));
    }
  }
  // The binary form keeps no silence labels: every emitting HMM is speech.
  m->FindSpeechLabels();
  return m.release();
}

HMMTransitionModel* HMMTransitionModel::Read(const std::string& path) {
  std::ifstream is(path, std::ios::in | std::ios::binary);
  if (!is.is_open()) return nullptr;
  return Read(is);
}

void HMMTransitionModel::WriteText(std::ostream& os) const {
  for (int h = 0; h < num_hmms_; ++h) {
    switch (hmm_types_[h]) {
      case kEpsilon:
        WriteEpsType(h, os);
        break;
      case kBakis:
        WriteLeftToRightType(h, os);
        break;
      case kErgodic:
        WriteErgodicType(h, os);
        break;
      case kBakisLoops:
        WriteLoopChainType(h, os);
        break;
      default:
        LOG("FATAL") << "Unknown HMM types : " << hmm_types_[h];
    }
  }
}

void HMMTransitionModel::WriteText(const std::string& path) const {
  std::ofstream os(path, std::ios::out | std::ios::trunc);
  WriteText(os);
}

void HMMTransitionModel::WriteTypeText(int hmm, std::ostream& os) const {
  switch (hmm_types_[Checked(hmm)]) {
    case kEpsilon:
      WriteEpsType(hmm, os);
      break;
    case kBakis:
      WriteLeftToRightType(hmm, os);
      break;
    case kErgodic:
      WriteErgodicType(hmm, os);
      break;
    case kBakisLoops:
      WriteLoopChainType(hmm, os);
      break;
    default:
      break;
  }
}

void HMMTransitionModel::WriteEpsType(int hmm, std::ostream& os) const {
  Checked(hmm);
  os << "HMM " << hmm << " 0 1\n";
  os << "0 1 " << arc_labels_[label_offsets_[hmm]] << " "
     << arc_weights_[arc_offsets_[hmm]] << "\n";
}

void HMMTransitionModel::WriteLeftToRightType(int hmm, std::ostream& os) const {
  Checked(hmm);
  const int32_t* labels = arc_labels_.data() + label_offsets_[hmm] + 1;
  const float* weights = arc_weights_.data() + arc_offsets_[hmm] + 1;
  // Rows that have data of their own: one per label after the header (two
  // for three positions, three for four).
  const size_t end = static_cast<size_t>(hmm) + 1 < label_offsets_.size()
                         ? static_cast<size_t>(label_offsets_[hmm + 1])
                         : arc_labels_.size();
  const int rows =
      std::min<int>(3, static_cast<int>(end) - label_offsets_[hmm] - 1);
  os << "HMM " << hmm << " " << 3 << "\n";
  for (int i = 0; i < rows; ++i) {
    os << i << " " << i << " " << labels[i] << " " << weights[2 * i] << "\n";
    os << i << " " << i + 1 << " " << labels[i] << " " << weights[2 * i + 1]
       << "\n";
  }
}

void HMMTransitionModel::WriteErgodicType(int hmm, std::ostream& os) const {
  Checked(hmm);
  const int32_t* labels = arc_labels_.data() + label_offsets_[hmm] + 1;
  const float* weights = arc_weights_.data() + arc_offsets_[hmm] + 1;
  const int32_t* next = arc_next_states_.data() + arc_offsets_[hmm] + 1;
  os << "HMM " << hmm << "\n";
  int k = 0;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j, ++k) {
      os << i << " " << next[k] << " " << labels[0] << " " << weights[k]
         << "\n";
    }
  }
  os << "4 4 " << labels[0] << " " << weights[16] << "\n";
  os << "4 4 " << labels[0] << " " << weights[17] << "\n";
}

void HMMTransitionModel::WriteLoopChainType(int hmm, std::ostream& os) const {
  Checked(hmm);
  const int32_t* labels = arc_labels_.data() + label_offsets_[hmm] + 1;
  const float* weights = arc_weights_.data() + arc_offsets_[hmm] + 1;
  const int emitting =
      LoopChainPositions(
          SpanEnd(label_offsets_, static_cast<size_t>(hmm), arc_labels_.size()) -
          label_offsets_[hmm]) -
      1;
  os << "HMM " << hmm << " loops " << emitting << "\n";
  for (int s = 0; s < emitting; ++s) {
    os << s << " " << s + 1 << " " << labels[2 * s] << " " << weights[2 * s]
       << "\n";
    os << s << " " << s << " " << labels[2 * s + 1] << " "
       << weights[2 * s + 1] << "\n";
  }
}

std::string HMMTransitionModel::CheckTransitionIds(
    const kaldi::TransitionModel& trans_model) const {
  for (size_t h = 0; h < hmm_types_.size() && h + 1 < hmm_fsts_.size(); ++h) {
    if (IsNonEmitting(static_cast<int>(h))) continue;
    const fst::StdVectorFst& f = *hmm_fsts_[h];
    int32_t phone = -1;
    for (int s = 0; s < f.NumStates(); ++s) {
      for (fst::ArcIterator<fst::StdVectorFst> aiter(f, s); !aiter.Done();
           aiter.Next()) {
        const fst::StdArc& a = aiter.Value();
        // Named only when a check fails: the loop runs over every arc.
        const auto where = [&] {
          return "the HMM of input label " + std::to_string(h) +
                 " has an arc " + std::to_string(s) + " -> " +
                 std::to_string(a.nextstate) + " labelled " +
                 std::to_string(a.ilabel);
        };
        const int32_t id = a.ilabel;
        if (id < 1 || id > trans_model.NumTransitionIds()) {
          return where() + ", not a transition id (1 to " +
                 std::to_string(trans_model.NumTransitionIds()) + ")";
        }
        if (trans_model.TransitionIdToHmmState(id) != s) {
          return where() + ", a transition id of HMM state " +
                 std::to_string(trans_model.TransitionIdToHmmState(id));
        }
        if (phone >= 0 && trans_model.TransitionIdToPhone(id) != phone) {
          return where() + ", a transition id of phone " +
                 std::to_string(trans_model.TransitionIdToPhone(id)) +
                 " where its other arcs have phone " + std::to_string(phone);
        }
        phone = trans_model.TransitionIdToPhone(id);
        const kaldi::HmmTopology::TopologyEntry& entry =
            trans_model.GetTopo().TopologyForPhone(phone);
        const auto& transitions = entry[s].transitions;
        const int32_t index = trans_model.TransitionIdToTransitionIndex(id);
        if (index < 0 || static_cast<size_t>(index) >= transitions.size() ||
            transitions[index].first != a.nextstate) {
          return where() + ", a transition id whose transition does not "
                               "lead to state " +
                 std::to_string(a.nextstate);
        }
      }
    }
  }
  return "";
}

void HMMTransitionModel::DumpInfo() const {
  LOG("INFO") << "Transition model info:\n"
              << "\t\t  Num HMMs " << num_hmms_ << "\n"
              << "\t\t  Num of epsilons " << num_epsilon_hmms_ << "\n"
              << "\t\t  Num of Bakis " << num_bakis_hmms_
              << ", Num of ergodic " << num_ergodic_hmms_ << "\n"
              << "\t\t  Total # of HMM states " << num_hmm_states_ << "\n"
              << "\t\t  Total # of HMM arcs " << arc_weights_.size() << "\n"
              << "\t\t  # of HMM state labels " << state_labels_.size() << "\n"
              << "\t\t  # of epsilon labels " << epsilon_labels_.size()
              << "\n";
}

void HMMTransitionModel::RefuseLabel(int label) const {
  KALDI_ERR << "Out of bounds arc look-up - relabelling or aux symbols? "
            << label << " " << hmm_types_.size();
}

std::string HMMTransitionModel::CheckGraphLabels(
    const fst::Fst<fst::StdArc>& graph) const {
  for (fst::StateIterator<fst::Fst<fst::StdArc>> siter(graph); !siter.Done();
       siter.Next()) {
    const int s = siter.Value();
    size_t index = 0;
    for (fst::ArcIterator<fst::Fst<fst::StdArc>> aiter(graph, s);
         !aiter.Done(); aiter.Next(), ++index) {
      const fst::StdArc& a = aiter.Value();
      if (IsValidILabel(a.ilabel)) continue;
      return "arc " + std::to_string(index) + " of state " +
             std::to_string(s) + " (input label " + std::to_string(a.ilabel) +
             ", output label " + std::to_string(a.olabel) + ", to state " +
             std::to_string(a.nextstate) + ") has input label " +
             std::to_string(a.ilabel) + ", but there are HMMs for labels 0 to " +
             std::to_string(NumLabels() - 1) + " only";
    }
  }
  return "";
}

int32_t HMMTransitionModel::NumStates(int label) const {
  return hmm_num_states_[Checked(label)] - 1;
}

bool HMMTransitionModel::IsSilenceILabel(int label) const {
  if (hmm_types_[Checked(label)] == kEpsilon) return false;
  const int32_t* labels = arc_labels_.data() + label_offsets_[label];
  for (int32_t s : silence_labels_) {
    if (s == labels[1] || s == labels[2]) return true;
  }
  return false;
}

void HMMTransitionModel::FindSpeechLabels() {
  const std::unordered_set<int32_t> silence(silence_labels_.begin(),
                                            silence_labels_.end());
  std::vector<bool> speech(hmm_types_.size(), false);
  for (size_t label = 0; label < hmm_types_.size(); ++label) {
    if (IsNonEmitting(static_cast<int>(label))) continue;
    const int32_t* labels = arc_labels_.data() + label_offsets_[label];
    speech[label] =
        silence.count(labels[1]) == 0 && silence.count(labels[2]) == 0;
  }
  speech_labels_ = std::move(speech);
}

std::pair<float, float> HMMTransitionModel::Expand(
    int label, int frame, kaldi::DecodableInterface* decodable,
    ArcExpandOptions* options) const {
  switch (hmm_types_[Checked(label)]) {
    case kBakis:
      return ExpandLeftToRight(
          arc_weights_.data() + arc_offsets_[label] + 1,
          arc_labels_.data() + label_offsets_[label], options->arc->tokens,
          label, frame, decodable);
    case kErgodic:
      return ExpandGeneric(label, frame, decodable, options->arc->tokens,
                           options->scratch_tokens, options->prune_cost);
    case kBakisLoops:
      return ExpandLoopChain(arc_weights_.data() + arc_offsets_[label] + 1,
                             arc_labels_.data() + label_offsets_[label] + 1,
                             options->arc->tokens, hmm_num_states_[label] - 1,
                             frame, decodable);
    case kEpsilon:
    case kNonEmitting:
      return {kInfiniteCost, kInfiniteCost};
    default:
      LOG("FATAL") << "Illegal ilabel type.";
      return {kInfiniteCost, kInfiniteCost};
  }
}

std::pair<float, float> HMMTransitionModel::ExpandLeftToRight(
    const float* weights, const int32_t* labels, TokenTpl* tokens, int,
    int frame, kaldi::DecodableInterface* decodable) const {
  const int k = bakis_layout_ == 2 ? 3 : 2;
  float best = kInfiniteCost;
  for (int p = k; p >= 1; --p) {
    TokenTpl& here = tokens[p];
    TokenTpl& below = tokens[p - 1];
    if (here.lattice_state == nullptr && below.lattice_state == nullptr) {
      continue;
    }
    const float ll = decodable->LogLikelihood(frame, labels[p]);
    const float stay = (weights[2 * p - 1] + here.cost) - ll;
    const float enter = (weights[2 * p - 2] + below.cost) - ll;
    float c;
    if (enter > stay) {
      here.cost = stay;
      c = stay;
    } else {
      here.lattice_state = below.lattice_state;
      here.cost = enter;
      c = enter;
    }
    best = std::min(c, best);
    below.Clear();
  }
  tokens[0].Clear();
  return {best, kInfiniteCost};
}

std::pair<float, float> HMMTransitionModel::ExpandLoopChain(
    const float* weights, const int32_t* labels, TokenTpl* tokens,
    int num_emitting, int frame, kaldi::DecodableInterface* decodable) const {
  float best = kInfiniteCost;
  // Downwards, so that position p - 1 still holds the previous frame's
  // token when p reads it.
  for (int p = num_emitting; p >= 1; --p) {
    TokenTpl& here = tokens[p];
    const TokenTpl& below = tokens[p - 1];
    const bool stays = here.lattice_state != nullptr;
    const bool enters = below.lattice_state != nullptr;
    if (!stays && !enters) continue;
    // Only a move that has a token is scored: most frames a position only
    // keeps its own token, and the entry position is empty.
    const int32_t enter_label = labels[2 * p - 2];
    const int32_t stay_label = labels[2 * p - 1];
    const float stay_ll =
        stays ? decodable->LogLikelihood(frame, stay_label) : 0.0f;
    float enter_ll = 0.0f;
    if (enters) {
      enter_ll = stays && enter_label == stay_label
                     ? stay_ll
                     : decodable->LogLikelihood(frame, enter_label);
    }
    const float stay = stays ? (weights[2 * p - 1] + here.cost) - stay_ll
                             : kInfiniteCost;
    const float enter = enters ? (weights[2 * p - 2] + below.cost) - enter_ll
                               : kInfiniteCost;
    if (enter > stay) {
      here.cost = stay;
    } else {
      here.lattice_state = below.lattice_state;
      here.cost = enter;
    }
    best = std::min(here.cost, best);
  }
  tokens[0].Clear();
  return {best, kInfiniteCost};
}

std::pair<float, float> HMMTransitionModel::ExpandGeneric(
    int label, int frame, kaldi::DecodableInterface* decodable,
    TokenTpl* tokens, TokenTpl* scratch, float prune_cost) const {
  return ExpandFst(*hmm_fsts_[label], hmm_num_states_[label], frame,
                   decodable, tokens, scratch, prune_cost);
}

std::pair<float, float> HMMTransitionModel::ExpandFst(
    const fst::StdVectorFst& hmm, int num_positions, int frame,
    kaldi::DecodableInterface* decodable, TokenTpl* tokens, TokenTpl* scratch,
    float prune_cost) {
  ClearTokens(num_positions, scratch);
  float best = kInfiniteCost;
  for (int s = 0; s + 1 < num_positions; ++s) {
    if (tokens[s].lattice_state == nullptr) continue;
    for (fst::ArcIterator<fst::StdVectorFst> aiter(hmm, s); !aiter.Done();
         aiter.Next()) {
      const fst::StdArc& a = aiter.Value();
      const float ll = decodable->LogLikelihood(frame, a.ilabel);
      float c = tokens[s].cost + (a.weight.Value() - ll);
      TokenTpl& dest = scratch[a.nextstate];
      if (dest.cost > c) {
        dest.lattice_state = tokens[s].lattice_state;
        dest.cost = c;
      } else {
        c = dest.cost;
      }
      if (c > prune_cost) {
        dest.Clear();
      } else {
        best = std::min(best, c);
      }
    }
  }
  std::copy(scratch, scratch + num_positions, tokens);
  return {best, kInfiniteCost};
}

std::pair<float, float> HMMTransitionModel::ExpandErgodic(
    int, TokenTpl* tokens, const float* weights) const {
  TokenTpl next[6];
  ClearTokens(6, next);
  // (target, source, weight index or -1 for none), in the order tried.
  static const int kSteps[18][3] = {
      {1, 0, -1}, {1, 1, 0},  {2, 1, 1},  {3, 1, 2},  {4, 1, 3},  {2, 2, 4},
      {3, 2, 5},  {4, 2, 6},  {5, 2, 7},  {2, 3, 8},  {3, 3, 9},  {4, 3, 10},
      {5, 3, 11}, {2, 4, 12}, {3, 4, 13}, {4, 4, 14}, {5, 4, 15}, {5, 5, 16}};
  for (const auto& step : kSteps) {
    const TokenTpl& source = tokens[step[1]];
    const float cost =
        step[2] < 0 ? source.cost : source.cost + weights[step[2]];
    if (cost < next[step[0]].cost) {
      next[step[0]].lattice_state = source.lattice_state;
      next[step[0]].cost = cost;
    }
  }
  tokens[0].Clear();
  float best = kInfiniteCost;
  for (int i = 1; i <= 5; ++i) {
    tokens[i] = next[i];
    best = std::min(best, next[i].cost);
  }
  return {best, next[5].cost};
}

void HMMTransitionModel::ClearTokens(int count, TokenTpl* tokens) {
  for (int i = 0; i < count; ++i) tokens[i].Clear();
}

}  // namespace dcd
}  // namespace zelvar
