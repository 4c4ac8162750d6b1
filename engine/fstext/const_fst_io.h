// The const form of the 16-bit graph files, read into the library's own
// fst::ConstFst over `int`-label arcs.
//
// A state record holds a 16-bit arc count and 8-bit epsilon counts, so a
// state of a const file has at most 65535 arcs and 255 input- or
// output-epsilon arcs; graphs beyond that are written as compact-const.
// Files are read and written through zelvar::ReadFst and zelvar::WriteFst
// ("const" is registered for the tropical, log and log64 arcs).
#ifndef ENGINE_FSTEXT_CONST_FST_IO_H_
#define ENGINE_FSTEXT_CONST_FST_IO_H_

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <streambuf>
#include <string>
#include <vector>

#include "base/openfst.h"
#include "engine/fstext/fst_io.h"
#include "engine/fstext/fst_records.h"

namespace zelvar {

// Limits of the const state record.
constexpr int64_t kMaxConstArcsPerState = 65535;
constexpr int64_t kMaxConstEpsilonsPerState = 255;

// Limits that the narrow readers of WriteShort's files rely on.
constexpr int64_t kMaxShortConstPos = int64_t{1} << 24;
constexpr int64_t kMaxShortConstEpsilons = 254;

// Reads the body after the header into a library const FST; null after an
// ERROR on any failure. Holds the file's records once besides the result.
template <class Arc>
std::unique_ptr<fst::ConstFst<Arc>> ReadConstFst(
    std::istream& strm, const fst::FstReadOptions& opts);

// Writes any FST in the const form, aligned when the options say so. A state
// beyond the record's limits, or a label beyond 16 bits, is refused with an
// ERROR naming the state before anything is written.
template <class Arc>
bool WriteConstFst(const fst::Fst<Arc>& fst, std::ostream& strm,
                   const fst::FstWriteOptions& opts);

// The same bytes after a check that each state fits the narrow readers
// (pos, arc count, epsilon counts); a state that does not ends the process.
template <class Arc>
bool WriteShortConstFst(const fst::Fst<Arc>& fst, std::ostream& strm,
                        const fst::FstWriteOptions& opts);

// The const entry of each arc type, for the start-up registration.
template <class Arc>
FstFileType<Arc> ConstFileType();

// Pieces for readers of types that embed a const FST (the look-ahead FSTs).
namespace const_fst_io {

// The checked records of a const file, and its header and symbol tables in
// the form the library's own const reader expects.
template <class Arc>
struct NarrowConst {
  std::string wide_header;
  std::vector<fst_records::NarrowConstState<typename Arc::Weight>> states;
  std::vector<char> arcs;  // Narrow arc records.
};

// Reads a const FST's header (unless opts.header holds it) and records;
// null after an ERROR on any failure.
template <class Arc>
std::unique_ptr<NarrowConst<Arc>> ReadNarrowConst(
    std::istream& strm, const fst::FstReadOptions& opts);

// A stream buffer that serves `before`, then the const FST in the library's
// own layout (header, 32-bit state records, `int`-label arcs), widened piece
// by piece, then `after`.
template <class Arc>
std::unique_ptr<std::streambuf> WideningStream(
    std::unique_ptr<NarrowConst<Arc>> records, std::string before,
    std::string after);

}  // namespace const_fst_io

#define ZELVAR_CONST_FST_IO_EXTERN(Arc)                                      \
  extern template std::unique_ptr<fst::ConstFst<Arc>> ReadConstFst<Arc>(     \
      std::istream&, const fst::FstReadOptions&);                            \
  extern template bool WriteConstFst<Arc>(const fst::Fst<Arc>&,              \
                                          std::ostream&,                     \
                                          const fst::FstWriteOptions&);      \
  extern template bool WriteShortConstFst<Arc>(const fst::Fst<Arc>&,         \
                                               std::ostream&,                \
                                               const fst::FstWriteOptions&); \
  extern template FstFileType<Arc> ConstFileType<Arc>();                     \
  extern template std::unique_ptr<const_fst_io::NarrowConst<Arc>>            \
  const_fst_io::ReadNarrowConst<Arc>(std::istream&,                          \
                                     const fst::FstReadOptions&);            \
  extern template std::unique_ptr<std::streambuf>                            \
  const_fst_io::WideningStream<Arc>(                                         \
      std::unique_ptr<const_fst_io::NarrowConst<Arc>>, std::string,          \
      std::string);

ZELVAR_CONST_FST_IO_EXTERN(fst::StdArc)
ZELVAR_CONST_FST_IO_EXTERN(fst::LogArc)
ZELVAR_CONST_FST_IO_EXTERN(fst::Log64Arc)
#undef ZELVAR_CONST_FST_IO_EXTERN

}  // namespace zelvar

#endif  // ENGINE_FSTEXT_CONST_FST_IO_H_
