// The compact-const FST: a read-only expanded FST whose states and arcs lie
// in two flat arrays, with a 32-bit arc count per state and no stored
// epsilon counts, so a state may have any number of arcs.
//
//   fst::CompactConstFst<fst::StdArc> graph(some_fst);   // "compact-const"
//   zelvar::WriteFst(graph, path);
//   auto back = zelvar::ReadFst<fst::StdArc>(path);     // a CompactConstFst
//
// Over the tropical arc the type is named "compact-const", over the log and
// log64 arcs "compactconst"; one class template serves both names. In
// memory the arcs are the library's `int`-label arcs; the file holds 16-bit
// labels. Copies of a handle share one implementation.
#ifndef ENGINE_FSTEXT_COMPACT_CONST_FST_H_
#define ENGINE_FSTEXT_COMPACT_CONST_FST_H_

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <type_traits>

#include "base/openfst.h"
#include "engine/fstext/fst_io.h"

namespace fst {
namespace internal {

template <class A, class Unsigned = uint32_t>
class CompactConstFstImpl : public FstImpl<A> {
 public:
  using Arc = A;
  using StateId = typename Arc::StateId;
  using Weight = typename Arc::Weight;

  using FstImpl<A>::SetInputSymbols;
  using FstImpl<A>::SetOutputSymbols;
  using FstImpl<A>::SetType;
  using FstImpl<A>::SetProperties;
  using FstImpl<A>::Properties;

  struct State {
    Weight final_weight;
    Unsigned pos;    // Index of the state's first arc.
    Unsigned narcs;  // Number of arcs of the state.
  };

  static constexpr uint64_t kStaticProperties = kExpanded;
  // Version 1 is written aligned, 2 unaligned; both are read.
  static constexpr int kAlignedFileVersion = 1;
  static constexpr int kFileVersion = 2;

  // "compact-const" over the tropical weight, "compactconst" otherwise.
  static const std::string& TypeName() {
    static const std::string* const name = new std::string(
        Weight::Type() == "tropical" ? "compact-const" : "compactconst");
    return *name;
  }

  CompactConstFstImpl() {
    SetType(TypeName());
    SetProperties(kNullProperties | kStaticProperties);
  }

  explicit CompactConstFstImpl(const Fst<Arc>& fst);

  // Null after an ERROR line on any failure.
  static std::unique_ptr<CompactConstFstImpl> Read(
      std::istream& strm, const FstReadOptions& opts);

  bool Write(const Fst<Arc>& self, std::ostream& strm,
             const FstWriteOptions& opts) const;

  StateId Start() const { return start_; }
  Weight Final(StateId s) const { return states_[s].final_weight; }
  StateId NumStates() const { return nstates_; }
  size_t NumArcs(StateId s) const { return states_[s].narcs; }
  size_t NumInputEpsilons(StateId s) const { return CountEpsilons(s, true); }
  size_t NumOutputEpsilons(StateId s) const {
    return CountEpsilons(s, false);
  }
  const Arc* Arcs(StateId s) const { return arcs_ + states_[s].pos; }

  void InitStateIterator(StateIteratorData<Arc>* data) const {
    data->base = nullptr;
    data->nstates = nstates_;
  }

  void InitArcIterator(StateId s, ArcIteratorData<Arc>* data) const {
    data->base = nullptr;
    data->arcs = Arcs(s);
    data->narcs = states_[s].narcs;
    data->ref_count = nullptr;
  }

 private:
  // The arrays, 16-byte aligned.
  void Allocate(int64_t nstates, int64_t narcs);

  size_t CountEpsilons(StateId s, bool input) const {
    size_t count = 0;
    const Arc* arcs = Arcs(s);
    for (Unsigned i = 0; i < states_[s].narcs; ++i) {
      if ((input ? arcs[i].ilabel : arcs[i].olabel) == 0) ++count;
    }
    return count;
  }

  std::unique_ptr<MappedFile> states_region_;
  std::unique_ptr<MappedFile> arcs_region_;
  State* states_ = nullptr;
  Arc* arcs_ = nullptr;
  int64_t narcs_ = 0;
  StateId nstates_ = 0;
  StateId start_ = kNoStateId;

  CompactConstFstImpl(const CompactConstFstImpl&) = delete;
  CompactConstFstImpl& operator=(const CompactConstFstImpl&) = delete;
};

}  // namespace internal

template <class A, class Unsigned = uint32_t>
class CompactConstFst
    : public ImplToExpandedFst<internal::CompactConstFstImpl<A, Unsigned>> {
 public:
  using Arc = A;
  using StateId = typename Arc::StateId;
  using Impl = internal::CompactConstFstImpl<A, Unsigned>;

  CompactConstFst() : ImplToExpandedFst<Impl>(std::make_shared<Impl>()) {}

  // Copies any FST of the arc type (the type's converter).
  explicit CompactConstFst(const Fst<Arc>& fst)
      : ImplToExpandedFst<Impl>(std::make_shared<Impl>(fst)) {}

  // Shares the implementation.
  CompactConstFst(const CompactConstFst& fst, bool unused_safe = false)
      : ImplToExpandedFst<Impl>(fst.GetSharedImpl()) {}

  CompactConstFst* Copy(bool safe = false) const override {
    return new CompactConstFst(*this, safe);
  }

  // Reads the body after the header; null after an ERROR on any failure.
  static std::unique_ptr<CompactConstFst> Read(std::istream& strm,
                                               const FstReadOptions& opts) {
    std::shared_ptr<Impl> impl = Impl::Read(strm, opts);
    if (impl == nullptr) return nullptr;
    return std::unique_ptr<CompactConstFst>(new CompactConstFst(impl));
  }

  bool Write(std::ostream& strm, const FstWriteOptions& opts) const override {
    return GetImpl()->Write(*this, strm, opts);
  }

  // An empty name writes to standard output.
  bool Write(const std::string& filename) const override {
    return zelvar::WriteFst<Arc>(*this, filename);
  }

  void InitStateIterator(StateIteratorData<Arc>* data) const override {
    GetImpl()->InitStateIterator(data);
  }

  void InitArcIterator(StateId s, ArcIteratorData<Arc>* data) const override {
    GetImpl()->InitArcIterator(s, data);
  }

 private:
  explicit CompactConstFst(std::shared_ptr<Impl> impl)
      : ImplToExpandedFst<Impl>(impl) {}

  using ImplToFst<Impl, ExpandedFst<Arc>>::GetImpl;

  CompactConstFst& operator=(const CompactConstFst&) = delete;
};

extern template class internal::CompactConstFstImpl<StdArc>;
extern template class internal::CompactConstFstImpl<LogArc>;
extern template class internal::CompactConstFstImpl<Log64Arc>;

}  // namespace fst

namespace zelvar {

// The compact-const entry of each arc type, for the start-up registration.
template <class Arc>
FstFileType<Arc> CompactConstFileType();

extern template FstFileType<fst::StdArc> CompactConstFileType<fst::StdArc>();
extern template FstFileType<fst::LogArc> CompactConstFileType<fst::LogArc>();
extern template FstFileType<fst::Log64Arc>
CompactConstFileType<fst::Log64Arc>();

}  // namespace zelvar

#endif  // ENGINE_FSTEXT_COMPACT_CONST_FST_H_
