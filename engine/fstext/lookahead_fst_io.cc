#include "engine/fstext/lookahead_fst_io.h"

#include <cstring>
#include <sstream>
#include <string>

#include "base/log_lite.h"
#include "engine/fstext/const_fst_io.h"
#include "engine/fstext/fst_records.h"

namespace zelvar {
namespace {

constexpr uint16_t kFileNoLabel = 65535;

// Reads the add-on section of a 16-bit file and appends the same section in
// the library's own form (`int` label fields). Counts are checked against
// the bytes left in the file, where known, before they grow anything. The
// reachability data must hold one interval set per state of the inner graph
// (`num_states`), each of sorted, non-overlapping intervals: composition
// indexes the sets by state and searches the intervals by bisection.
class AddOnWidener {
 public:
  AddOnWidener(std::istream* strm, int64_t left, int64_t num_states)
      : strm_(strm), left_(left), num_states_(num_states) {}

  // The add-on presence byte and, per side, its presence byte and data.
  // False with Error() set on failure. The library's matcher takes its data
  // from the add-on without looking, so a file without one is refused.
  bool WidenPair(bool label_data, std::string* out) {
    bool have_addon;
    if (!CopyBool(&have_addon, out)) return Fail("Read failed");
    if (!have_addon) return Fail("the file holds no look-ahead data");
    for (int side = 0; side < 2; ++side) {
      bool have_side;
      if (!CopyBool(&have_side, out)) return Fail("Read failed");
      if (have_side && label_data && !WidenReachability(out)) {
        return Fail(error_ != nullptr ? error_ : "Read failed");
      }
    }
    return true;
  }

  const char* Error() const { return error_; }

 private:
  bool Fail(const char* error) {
    error_ = error;
    return false;
  }

  template <typename T>
  bool Read(T* value) {
    strm_->read(reinterpret_cast<char*>(value), sizeof(T));
    if (strm_->gcount() != static_cast<std::streamsize>(sizeof(T))) {
      return false;
    }
    if (left_ >= 0) left_ -= sizeof(T);
    return true;
  }

  bool CopyBool(bool* value, std::string* out) {
    uint8_t byte;
    if (!Read(&byte) || byte > 1) return false;
    *value = byte != 0;
    fst_records::Put<bool>(out, *value);
    return true;
  }

  // A count of records of `bytes` each: not negative and within the file.
  bool ReadCount(int64_t bytes, int64_t* count, std::string* out) {
    if (!Read(count) || *count < 0) return false;
    if (left_ >= 0 && *count > left_ / bytes) return false;
    fst_records::Put<int64_t>(out, *count);
    return true;
  }

  // A label field whose 65535 is the library's no-label.
  bool WidenNoLabelField(std::string* out) {
    uint16_t value;
    if (!Read(&value)) return false;
    fst_records::Put<int32_t>(
        out, value == kFileNoLabel ? fst::kNoLabel : static_cast<int>(value));
    return true;
  }

  bool WidenPlainField(std::string* out) {
    uint16_t value;
    if (!Read(&value)) return false;
    fst_records::Put<int32_t>(out, value);
    return true;
  }

  bool WidenReachability(std::string* out) {
    bool reach_input;
    bool keep_relabel_data;
    if (!CopyBool(&reach_input, out) || !CopyBool(&keep_relabel_data, out)) {
      return false;
    }
    if (keep_relabel_data) {
      int64_t pairs;
      if (!ReadCount(4, &pairs, out)) return false;
      for (int64_t i = 0; i < pairs; ++i) {
        if (!WidenNoLabelField(out) || !WidenPlainField(out)) return false;
      }
    }
    if (!WidenNoLabelField(out)) return false;  // The final label.
    int64_t sets;
    if (!ReadCount(8 + 2, &sets, out)) return false;
    if (sets != num_states_) {
      return Fail("the reachability data do not hold one interval set per "
                  "state");
    }
    for (int64_t s = 0; s < sets; ++s) {
      int64_t intervals;
      if (!ReadCount(4, &intervals, out)) return false;
      uint16_t last_end = 0;
      for (int64_t i = 0; i < intervals; ++i) {
        uint16_t begin;
        uint16_t end;
        if (!Read(&begin) || !Read(&end)) return false;
        if (begin > end || begin < last_end) {
          return Fail("an interval set is not sorted or an interval ends "
                      "before it begins");
        }
        last_end = end;
        fst_records::Put<int32_t>(out, begin);
        fst_records::Put<int32_t>(out, end);
      }
      if (!WidenNoLabelField(out)) return false;  // The set's point count.
    }
    return true;
  }

  std::istream* strm_;
  int64_t left_;
  int64_t num_states_;
  const char* error_ = nullptr;
};

// The library's reader of one type, called on the widened stream.
using LibraryReader = fst::StdFst* (*)(std::istream&,
                                       const fst::FstReadOptions&);

template <class MatcherFst>
fst::StdFst* LibraryRead(std::istream& strm, const fst::FstReadOptions& opts) {
  return MatcherFst::Read(strm, opts);
}

const struct {
  const char* type;
  bool label_data;
  LibraryReader read;
} kTypes[] = {
    {fst::arc_lookahead_fst_type, false,
     &LibraryRead<fst::StdArcLookAheadFst>},
    {fst::ilabel_lookahead_fst_type, true,
     &LibraryRead<fst::StdILabelLookAheadFst>},
    {fst::olabel_lookahead_fst_type, true,
     &LibraryRead<fst::StdOLabelLookAheadFst>},
};

std::unique_ptr<fst::StdFst> ReadAsFst(std::istream& strm,
                                       const fst::FstReadOptions& opts) {
  return ReadLookAheadFst(strm, opts);
}

}  // namespace

std::unique_ptr<fst::StdFst> ReadLookAheadFst(
    std::istream& strm, const fst::FstReadOptions& opts) {
  const std::string& source = opts.source;
  fst::FstHeader header;
  if (opts.header != nullptr) {
    header = *opts.header;
  } else if (!fst_io::ReadHeader(strm, source, &header)) {
    return nullptr;
  }
  const auto* type = std::begin(kTypes);
  while (type != std::end(kTypes) && header.FstType() != type->type) ++type;
  if (type == std::end(kTypes)) {
    LOG("ERROR") << "Fst::Read: Unknown FST type " << header.FstType()
                 << " (arc type = " << fst::StdArc::Type() << "): " << source;
    return nullptr;
  }
  fst::FstReadOptions with_header(opts);
  with_header.header = &header;
  fst_io::Symbols symbols;
  fst::FstHeader checked;
  if (!fst_io::ReadHeaderAndSymbols(strm, with_header, type->type,
                                    fst::StdArc::Type(), 1, &checked,
                                    &symbols)) {
    return nullptr;
  }
  int32_t magic = 0;
  strm.read(reinterpret_cast<char*>(&magic), sizeof(magic));
  if (strm.gcount() != sizeof(magic) || magic != fst::kAddOnMagicNumber) {
    LOG("ERROR") << "AddOnImpl::Read: Bad add-on header: " << source;
    return nullptr;
  }
  std::unique_ptr<const_fst_io::NarrowConst<fst::StdArc>> inner =
      const_fst_io::ReadNarrowConst<fst::StdArc>(strm,
                                                 fst::FstReadOptions(source));
  if (inner == nullptr) return nullptr;
  std::string after;
  AddOnWidener widener(&strm, fst_io::RemainingBytes(strm),
                       static_cast<int64_t>(inner->states.size()));
  if (!widener.WidenPair(type->label_data, &after)) {
    LOG("ERROR") << "LookAheadFst::Read: " << widener.Error() << ": "
                 << source;
    return nullptr;
  }
  // The outer header and the magic number in the library's form.
  std::ostringstream before;
  checked.Write(before, source);
  if (symbols.input) symbols.input->Write(before);
  if (symbols.output) symbols.output->Write(before);
  before.write(reinterpret_cast<const char*>(&magic), sizeof(magic));
  std::unique_ptr<std::streambuf> buf = const_fst_io::WideningStream<
      fst::StdArc>(std::move(inner), before.str(), std::move(after));
  std::istream wide(buf.get());
  fst::FstReadOptions wide_opts(source);
  wide_opts.mode = fst::FstReadOptions::READ;
  std::unique_ptr<fst::StdFst> result(type->read(wide, wide_opts));
  if (result == nullptr) {
    LOG("ERROR") << "LookAheadFst::Read: Read failed: " << source;
  }
  return result;
}

FstFileType<fst::StdArc> LookAheadFileType() {
  FstFileType<fst::StdArc> type;
  type.read = &ReadAsFst;
  return type;
}

}  // namespace zelvar
