#include "grammar/grammar_util.h"

#include <cstring>
#include <sstream>
#include <vector>

#include "base/file/file.h"
#include "base/log_lite.h"
#include "base/openfst.h"
#include "base/string_util.h"
#include "util/encode/scrambler.h"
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

// The text's lines (split at LF, empty pieces dropped), each split at TAB
// into its non-empty fields; calls on_entry for lines of exactly two fields
// and logs the others.
template <typename OnEntry>
void ForEachTwoFieldLine(const std::string& text, OnEntry on_entry) {
  std::vector<std::string> lines;
  lines.reserve(10000);
  SplitStringToVector(text, '\n', &lines);
  std::vector<std::string> fields;
  for (const std::string& line : lines) {
    SplitStringToVector(line, '\t', &fields);
    if (fields.size() != 2) {
      LOG("WARNING") << "Bad line:" << line;
      continue;
    }
    on_entry(fields[0], fields[1]);
  }
}

}  // namespace

void GrammarUtil::LoadDict(const std::string& path, bool scrambled,
                           PronunciationDict* dict) {
  if (!File::Exists(path)) {
    LOG("WARNING") << "DecryptAndLoadDict can not find the requested file "
                   << path;
    return;
  }
  std::string text;
  File::ReadFileToStringOrDie(path, &text);
  if (scrambled) text = Decrypt(text);
  // Before the separator line, known words gain further pronunciations;
  // after it only new words enter, each with its first pronunciation.
  bool extend = true;
  ForEachTwoFieldLine(text, [&](const std::string& word,
                                const std::string& pronunciation) {
    if (StartsWithASCII(word, "===", true)) {
      extend = false;
      return;
    }
    auto it = dict->find(word);
    if (it == dict->end()) {
      (*dict)[word].insert(pronunciation);
    } else if (extend) {
      it->second.insert(pronunciation);
    }
  });
  if (dict->empty()) {
    LOG("WARNING") << "There is no valid entry found in " << path;
  }
}

void GrammarUtil::LoadHomo(const std::string& path, HomophoneTable* table) {
  if (!File::Exists(path)) {
    LOG("WARNING") << "Word_homophone can not find the requested file "
                   << path;
    return;
  }
  std::string text;
  File::ReadFileToStringOrDie(path, &text);
  ForEachTwoFieldLine(text, [&](const std::string& word,
                                const std::string& homophone) {
    table->emplace(word, homophone);
  });
  if (table->empty()) {
    LOG("WARNING") << "There is no valid homo word pair found in " << path;
  }
}

std::unique_ptr<PhoneSequenceTable> GrammarUtil::LoadPhoneSequence(
    const std::string& path, bool compressed) {
  if (!File::Exists(path)) {
    LOG("WARNING") << "Can not find the phone sequence file " << path;
    return nullptr;
  }
  auto table = std::make_unique<PhoneSequenceTable>();
  std::string text;
  File::ReadFileToStringOrDie(path, &text);
  if (compressed) {
    std::string decompressed;
    ZlibStringUnCompress(text, &decompressed);
    text.swap(decompressed);
  }
  ForEachTwoFieldLine(text, [&](const std::string& id,
                                const std::string& phones) {
    table->emplace(StringToInt(id), phones);
  });
  if (table->empty()) {
    LOG("WARNING") << "There is no valid phone sequence pair found in "
                   << path;
  } else {
    LOG("INFO") << "Phone sequence map size : " << table->size();
  }
  return table;
}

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
