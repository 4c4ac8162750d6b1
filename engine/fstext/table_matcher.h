// A composition matcher that looks labels up through a dense per-state
// table (label -> position of the first arc with it) instead of a binary
// search. Tables are built on the first visit of a state that has enough
// arcs with dense enough labels, and kept for the matcher's lifetime; other
// states are served by the backoff matcher (the library's sorted matcher).
// The FST must be sorted on the matched side.
//
//   TableCompose(lexicon, grammar, &result);   // lexicon sorted on output
#ifndef ENGINE_FSTEXT_TABLE_MATCHER_H_
#define ENGINE_FSTEXT_TABLE_MATCHER_H_

#include <memory>
#include <vector>

#include "base/openfst.h"

namespace fst {

struct TableMatcherOptions {
  // A table is built only if (highest label + 1) * table_ratio <= arcs.
  float table_ratio = 0.25f;
  // A state with fewer arcs gets no table.
  int min_table_size = 4;
};

template <class F, class BackoffMatcher = SortedMatcher<F>>
class TableMatcherImpl : public MatcherBase<typename F::Arc> {
 public:
  using FST = F;
  using Arc = typename FST::Arc;
  using Label = typename Arc::Label;
  using StateId = typename Arc::StateId;
  using Weight = typename Arc::Weight;

  TableMatcherImpl(const FST& fst, MatchType match_type,
                   const TableMatcherOptions& opts)
      : match_type_(match_type),
        fst_(fst.Copy()),
        loop_(match_type == MATCH_INPUT ? kNoLabel : 0,
              match_type == MATCH_INPUT ? 0 : kNoLabel, Weight::One(),
              kNoStateId),
        opts_(opts),
        backoff_matcher_(fst, match_type) {}

  TableMatcherImpl(const TableMatcherImpl&) = delete;
  TableMatcherImpl& operator=(const TableMatcherImpl&) = delete;

  // The implementation is shared, never copied.
  MatcherBase<Arc>* Copy(bool) const override { return nullptr; }

  MatchType Type(bool) const override { return match_type_; }

  void SetState(StateId s) override {
    aiter_.reset();
    if (match_type_ == MATCH_NONE) {
      LOG("FATAL") << "TableMatcher: bad match type";
    }
    s_ = s;
    if (static_cast<size_t>(s) >= tables_.size()) tables_.resize(s + 1);
    Entry& entry = tables_[s];
    if (entry.decided && !entry.table) {
      backoff_matcher_.SetState(s);
      return;
    }
    if (!entry.decided) {
      entry.decided = true;
      const size_t num_arcs = fst_->NumArcs(s);
      if (num_arcs == 0 ||
          num_arcs < static_cast<size_t>(opts_.min_table_size)) {
        backoff_matcher_.SetState(s);
        return;
      }
      ArcIterator<FST> aiter(*fst_, s);
      aiter.SetFlags(kArcNoCache | MatchedFlag(), kArcFlags | kArcNoCache);
      aiter.Seek(num_arcs - 1);
      const Label highest = Matched(aiter.Value());
      if (highest < 0 ||
          static_cast<float>(highest + 1) * opts_.table_ratio >
              static_cast<float>(num_arcs)) {
        backoff_matcher_.SetState(s);
        return;
      }
      auto table = std::make_unique<std::vector<int>>(highest + 1, -1);
      for (aiter.Reset(); !aiter.Done(); aiter.Next()) {
        const Label l = Matched(aiter.Value());
        // An FST not sorted on the matched side: a label beyond the last
        // arc's cannot be tabled, so the state is served by the backoff
        // matcher instead.
        if (l < 0 || l > highest) {
          backoff_matcher_.SetState(s);
          return;
        }
        if ((*table)[l] == -1) (*table)[l] = static_cast<int>(aiter.Position());
      }
      entry.table = std::move(table);
    }
    aiter_ = std::make_unique<ArcIterator<FST>>(*fst_, s);
    aiter_->SetFlags(kArcNoCache, kArcNoCache);
    loop_.nextstate = s;
  }

  bool Find(Label label) override {
    if (!aiter_) return backoff_matcher_.Find(label);
    current_loop_ = (label == 0);
    match_label_ = (label == kNoLabel) ? 0 : label;
    const std::vector<int>& table = *tables_[s_].table;
    if (match_label_ >= 0 &&
        static_cast<size_t>(match_label_) < table.size() &&
        table[match_label_] != -1) {
      aiter_->Seek(table[match_label_]);
      return true;
    }
    return current_loop_;
  }

  bool Done() const override {
    if (!aiter_) return backoff_matcher_.Done();
    if (current_loop_) return false;
    if (aiter_->Done()) return true;
    return Matched(aiter_->Value()) != match_label_;
  }

  const Arc& Value() const override {
    if (!aiter_) return backoff_matcher_.Value();
    return current_loop_ ? loop_ : aiter_->Value();
  }

  void Next() override {
    if (!aiter_) {
      backoff_matcher_.Next();
    } else if (current_loop_) {
      current_loop_ = false;
    } else {
      aiter_->Next();
    }
  }

  const FST& GetFst() const override { return *fst_; }
  uint64 Properties(uint64 props) const override { return props; }

  // For tests: the table size of a state (0 when it has none or was not
  // visited yet).
  size_t TableSize(StateId s) const {
    if (s < 0 || static_cast<size_t>(s) >= tables_.size() ||
        !tables_[s].table) {
      return 0;
    }
    return tables_[s].table->size();
  }

 private:
  struct Entry {
    bool decided = false;                     // false: nothing yet
    std::unique_ptr<std::vector<int>> table;  // null once decided: no table
  };

  Label Matched(const Arc& arc) const {
    return match_type_ == MATCH_OUTPUT ? arc.olabel : arc.ilabel;
  }
  uint32 MatchedFlag() const {
    return match_type_ == MATCH_OUTPUT ? kArcOLabelValue : kArcILabelValue;
  }

  MatchType match_type_;
  std::unique_ptr<const FST> fst_;
  bool current_loop_ = false;
  Label match_label_ = kNoLabel;
  Arc loop_;
  std::unique_ptr<ArcIterator<FST>> aiter_;
  StateId s_ = kNoStateId;
  std::vector<Entry> tables_;
  TableMatcherOptions opts_;
  BackoffMatcher backoff_matcher_;
};

// Copies (with either value of safe) share one implementation: the FST
// copy, the tables and the matching state.
template <class F, class BackoffMatcher = SortedMatcher<F>>
class TableMatcher : public MatcherBase<typename F::Arc> {
 public:
  using FST = F;
  using Arc = typename FST::Arc;
  using Label = typename Arc::Label;
  using StateId = typename Arc::StateId;
  using Weight = typename Arc::Weight;
  using Impl = TableMatcherImpl<F, BackoffMatcher>;

  TableMatcher(const FST& fst, MatchType match_type,
               const TableMatcherOptions& opts = TableMatcherOptions())
      : impl_(std::make_shared<Impl>(fst, match_type, opts)) {}

  TableMatcher(const TableMatcher& matcher, bool = false)
      : impl_(matcher.impl_) {}

  TableMatcher* Copy(bool safe = false) const override {
    return new TableMatcher(*this, safe);
  }

  MatchType Type(bool test) const override { return impl_->Type(test); }
  void SetState(StateId s) override { impl_->SetState(s); }
  bool Find(Label label) override { return impl_->Find(label); }
  bool Done() const override { return impl_->Done(); }
  const Arc& Value() const override { return impl_->Value(); }
  void Next() override { impl_->Next(); }
  const FST& GetFst() const override { return impl_->GetFst(); }
  uint64 Properties(uint64 props) const override {
    return impl_->Properties(props);
  }

  const Impl& GetImpl() const { return *impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

struct TableComposeOptions : public TableMatcherOptions {
  bool connect = true;  // trim the result
};

// ofst = ifst1 o ifst2 with the sequence filter; ifst1 must be sorted on
// output labels and is matched through a table matcher, ifst2 through the
// library's sorted matcher on its input side. The same result as the
// library's Compose with the sequence filter.
template <class Arc>
void TableCompose(const Fst<Arc>& ifst1, const Fst<Arc>& ifst2,
                  MutableFst<Arc>* ofst,
                  const TableComposeOptions& opts = TableComposeOptions()) {
  using M1 = TableMatcher<Fst<Arc>>;
  using M2 = SortedMatcher<Fst<Arc>>;
  using Filter = SequenceComposeFilter<M1, M2>;
  ComposeFstImplOptions<M1, M2, Filter> nopts(
      CacheOptions(FLAGS_fst_default_cache_gc, 0),
      new M1(ifst1, MATCH_OUTPUT, opts), new M2(ifst2, MATCH_INPUT));
  *ofst = ComposeFst<Arc>(ifst1, ifst2, nopts);
  if (opts.connect) Connect(ofst);
}

}  // namespace fst

#endif  // ENGINE_FSTEXT_TABLE_MATCHER_H_
