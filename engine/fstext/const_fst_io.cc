/*
 * Reads and writes const graph files whose records are narrower than those of the library's
 * fst::ConstFst. Reading goes through ReadNarrowConst, which loads and cross-checks the records,
 * then through WideningBuf, which presents them in the library's layout to the library's own
 * reader. Writing goes through WriteConst, which walks the graph once to count and check, and
 * again to write the states and then the arcs. The checks come before the header goes out, so a
 * graph that breaks a limit leaves the stream untouched. ConstFileType bundles these functions for
 * registration.
 */
#include "engine/fstext/const_fst_io.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "base/log_lite.h"
#include "engine/fstext/fst_records.h"

namespace zelvar {
namespace {

// The version tells the reader about padding: WriteConst stores 1 when it aligns the arrays and 2
// when it does not, and ReadNarrowConst skips padding on seeing 1.
constexpr int kAlignedVersion = 1;
constexpr int kUnalignedVersion = 2;

// Records gathered before one write call, and per widened piece.
constexpr size_t kChunkBytes = 1 << 16;
constexpr size_t kRecordsPerPiece = 4096;

template <class Arc>
using NarrowState = fst_records::NarrowConstState<typename Arc::Weight>;
template <class Arc>
using NarrowArc = fst_records::NarrowArc<typename Arc::Weight>;

// Serves `before`, the library's own const layout (32-bit counts,
// `int`-label arcs) widened from the file's narrow records piece by piece,
// then `after`, so that the library's reader builds its arrays without a
// second widened copy in memory.
template <class Arc>
class WideningBuf : public std::streambuf {
 public:
  // The header text is read through records_, since the parameter has already been moved from.
  // This relies on records_ being declared before prefix_, because members are initialised in
  // order of declaration.
  WideningBuf(std::unique_ptr<const_fst_io::NarrowConst<Arc>> records,
              std::string before, std::string after)
      : records_(std::move(records)),
        prefix_(std::move(before) + records_->wide_header),
        after_(std::move(after)) {}

 protected:
  // Each call replaces the exhausted piece with the next one, in the order prefix, states, arcs,
  // suffix. The get area points into piece_, so piece_ must stay unchanged until the next call.
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    piece_.clear();
    if (!prefix_served_) {
      // Swapping hands the text over without a copy, and prefix_ is left with the cleared piece.
      piece_.swap(prefix_);
      prefix_served_ = true;
    } else if (next_state_ < records_->states.size()) {
      WidenStates();
    } else if (next_arc_ < NumArcs()) {
      WidenArcs();
    } else if (!after_served_) {
      piece_.swap(after_);
      after_served_ = true;
    }
    // An empty suffix ends up here too. Later calls find nothing left to serve and report the end
    // again.
    if (piece_.empty()) return traits_type::eof();
    setg(&piece_[0], &piece_[0], &piece_[0] + piece_.size());
    // to_int_type keeps a data byte of 0xFF distinct from the end-of-file value.
    return traits_type::to_int_type(piece_[0]);
  }

 private:
  using ConstState = typename fst::ConstFst<Arc>::ConstState;

  size_t NumArcs() const {
    // The arcs are kept as raw bytes. The division is exact because the reader appends whole
    // records only.
    return records_->arcs.size() / sizeof(NarrowArc<Arc>);
  }

  void WidenStates() {
    const auto& states = records_->states;
    // With 5000 states the first piece covers 0 to 4095 and the second the remaining 904. The
    // index lives in a member, so the next call resumes where this one stopped.
    const size_t end = std::min(states.size(), next_state_ + kRecordsPerPiece);
    for (; next_state_ < end; ++next_state_) {
      const NarrowState<Arc>& in = states[next_state_];
      ConstState out;
      // The record goes out as raw bytes, padding included, so it is zeroed first to keep
      // indeterminate bytes out of the stream.
      std::memset(static_cast<void*>(&out), 0, sizeof(out));
      out.final_weight = typename Arc::Weight(in.final_weight);
      out.pos = in.pos;
      out.narcs = in.narcs;
      out.niepsilons = in.niepsilons;
      out.noepsilons = in.noepsilons;
      piece_.append(reinterpret_cast<const char*>(&out), sizeof(out));
    }
  }

  void WidenArcs() {
    const size_t end = std::min(NumArcs(), next_arc_ + kRecordsPerPiece);
    for (; next_arc_ < end; ++next_arc_) {
      // The narrow record is decoded into an Arc first, then copied field by field into the zeroed
      // one, again so that padding has a defined value.
      const Arc arc = fst_records::GetNarrowArc<Arc>(
          records_->arcs.data() + next_arc_ * sizeof(NarrowArc<Arc>));
      Arc out;
      std::memset(static_cast<void*>(&out), 0, sizeof(out));
      out.ilabel = arc.ilabel;
      out.olabel = arc.olabel;
      out.weight = arc.weight;
      out.nextstate = arc.nextstate;
      piece_.append(reinterpret_cast<const char*>(&out), sizeof(out));
    }
  }

  std::unique_ptr<const_fst_io::NarrowConst<Arc>> records_;
  std::string prefix_;
  std::string after_;
  std::string piece_;
  bool prefix_served_ = false;
  bool after_served_ = false;
  size_t next_state_ = 0;
  size_t next_arc_ = 0;
};

// Per-state counts gathered before writing.
struct StateCounts {
  // These are filled only after the limits have been checked, so the later casts in WriteConst to
  // 16 bits for arcs and 8 bits for epsilons lose nothing.
  uint32_t narcs;
  uint32_t niepsilons;
  uint32_t noepsilons;
};

// Counts each state's arcs and epsilons and checks labels and the record's
// limits (the narrow readers' ones first when `narrow`), all before the
// header is written.
template <class Arc>
bool CountAndCheckConst(const fst::Fst<Arc>& fst, const std::string& source,
                        bool narrow, std::vector<StateCounts>* counts,
                        int64_t* numarcs) {
  // The sum is kept in 64 bits so that it can pass the 32-bit maximum and be caught, where a
  // 32-bit sum would wrap round to a small position.
  int64_t pos = 0;
  for (fst::StateIterator<fst::Fst<Arc>> siter(fst); !siter.Done();
       siter.Next()) {
    const auto s = siter.Value();
    int64_t narcs = 0, niepsilons = 0, noepsilons = 0;
    for (fst::ArcIterator<fst::Fst<Arc>> aiter(fst, s); !aiter.Done();
         aiter.Next()) {
      const Arc& arc = aiter.Value();
      if (!fst_io::LabelsFit(arc.ilabel, arc.olabel, s, source)) return false;
      ++narcs;
      if (arc.ilabel == 0) ++niepsilons;
      if (arc.olabel == 0) ++noepsilons;
    }
    if (narrow) {
      // This tests the position at which the state starts, before its own arcs are added. A state
      // starting at exactly 16777216 passes, whatever its arcs add after that.
      CHECK(pos <= kMaxShortConstPos) << "pos : " << pos;
      CHECK(narcs <= kMaxConstArcsPerState) << ", #arcs : " << narcs;
      // The limit here is 254, one below the record's own, so a state with 255 input epsilons
      // passes WriteConstFst but fails this check.
      CHECK(niepsilons <= kMaxShortConstEpsilons)
          << ", #iepsilon : " << niepsilons;
      CHECK(noepsilons <= kMaxShortConstEpsilons)
          << ", #oepsilon : " << noepsilons;
    }
    // The limits are inclusive: 65535 arcs are accepted and 65536 refused. Past this point the
    // counts fit their fields in the record.
    if (narcs > kMaxConstArcsPerState ||
        niepsilons > kMaxConstEpsilonsPerState ||
        noepsilons > kMaxConstEpsilonsPerState) {
      LOG("ERROR") << "ConstFst::Write: state " << s << " has " << narcs
                   << " arcs, " << niepsilons << " input and " << noepsilons
                   << " output epsilons; a const graph file holds at most "
                   << kMaxConstArcsPerState << " arcs and "
                   << kMaxConstEpsilonsPerState
                   << " of each epsilon per state (write compact-const): "
                   << source;
      return false;
    }
    counts->push_back({static_cast<uint32_t>(narcs),
                       static_cast<uint32_t>(niepsilons),
                       static_cast<uint32_t>(noepsilons)});
    pos += narcs;
    // Checked after each state, so the total written to the header fits as well as each position.
    // 4294967295 arcs still pass.
    if (pos > std::numeric_limits<uint32_t>::max()) {
      LOG("ERROR") << "ConstFst::Write: more arcs than a const graph file "
                   << "numbers: " << source;
      return false;
    }
  }
  *numarcs = pos;
  return true;
}

void Flush(std::ostream& strm, std::string* bytes, bool always) {
  // Callers append one record and then call this, so a chunk overshoots the threshold by less than
  // a record. With 12-byte records it goes out after 5462 of them, at 65544 bytes. Stream errors
  // are left for WriteConst to check at its end.
  if (always || bytes->size() >= kChunkBytes) {
    strm.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
    bytes->clear();
  }
}

template <class Arc>
bool WriteConst(const fst::Fst<Arc>& fst, std::ostream& strm,
                const fst::FstWriteOptions& opts, bool narrow) {
  // The graph is walked three times in all: for the counts, the states and the arcs. It must give
  // the same states and arcs in the same order each time, because the header and positions come
  // from the first walk.
  std::vector<StateCounts> counts;
  int64_t numarcs;
  if (!CountAndCheckConst(fst, opts.source, narrow, &counts, &numarcs)) {
    return false;
  }
  const int64_t numstates = static_cast<int64_t>(counts.size());
  // Passing true computes properties that are not yet known. kExpanded is added because the file
  // lists its states outright, even if the source graph is built on demand.
  const uint64_t properties =
      fst.Properties(fst::kCopyProperties, true) | fst::kExpanded;
  fst::FstHeader header;
  fst_io::WriteHeader(fst, strm, opts, "const", Arc::Type(),
                      opts.align ? kAlignedVersion : kUnalignedVersion,
                      properties, numstates, numarcs, &header);
  if (opts.align && !fst::AlignOutput(strm)) {
    LOG("ERROR") << "Could not align file during write after header";
    return false;
  }
  std::string bytes;
  int64_t states_written = 0;
  uint32_t pos = 0;
  for (fst::StateIterator<fst::Fst<Arc>> siter(fst); !siter.Done();
       siter.Next()) {
    // Counts are looked up by order of visit, not by state number. A record's place in the file is
    // also its state number for the reader, so the iterator has to visit states in ascending order
    // from 0.
    const StateCounts& c = counts[states_written];
    fst_records::PutConstState<typename Arc::Weight>(
        &bytes, fst.Final(siter.Value()), pos, static_cast<uint16_t>(c.narcs),
        static_cast<uint8_t>(c.niepsilons), static_cast<uint8_t>(c.noepsilons));
    // Each state starts where the previous one's arcs end: states with 2, 0 and 3 arcs get
    // positions 0, 2 and 2.
    pos += c.narcs;
    ++states_written;
    Flush(strm, &bytes, false);
  }
  // The leftover records must reach the stream before it is aligned, since padding is worked out
  // from the stream's position. Otherwise these states would land after the padding.
  Flush(strm, &bytes, true);
  if (opts.align && !fst::AlignOutput(strm)) {
    LOG("ERROR") << "Could not align file during write after writing states";
  }
  int64_t arcs_written = 0;
  for (fst::StateIterator<fst::Fst<Arc>> siter(fst); !siter.Done();
       siter.Next()) {
    for (fst::ArcIterator<fst::Fst<Arc>> aiter(fst, siter.Value());
         !aiter.Done(); aiter.Next()) {
      const Arc& arc = aiter.Value();
      fst_records::PutNarrowArc<typename Arc::Weight>(
          &bytes, arc.ilabel, arc.olabel, arc.weight, arc.nextstate);
      ++arcs_written;
      Flush(strm, &bytes, false);
    }
  }
  Flush(strm, &bytes, true);
  // Flushing pushes out what the stream still buffers, so that a late failure shows in its state.
  // Failure bits stay set, so the one test below also covers the earlier writes.
  strm.flush();
  if (!strm) {
    LOG("ERROR") << "ConstFst Write write failed: " << opts.source << ", "
                 << fst_io::LastErrorText();
    return false;
  }
  if (states_written != numstates) {
    LOG("ERROR") << "Inconsistent number of states observed during write";
    return false;
  }
  if (arcs_written != numarcs) {
    LOG("ERROR") << "Inconsistent number of arcs observed during write";
    return false;
  }
  return true;
}

// FstFileType's read entry returns a pointer to the base Fst, and function pointers do not convert
// between return types, so this wrapper does the upcast.
template <class Arc>
std::unique_ptr<fst::Fst<Arc>> ReadConstAsFst(
    std::istream& strm, const fst::FstReadOptions& opts) {
  return ReadConstFst<Arc>(strm, opts);
}

template <class Arc>
std::unique_ptr<fst::Fst<Arc>> ConvertToConst(const fst::Fst<Arc>& fst) {
  return std::make_unique<fst::ConstFst<Arc>>(fst);
}

// Checks the records against each other: positions follow the arc counts,
// the epsilon counts match the arcs, every arc leads to a state.
template <class Arc>
bool RecordsAgree(const std::vector<NarrowState<Arc>>& states,
                  const std::vector<char>& arcs, const std::string& source) {
  const int64_t nstates = static_cast<int64_t>(states.size());
  const int64_t narcs =
      static_cast<int64_t>(arcs.size() / sizeof(NarrowArc<Arc>));
  int64_t pos = 0;
  for (int64_t s = 0; s < nstates; ++s) {
    const NarrowState<Arc>& state = states[s];
    // Keeps pos at or below narcs, which holds the arc loop below inside the array. With 3 arcs in
    // total, a state at position 2 claiming 2 arcs is refused, since 2 > 3 - 2.
    if (state.pos != pos || state.narcs > narcs - pos) {
      LOG("ERROR") << "ConstFst::Read: the arc position of state " << s
                   << " disagrees with the arc counts: " << source;
      return false;
    }
    int64_t niepsilons = 0, noepsilons = 0;
    for (int64_t a = pos; a < pos + state.narcs; ++a) {
      const Arc arc = fst_records::GetNarrowArc<Arc>(
          arcs.data() + a * sizeof(NarrowArc<Arc>));
      // The upper bound is exclusive because states are numbered from 0. The lower one also
      // refuses an arc whose next state is -1.
      if (arc.nextstate < 0 || arc.nextstate >= nstates) {
        LOG("ERROR") << "ConstFst::Read: an arc leads to state "
                     << arc.nextstate << " of a graph of " << nstates
                     << " states: " << source;
        return false;
      }
      if (arc.ilabel == 0) ++niepsilons;
      if (arc.olabel == 0) ++noepsilons;
    }
    if (niepsilons != state.niepsilons || noepsilons != state.noepsilons) {
      LOG("ERROR") << "ConstFst::Read: the epsilon counts of state " << s
                   << " disagree with its arcs: " << source;
      return false;
    }
    pos += state.narcs;
  }
  // The loop shows that no state claims too much; this catches arcs that no state claims. For a
  // graph without states it means that there must be no arcs.
  if (pos != narcs) {
    LOG("ERROR") << "ConstFst::Read: the states hold " << pos << " of the "
                 << narcs << " arcs: " << source;
    return false;
  }
  return true;
}

}  // namespace

namespace const_fst_io {

template <class Arc>
std::unique_ptr<NarrowConst<Arc>> ReadNarrowConst(
    std::istream& strm, const fst::FstReadOptions& opts) {
  const std::string& source = opts.source;
  fst::FstHeader header;
  fst_io::Symbols symbols;
  if (!fst_io::ReadHeaderAndSymbols(strm, opts, "const", Arc::Type(), 1,
                                    &header, &symbols)) {
    return nullptr;
  }
  const int64_t nstates = header.NumStates();
  const int64_t narcs = header.NumArcs();
  const int64_t start = header.Start();
  // A start of -1 stands for no start state and is the only value allowed when there are no
  // states. The upper limits keep state numbers within StateId and arc positions within 32 bits.
  if (nstates < 0 || narcs < 0 ||
      nstates > std::numeric_limits<typename Arc::StateId>::max() ||
      narcs > std::numeric_limits<uint32_t>::max() || start < -1 ||
      start >= nstates) {
    LOG("ERROR") << "ConstFst::Read: the header's start " << start << ", "
                 << nstates << " states and " << narcs
                 << " arcs do not describe a graph: " << source;
    return nullptr;
  }
  const bool aligned = header.Version() == kAlignedVersion ||
                       (header.GetFlags() & fst::FstHeader::IS_ALIGNED);
  if (aligned && !fst::AlignInput(strm)) {
    LOG("ERROR") << "ConstFst::Read: Alignment failed: " << source;
    return nullptr;
  }
  // Signed sizes keep the arithmetic below in int64_t, since mixing in sizeof's unsigned type
  // would turn negative values into huge ones.
  const int64_t state_bytes = sizeof(NarrowState<Arc>);
  const int64_t arc_bytes = sizeof(NarrowArc<Arc>);
  const int64_t remaining = fst_io::RemainingBytes(strm);
  // Dividing avoids overflow from huge counts, and the product is reached only after nstates has
  // passed its own test. With 100 bytes left, 12-byte records and 5 states, 40 bytes remain, so at
  // most 3 arcs are accepted. Padding before the arcs is not counted here; a file short by that
  // much fails in the reads below.
  if (remaining >= 0 && (nstates > remaining / state_bytes ||
                         narcs > (remaining - nstates * state_bytes) /
                                     arc_bytes)) {
    LOG("ERROR") << "ConstFst::Read: Read failed: " << source;
    return nullptr;
  }
  // On a pipe the counts are unproven: the records grow as they arrive.
  auto records = std::make_unique<NarrowConst<Arc>>();
  std::vector<NarrowState<Arc>>& states = records->states;
  std::vector<char>& arcs = records->arcs;
  // Memory is set aside only when the counts have been held against the bytes that are really
  // there.
  if (remaining >= 0) {
    states.reserve(static_cast<size_t>(nstates));
    arcs.reserve(static_cast<size_t>(narcs * arc_bytes));
  }
  const bool states_ok = fst_records::ReadRecords(
      strm, nstates, state_bytes,
      [&states](const char* bytes, int64_t, int64_t n) {
        for (int64_t i = 0; i < n; ++i) {
          states.push_back(fst_records::GetState<NarrowState<Arc>>(
              bytes + i * sizeof(NarrowState<Arc>)));
        }
        return true;
      });
  if (!states_ok) {
    LOG("ERROR") << "ConstFst::Read: Read failed: " << source;
    return nullptr;
  }
  // The arcs have padding of their own in front of them, so the input is aligned a second time
  // once the states are consumed.
  if (aligned && !fst::AlignInput(strm)) {
    LOG("ERROR") << "ConstFst::Read: Alignment failed: " << source;
    return nullptr;
  }
  const bool arcs_ok = fst_records::ReadRecords(
      strm, narcs, arc_bytes, [&arcs](const char* bytes, int64_t, int64_t n) {
        arcs.insert(arcs.end(), bytes, bytes + n * sizeof(NarrowArc<Arc>));
        return true;
      });
  if (!arcs_ok) {
    LOG("ERROR") << "ConstFst::Read: Read failed: " << source;
    return nullptr;
  }
  // This has to pass before anything is widened, because the library's reader is handed these
  // positions and next states as they are.
  if (!RecordsAgree<Arc>(states, arcs, source)) return nullptr;

  // The header and symbol tables as the library's reader expects them.
  std::ostringstream wide_header;
  fst::FstHeader wide;
  wide.SetFstType("const");
  wide.SetArcType(Arc::Type());
  // The widened stream has no padding, so it is marked unaligned even if the file was aligned. The
  // flags are likewise built afresh and carry only the symbol bits.
  wide.SetVersion(kUnalignedVersion);
  uint32_t flags = 0;
  if (symbols.input) flags |= fst::FstHeader::HAS_ISYMBOLS;
  if (symbols.output) flags |= fst::FstHeader::HAS_OSYMBOLS;
  wide.SetFlags(flags);
  wide.SetProperties(header.Properties());
  wide.SetStart(start);
  wide.SetNumStates(nstates);
  wide.SetNumArcs(narcs);
  wide.Write(wide_header, source);
  // The tables follow the header, input before output, and each is written exactly when its flag
  // was set above. A mismatch would make the reader take table bytes for state records.
  if (symbols.input) symbols.input->Write(wide_header);
  if (symbols.output) symbols.output->Write(wide_header);
  records->wide_header = wide_header.str();
  return records;
}

template <class Arc>
std::unique_ptr<std::streambuf> WideningStream(
    std::unique_ptr<NarrowConst<Arc>> records, std::string before,
    std::string after) {
  return std::make_unique<WideningBuf<Arc>>(std::move(records),
                                            std::move(before),
                                            std::move(after));
}

}  // namespace const_fst_io

template <class Arc>
std::unique_ptr<fst::ConstFst<Arc>> ReadConstFst(
    std::istream& strm, const fst::FstReadOptions& opts) {
  std::unique_ptr<const_fst_io::NarrowConst<Arc>> records =
      const_fst_io::ReadNarrowConst<Arc>(strm, opts);
  if (records == nullptr) return nullptr;
  // The library's own reader parses its layout from the widened records.
  std::unique_ptr<std::streambuf> buf =
      const_fst_io::WideningStream<Arc>(std::move(records), "", "");
  // The istream does not own its buffer. buf is declared first and so outlives it, and it in turn
  // owns the records while they are being widened.
  std::istream wide_strm(buf.get());
  // Fresh options are used because opts.header may hold the file's header already parsed, whereas
  // the widened stream starts with a header of its own that must be read.
  fst::FstReadOptions wide_opts(opts.source);
  // The bytes are produced on the fly, so there is no file behind them to map.
  wide_opts.mode = fst::FstReadOptions::READ;
  std::unique_ptr<fst::ConstFst<Arc>> result(
      fst::ConstFst<Arc>::Read(wide_strm, wide_opts));
  if (result == nullptr) {
    LOG("ERROR") << "ConstFst::Read: Read failed: " << opts.source;
  }
  return result;
}

template <class Arc>
bool WriteConstFst(const fst::Fst<Arc>& fst, std::ostream& strm,
                   const fst::FstWriteOptions& opts) {
  return WriteConst(fst, strm, opts, false);
}

template <class Arc>
bool WriteShortConstFst(const fst::Fst<Arc>& fst, std::ostream& strm,
                        const fst::FstWriteOptions& opts) {
  return WriteConst(fst, strm, opts, true);
}

template <class Arc>
FstFileType<Arc> ConstFileType() {
  FstFileType<Arc> type;
  type.read = &ReadConstAsFst<Arc>;
  type.write = &WriteConstFst<Arc>;
  type.write_short = &WriteShortConstFst<Arc>;
  type.convert = &ConvertToConst<Arc>;
  return type;
}

// The templates are defined in this source file and declared extern in the header, so a further
// arc type needs a line in both lists, or its users will not link.
#define ZELVAR_CONST_FST_IO_INSTANTIATE(Arc)                                 \
  template std::unique_ptr<fst::ConstFst<Arc>> ReadConstFst<Arc>(            \
      std::istream&, const fst::FstReadOptions&);                            \
  template bool WriteConstFst<Arc>(const fst::Fst<Arc>&, std::ostream&,      \
                                   const fst::FstWriteOptions&);             \
  template bool WriteShortConstFst<Arc>(const fst::Fst<Arc>&, std::ostream&, \
                                        const fst::FstWriteOptions&);        \
  template FstFileType<Arc> ConstFileType<Arc>();                             \
  template std::unique_ptr<const_fst_io::NarrowConst<Arc>>                   \
  const_fst_io::ReadNarrowConst<Arc>(std::istream&,                          \
                                     const fst::FstReadOptions&);            \
  template std::unique_ptr<std::streambuf> const_fst_io::WideningStream<Arc>( \
      std::unique_ptr<const_fst_io::NarrowConst<Arc>>, std::string,          \
      std::string);

ZELVAR_CONST_FST_IO_INSTANTIATE(fst::StdArc)
ZELVAR_CONST_FST_IO_INSTANTIATE(fst::LogArc)
ZELVAR_CONST_FST_IO_INSTANTIATE(fst::Log64Arc)
#undef ZELVAR_CONST_FST_IO_INSTANTIATE

}  // namespace zelvar
