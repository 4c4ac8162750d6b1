// Look-ahead FSTs in 16-bit graph files: the types "arc_lookahead",
// "ilabel_lookahead" and "olabel_lookahead" over the tropical arc, read into
// the library's own fst::StdArcLookAheadFst, fst::StdILabelLookAheadFst and
// fst::StdOLabelLookAheadFst, with which the library's ComposeFst chooses
// look-ahead composition by itself.
//
// The file: the outer header, the add-on magic number, the inner const FST
// in its 16-bit form, a presence byte for the add-on and, per side, a
// presence byte and (label types) the label-reachability data, whose label
// fields take 16 bits. 65535 in a key of the relabelling table or as the
// final label (and as an interval count) is the library's "none", -1 in
// memory. Files are read through zelvar::ReadFst; the system writes none.
#ifndef ENGINE_FSTEXT_LOOKAHEAD_FST_IO_H_
#define ENGINE_FSTEXT_LOOKAHEAD_FST_IO_H_

#include <iosfwd>
#include <memory>

#include "base/openfst.h"
#include "engine/fstext/fst_io.h"

namespace zelvar {

// Reads the body after the header (or the whole file when opts.header is
// null) of any of the three types; null after an ERROR on any failure.
std::unique_ptr<fst::StdFst> ReadLookAheadFst(std::istream& strm,
                                              const fst::FstReadOptions& opts);

// The entry of the three types, for the start-up registration (read only).
FstFileType<fst::StdArc> LookAheadFileType();

}  // namespace zelvar

#endif  // ENGINE_FSTEXT_LOOKAHEAD_FST_IO_H_
