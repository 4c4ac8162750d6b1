/*
 * Builds, reads and writes a graph held as two flat arrays, where a state record gives the index
 * of its first arc and its arc count. The arc runs lie back to back in state order, so a state's
 * position is the sum of the counts before it: the converting constructor lays them out this way,
 * Read refuses a file that differs, and Write derives the positions again from the counts. A file
 * holds the header and symbols, then the states, then the arcs, with padding before each array
 * when aligned. The functions at the end offer this as a table of read, write and convert pointers
 * for each arc type.
 */
#include "engine/fstext/compact_const_fst.h"

#include <algorithm>
#include <limits>
#include <ostream>

#include "base/log_lite.h"
#include "engine/fstext/fst_records.h"

namespace fst {
namespace internal {

namespace {

constexpr size_t kAlignment = 16;

// Arcs or states gathered before one write call.
constexpr size_t kWriteChunk = 1 << 16;

}  // namespace

// At least one byte is requested, so an empty graph still gets regions to point into. The regions
// own the memory, and states_ and arcs_ are only views of it that a second call would replace. The
// elements are not initialised here; the callers fill them.
template <class A, class Unsigned>
void CompactConstFstImpl<A, Unsigned>::Allocate(int64_t nstates,
                                                int64_t narcs) {
  states_region_.reset(MappedFile::Allocate(
      std::max<size_t>(1, sizeof(State) * static_cast<size_t>(nstates)),
      kAlignment));
  arcs_region_.reset(MappedFile::Allocate(
      std::max<size_t>(1, sizeof(Arc) * static_cast<size_t>(narcs)),
      kAlignment));
  states_ = static_cast<State*>(states_region_->mutable_data());
  arcs_ = static_cast<Arc*>(arcs_region_->mutable_data());
  // The narrowing relies on the count fitting StateId, which Read checks before it calls.
  nstates_ = static_cast<StateId>(nstates);
  narcs_ = narcs;
}

// Goes over the source twice: once to count, so that each array is allocated a single time at its
// final size, and once to copy.
template <class A, class Unsigned>
CompactConstFstImpl<A, Unsigned>::CompactConstFstImpl(const Fst<Arc>& fst) {
  SetType(TypeName());
  SetInputSymbols(fst.InputSymbols());
  SetOutputSymbols(fst.OutputSymbols());
  start_ = fst.Start();
  int64_t nstates = 0;
  int64_t narcs = 0;
  // A general FST offers no state count, so the states are counted by iterating.
  for (StateIterator<Fst<Arc>> siter(fst); !siter.Done(); siter.Next()) {
    ++nstates;
    narcs += fst.NumArcs(siter.Value());
  }
  Allocate(nstates, narcs);
  Unsigned pos = 0;
  // State ids are taken to run from 0 to nstates_ - 1 without gaps. pos is not reset between
  // states: arc counts 2, 0 and 3 give positions 0, 2 and 2, and it ends at 5.
  for (StateId s = 0; s < nstates_; ++s) {
    State& state = states_[s];
    state.final_weight = fst.Final(s);
    state.pos = pos;
    state.narcs = 0;
    for (ArcIterator<Fst<Arc>> aiter(fst, s); !aiter.Done(); aiter.Next()) {
      arcs_[pos++] = aiter.Value();
      ++state.narcs;
    }
  }
  // Passing true makes the source compute properties it does not know yet. The mask leaves out
  // traits of the source's own type, such as being mutable, and the expanded bit is added for this
  // one.
  SetProperties(fst.Properties(kCopyProperties, true) | kStaticProperties);
}

// Start, symbols and properties are set only after both arrays have passed their checks. Until
// then the unique_ptr owns the partly filled object, so an early return frees it.
template <class A, class Unsigned>
std::unique_ptr<CompactConstFstImpl<A, Unsigned>>
CompactConstFstImpl<A, Unsigned>::Read(std::istream& strm,
                                       const FstReadOptions& opts) {
  using FileState = zelvar::fst_records::CompactConstState<Weight>;
  using FileArc = zelvar::fst_records::NarrowArc<Weight>;
  const std::string& source = opts.source;
  FstHeader header;
  zelvar::fst_io::Symbols symbols;
  if (!zelvar::fst_io::ReadHeaderAndSymbols(strm, opts, TypeName(),
                                            Arc::Type(), 1, &header,
                                            &symbols)) {
    return nullptr;
  }
  const int64_t nstates = header.NumStates();
  const int64_t narcs = header.NumArcs();
  const int64_t start = header.Start();
  // The arc count must fit Unsigned because positions are stored in that type. A start of
  // kNoStateId is accepted, and with 0 states it is the only start that passes.
  if (nstates < 0 || narcs < 0 ||
      nstates > std::numeric_limits<StateId>::max() ||
      narcs > std::numeric_limits<Unsigned>::max() || start < kNoStateId ||
      start >= nstates) {
    LOG("ERROR") << "CompactConstFst::Read: the header's start " << start
                 << ", " << nstates << " states and " << narcs
                 << " arcs do not describe a graph: " << source;
    return nullptr;
  }
  // Either the version number or the header flag is enough to mark the file as padded.
  const bool aligned = header.Version() == kAlignedFileVersion ||
                       (header.GetFlags() & FstHeader::IS_ALIGNED);
  const char* const kAlignFailed = "CompactConstFst::Read: Alignment failed: ";
  const char* const kReadFailed = "CompactConstFst::Read: Read failed: ";
  if (aligned && !AlignInput(strm)) {
    LOG("ERROR") << kAlignFailed << source;
    return nullptr;
  }
  // A negative result means that the length is unknown, as on a pipe. Otherwise the counts are
  // checked before they size an allocation. Dividing avoids an overflow in count times size: if a
  // state record took 12 bytes, 100 remaining bytes would allow at most 8 states. The product in
  // the second test is then known to be no larger than remaining.
  const int64_t remaining = zelvar::fst_io::RemainingBytes(strm);
  if (remaining >= 0 &&
      (nstates > remaining / static_cast<int64_t>(sizeof(FileState)) ||
       narcs > (remaining - nstates * static_cast<int64_t>(sizeof(FileState))) /
                   static_cast<int64_t>(sizeof(FileArc)))) {
    LOG("ERROR") << kReadFailed << source;
    return nullptr;
  }
  // On a pipe the counts are unproven: the arrays grow as records arrive.
  std::unique_ptr<CompactConstFstImpl> impl(new CompactConstFstImpl());
  std::vector<State> pipe_states;
  std::vector<Arc> pipe_arcs;
  if (remaining >= 0) impl->Allocate(nstates, narcs);
  int64_t expected_pos = 0;
  bool consistent = true;
  // The callback gets a batch of n records, the first of which has index `first` in the whole
  // array, and returns false to stop the reading.
  const bool states_ok = zelvar::fst_records::ReadRecords(
      strm, nstates, sizeof(FileState),
      [&](const char* bytes, int64_t first, int64_t n) {
        for (int64_t i = 0; i < n; ++i) {
          const FileState in = zelvar::fst_records::GetState<FileState>(
              bytes + i * sizeof(FileState));
          const State state{Weight(in.final_weight), in.pos, in.narcs};
          // expected_pos never exceeds narcs, so the subtraction cannot go negative. With 5 arcs,
          // the pairs (0, 2), (2, 0), (2, 3) of position and count pass, while (2, 4) in last
          // place fails because only 3 arcs are left.
          if (state.pos != expected_pos || state.narcs > narcs - expected_pos) {
            consistent = false;
            return false;
          }
          expected_pos += state.narcs;
          if (remaining >= 0) {
            impl->states_[first + i] = state;
          } else {
            pipe_states.push_back(state);
          }
        }
        return true;
      });
  // The consistent flag tells bad contents from a short stream, so each gets its own message. When
  // the states were read in full, a sum below narcs would leave arcs that belong to no state.
  if (!consistent || (states_ok && expected_pos != narcs)) {
    LOG("ERROR") << "CompactConstFst::Read: the states' arc positions "
                 << "disagree with the " << narcs << " arcs: " << source;
    return nullptr;
  }
  if (!states_ok) {
    LOG("ERROR") << kReadFailed << source;
    return nullptr;
  }
  // The arc array has its own padding, because the states may end at any offset.
  if (aligned && !AlignInput(strm)) {
    LOG("ERROR") << kAlignFailed << source;
    return nullptr;
  }
  bool bad_arc = false;
  int64_t bad_nextstate = 0;
  const bool arcs_ok = zelvar::fst_records::ReadRecords(
      strm, narcs, sizeof(FileArc),
      [&](const char* bytes, int64_t first, int64_t n) {
        for (int64_t i = 0; i < n; ++i) {
          const Arc arc = zelvar::fst_records::GetNarrowArc<Arc>(
              bytes + i * sizeof(FileArc));
          // A destination is later used as a direct index into the state array, so one outside 0
          // to nstates - 1 is refused here, kNoStateId included.
          if (arc.nextstate < 0 || arc.nextstate >= nstates) {
            bad_arc = true;
            bad_nextstate = arc.nextstate;
            return false;
          }
          if (remaining >= 0) {
            impl->arcs_[first + i] = arc;
          } else {
            pipe_arcs.push_back(arc);
          }
        }
        return true;
      });
  // Tested ahead of arcs_ok so that a bad destination is reported as such and not as a failed
  // read.
  if (bad_arc) {
    LOG("ERROR") << "CompactConstFst::Read: an arc leads to state "
                 << bad_nextstate << " of a graph of " << nstates
                 << " states: " << source;
    return nullptr;
  }
  if (!arcs_ok) {
    LOG("ERROR") << kReadFailed << source;
    return nullptr;
  }
  // The records have now really arrived, so the header's counts are proven and the arrays can be
  // allocated at their exact size.
  if (remaining < 0) {
    impl->Allocate(nstates, narcs);
    std::copy(pipe_states.begin(), pipe_states.end(), impl->states_);
    std::copy(pipe_arcs.begin(), pipe_arcs.end(), impl->arcs_);
  }
  impl->start_ = static_cast<StateId>(start);
  impl->SetInputSymbols(symbols.input.get());
  impl->SetOutputSymbols(symbols.output.get());
  // The property bits are taken from the header as stored; they are not computed again from the
  // arcs.
  impl->SetProperties(header.Properties() | kStaticProperties);
  return impl;
}

// `self` is the public handle over this implementation. It is needed for the properties and the
// header, while the states and arcs come from the arrays here.
template <class A, class Unsigned>
bool CompactConstFstImpl<A, Unsigned>::Write(
    const Fst<Arc>& self, std::ostream& strm,
    const FstWriteOptions& opts) const {
  // The file's labels are narrower than those in memory, so they are all checked before the first
  // byte goes out. A graph with a label that does not fit leaves the stream untouched.
  for (StateId s = 0; s < nstates_; ++s) {
    const Arc* arcs = Arcs(s);
    for (Unsigned i = 0; i < states_[s].narcs; ++i) {
      if (!zelvar::fst_io::LabelsFit(arcs[i].ilabel, arcs[i].olabel, s,
                                     opts.source)) {
        return false;
      }
    }
  }
  const uint64_t properties =
      self.Properties(kCopyProperties, true) | kStaticProperties;
  FstHeader header;
  zelvar::fst_io::WriteHeader<Arc>(
      self, strm, opts, TypeName(), Arc::Type(),
      opts.align ? kAlignedFileVersion : kFileVersion, properties, nstates_,
      narcs_, &header);
  if (opts.align && !AlignOutput(strm)) {
    LOG("ERROR") << "Could not align file during write after header";
    return false;
  }
  std::string bytes;
  int64_t states_written = 0;
  // Positions are summed again from the counts, which gives the same values that Read expects.
  Unsigned pos = 0;
  for (StateId s = 0; s < nstates_; ++s) {
    zelvar::fst_records::PutCompactConstState<Weight>(
        &bytes, states_[s].final_weight, pos, states_[s].narcs);
    pos += states_[s].narcs;
    ++states_written;
    // The buffer is passed on once it reaches 65536 bytes, so it exceeds that by less than one
    // record. A failed write is not tested here: the stream keeps its error state until the check
    // after the flush.
    if (bytes.size() >= kWriteChunk) {
      strm.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      bytes.clear();
    }
  }
  strm.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.clear();
  if (opts.align && !AlignOutput(strm)) {
    LOG("ERROR") << "Could not align file during write after writing states";
  }
  int64_t arcs_written = 0;
  for (StateId s = 0; s < nstates_; ++s) {
    const Arc* arcs = Arcs(s);
    for (Unsigned i = 0; i < states_[s].narcs; ++i) {
      zelvar::fst_records::PutNarrowArc<Weight>(&bytes, arcs[i].ilabel,
                                                arcs[i].olabel, arcs[i].weight,
                                                arcs[i].nextstate);
      ++arcs_written;
      if (bytes.size() >= kWriteChunk) {
        strm.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        bytes.clear();
      }
    }
  }
  strm.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Flushing before the test brings out errors on data still held in the stream's buffer, such as
  // a full disk.
  strm.flush();
  if (!strm) {
    LOG("ERROR") << "CompactConstFst Write write failed: " << opts.source
                 << ", " << zelvar::fst_io::LastErrorText();
    return false;
  }
  if (states_written != nstates_) {
    LOG("ERROR") << "Inconsistent number of states observed during write";
    return false;
  }
  // Compares the sum of the per-state counts with the total already written in the header. The
  // bytes are out by then, so only the false result tells the caller not to use the file.
  if (arcs_written != narcs_) {
    LOG("ERROR") << "Inconsistent number of arcs observed during write";
    return false;
  }
  return true;
}

// The member definitions are in this source file and the header declares these instantiations
// extern, so another arc type needs a line here and one there.
template class CompactConstFstImpl<StdArc>;
template class CompactConstFstImpl<LogArc>;
template class CompactConstFstImpl<Log64Arc>;

}  // namespace internal
}  // namespace fst

namespace zelvar {
namespace {

template <class Arc>
std::unique_ptr<fst::Fst<Arc>> ReadCompactConst(
    std::istream& strm, const fst::FstReadOptions& opts) {
  return fst::CompactConstFst<Arc>::Read(strm, opts);
}

// Accepts any FST of the arc type. One that is not already compact-const is first copied into a
// temporary, which costs the memory of a whole second graph.
template <class Arc>
bool WriteCompactConst(const fst::Fst<Arc>& fst, std::ostream& strm,
                       const fst::FstWriteOptions& opts) {
  const auto* compact = dynamic_cast<const fst::CompactConstFst<Arc>*>(&fst);
  if (compact == nullptr) {
    return fst::CompactConstFst<Arc>(fst).Write(strm, opts);
  }
  return compact->Write(strm, opts);
}

// The argument's static type is the base class, so this picks the converting constructor. Even a
// compact-const input is copied in full and does not share its implementation.
template <class Arc>
std::unique_ptr<fst::Fst<Arc>> ConvertToCompactConst(const fst::Fst<Arc>& fst) {
  return std::make_unique<fst::CompactConstFst<Arc>>(fst);
}

}  // namespace

// The functions above are local to this file and are reached from outside through the pointers set
// here.
template <class Arc>
FstFileType<Arc> CompactConstFileType() {
  FstFileType<Arc> type;
  type.read = &ReadCompactConst<Arc>;
  type.write = &WriteCompactConst<Arc>;
  type.convert = &ConvertToCompactConst<Arc>;
  // No short form: WriteShort refuses the type.
  return type;
}

template FstFileType<fst::StdArc> CompactConstFileType<fst::StdArc>();
template FstFileType<fst::LogArc> CompactConstFileType<fst::LogArc>();
template FstFileType<fst::Log64Arc> CompactConstFileType<fst::Log64Arc>();

}  // namespace zelvar
