// The FST types of the system's graph files, registered at start-up for each
// arc type. Nothing refers to this unit: the directory's library is linked
// whole so that every program keeps these registrations.
#include "engine/fstext/compact_const_fst.h"
#include "engine/fstext/const_fst_io.h"
#include "engine/fstext/fst_io.h"
#include "engine/fstext/lookahead_fst_io.h"

namespace zelvar {
namespace {

template <class Arc>
struct Registrations {
  explicit Registrations(const char* compact_const_name) {
    RegisterFstFileType<Arc>("vector", VectorFileType<Arc>());
    RegisterFstFileType<Arc>("const", ConstFileType<Arc>());
    RegisterFstFileType<Arc>(compact_const_name, CompactConstFileType<Arc>());
  }
};

// The tropical compact-const type and the log ones carry different names.
const Registrations<fst::StdArc> std_types("compact-const");
const Registrations<fst::LogArc> log_types("compactconst");
const Registrations<fst::Log64Arc> log64_types("compactconst");

// The look-ahead FSTs over the const FST, tropical only.
struct LookAheadRegistrations {
  LookAheadRegistrations() {
    for (const char* type : {fst::arc_lookahead_fst_type,
                             fst::ilabel_lookahead_fst_type,
                             fst::olabel_lookahead_fst_type}) {
      RegisterFstFileType<fst::StdArc>(type, LookAheadFileType());
    }
  }
};
const LookAheadRegistrations lookahead_types;

}  // namespace
}  // namespace zelvar
