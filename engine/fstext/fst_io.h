// Graph files with 16-bit labels: the FST header, the vector form of the
// tropical, log and log64 arcs, and reading and writing by FST type.
//
// In memory every graph is one of the library's own FSTs with `int` labels;
// in a file every label takes 16 bits. The library's own Read and Write
// members use 32-bit labels under the same type names, so graph files are
// read and written only through the functions here:
//
//   std::unique_ptr<fst::StdFst> graph = zelvar::ReadFst<fst::StdArc>(path);
//   if (graph == nullptr) ...  // an ERROR line was logged
//   zelvar::WriteFst(*graph, other_path);
//
// Writers narrow labels and refuse one outside 0..65535; readers widen.
// Each FST type ("vector", "const", ...) adds its reader and writers to a
// registry kept per arc type, filled at start-up.
#ifndef ENGINE_FSTEXT_FST_IO_H_
#define ENGINE_FSTEXT_FST_IO_H_

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include "base/openfst.h"

namespace zelvar {

// The largest label a graph file holds.
constexpr int kMaxFileLabel = 65535;

// Reads an FST of any registered type: the header first (unless
// opts.header holds it already), then the body by the header's type.
// Null after an ERROR line on any failure; never a partly read FST.
template <class Arc>
std::unique_ptr<fst::Fst<Arc>> ReadFst(std::istream& strm,
                                       const fst::FstReadOptions& opts);

// The same from a file; an empty name reads standard input.
template <class Arc>
std::unique_ptr<fst::Fst<Arc>> ReadFst(const std::string& filename);

// Writes the FST in the form of its own type (Type()). False after an ERROR
// line when the type has no writer, a label does not fit 16 bits or the
// stream fails. An empty file name writes to standard output.
template <class Arc>
bool WriteFst(const fst::Fst<Arc>& fst, std::ostream& strm,
              const fst::FstWriteOptions& opts);
template <class Arc>
bool WriteFst(const fst::Fst<Arc>& fst, const std::string& filename);

// Writes the FST in the form that narrow (16-bit) readers load: for a vector
// FST the bytes of WriteFst; other types check the narrow readers' limits
// first or have no such form (ERROR and false).
template <class Arc>
bool WriteShort(const fst::Fst<Arc>& fst, std::ostream& strm,
                const fst::FstWriteOptions& opts);
template <class Arc>
bool WriteShort(const fst::Fst<Arc>& fst, const std::string& filename);

// The vector form. The reader's result is mutable; the writer writes any
// FST (a lazy one is expanded as it is written).
template <class Arc>
std::unique_ptr<fst::VectorFst<Arc>> ReadVectorFst(
    std::istream& strm, const fst::FstReadOptions& opts);
template <class Arc>
bool WriteVectorFst(const fst::Fst<Arc>& fst, std::ostream& strm,
                    const fst::FstWriteOptions& opts);

// One FST type's functions. The reader is called with opts.header set to
// the header already read. A null writer means the type has no such form;
// the converter makes an FST of the type from any FST of the arc type.
template <class Arc>
struct FstFileType {
  using Reader = std::unique_ptr<fst::Fst<Arc>> (*)(
      std::istream&, const fst::FstReadOptions&);
  using Writer = bool (*)(const fst::Fst<Arc>&, std::ostream&,
                          const fst::FstWriteOptions&);
  using Converter = std::unique_ptr<fst::Fst<Arc>> (*)(const fst::Fst<Arc>&);
  Reader read = nullptr;
  Writer write = nullptr;
  Writer write_short = nullptr;
  Converter convert = nullptr;
};

// The registry of FST types per arc type. Filled before main by
// FstFileTypeRegisterer objects, only looked up afterwards. The first
// registration of a name stays.
template <class Arc>
void RegisterFstFileType(const std::string& fst_type,
                         const FstFileType<Arc>& functions);
template <class Arc>
const FstFileType<Arc>* FindFstFileType(const std::string& fst_type);

// The vector form's entry, for the start-up registration.
template <class Arc>
FstFileType<Arc> VectorFileType();

template <class Arc>
struct FstFileTypeRegisterer {
  FstFileTypeRegisterer(const std::string& fst_type,
                        const FstFileType<Arc>& functions) {
    RegisterFstFileType<Arc>(fst_type, functions);
  }
};

// Pieces shared by the readers and writers of the FST types.
namespace fst_io {

// Reads the library's FST header. Type names longer than the remaining file
// (or than 256 bytes on a pipe) are refused before they are allocated.
bool ReadHeader(std::istream& strm, const std::string& source,
                fst::FstHeader* header);

// Symbol tables named by a header's flags, as the read options keep them.
struct Symbols {
  std::unique_ptr<fst::SymbolTable> input;
  std::unique_ptr<fst::SymbolTable> output;
};

// Takes the header from opts.header or reads it, checks its FST type, arc
// type and minimum version (the library's messages) and reads the symbol
// tables that follow it, none past the end of the stream.
bool ReadHeaderAndSymbols(std::istream& strm, const fst::FstReadOptions& opts,
                          const std::string& fst_type,
                          const std::string& arc_type, int min_version,
                          fst::FstHeader* header, Symbols* symbols);

// Writes the header (when the options ask for it) and the FST's symbol
// tables (as the options ask). The header's arc count is `numarcs`.
template <class Arc>
void WriteHeader(const fst::Fst<Arc>& fst, std::ostream& strm,
                 const fst::FstWriteOptions& opts, const std::string& fst_type,
                 const std::string& arc_type, int version, uint64_t properties,
                 int64_t numstates, int64_t numarcs, fst::FstHeader* header);

// Opens the named file for binary output (ERROR "Fst::Write: Can't open
// file: " and false when that fails), or takes standard output for an empty
// name, and writes through `write` with the name as the source.
template <class Arc>
bool WriteToFile(const fst::Fst<Arc>& fst, const std::string& filename,
                 typename FstFileType<Arc>::Writer write);

// Bytes between the read position and the end of the stream, or -1 when the
// stream cannot tell (a pipe). Leaves the read position where it was.
int64_t RemainingBytes(std::istream& strm);

// True when both labels fit a file; else an ERROR naming the label, the
// state and the source.
bool LabelsFit(int ilabel, int olabel, int64_t state,
               const std::string& source);

// The text of the last system error, for write-failure messages.
std::string LastErrorText();

}  // namespace fst_io

#define ZELVAR_FST_IO_EXTERN(Arc)                                             \
  extern template std::unique_ptr<fst::Fst<Arc>> ReadFst<Arc>(                \
      std::istream&, const fst::FstReadOptions&);                             \
  extern template std::unique_ptr<fst::Fst<Arc>> ReadFst<Arc>(                \
      const std::string&);                                                    \
  extern template bool WriteFst<Arc>(const fst::Fst<Arc>&, std::ostream&,     \
                                     const fst::FstWriteOptions&);            \
  extern template bool WriteFst<Arc>(const fst::Fst<Arc>&,                    \
                                     const std::string&);                     \
  extern template bool WriteShort<Arc>(const fst::Fst<Arc>&, std::ostream&,   \
                                       const fst::FstWriteOptions&);          \
  extern template bool WriteShort<Arc>(const fst::Fst<Arc>&,                  \
                                       const std::string&);                   \
  extern template std::unique_ptr<fst::VectorFst<Arc>> ReadVectorFst<Arc>(    \
      std::istream&, const fst::FstReadOptions&);                             \
  extern template bool WriteVectorFst<Arc>(                                   \
      const fst::Fst<Arc>&, std::ostream&, const fst::FstWriteOptions&);      \
  extern template void RegisterFstFileType<Arc>(const std::string&,           \
                                                const FstFileType<Arc>&);     \
  extern template const FstFileType<Arc>* FindFstFileType<Arc>(               \
      const std::string&);                                                    \
  extern template FstFileType<Arc> VectorFileType<Arc>();                     \
  extern template bool fst_io::WriteToFile<Arc>(                              \
      const fst::Fst<Arc>&, const std::string&,                               \
      typename FstFileType<Arc>::Writer);                                     \
  extern template void fst_io::WriteHeader<Arc>(                              \
      const fst::Fst<Arc>&, std::ostream&, const fst::FstWriteOptions&,       \
      const std::string&, const std::string&, int, uint64_t, int64_t, int64_t, \
      fst::FstHeader*);

ZELVAR_FST_IO_EXTERN(fst::StdArc)
ZELVAR_FST_IO_EXTERN(fst::LogArc)
ZELVAR_FST_IO_EXTERN(fst::Log64Arc)
#undef ZELVAR_FST_IO_EXTERN

}  // namespace zelvar

#endif  // ENGINE_FSTEXT_FST_IO_H_
