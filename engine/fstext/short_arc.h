// The short-arc graph file: a vector file whose arcs carry 16-bit labels and
// a 16-bit next state (10 bytes per tropical arc), for small consumers.
//
// The form exists only on disk. A graph is built as an fst::StdArc FST and
// written in one call, which narrows labels and state ids:
//
//   if (!zelvar::WriteShortArcFst(graph, path)) ...  // ERROR logged
//
// The system never reads this form.
#ifndef ENGINE_FSTEXT_SHORT_ARC_H_
#define ENGINE_FSTEXT_SHORT_ARC_H_

#include <cstdint>
#include <iosfwd>
#include <string>

#include "base/openfst.h"

namespace zelvar {

// The record of one arc in a short-arc file. No library FST is built over
// it: its unsigned state id can never equal fst::kNoStateId, and 65536
// states already exhaust it.
template <class W>
struct ShortArcTpl {
  using Weight = W;
  using Label = uint16_t;
  using StateId = uint16_t;

  Label ilabel = 0;
  Label olabel = 0;
  Weight weight;
  StateId nextstate = 0;

  ShortArcTpl() = default;
  ShortArcTpl(Label ilabel, Label olabel, Weight weight, StateId nextstate)
      : ilabel(ilabel), olabel(olabel), weight(weight), nextstate(nextstate) {}

  // "short_ios" over the tropical weight, else the weight's type name.
  static const std::string& Type() {
    static const std::string* const type = new std::string(
        Weight::Type() == "tropical" ? "short_ios" : Weight::Type());
    return *type;
  }
};

// The most states a short-arc graph holds.
constexpr int64_t kMaxShortArcStates = 65536;

// Writes `fst` as a short-arc vector file: the header (type "vector", arc
// type "short_ios", version 2, the real number of states), then per state
// the final weight, the int64 arc count and 10-byte arcs. ERROR and false,
// before anything is written, for more than 65536 states or a label or next
// state above 65535; false after an ERROR when the stream fails. An empty
// file name writes to standard output.
bool WriteShortArcFst(const fst::Fst<fst::StdArc>& fst, std::ostream& strm,
                      const fst::FstWriteOptions& opts);
bool WriteShortArcFst(const fst::Fst<fst::StdArc>& fst,
                      const std::string& filename);

}  // namespace zelvar

#endif  // ENGINE_FSTEXT_SHORT_ARC_H_
