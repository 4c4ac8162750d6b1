#include "grammar/grammar_util.h"

#include <cstring>
#include <sstream>

#include "base/file/file.h"
#include "base/log_lite.h"
#include "base/openfst.h"
#include "util/encode/zlib_util.h"

namespace zelvar {
namespace {

const int32_t kSymbolTableMagic = 2125658996;

// Reads fixed-size little-endian fields from a byte string, failing (and
// staying failed) instead of reading past its end.
class FieldReader {
 public:
  explicit FieldReader(const std::string& bytes) : bytes_(bytes) {}

  template <typename T>
  bool Read(T* value) {
    if (!Skip(sizeof(T))) return false;
    memcpy(value, bytes_.data() + position_ - sizeof(T), sizeof(T));
    return true;
  }

  bool Skip(int64_t count) {
    if (count < 0 || count > static_cast<int64_t>(bytes_.size() - position_)) {
      return false;
    }
    position_ += static_cast<size_t>(count);
    return true;
  }

 private:
  const std::string& bytes_;
  size_t position_ = 0;
};

// Whether every length and count of the binary symbol-table form fits the
// bytes. The library's reader allocates each name as its stored length
// says, so a garbled file is refused here, before it can ask for gigabytes.
bool FitsBinarySymbolTable(const std::string& bytes) {
  FieldReader reader(bytes);
  int32_t magic = 0, name_length = 0;
  int64_t available_key = 0, count = 0;
  if (!reader.Read(&magic) || magic != kSymbolTableMagic) return false;
  if (!reader.Read(&name_length) || !reader.Skip(name_length)) return false;
  if (!reader.Read(&available_key) || !reader.Read(&count) || count < 0) {
    return false;
  }
  for (int64_t i = 0; i < count; ++i) {
    int32_t length = 0;
    int64_t key = 0;
    if (!reader.Read(&length) || !reader.Skip(length) || !reader.Read(&key)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::unique_ptr<fst::SymbolTable> GrammarUtil::LoadEncodedSymbolTable(
    const std::string& path) {
  std::string encoded;
  File::ReadFileToStringOrDie(path, &encoded);
  std::string decoded;
  ZlibStringUnCompress(encoded, &decoded);
  if (!FitsBinarySymbolTable(decoded)) {
    LOG("ERROR") << "Not an encoded symbol table: " << path;
    return nullptr;
  }
  std::istringstream stream(decoded);
  return std::unique_ptr<fst::SymbolTable>(
      fst::SymbolTable::Read(stream, path));
}

}  // namespace zelvar
