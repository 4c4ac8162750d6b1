/*
 * Turns lattices into compact lattices and back. Towards the compact form, Factor walks the states
 * in DepthFirstOrder, folds chains and replaces each input-label sequence by an id; the result is
 * sorted topologically, ToIds narrows the sequences to 16 bits, and the ids are finally looked up
 * as the strings of the arc weights. The way back needs no such table: every string is spelled out
 * directly on newly appended states. Both directions handle one label layout internally and swap
 * the sides when `invert` asks for it.
 */
#include "engine/fstext/lattice-utils.h"

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace fst {

namespace {

typedef kaldi::LatticeArc Arc;
typedef kaldi::LatticeWeight Weight;
typedef kaldi::CompactLatticeArc CArc;
typedef kaldi::CompactLatticeWeight CWeight;

// States in the order a depth-first search first reaches them: from the
// start state, then from every state not yet reached.
std::vector<int> DepthFirstOrder(const ExpandedFst<Arc>& fst) {
  const int n = static_cast<int>(fst.NumStates());
  std::vector<int> order;
  std::vector<char> seen(n, 0);
  // An explicit stack, so that a long lattice cannot exhaust the call stack. It owns the
  // iterators, each deleted when its state has no arcs left.
  std::vector<std::pair<int, ArcIterator<ExpandedFst<Arc>>*>> stack;
  auto visit = [&](int root) {
    if (seen[root]) return;
    seen[root] = 1;
    order.push_back(root);
    stack.emplace_back(root, new ArcIterator<ExpandedFst<Arc>>(fst, root));
    while (!stack.empty()) {
      auto* aiter = stack.back().second;
      if (aiter->Done()) {
        delete aiter;
        stack.pop_back();
        continue;
      }
      const int next = aiter->Value().nextstate;
      // Advanced before the target is pushed, so that the search resumes at the following arc when
      // it comes back to this state.
      aiter->Next();
      if (!seen[next]) {
        seen[next] = 1;
        order.push_back(next);
        stack.emplace_back(next, new ArcIterator<ExpandedFst<Arc>>(fst, next));
      }
    }
  };
  // The start must be a valid state here; Factor returns early when there is none.
  visit(fst.Start());
  for (int s = 0; s < n; ++s) visit(s);
  return order;
}

// Folds chains into arcs whose input label is the id of the input-label
// sequence they cover (`sequences`, id 0 the empty sequence).
void Factor(const ExpandedFst<Arc>& fst, VectorFst<Arc>* factored,
            std::vector<std::vector<int>>* sequences) {
  factored->DeleteStates();
  // Id 0 is reserved for the empty sequence, so an arc without input labels keeps input label 0.
  sequences->assign(1, std::vector<int>());
  if (fst.Start() == kNoStateId) return;
  const int n = static_cast<int>(fst.NumStates());
  std::vector<int> arcs_in(n, 0), arcs_out(n, 0);
  std::vector<char> olabel_out(n, 0);
  for (int s = 0; s < n; ++s) {
    for (ArcIterator<ExpandedFst<Arc>> aiter(fst, s); !aiter.Done();
         aiter.Next()) {
      ++arcs_out[s];
      ++arcs_in[aiter.Value().nextstate];
      if (aiter.Value().olabel != 0) olabel_out[s] = 1;
    }
  }
  // A state can go only if nothing but its position in the chain is lost: one way in, one way out,
  // no final weight, and no output label on the way out, as a folded arc has room for just the
  // first arc's label.
  auto removed = [&](int s) {
    return s != fst.Start() && fst.Final(s) == Weight::Zero() &&
           arcs_in[s] == 1 && arcs_out[s] == 1 && !olabel_out[s];
  };
  std::map<std::vector<int>, int> sequence_ids;
  sequence_ids[std::vector<int>()] = 0;
  std::vector<int> new_state(n, -1);
  auto get_state = [&](int s) {
    if (new_state[s] < 0) new_state[s] = factored->AddState();
    return new_state[s];
  };
  std::vector<int> seq;
  for (int s : DepthFirstOrder(fst)) {
    if (removed(s)) continue;
    const int ns = get_state(s);
    for (ArcIterator<ExpandedFst<Arc>> aiter(fst, s); !aiter.Done();
         aiter.Next()) {
      Arc arc = aiter.Value();
      seq.clear();
      if (arc.ilabel != 0) seq.push_back(arc.ilabel);
      // This ends even if the lattice has cycles: a state on a cycle that is also entered from
      // outside has two arcs in and is kept. For example, 5:7 with weight (1, 2) followed by 6:0
      // with (0.5, 0.25) gives the sequence {5, 6} and weight (1.5, 2.25).
      while (removed(arc.nextstate)) {
        ArcIterator<ExpandedFst<Arc>> next_iter(fst, arc.nextstate);
        const Arc& next = next_iter.Value();
        arc.weight = Times(arc.weight, next.weight);
        if (next.ilabel != 0) seq.push_back(next.ilabel);
        arc.nextstate = next.nextstate;
      }
      auto it = sequence_ids.find(seq);
      // The size before push_back is the index the new sequence will get, so ids and positions in
      // `sequences` agree. Equal sequences share one id.
      if (it == sequence_ids.end()) {
        it = sequence_ids.emplace(seq, static_cast<int>(sequences->size()))
                 .first;
        sequences->push_back(seq);
      }
      arc.ilabel = it->second;
      arc.nextstate = get_state(arc.nextstate);
      factored->AddArc(ns, arc);
    }
    if (fst.Final(s) != Weight::Zero()) factored->SetFinal(ns, fst.Final(s));
  }
  factored->SetStart(get_state(fst.Start()));
}

std::vector<unsigned short> ToIds(const std::vector<int>& labels) {
  std::vector<unsigned short> ids(labels.size());
  for (size_t i = 0; i < labels.size(); ++i) {
    // Checked before the cast, which would silently wrap 70000 to 4464.
    if (labels[i] < 0 || labels[i] > 65535) {
      throw std::runtime_error("ConvertLattice: label " +
                               std::to_string(labels[i]) +
                               " does not fit a compact-lattice string");
    }
    ids[i] = static_cast<unsigned short>(labels[i]);
  }
  return ids;
}

}  // namespace

void ConvertLattice(const ExpandedFst<Arc>& ifst, MutableFst<CArc>* ofst,
                    bool invert) {
  VectorFst<Arc> factored;
  std::vector<std::vector<int>> sequences;
  if (invert) {
    Factor(ifst, &factored, &sequences);
  } else {
    // Factor builds the sequences from input labels, so the sides are swapped first, on a copy
    // because ifst is const.
    VectorFst<Arc> inverted(ifst);
    Invert(&inverted);
    Factor(inverted, &factored, &sequences);
  }
  TopSort(&factored);
  // Converted before ofst is touched: if ToIds throws, ofst still has its old contents.
  std::vector<std::vector<unsigned short>> strings;
  strings.reserve(sequences.size());
  for (const auto& seq : sequences) strings.push_back(ToIds(seq));
  ofst->DeleteStates();
  const int n = static_cast<int>(factored.NumStates());
  for (int s = 0; s < n; ++s) ofst->AddState();
  ofst->SetStart(factored.Start());
  for (int s = 0; s < n; ++s) {
    const Weight final_w = factored.Final(s);
    if (final_w != Weight::Zero()) {
      ofst->SetFinal(s, CWeight(final_w, std::vector<unsigned short>()));
    }
    for (ArcIterator<VectorFst<Arc>> aiter(factored, s); !aiter.Done();
         aiter.Next()) {
      const Arc& arc = aiter.Value();
      // The input label of a factored arc is a sequence id, used here as an index; the output
      // label goes on both sides.
      ofst->AddArc(s, CArc(arc.olabel, arc.olabel,
                           CWeight(arc.weight, strings[arc.ilabel]),
                           arc.nextstate));
    }
  }
}

void ConvertLattice(const ExpandedFst<CArc>& ifst, MutableFst<Arc>* ofst,
                    bool invert) {
  ofst->DeleteStates();
  const int n = static_cast<int>(ifst.NumStates());
  for (int s = 0; s < n; ++s) ofst->AddState();
  ofst->SetStart(ifst.Start());
  // Labels as the compact form has them: word on the input side.
  auto add = [&](int from, int ilabel, int olabel, const Weight& w, int to) {
    if (invert) std::swap(ilabel, olabel);
    ofst->AddArc(from, Arc(ilabel, olabel, w, to));
  };
  for (int s = 0; s < n; ++s) {
    const CWeight final_w = ifst.Final(s);
    if (final_w != CWeight::Zero()) {
      const auto& str = final_w.String();
      if (str.empty()) {
        ofst->SetFinal(s, final_w.Weight());
      } else {
        // A final weight has no arc to hold its string, so a chain is added behind s. Its first
        // arc takes the weight, its last state is final with One, and s itself is not final.
        int cur = s;
        for (size_t k = 0; k < str.size(); ++k) {
          const int next = ofst->AddState();
          add(cur, 0, str[k], k == 0 ? final_w.Weight() : Weight::One(), next);
          cur = next;
        }
        ofst->SetFinal(cur, Weight::One());
      }
    }
    for (ArcIterator<ExpandedFst<CArc>> aiter(ifst, s); !aiter.Done();
         aiter.Next()) {
      const CArc& arc = aiter.Value();
      const auto& str = arc.weight.String();
      const size_t len = str.size();
      int cur = s;
      // Covers all but the last label. Written as k + 1 < len because len - 1 would wrap around
      // for an empty string.
      for (size_t k = 0; k + 1 < len; ++k) {
        const int next = ofst->AddState();
        add(cur, k == 0 ? arc.ilabel : 0, str[k],
            k == 0 ? arc.weight.Weight() : Weight::One(), next);
        cur = next;
      }
      // The last arc reaches the original target. With len 3, two states were added and this arc
      // carries str[2] alone; with len 0 or 1 it is the only arc and so takes the word and the
      // weight too.
      add(cur, len <= 1 ? arc.ilabel : 0, len == 0 ? 0 : str[len - 1],
          len <= 1 ? arc.weight.Weight() : Weight::One(), arc.nextstate);
    }
  }
}

void ConvertLattice(const ExpandedFst<Arc>& ifst, MutableFst<Arc>* ofst) {
  // ofst must not be the same object as ifst, whose states are read only after this.
  ofst->DeleteStates();
  const int n = static_cast<int>(ifst.NumStates());
  for (int s = 0; s < n; ++s) ofst->AddState();
  ofst->SetStart(ifst.Start());
  for (int s = 0; s < n; ++s) {
    if (ifst.Final(s) != Weight::Zero()) ofst->SetFinal(s, ifst.Final(s));
    for (ArcIterator<ExpandedFst<Arc>> aiter(ifst, s); !aiter.Done();
         aiter.Next()) {
      ofst->AddArc(s, aiter.Value());
    }
  }
}

}  // namespace fst
