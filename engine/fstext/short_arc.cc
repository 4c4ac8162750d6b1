/*
 * Narrows a standard-arc graph to 16-bit arc records and writes it as a vector file in two passes.
 * The first pass counts states and arcs, since the header with those totals precedes the records,
 * and refuses a graph that does not fit. The second writes one record per state. The file-name
 * overload passes the stream overload to the file writer as a callback.
 */
#include "engine/fstext/short_arc.h"

#include <cstring>
#include <ostream>

#include "base/log_lite.h"
#include "engine/fstext/fst_io.h"
#include "engine/fstext/fst_records.h"

namespace zelvar {
namespace {

using ShortArc = ShortArcTpl<fst::TropicalWeight>;

using fst_records::Put;

// Counts states and arcs and checks that every label and next state fits
// the short record, so that a refusal comes before anything is written.
bool CountAndCheckShortArcs(const fst::Fst<fst::StdArc>& fst,
                            const std::string& source, int64_t* numstates,
                            int64_t* numarcs) {
  *numstates = 0;
  *numarcs = 0;
  for (fst::StateIterator<fst::StdFst> siter(fst); !siter.Done();
       siter.Next()) {
    // Tested before the state is counted, so exactly 65536 states pass and a 65537th is refused.
    if (*numstates == kMaxShortArcStates) {
      LOG("ERROR") << "WriteShortArcFst: more than " << kMaxShortArcStates
                   << " states, which a short-arc graph cannot number: "
                   << source;
      return false;
    }
    const auto s = siter.Value();
    for (fst::ArcIterator<fst::StdFst> aiter(fst, s); !aiter.Done();
         aiter.Next()) {
      const fst::StdArc& arc = aiter.Value();
      if (!fst_io::LabelsFit(arc.ilabel, arc.olabel, s, source)) return false;
      // The range must be tested here, before the cast to uint16_t, which would turn 65536 into 0
      // and -1 into 65535, both usable state ids.
      if (arc.nextstate < 0 || arc.nextstate >= kMaxShortArcStates) {
        LOG("ERROR") << "WriteShortArcFst: next state " << arc.nextstate
                     << " on an arc of state " << s
                     << " does not fit 16 bits: " << source;
        return false;
      }
      ++*numarcs;
    }
    ++*numstates;
  }
  return true;
}

}  // namespace

bool WriteShortArcFst(const fst::Fst<fst::StdArc>& fst, std::ostream& strm,
                      const fst::FstWriteOptions& opts) {
  int64_t numstates;
  int64_t numarcs;
  if (!CountAndCheckShortArcs(fst, opts.source, &numstates, &numarcs)) {
    return false;
  }
  // Passing false takes only the properties already known and computes none. The two added bits
  // describe the vector form being written, whatever type the source FST has.
  const uint64_t properties = fst.Properties(fst::kCopyProperties, false) |
                              fst::kExpanded | fst::kMutable;
  fst::FstHeader header;
  fst_io::WriteHeader(fst, strm, opts, "vector", ShortArc::Type(), 2,
                      properties, numstates, numarcs, &header);
  std::string bytes;
  for (fst::StateIterator<fst::StdFst> siter(fst); !siter.Done();
       siter.Next()) {
    const auto s = siter.Value();
    bytes.clear();
    Put<float>(&bytes, fst.Final(s).Value());
    Put<int64_t>(&bytes, static_cast<int64_t>(fst.NumArcs(s)));
    for (fst::ArcIterator<fst::StdFst> aiter(fst, s); !aiter.Done();
         aiter.Next()) {
      const fst::StdArc& arc = aiter.Value();
      const ShortArc narrow(static_cast<uint16_t>(arc.ilabel),
                            static_cast<uint16_t>(arc.olabel), arc.weight,
                            static_cast<uint16_t>(arc.nextstate));
      // Written field by field because 2 + 2 + 4 + 2 bytes make 10 in the file, while float
      // alignment pads the struct to 12 in memory.
      Put<uint16_t>(&bytes, narrow.ilabel);
      Put<uint16_t>(&bytes, narrow.olabel);
      Put<float>(&bytes, narrow.weight.Value());
      Put<uint16_t>(&bytes, narrow.nextstate);
    }
    strm.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // Flushed before the test, so that a failure to write buffered bytes shows in the stream state.
  strm.flush();
  if (!strm) {
    LOG("ERROR") << "VectorFst::Write: write failed: " << opts.source << ", "
                 << fst_io::LastErrorText();
    return false;
  }
  return true;
}

bool WriteShortArcFst(const fst::Fst<fst::StdArc>& fst,
                      const std::string& filename) {
  // The typed pointer selects the stream overload of this name.
  bool (*write)(const fst::StdFst&, std::ostream&,
                const fst::FstWriteOptions&) = &WriteShortArcFst;
  return fst_io::WriteToFile(fst, filename, write);
}

}  // namespace zelvar
