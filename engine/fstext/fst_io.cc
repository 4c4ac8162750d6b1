/*
 * Reads and writes graphs in the binary FST file format, choosing the code for each FST type
 * through a registry kept per arc type. ReadFst takes the type name from the file's header and
 * hands the stream and that header to the registered reader; WriteFst and WriteShort look up the
 * graph's own type name. A type must therefore be registered before files of it can be read or
 * written. The vector form is implemented here as well, and VectorFileType bundles its functions
 * into a registry entry. Where the stream can tell its length, counts found in a file are held
 * against the bytes left before memory is reserved for them.
 */
#include "engine/fstext/fst_io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <sstream>
#include <vector>

#include "base/log_lite.h"
#include "engine/fstext/fst_records.h"

namespace zelvar {
namespace {

// The first four bytes of every FST file.
constexpr int32_t kFstMagicNumber = 2125659606;

// The vector form's version: written 2, read from 1.
constexpr int kVectorWriteVersion = 2;
constexpr int kVectorMinVersion = 1;

// A type name on a pipe is refused past this length (no name comes near it).
constexpr int32_t kMaxTypeNameOnPipe = 256;

// Where the file's length is unknown, counts read from it reserve at most
// this many states or arcs ahead; a false count then fails on the short read.
constexpr int64_t kMaxReserveOnPipe = int64_t{1} << 16;

// Arcs parsed per read call.
constexpr int64_t kArcsPerPiece = 4096;

// The vector form's static properties, as the library's vector FST has them.
constexpr uint64_t kVectorStaticProperties = fst::kExpanded | fst::kMutable;

// Bytes of a weight as stored in a file: 4 for the float weights of StdArc and LogArc, 8 for the
// double of Log64Arc.
template <class Arc>
constexpr size_t WeightBytes() {
  return sizeof(typename Arc::Weight::ValueType);
}

// Bytes of an arc in a file: two 16-bit labels, the weight and a 32-bit destination, so 12 with a
// float weight and 16 with a double. sizeof(Arc) would be wrong here, as labels are wider in
// memory. PutArcs and ReadVectorFst must keep to this layout.
template <class Arc>
constexpr size_t ArcBytes() {
  return 2 + 2 + WeightBytes<Arc>() + 4;
}

using fst_records::Get;
using fst_records::Put;

template <class Arc>
void PutWeight(std::string* out, const typename Arc::Weight& weight) {
  Put<typename Arc::Weight::ValueType>(out, weight.Value());
}

template <class Arc>
typename Arc::Weight GetWeight(const char* in) {
  return typename Arc::Weight(Get<typename Arc::Weight::ValueType>(in));
}

// True only when all `n` bytes arrived. A short read leaves the stream's fail and end bits set,
// and gcount() still tells the caller how much came.
bool ReadBytes(std::istream& strm, char* out, size_t n) {
  strm.read(out, static_cast<std::streamsize>(n));
  return static_cast<size_t>(strm.gcount()) == n;
}

// The map is created on first use, so types can be registered during static initialization in
// whatever order that runs, and it is never deleted, so lookups still work during program exit.
template <class Arc>
std::map<std::string, FstFileType<Arc>>& Registry() {
  static auto* registry = new std::map<std::string, FstFileType<Arc>>;
  return *registry;
}

// Reads a 32-bit length and then that many characters. The limit is there to bound the resize,
// which happens before the characters are read; a length within the limit but past the end of the
// data still fails in the final read.
bool ReadTypeName(std::istream& strm, int64_t remaining, std::string* name) {
  int32_t length;
  if (!ReadBytes(strm, reinterpret_cast<char*>(&length), sizeof(length))) {
    return false;
  }
  const int64_t limit =
      remaining >= 0 ? remaining : static_cast<int64_t>(kMaxTypeNameOnPipe);
  if (length < 0 || length > limit) return false;
  name->resize(static_cast<size_t>(length));
  return ReadBytes(strm, &(*name)[0], name->size());
}

// Appends `n` bytes of the stream to `out` in pieces, so that a false length
// fails at the end of the data instead of reserving it.
bool AppendBytes(std::istream& strm, int64_t n, std::string* out) {
  // With 150000 bytes claimed and 70000 present, the first piece of 65536 succeeds and the second
  // fails, so the string never grows more than one piece beyond the data.
  constexpr int64_t kPiece = 65536;
  while (n > 0) {
    const size_t piece = static_cast<size_t>(std::min(n, kPiece));
    const size_t old_size = out->size();
    out->resize(old_size + piece);
    if (!ReadBytes(strm, &(*out)[old_size], piece)) return false;
    n -= static_cast<int64_t>(piece);
  }
  return true;
}

// Appends the raw bytes first and decodes the value from them, which keeps the copy identical to
// the stream while the caller learns the lengths and counts it needs to go on.
template <typename T>
bool AppendField(std::istream& strm, std::string* out, T* value) {
  if (!AppendBytes(strm, sizeof(T), out)) return false;
  *value = Get<T>(out->data() + out->size() - sizeof(T));
  return true;
}

// A length-prefixed string of a symbol table; a negative length is refused.
bool AppendString(std::istream& strm, std::string* out) {
  int32_t length;
  return AppendField(strm, out, &length) && length >= 0 &&
         AppendBytes(strm, length, out);
}

// The bytes of a binary symbol table (magic number, name, available key,
// count, then per symbol its string and key), copied from the stream field
// by field. The library's own reader grows each string byte by byte as its
// length says, past the end of the stream; the copy it reads instead holds
// only what the stream had. False on a short read or a negative length or
// count.
bool CopySymbolTable(std::istream& strm, std::string* out) {
  // The magic number and the keys are copied without being examined; only the string lengths and
  // the count decide how far the copy goes.
  int32_t magic;
  int64_t available_key;
  int64_t count;
  if (!AppendField(strm, out, &magic) || !AppendString(strm, out) ||
      !AppendField(strm, out, &available_key) ||
      !AppendField(strm, out, &count) || count < 0) {
    return false;
  }
  for (int64_t i = 0; i < count; ++i) {
    int64_t key;
    if (!AppendString(strm, out) || !AppendField(strm, out, &key)) {
      return false;
    }
  }
  return true;
}

// Counts the states and arcs of an FST for the header and checks every
// label on the way, so that a refusal comes before anything is written.
template <class Arc>
bool CountAndCheck(const fst::Fst<Arc>& fst, const std::string& source,
                   int64_t* numstates, int64_t* numarcs) {
  *numstates = 0;
  *numarcs = 0;
  // Counting by iteration works for every Fst, also for one that builds its states on demand and
  // cannot tell their number beforehand. On a refused label the counts are left partial.
  for (fst::StateIterator<fst::Fst<Arc>> siter(fst); !siter.Done();
       siter.Next()) {
    const auto s = siter.Value();
    for (fst::ArcIterator<fst::Fst<Arc>> aiter(fst, s); !aiter.Done();
         aiter.Next()) {
      const Arc& arc = aiter.Value();
      if (!fst_io::LabelsFit(arc.ilabel, arc.olabel, s, source)) return false;
      ++*numarcs;
    }
    ++*numstates;
  }
  return true;
}

// Appends the arcs of state `s` in the layout that ArcBytes measures. Narrowing the labels to 16
// bits loses nothing only because CountAndCheck has passed the same graph before.
template <class Arc>
void PutArcs(const fst::Fst<Arc>& fst, typename Arc::StateId s,
             std::string* out) {
  for (fst::ArcIterator<fst::Fst<Arc>> aiter(fst, s); !aiter.Done();
       aiter.Next()) {
    const Arc& arc = aiter.Value();
    Put<uint16_t>(out, static_cast<uint16_t>(arc.ilabel));
    Put<uint16_t>(out, static_cast<uint16_t>(arc.olabel));
    PutWeight<Arc>(out, arc.weight);
    Put<int32_t>(out, arc.nextstate);
  }
}

// Gives ReadVectorFst the base-class return type that a registry entry's reader has.
template <class Arc>
std::unique_ptr<fst::Fst<Arc>> ReadVectorAsFst(
    std::istream& strm, const fst::FstReadOptions& opts) {
  return ReadVectorFst<Arc>(strm, opts);
}

template <class Arc>
std::unique_ptr<fst::Fst<Arc>> ConvertToVector(const fst::Fst<Arc>& fst) {
  return std::make_unique<fst::VectorFst<Arc>>(fst);
}

// The result is false in every case, so that callers can log and return in one statement.
template <class Arc>
bool LogNoWriteMethod(const fst::Fst<Arc>& fst, bool filename_form) {
  LOG("ERROR") << "Fst::Write: No write "
               << (filename_form ? "filename" : "stream") << " method for "
               << fst.Type() << " Fst type";
  return false;
}

}  // namespace

namespace fst_io {

// Bytes from the current position to the end, or -1 when the stream cannot tell; at position 4 of
// a 100-byte file the result is 96. The position is put back, so callers can ask between two
// reads.
int64_t RemainingBytes(std::istream& strm) {
  const std::streampos here = strm.tellg();
  if (here == std::streampos(-1)) {
    // Only the fail bit is dropped, so that a pipe can still be read after the question. The end
    // and bad bits stay for the next read to see.
    strm.clear(strm.rdstate() & ~std::ios::failbit);
    return -1;
  }
  strm.seekg(0, std::ios::end);
  const std::streampos end = strm.tellg();
  if (!strm || end == std::streampos(-1)) {
    // The state is cleared before seeking back, because seekg does nothing on a stream that has
    // failed.
    strm.clear();
    strm.seekg(here);
    return -1;
  }
  strm.seekg(here);
  return static_cast<int64_t>(end - here);
}

// Reads the magic number, the two type names and the fixed fields in file order, leaving the
// stream right behind the header. `header` is filled only after every read has succeeded, so a
// failure leaves it untouched.
bool ReadHeader(std::istream& strm, const std::string& source,
                fst::FstHeader* header) {
  int64_t remaining = RemainingBytes(strm);
  int32_t magic;
  if (!ReadBytes(strm, reinterpret_cast<char*>(&magic), sizeof(magic))) {
    LOG("ERROR") << "FstHeader::Read: Read failed: " << source;
    return false;
  }
  if (magic != kFstMagicNumber) {
    LOG("ERROR") << "FstHeader::Read: Bad FST header: " << source;
    return false;
  }
  // The magic number's four bytes are gone from what the type names can occupy. An unknown length
  // stays -1, which ReadTypeName takes as the sign to use its pipe limit.
  if (remaining >= 0) remaining -= 4;
  std::string fst_type;
  std::string arc_type;
  if (!ReadTypeName(strm, remaining, &fst_type) ||
      !ReadTypeName(strm, remaining, &arc_type)) {
    LOG("ERROR") << "FstHeader::Read: Read failed: " << source;
    return false;
  }
  // Version at offset 0, flags at 4, properties at 8, start state at 16, number of states at 24
  // and number of arcs at 32: 40 bytes without padding, hence the decoding by offset instead of
  // through a struct.
  char fixed[4 + 4 + 8 + 8 + 8 + 8];
  if (!ReadBytes(strm, fixed, sizeof(fixed))) {
    LOG("ERROR") << "FstHeader::Read: Read failed: " << source;
    return false;
  }
  header->SetFstType(fst_type);
  header->SetArcType(arc_type);
  header->SetVersion(Get<int32_t>(fixed));
  header->SetFlags(Get<uint32_t>(fixed + 4));
  header->SetProperties(Get<uint64_t>(fixed + 8));
  header->SetStart(Get<int64_t>(fixed + 16));
  header->SetNumStates(Get<int64_t>(fixed + 24));
  header->SetNumArcs(Get<int64_t>(fixed + 32));
  return true;
}

bool ReadHeaderAndSymbols(std::istream& strm, const fst::FstReadOptions& opts,
                          const std::string& fst_type,
                          const std::string& arc_type, int min_version,
                          fst::FstHeader* header, Symbols* symbols) {
  // A header in the options means that the caller, such as ReadFst, has already read it. The
  // stream must then stand right behind it, since nothing is skipped here.
  if (opts.header != nullptr) {
    *header = *opts.header;
  } else if (!ReadHeader(strm, opts.source, header)) {
    return false;
  }
  if (header->FstType() != fst_type) {
    LOG("ERROR") << "FstImpl::ReadHeader: FST not of type " << fst_type
                 << ", found " << header->FstType() << ": " << opts.source;
    return false;
  }
  if (header->ArcType() != arc_type) {
    LOG("ERROR") << "FstImpl::ReadHeader: Arc not of type " << arc_type
                 << ", found " << header->ArcType() << ": " << opts.source;
    return false;
  }
  if (header->Version() < min_version) {
    LOG("ERROR") << "FstImpl::ReadHeader: Obsolete " << fst_type
                 << " FST version " << header->Version()
                 << ", min_version=" << min_version << ": " << opts.source;
    return false;
  }
  const struct {
    uint32_t flag;
    bool keep;
    const fst::SymbolTable* given;
    std::unique_ptr<fst::SymbolTable>* out;
  } tables[] = {
      {fst::FstHeader::HAS_ISYMBOLS, opts.read_isymbols, opts.isymbols,
       &symbols->input},
      {fst::FstHeader::HAS_OSYMBOLS, opts.read_osymbols, opts.osymbols,
       &symbols->output},
  };
  // The input table comes before the output table in the file, the order in which WriteHeader puts
  // them.
  for (const auto& table : tables) {
    if (header->GetFlags() & table.flag) {
      std::string bytes;
      std::unique_ptr<fst::SymbolTable> read;
      // The table is read even if the options do not want it kept: its bytes lie before the first
      // state, and the stream has to get past them.
      if (CopySymbolTable(strm, &bytes)) {
        std::istringstream copy(bytes);
        read.reset(fst::SymbolTable::Read(copy, opts.source));
      }
      if (read == nullptr) {
        LOG("ERROR") << "FstImpl::ReadHeader: symbol table read failed: "
                     << opts.source;
        return false;
      }
      if (table.keep) *table.out = std::move(read);
    }
    // A table given in the options replaces the one from the file. It is copied, so the caller
    // keeps ownership of its own.
    if (table.given != nullptr) table.out->reset(table.given->Copy());
  }
  return true;
}

template <class Arc>
void WriteHeader(const fst::Fst<Arc>& fst, std::ostream& strm,
                 const fst::FstWriteOptions& opts, const std::string& fst_type,
                 const std::string& arc_type, int version, uint64_t properties,
                 int64_t numstates, int64_t numarcs, fst::FstHeader* header) {
  // These two conditions decide both the header's flags and the writing of the tables, so that a
  // reader finds exactly the tables the flags announce. The tables are written even when the
  // options leave out the header.
  const bool isymbols = fst.InputSymbols() != nullptr && opts.write_isymbols;
  const bool osymbols = fst.OutputSymbols() != nullptr && opts.write_osymbols;
  if (opts.write_header) {
    header->SetFstType(fst_type);
    header->SetArcType(arc_type);
    header->SetVersion(version);
    header->SetProperties(properties);
    uint32_t flags = 0;
    if (isymbols) flags |= fst::FstHeader::HAS_ISYMBOLS;
    if (osymbols) flags |= fst::FstHeader::HAS_OSYMBOLS;
    if (opts.align) flags |= fst::FstHeader::IS_ALIGNED;
    header->SetFlags(flags);
    header->SetStart(fst.Start());
    header->SetNumStates(numstates);
    header->SetNumArcs(numarcs);
    header->Write(strm, opts.source);
  }
  if (isymbols) fst.InputSymbols()->Write(strm);
  if (osymbols) fst.OutputSymbols()->Write(strm);
}

// Runs a writer on the named file, or on standard output for an empty name. The file is truncated
// on opening, so a writer that then refuses the graph leaves it without its earlier content.
template <class Arc>
bool WriteToFile(const fst::Fst<Arc>& fst, const std::string& filename,
                 typename FstFileType<Arc>::Writer write) {
  if (filename.empty()) {
    return write(fst, std::cout, fst::FstWriteOptions("standard output"));
  }
  std::ofstream strm(filename, std::ios_base::out | std::ios_base::binary);
  if (!strm) {
    LOG("ERROR") << "Fst::Write: Can't open file: " << filename;
    return false;
  }
  return write(fst, strm, fst::FstWriteOptions(filename));
}

// Without this check the cast to 16 bits would change labels silently: 65536 would become 0, the
// epsilon label, and -1 would become 65535.
bool LabelsFit(int ilabel, int olabel, int64_t state,
               const std::string& source) {
  for (const int label : {ilabel, olabel}) {
    if (label < 0 || label > kMaxFileLabel) {
      LOG("ERROR") << "Fst::Write: label " << label << " on an arc of state "
                   << state << " does not fit the 16 bits of a graph file "
                   << "(0.." << kMaxFileLabel << "): " << source;
      return false;
    }
  }
  return true;
}

// Must be called straight after the failure, since later library calls may overwrite errno.
std::string LastErrorText() { return std::strerror(errno); }

}  // namespace fst_io

template <class Arc>
void RegisterFstFileType(const std::string& fst_type,
                         const FstFileType<Arc>& functions) {
  // emplace keeps an existing entry, so the first registration of a name wins and a repeated one
  // has no effect.
  Registry<Arc>().emplace(fst_type, functions);
}

// Null for an unknown name. The pointer stays valid as more types are registered, because a map
// does not move its elements.
template <class Arc>
const FstFileType<Arc>* FindFstFileType(const std::string& fst_type) {
  const auto& registry = Registry<Arc>();
  const auto it = registry.find(fst_type);
  return it == registry.end() ? nullptr : &it->second;
}

template <class Arc>
std::unique_ptr<fst::Fst<Arc>> ReadFst(std::istream& strm,
                                       const fst::FstReadOptions& opts) {
  fst::FstHeader header;
  // The caller's options are const, so a copy carries the pointer to the header read here.
  // `header` lives until the reader returns, which is as long as that pointer is needed.
  fst::FstReadOptions with_header(opts);
  if (opts.header == nullptr) {
    if (!fst_io::ReadHeader(strm, opts.source, &header)) return nullptr;
    with_header.header = &header;
  }
  const std::string& fst_type = with_header.header->FstType();
  const FstFileType<Arc>* type = FindFstFileType<Arc>(fst_type);
  // An entry may lack a reader; it is then reported like an unknown type.
  if (type == nullptr || type->read == nullptr) {
    LOG("ERROR") << "Fst::Read: Unknown FST type " << fst_type
                 << " (arc type = " << Arc::Type() << "): " << opts.source;
    return nullptr;
  }
  return type->read(strm, with_header);
}

template <class Arc>
std::unique_ptr<fst::Fst<Arc>> ReadFst(const std::string& filename) {
  if (filename.empty()) {
    return ReadFst<Arc>(std::cin, fst::FstReadOptions("standard input"));
  }
  // Binary mode keeps the bytes as they are. The stream closes when this function returns, so a
  // reader must have taken all it needs by then.
  std::ifstream strm(filename, std::ios_base::in | std::ios_base::binary);
  if (!strm) {
    LOG("ERROR") << "Fst::Read: Can't open file: " << filename;
    return nullptr;
  }
  return ReadFst<Arc>(strm, fst::FstReadOptions(filename));
}

template <class Arc>
bool WriteFst(const fst::Fst<Arc>& fst, std::ostream& strm,
              const fst::FstWriteOptions& opts) {
  // The graph's runtime type name selects the writer, not the static type of the reference.
  const FstFileType<Arc>* type = FindFstFileType<Arc>(fst.Type());
  if (type == nullptr || type->write == nullptr) {
    return LogNoWriteMethod(fst, false);
  }
  return type->write(fst, strm, opts);
}

template <class Arc>
bool WriteFst(const fst::Fst<Arc>& fst, const std::string& filename) {
  // The lookup comes before WriteToFile opens the file, so a type without a writer does not cost
  // an existing file its content.
  const FstFileType<Arc>* type = FindFstFileType<Arc>(fst.Type());
  if (type == nullptr || type->write == nullptr) {
    return LogNoWriteMethod(fst, true);
  }
  return fst_io::WriteToFile(fst, filename, type->write);
}

template <class Arc>
bool WriteShort(const fst::Fst<Arc>& fst, std::ostream& strm,
                const fst::FstWriteOptions& opts) {
  // Same route as WriteFst, but through the entry's write_short function. For the vector form both
  // are WriteVectorFst, so the output is the same.
  const FstFileType<Arc>* type = FindFstFileType<Arc>(fst.Type());
  if (type == nullptr || type->write_short == nullptr) {
    return LogNoWriteMethod(fst, false);
  }
  return type->write_short(fst, strm, opts);
}

template <class Arc>
bool WriteShort(const fst::Fst<Arc>& fst, const std::string& filename) {
  const FstFileType<Arc>* type = FindFstFileType<Arc>(fst.Type());
  if (type == nullptr || type->write_short == nullptr) {
    return LogNoWriteMethod(fst, true);
  }
  return fst_io::WriteToFile(fst, filename, type->write_short);
}

// After the header and symbol tables, each state is stored as its final weight, a 64-bit arc count
// and its arcs. Every problem is logged and gives null, and the partly built graph is freed with
// `result`.
template <class Arc>
std::unique_ptr<fst::VectorFst<Arc>> ReadVectorFst(
    std::istream& strm, const fst::FstReadOptions& opts) {
  using StateId = typename Arc::StateId;
  const std::string& source = opts.source;
  fst::FstHeader header;
  fst_io::Symbols symbols;
  if (!fst_io::ReadHeaderAndSymbols(strm, opts, "vector", Arc::Type(),
                                    kVectorMinVersion, &header, &symbols)) {
    return nullptr;
  }
  // A count of -1 means that the number of states is not known from the header; states are then
  // read until the data ends.
  const int64_t numstates = header.NumStates();
  if (numstates < -1) {
    LOG("ERROR") << "VectorFst::Read: the header's number of states "
                 << numstates << " is not a state count: " << source;
    return nullptr;
  }
  const int64_t remaining = fst_io::RemainingBytes(strm);
  // A state takes at least its weight and arc count, 12 bytes with a float weight. With 100 bytes
  // left, more than 100 / 12 = 8 states cannot be there. Dividing avoids the overflow that
  // multiplying a huge count could cause.
  const int64_t state_bytes = WeightBytes<Arc>() + 8;
  if (numstates >= 0 && remaining >= 0 && numstates > remaining / state_bytes) {
    LOG("ERROR") << "VectorFst::Read: unexpected end of file: " << source;
    return nullptr;
  }
  auto result = std::make_unique<fst::VectorFst<Arc>>();
  if (numstates > 0) {
    // Beyond the file or a state id, the count fails in the loop below.
    result->ReserveStates(static_cast<StateId>(std::min<int64_t>(
        {numstates, std::numeric_limits<StateId>::max(),
         remaining >= 0 ? remaining / state_bytes : kMaxReserveOnPipe})));
  }
  int64_t left = remaining;  // File bytes not yet read, when known.
  int64_t max_nextstate = -1;
  std::vector<char> piece;
  char state_head[WeightBytes<Arc>() + 8];
  for (int64_t s = 0; numstates == -1 || s < numstates; ++s) {
    // Looking ahead at a state boundary tells a regular end from a cut-off state: only the former
    // stops the loop, while an end inside a state fails in the read below. The end bit is cleared
    // because this end is expected.
    if (numstates == -1 && strm.peek() == std::char_traits<char>::eof()) {
      strm.clear();
      break;
    }
    if (!ReadBytes(strm, state_head, sizeof(state_head))) {
      if (numstates >= 0 && strm.gcount() == 0) {
        LOG("ERROR") << "VectorFst::Read: unexpected end of file: " << source;
      } else {
        LOG("ERROR") << "VectorFst::Read: read failed: " << source;
      }
      return nullptr;
    }
    // Tested before AddState, so that the new id still fits StateId; this also covers a count of
    // -1, where the header sets no limit.
    if (s >= std::numeric_limits<StateId>::max()) {
      LOG("ERROR") << "VectorFst::Read: more states than a state id counts: "
                   << source;
      return nullptr;
    }
    if (left >= 0) left -= state_bytes;
    const int64_t narcs = Get<int64_t>(state_head + WeightBytes<Arc>());
    // With 24 bytes left and 12 per arc, a count above 2 is refused before anything is reserved.
    // On a pipe `left` stays -1 and only a negative count is caught here.
    if (narcs < 0 ||
        (left >= 0 && narcs > left / static_cast<int64_t>(ArcBytes<Arc>()))) {
      LOG("ERROR") << "VectorFst::Read: read failed: " << source;
      return nullptr;
    }
    const StateId state = result->AddState();
    result->SetFinal(state, GetWeight<Arc>(state_head));
    if (narcs > 0) {
      result->ReserveArcs(state, static_cast<size_t>(
          left >= 0 ? narcs : std::min(narcs, kMaxReserveOnPipe)));
    }
    // 10000 arcs are read as 4096, 4096 and 1808. The buffer thus stays small, and a false count
    // on a pipe ends at the first piece that comes up short.
    for (int64_t done = 0; done < narcs;) {
      const int64_t n = std::min(kArcsPerPiece, narcs - done);
      piece.resize(static_cast<size_t>(n) * ArcBytes<Arc>());
      if (!ReadBytes(strm, piece.data(), piece.size())) {
        LOG("ERROR") << "VectorFst::Read: read failed: " << source;
        return nullptr;
      }
      for (const char* in = piece.data(); in != piece.data() + piece.size();
           in += ArcBytes<Arc>()) {
        const Arc arc(Get<uint16_t>(in), Get<uint16_t>(in + 2),
                      GetWeight<Arc>(in + 4),
                      Get<int32_t>(in + 4 + WeightBytes<Arc>()));
        if (arc.nextstate < 0) {
          LOG("ERROR") << "VectorFst::Read: arc of state " << s
                       << " to the negative state " << arc.nextstate << ": "
                       << source;
          return nullptr;
        }
        // An arc may lead to a state that has not been read yet, so only the highest destination
        // is noted here and compared once the number of states is known.
        max_nextstate = std::max<int64_t>(max_nextstate, arc.nextstate);
        result->AddArc(state, arc);
      }
      done += n;
    }
    if (left >= 0) left -= narcs * static_cast<int64_t>(ArcBytes<Arc>());
  }
  // The states actually added are what counts, since the header may have said -1.
  const int64_t read_states = result->NumStates();
  if (max_nextstate >= read_states) {
    LOG("ERROR") << "VectorFst::Read: an arc leads to state " << max_nextstate
                 << " of a graph of " << read_states << " states: " << source;
    return nullptr;
  }
  // kNoStateId is allowed and means no start state. In a graph without states it is the only value
  // that passes, as 0 is already out of range there.
  if (header.Start() < fst::kNoStateId || header.Start() >= read_states) {
    LOG("ERROR") << "VectorFst::Read: start state " << header.Start()
                 << " of a graph of " << read_states << " states: " << source;
    return nullptr;
  }
  // The start state and symbols are set before the properties, because changing a graph also
  // updates its property bits and would alter those taken from the header.
  result->SetStart(static_cast<StateId>(header.Start()));
  result->SetInputSymbols(symbols.input.get());
  result->SetOutputSymbols(symbols.output.get());
  // The properties the writer knew, as the library's own reader keeps them.
  result->SetProperties(header.Properties() | kVectorStaticProperties,
                        fst::kFstProperties);
  return result;
}

template <class Arc>
bool WriteVectorFst(const fst::Fst<Arc>& fst, std::ostream& strm,
                    const fst::FstWriteOptions& opts) {
  // The counts go into the header, so they are taken before it is written;
  // counting first also works on a stream that cannot seek back.
  int64_t numstates;
  int64_t numarcs;
  if (!CountAndCheck(fst, opts.source, &numstates, &numarcs)) return false;
  // With `false` only the properties already known are returned; none are computed for the sake of
  // the header.
  const uint64_t properties =
      fst.Properties(fst::kCopyProperties, false) | kVectorStaticProperties;
  fst::FstHeader header;
  fst_io::WriteHeader(fst, strm, opts, "vector", Arc::Type(),
                      kVectorWriteVersion, properties, numstates, numarcs,
                      &header);
  int64_t written = 0;
  // One buffer serves all states, and each state goes out in a single write.
  std::string bytes;
  for (fst::StateIterator<fst::Fst<Arc>> siter(fst); !siter.Done();
       siter.Next()) {
    const auto s = siter.Value();
    bytes.clear();
    // Weight, arc count, arcs: the order in which ReadVectorFst takes a state apart.
    PutWeight<Arc>(&bytes, fst.Final(s));
    Put<int64_t>(&bytes, static_cast<int64_t>(fst.NumArcs(s)));
    PutArcs(fst, s, &bytes);
    strm.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ++written;
  }
  // Flushing here brings out errors such as a full disk while they can still be reported; the file
  // stream's destructor would drop them.
  strm.flush();
  // A failed write leaves the stream in its failed state, so this one test also covers the writes
  // in the loop.
  if (!strm) {
    LOG("ERROR") << "VectorFst::Write: write failed: " << opts.source << ", "
                 << fst_io::LastErrorText();
    return false;
  }
  // The header already holds the count from the first pass. If the second pass met a different
  // number of states, header and body disagree and the output must not be taken as valid.
  if (written != numstates) {
    LOG("ERROR") << "Inconsistent number of states observed during write";
    return false;
  }
  return true;
}

// The templates are defined in this source file, so other files can link only against the arc
// types instantiated here. A further arc type needs a line below and one for VectorFileType at the
// end.
#define ZELVAR_FST_IO_INSTANTIATE(Arc)                                        \
  template std::unique_ptr<fst::Fst<Arc>> ReadFst<Arc>(                       \
      std::istream&, const fst::FstReadOptions&);                             \
  template std::unique_ptr<fst::Fst<Arc>> ReadFst<Arc>(const std::string&);   \
  template bool WriteFst<Arc>(const fst::Fst<Arc>&, std::ostream&,            \
                              const fst::FstWriteOptions&);                   \
  template bool WriteFst<Arc>(const fst::Fst<Arc>&, const std::string&);      \
  template bool WriteShort<Arc>(const fst::Fst<Arc>&, std::ostream&,          \
                                const fst::FstWriteOptions&);                 \
  template bool WriteShort<Arc>(const fst::Fst<Arc>&, const std::string&);    \
  template std::unique_ptr<fst::VectorFst<Arc>> ReadVectorFst<Arc>(           \
      std::istream&, const fst::FstReadOptions&);                             \
  template bool WriteVectorFst<Arc>(const fst::Fst<Arc>&, std::ostream&,      \
                                    const fst::FstWriteOptions&);             \
  template void RegisterFstFileType<Arc>(const std::string&,                  \
                                         const FstFileType<Arc>&);            \
  template const FstFileType<Arc>* FindFstFileType<Arc>(const std::string&);  \
  template bool fst_io::WriteToFile<Arc>(const fst::Fst<Arc>&,               \
                                         const std::string&,                  \
                                         typename FstFileType<Arc>::Writer);  \
  template void fst_io::WriteHeader<Arc>(                                     \
      const fst::Fst<Arc>&, std::ostream&, const fst::FstWriteOptions&,       \
      const std::string&, const std::string&, int, uint64_t, int64_t, int64_t, \
      fst::FstHeader*);

ZELVAR_FST_IO_INSTANTIATE(fst::StdArc)
ZELVAR_FST_IO_INSTANTIATE(fst::LogArc)
ZELVAR_FST_IO_INSTANTIATE(fst::Log64Arc)
#undef ZELVAR_FST_IO_INSTANTIATE

// The vector form's entry for the registry (fst_types.cc registers it).
template <class Arc>
FstFileType<Arc> VectorFileType() {
  FstFileType<Arc> type;
  type.read = &ReadVectorAsFst<Arc>;
  type.write = &WriteVectorFst<Arc>;
  // The vector form has no separate short form, so both writers are the same function.
  type.write_short = &WriteVectorFst<Arc>;
  type.convert = &ConvertToVector<Arc>;
  return type;
}

// Instantiated apart from the macro, which is used above before VectorFileType is defined.
template FstFileType<fst::StdArc> VectorFileType<fst::StdArc>();
template FstFileType<fst::LogArc> VectorFileType<fst::LogArc>();
template FstFileType<fst::Log64Arc> VectorFileType<fst::Log64Arc>();

}  // namespace zelvar
