// The FST types of the system's graph files, registered at start-up for each
// arc type. Nothing refers to this unit: the directory's library is linked
// whole so that every program keeps these registrations.
#include "engine/fstext/fst_io.h"

namespace zelvar {
namespace {

const FstFileTypeRegisterer<fst::StdArc> std_vector(
    "vector", VectorFileType<fst::StdArc>());
const FstFileTypeRegisterer<fst::LogArc> log_vector(
    "vector", VectorFileType<fst::LogArc>());
const FstFileTypeRegisterer<fst::Log64Arc> log64_vector(
    "vector", VectorFileType<fst::Log64Arc>());

}  // namespace
}  // namespace zelvar
