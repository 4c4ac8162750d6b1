// Local epsilon removal: merges an arc with the arc or final weight after it
// wherever the two fit on one arc without a new state and the middle state's
// arc counts make the merge local. The number of live arcs never grows and
// the FST stays equivalent. Constructing the class does the whole removal:
//
//   fst::RemoveEpsLocalClass<fst::StdArc> remove(&graph);
//   fst::RemoveEpsLocalClass<fst::StdArc, fst::ReweightPlusLogArc> log(&g);
//
// The variants differ in how the weights leaving a middle state are summed
// when a merge reweights it: the tropical minimum, or the log sum.
#ifndef ENGINE_FSTEXT_REMOVE_EPS_LOCAL_H_
#define ENGINE_FSTEXT_REMOVE_EPS_LOCAL_H_

#include <vector>

#include "base/openfst.h"

namespace fst {

// The semiring's own Plus.
template <class Weight>
struct ReweightPlusDefault {
  Weight operator()(const Weight& a, const Weight& b) const {
    return Plus(a, b);
  }
};

// The log sum of tropical values: -log(e^-a + e^-b).
struct ReweightPlusLogArc {
  TropicalWeight operator()(const TropicalWeight& a,
                            const TropicalWeight& b) const {
    return TropicalWeight(Plus(LogWeight(a.Value()), LogWeight(b.Value()))
                              .Value());
  }
};

template <class Arc,
          class ReweightPlus = ReweightPlusDefault<typename Arc::Weight>>
class RemoveEpsLocalClass {
 public:
  using StateId = typename Arc::StateId;
  using Weight = typename Arc::Weight;

  explicit RemoveEpsLocalClass(MutableFst<Arc>* fst) : fst_(fst) {
    if (fst_->Start() == kNoStateId) return;
    dead_state_ = fst_->AddState();
    InitNumArcs();
    // States from which no final state can be reached are left alone: a
    // cycle of them, each with one arc, would otherwise be walked round for
    // ever by merges. They are trimmed at the end all the same.
    std::vector<bool> access;
    std::vector<bool> coaccess;
    uint64 props = 0;
    SccVisitor<Arc> scc_visitor(nullptr, &access, &coaccess, &props);
    DfsVisit(*fst_, &scc_visitor);
    coaccess.resize(fst_->NumStates(), false);
    const StateId num_states = fst_->NumStates();
    for (StateId s = 0; s < num_states; ++s) {
      // Arcs appended to s by a merge are visited in the same pass.
      for (size_t pos = 0; pos < fst_->NumArcs(s); ++pos) {
        ArcIterator<MutableFst<Arc>> aiter(*fst_, s);
        aiter.Seek(pos);
        const Arc arc = aiter.Value();
        if (arc.nextstate == dead_state_ || arc.nextstate == s ||
            !coaccess[arc.nextstate]) {
          continue;
        }
        const StateId n = arc.nextstate;
        if (num_arcs_in_[n] == 1 && num_arcs_out_[n] > 1) {
          RemoveEpsPattern1(s, pos, arc);
        } else if (num_arcs_out_[n] == 1) {
          RemoveEpsPattern2(s, pos, arc);
        }
      }
    }
    Connect(fst_);
  }

 private:
  // Arcs in and out of each state; the start counts as one arc in, a final
  // weight as one arc out; arcs to the dead state count nowhere.
  void InitNumArcs() {
    const StateId num_states = fst_->NumStates();
    num_arcs_in_.assign(num_states, 0);
    num_arcs_out_.assign(num_states, 0);
    ++num_arcs_in_[fst_->Start()];
    for (StateId s = 0; s < num_states; ++s) {
      if (fst_->Final(s) != Weight::Zero()) ++num_arcs_out_[s];
      for (ArcIterator<MutableFst<Arc>> aiter(*fst_, s); !aiter.Done();
           aiter.Next()) {
        ++num_arcs_out_[s];
        ++num_arcs_in_[aiter.Value().nextstate];
      }
    }
  }

  static bool CanCombineArcs(const Arc& a, const Arc& b, Arc* c) {
    if (a.ilabel != 0 && b.ilabel != 0) return false;
    if (a.olabel != 0 && b.olabel != 0) return false;
    *c = Arc(a.ilabel != 0 ? a.ilabel : b.ilabel,
             a.olabel != 0 ? a.olabel : b.olabel, Times(a.weight, b.weight),
             b.nextstate);
    return true;
  }

  static bool CanCombineFinal(const Arc& a, const Weight& final_weight,
                              Weight* combined) {
    if (a.ilabel != 0 || a.olabel != 0) return false;
    *combined = Times(a.weight, final_weight);
    return true;
  }

  void SetArc(StateId s, size_t pos, const Arc& arc) {
    MutableArcIterator<MutableFst<Arc>> aiter(fst_, s);
    aiter.Seek(pos);
    aiter.SetValue(arc);
  }

  // Points the arc at (s, pos) to the dead state.
  void DeleteArc(StateId s, size_t pos, Arc arc) {
    --num_arcs_out_[s];
    --num_arcs_in_[arc.nextstate];
    arc.nextstate = dead_state_;
    SetArc(s, pos, arc);
  }

  void AppendArc(StateId s, const Arc& arc) {
    ++num_arcs_out_[s];
    ++num_arcs_in_[arc.nextstate];
    fst_->AddArc(s, arc);
  }

  void AddFinal(StateId s, const Weight& weight) {
    if (fst_->Final(s) == Weight::Zero()) ++num_arcs_out_[s];
    fst_->SetFinal(s, Plus(fst_->Final(s), weight));
  }

  // Moves weight r from the arcs leaving the arc's next state onto the arc,
  // so that paths through that state keep their weights.
  void Reweight(StateId s, size_t pos, const Weight& r) {
    Arc arc;
    {
      ArcIterator<MutableFst<Arc>> aiter(*fst_, s);
      aiter.Seek(pos);
      arc = aiter.Value();
    }
    arc.weight = Times(arc.weight, r);
    SetArc(s, pos, arc);
    const StateId n = arc.nextstate;
    for (MutableArcIterator<MutableFst<Arc>> aiter(fst_, n); !aiter.Done();
         aiter.Next()) {
      Arc b = aiter.Value();
      if (b.nextstate == dead_state_) continue;
      b.weight = Divide(b.weight, r);
      aiter.SetValue(b);
    }
    if (fst_->Final(n) != Weight::Zero()) {
      fst_->SetFinal(n, Divide(fst_->Final(n), r));
    }
  }

  // The arc's next state n has no other arc in and several out: every arc
  // of n that combines with the arc is copied back onto s.
  void RemoveEpsPattern1(StateId s, size_t pos, const Arc& arc) {
    const StateId n = arc.nextstate;
    Weight removed = Weight::Zero();
    Weight kept = Weight::Zero();
    std::vector<Arc> arcs_to_add;
    for (MutableArcIterator<MutableFst<Arc>> aiter(fst_, n); !aiter.Done();
         aiter.Next()) {
      Arc b = aiter.Value();
      if (b.nextstate == dead_state_) continue;
      Arc combined;
      if (CanCombineArcs(arc, b, &combined)) {
        removed = reweight_plus_(removed, b.weight);
        --num_arcs_out_[n];
        --num_arcs_in_[b.nextstate];
        b.nextstate = dead_state_;
        aiter.SetValue(b);
        arcs_to_add.push_back(combined);
      } else {
        kept = reweight_plus_(kept, b.weight);
      }
    }
    const Weight final_weight = fst_->Final(n);
    if (final_weight != Weight::Zero()) {
      Weight combined;
      if (CanCombineFinal(arc, final_weight, &combined)) {
        removed = reweight_plus_(removed, final_weight);
        AddFinal(s, combined);
        --num_arcs_out_[n];
        fst_->SetFinal(n, Weight::Zero());
      } else {
        kept = reweight_plus_(kept, final_weight);
      }
    }
    if (removed != Weight::Zero()) {
      if (kept == Weight::Zero()) {
        DeleteArc(s, pos, arc);
      } else {
        const Weight total = reweight_plus_(removed, kept);
        Reweight(s, pos, Divide(kept, total));
      }
    }
    for (const Arc& added : arcs_to_add) AppendArc(s, added);
  }

  // The arc's next state n has one outlet: a final weight or one live arc.
  void RemoveEpsPattern2(StateId s, size_t pos, const Arc& arc) {
    const StateId n = arc.nextstate;
    const bool can_delete_next = num_arcs_in_[n] == 1;
    const Weight final_weight = fst_->Final(n);
    if (final_weight != Weight::Zero()) {
      Weight combined;
      if (!CanCombineFinal(arc, final_weight, &combined)) return;
      AddFinal(s, combined);
      if (can_delete_next) {
        --num_arcs_out_[n];
        fst_->SetFinal(n, Weight::Zero());
      }
      DeleteArc(s, pos, arc);
      return;
    }
    Arc combined;
    {
      MutableArcIterator<MutableFst<Arc>> aiter(fst_, n);
      while (!aiter.Done() && aiter.Value().nextstate == dead_state_) {
        aiter.Next();
      }
      if (aiter.Done()) return;  // The counts rule this out.
      Arc b = aiter.Value();
      if (!CanCombineArcs(arc, b, &combined)) return;
      if (can_delete_next) {
        --num_arcs_out_[n];
        --num_arcs_in_[b.nextstate];
        b.nextstate = dead_state_;
        aiter.SetValue(b);
      }
    }
    AppendArc(s, combined);
    DeleteArc(s, pos, arc);
  }

  MutableFst<Arc>* fst_;
  StateId dead_state_ = kNoStateId;
  std::vector<int> num_arcs_in_;
  std::vector<int> num_arcs_out_;
  ReweightPlus reweight_plus_;
};

}  // namespace fst

#endif  // ENGINE_FSTEXT_REMOVE_EPS_LOCAL_H_
