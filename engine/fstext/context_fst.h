// The context transducer: an on-demand FST whose input labels are
// context-dependent phone windows and whose output labels are phones,
// disambiguation symbols and the subsequential (end-of-input) symbol.
// States are the last N-1 output labels seen; every arc reads one output
// label and writes the window (N labels) it completes, or a disambiguation
// self-loop. States and arcs are made only when asked for, so composition
// with the lexicon-grammar transducer through ContextMatcher builds just
// the windows that occur; ILabelSequences() then maps each input label to
// its window.
//
//   ContextFst<StdArc> cfst(subseq, phones, disambig, N, P);
//   ComposeContextFst(cfst, lg, &clg);
//   const auto& windows = cfst.ILabelSequences();
#ifndef ENGINE_FSTEXT_CONTEXT_FST_H_
#define ENGINE_FSTEXT_CONTEXT_FST_H_

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/openfst.h"
#include "util/const-integer-set.h"
#include "util/kaldi-error.h"

namespace fst {

// Hash of a label sequence: h = h * 7853 + element, from 0, in wrapping
// 64-bit arithmetic.
template <class LabelT>
struct ContextSequenceHash {
  size_t operator()(const std::vector<LabelT>& seq) const {
    uint64_t h = 0;
    for (LabelT x : seq) {
      h = h * 7853u + static_cast<uint64_t>(static_cast<int64_t>(x));
    }
    return static_cast<size_t>(h);
  }
};

template <class Arc, class LabelT = int>
class ContextFstImpl : public internal::CacheImpl<Arc> {
 public:
  using Label = typename Arc::Label;
  using StateId = typename Arc::StateId;
  using Weight = typename Arc::Weight;
  using CacheBase = internal::CacheImpl<Arc>;
  using State = typename CacheBase::State;
  using Store = DefaultCacheStore<Arc>;

  using CacheBase::HasArcs;
  using CacheBase::HasFinal;
  using CacheBase::HasStart;
  using CacheBase::PushArc;
  using CacheBase::SetArcs;
  using CacheBase::SetFinal;
  using CacheBase::SetStart;
  using internal::FstImpl<Arc>::SetType;

  ContextFstImpl(Label subsequential_symbol, const std::vector<LabelT>& phones,
                 const std::vector<LabelT>& disambig_symbols, int N, int P)
      : phone_syms_(phones),
        disambig_syms_(disambig_symbols),
        subsequential_symbol_(subsequential_symbol),
        N_(N),
        P_(P) {
    if (phones.empty()) {
      KALDI_WARN << "Context FST created but there are no phone symbols: "
                    "probably input FST was empty.";
    }
    SetType("context");
    FindLabel(std::vector<LabelT>());  // input label 0 is epsilon
    if (N_ > P_ + 1 && !disambig_syms_.members().empty()) {
      pseudo_eps_symbol_ = FindLabel(std::vector<LabelT>(1, 0));  // label 1
    } else {
      pseudo_eps_symbol_ = 0;
    }
  }

  ContextFstImpl(const ContextFstImpl&) : CacheBase() {
    KALDI_ERR << "ContextFst copying not yet supported "
                 "[not hard, but would have to test.]";
  }
  ContextFstImpl& operator=(const ContextFstImpl&) = delete;

  StateId Start() {
    if (!HasStart()) SetStart(FindState(std::vector<LabelT>(N_ - 1, 0)));
    return CacheBase::Start();
  }

  Weight Final(StateId s) {
    if (!HasFinal(s)) {
      const bool final =
          P_ >= N_ - 1 ||
          state_seqs_[s][P_] == static_cast<LabelT>(subsequential_symbol_);
      SetFinal(s, final ? Weight::One() : Weight::Zero());
    }
    return CacheBase::Final(s);
  }

  // The arc count, from the window alone when the state is not expanded.
  size_t NumArcs(StateId s) {
    if (HasArcs(s)) return CacheBase::NumArcs(s);
    const std::vector<LabelT>& seq = state_seqs_[s];
    const size_t num_disambig = disambig_syms_.members().size();
    if (!seq.empty() && seq.back() == subsequential_symbol_) {
      const bool subseq_arc =
          !(N_ == P_ + 1 || seq[P_] == subsequential_symbol_);
      return num_disambig + (subseq_arc ? 1 : 0);
    }
    return phone_syms_.members().size() + num_disambig +
           (N_ > P_ + 1 ? 1 : 0);
  }

  size_t NumInputEpsilons(StateId s) {
    if (!HasArcs(s)) Expand(s);
    return CacheBase::NumInputEpsilons(s);
  }

  void InitArcIterator(StateId s, ArcIteratorData<Arc>* data) {
    if (!HasArcs(s)) Expand(s);
    CacheBase::InitArcIterator(s, data);
  }

  // The state of a window (N-1 labels), added when new.
  StateId FindState(const std::vector<LabelT>& seq) {
    auto it = state_map_.find(seq);
    if (it != state_map_.end()) return it->second;
    const StateId s = static_cast<StateId>(state_seqs_.size());
    state_seqs_.push_back(seq);
    state_map_[seq] = s;
    return s;
  }

  // The input label of a label sequence, added when new.
  Label FindLabel(const std::vector<LabelT>& seq) {
    auto it = ilabel_map_.find(seq);
    if (it != ilabel_map_.end()) return it->second;
    const Label l = static_cast<Label>(ilabel_info_.size());
    ilabel_info_.push_back(seq);
    ilabel_map_[seq] = l;
    return l;
  }

  // Makes the arc of state s that writes olabel; false when s has none.
  bool CreateArc(StateId s, Label olabel, Arc* oarc) {
    if (olabel == 0) return false;
    if (disambig_syms_.count(olabel)) {
      *oarc = Arc(FindLabel(std::vector<LabelT>(1, -olabel)), olabel,
                  Weight::One(), s);
      return true;
    }
    // A copy: FindState below may grow the window list.
    const std::vector<LabelT> seq = state_seqs_[s];
    if (olabel != subsequential_symbol_ && phone_syms_.count(olabel)) {
      if (!seq.empty() && seq.back() == subsequential_symbol_) return false;
    } else if (olabel == subsequential_symbol_) {
      if (N_ == P_ + 1 || seq[P_] == subsequential_symbol_) return false;
    } else {
      KALDI_ERR << "ContextFst: CreateArc, invalid olabel supplied [confusion "
                   "about phone list or disambig symbols?]: "
                << olabel;
    }
    std::vector<LabelT> next_seq;
    if (N_ > 1) {
      next_seq.assign(seq.begin() + 1, seq.end());
      next_seq.push_back(olabel);
    }
    const StateId nextstate = FindState(next_seq);
    std::vector<LabelT> full_seq(seq);
    full_seq.push_back(olabel);
    for (int i = 1; i < N_; ++i) {
      if (full_seq[i] == subsequential_symbol_) full_seq[i] = 0;
    }
    const Label ilabel =
        full_seq[P_] == 0 ? pseudo_eps_symbol_ : FindLabel(full_seq);
    *oarc = Arc(ilabel, olabel, Weight::One(), nextstate);
    return true;
  }

  // Caches every arc of s: subsequential first, then phones and
  // disambiguation symbols in ascending order.
  void Expand(StateId s) {
    Arc arc;
    if (CreateArc(s, subsequential_symbol_, &arc)) PushArc(s, arc);
    for (LabelT p : phone_syms_.members()) {
      if (CreateArc(s, p, &arc)) PushArc(s, arc);
    }
    for (LabelT d : disambig_syms_.members()) {
      if (CreateArc(s, d, &arc)) PushArc(s, arc);
    }
    SetArcs(s);
  }

  const std::vector<std::vector<LabelT>>& ILabelSequences() const {
    return ilabel_info_;
  }

 private:
  using SeqMap = std::unordered_map<std::vector<LabelT>, int,
                                    ContextSequenceHash<LabelT>>;
  SeqMap state_map_;
  std::vector<std::vector<LabelT>> state_seqs_;
  SeqMap ilabel_map_;
  std::vector<std::vector<LabelT>> ilabel_info_;
  kaldi::ConstIntegerSet<LabelT> phone_syms_;
  kaldi::ConstIntegerSet<LabelT> disambig_syms_;
  Label subsequential_symbol_;
  int N_;
  int P_;
  Label pseudo_eps_symbol_;
};

// The FST wrapper: copies made with Copy(false) share one implementation.
template <class Arc, class LabelT = int>
class ContextFst : public Fst<Arc> {
 public:
  using Label = typename Arc::Label;
  using StateId = typename Arc::StateId;
  using Weight = typename Arc::Weight;
  using Impl = ContextFstImpl<Arc, LabelT>;
  using Store = typename Impl::Store;
  using State = typename Impl::State;

  ContextFst(Label subsequential_symbol, const std::vector<LabelT>& phones,
             const std::vector<LabelT>& disambig_symbols, int N, int P)
      : impl_(std::make_shared<Impl>(subsequential_symbol, phones,
                                     disambig_symbols, N, P)) {}

  // safe = true copies the implementation, which is refused.
  ContextFst(const ContextFst& fst, bool safe = false)
      : impl_(safe ? std::make_shared<Impl>(*fst.impl_) : fst.impl_) {}

  StateId Start() const override { return impl_->Start(); }
  Weight Final(StateId s) const override { return impl_->Final(s); }
  size_t NumArcs(StateId s) const override { return impl_->NumArcs(s); }
  size_t NumInputEpsilons(StateId s) const override {
    return impl_->NumInputEpsilons(s);
  }
  // No arc writes output label 0.
  size_t NumOutputEpsilons(StateId) const override { return 0; }

  uint64 Properties(uint64 mask, bool test) const override {
    if (test) {
      uint64 known;
      const uint64 tested = internal::TestProperties(*this, mask, &known);
      impl_->SetProperties(tested, known);
      return tested & mask;
    }
    return impl_->Properties(mask);
  }

  const std::string& Type() const override { return impl_->Type(); }

  ContextFst* Copy(bool safe = false) const override {
    return new ContextFst(*this, safe);
  }

  const SymbolTable* InputSymbols() const override { return nullptr; }
  const SymbolTable* OutputSymbols() const override { return nullptr; }

  void InitStateIterator(StateIteratorData<Arc>* data) const override {
    data->base = new CacheStateIterator<ContextFst>(*this, impl_.get());
  }

  void InitArcIterator(StateId s, ArcIteratorData<Arc>* data) const override {
    impl_->InitArcIterator(s, data);
  }

  // Input label id -> the window (or -disambiguation symbol) it stands for.
  const std::vector<std::vector<LabelT>>& ILabelSequences() const {
    return impl_->ILabelSequences();
  }

  // The implementation, for the matcher.
  Impl* GetImpl() const { return impl_.get(); }

 private:
  std::shared_ptr<Impl> impl_;
  ContextFst& operator=(const ContextFst&) = delete;
};

// Matches on the output side of a context FST, making exactly the arc asked
// for. On any other FST (the other operand of a composition) it answers
// MATCH_NONE, so composition always matches on the context FST.
template <class Arc, class LabelT = int>
class ContextMatcher : public MatcherBase<Arc> {
 public:
  using FST = Fst<Arc>;
  using Label = typename Arc::Label;
  using StateId = typename Arc::StateId;
  using Weight = typename Arc::Weight;

  ContextMatcher(const FST& fst, MatchType match_type)
      : fst_(fst.Copy()),
        match_type_(match_type == MATCH_OUTPUT && fst.Type() == "context"
                        ? MATCH_OUTPUT
                        : MATCH_NONE),
        s_(kNoStateId),
        ready_(false) {}

  ContextMatcher(const ContextMatcher& matcher, bool safe)
      : fst_(matcher.fst_->Copy(safe)),
        match_type_(matcher.match_type_),
        s_(kNoStateId),
        ready_(false) {}

  ContextMatcher* Copy(bool safe = false) const override {
    return new ContextMatcher(*this, safe);
  }

  MatchType Type(bool) const override { return match_type_; }

  void SetState(StateId s) override {
    if (match_type_ == MATCH_NONE) {
      LOG("FATAL") << "ContextMatcher: bad match type";
    }
    s_ = s;
  }

  // Label 0 gives the implicit epsilon self-loop; kNoLabel gives nothing
  // (the context FST has no output epsilons); any other label the one arc
  // that writes it, if the state has it.
  bool Find(Label match_label) override {
    // A matcher on another FST has no context arcs to make.
    if (match_label == kNoLabel || match_type_ != MATCH_OUTPUT) {
      ready_ = false;
      return false;
    }
    if (match_label == 0) {
      arc_ = Arc(0, kNoLabel, Weight::One(), s_);
      ready_ = true;
      return true;
    }
    ready_ = static_cast<const ContextFst<Arc, LabelT>*>(fst_.get())
                 ->GetImpl()
                 ->CreateArc(s_, match_label, &arc_);
    return ready_;
  }

  bool Done() const override { return !ready_; }
  const Arc& Value() const override { return arc_; }
  void Next() override { ready_ = false; }
  const FST& GetFst() const override { return *fst_; }
  uint64 Properties(uint64 props) const override { return props; }

 private:
  std::unique_ptr<const FST> fst_;
  MatchType match_type_;
  StateId s_;
  Arc arc_;
  bool ready_;
};

// ofst = ifst1 o ifst2 where ifst1 is a context FST, through the context
// matcher, with a cache limit of 0; trimmed when opts.connect is set.
template <class Arc, class LabelT = int>
void ComposeContextFst(const ContextFst<Arc, LabelT>& ifst1,
                       const Fst<Arc>& ifst2, MutableFst<Arc>* ofst,
                       const ComposeOptions& opts = ComposeOptions()) {
  ComposeFstOptions<Arc, ContextMatcher<Arc, LabelT>> nopts(
      CacheOptions(FLAGS_fst_default_cache_gc, 0));
  *ofst = ComposeFst<Arc>(ifst1, ifst2, nopts);
  if (opts.connect) Connect(ofst);
}

}  // namespace fst

#endif  // ENGINE_FSTEXT_CONTEXT_FST_H_
