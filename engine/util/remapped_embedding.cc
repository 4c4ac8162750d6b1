#include "engine/util/remapped_embedding.h"

#include <cerrno>
#include <charconv>
#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "base/file/file.h"
#include "base/flags_lite.h"
#include "base/log_lite.h"
#include "base/openfst.h"
#include "base/string_util.h"
#include "grammar/grammar_util.h"

// Defined with the other start-up flags of the system.
DECLARE_bool(binary_symbol);
DECLARE_int32(embedding_dim);

namespace zelvar {
namespace {

// One non-empty line of a text file, with its 1-based number in the file
// (empty lines are skipped but counted).
struct NumberedLine {
  size_t number;
  StringPiece text;
};

std::vector<NumberedLine> NonEmptyLines(const std::string& content) {
  std::vector<NumberedLine> lines;
  size_t start = 0;
  size_t number = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    ++number;
    if (end > start) {
      lines.push_back({number, StringPiece(content.data() + start, end - start)});
    }
    start = end + 1;
  }
  return lines;
}

// The fields of a line between runs of spaces, as views into the line.
void SplitFields(const StringPiece& line, std::vector<StringPiece>* fields) {
  fields->clear();
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) fields->push_back(StringPiece(line.data() + start, i - start));
  }
}

// The leading number of a field (strtod rules: leading white space skipped,
// trailing characters ignored). The field lies inside a NUL-terminated text;
// a parse that ends beyond the field (white space carried it into the next
// line) does not count. False when the field does not start with a number
// or the value does not fit a float.
bool ParseFloat(const StringPiece& field, float* value) {
  // Fast path for plain decimal fields (the writer's "%f" form): the same
  // correctly rounded double as strtod. Hexadecimal forms, a leading '+' or
  // white space, and values out of range go the strtod way.
  const char* first = field.data();
  const char* last = first + field.size();
  if (first < last && (*first == '-' || *first == '.' ||
                       (*first >= '0' && *first <= '9'))) {
    double parsed = 0.0;
    const std::from_chars_result result = std::from_chars(first, last, parsed);
    if (result.ec == std::errc() &&
        (result.ptr == last || (*result.ptr != 'x' && *result.ptr != 'X')) &&
        std::fabs(parsed) <= FLT_MAX) {
      *value = static_cast<float>(parsed);
      return true;
    }
  }
  char* end = nullptr;
  errno = 0;
  const double parsed = strtod(field.data(), &end);
  if (end == field.data() || end > field.data() + field.size()) return false;
  if (std::isfinite(parsed) && std::fabs(parsed) > FLT_MAX) return false;
  if (errno == ERANGE && std::fabs(parsed) == HUGE_VAL) return false;
  *value = static_cast<float>(parsed);
  return true;
}

// The leading decimal integer of a field, within 32 bits.
bool ParseInt(const StringPiece& field, int32_t* value) {
  char* end = nullptr;
  errno = 0;
  const long long parsed = strtoll(field.data(), &end, 10);
  if (end == field.data() || end > field.data() + field.size()) return false;
  if (errno == ERANGE || parsed < INT32_MIN || parsed > INT32_MAX) return false;
  *value = static_cast<int32_t>(parsed);
  return true;
}

std::unique_ptr<fst::SymbolTable> LoadSymbols(const std::string& path) {
  if (FLAGS_binary_symbol) return GrammarUtil::LoadEncodedSymbolTable(path);
  return std::unique_ptr<fst::SymbolTable>(fst::SymbolTable::ReadText(path));
}

// Token -> matrix row, with the line that set each token for messages.
struct Vocabulary {
  std::unordered_map<std::string, int32_t> ids;
  std::unordered_map<std::string, size_t> line_of;
};

Vocabulary ReadVocabulary(const std::string& path) {
  std::string content;
  if (!File::ReadFileToString(path, &content)) {
    LOG("FATAL") << "Could not read vocab from file " << path;
  }
  const std::vector<NumberedLine> lines = NonEmptyLines(content);
  LOG("INFO") << "Read " << lines.size() << " lines from vocab file " << path;
  Vocabulary vocabulary;
  std::vector<StringPiece> fields;
  for (const NumberedLine& line : lines) {
    SplitFields(line.text, &fields);
    if (fields.size() != 1 && fields.size() != 2) {
      LOG("ERROR") << "bad line:" << line.text.as_string();
      continue;
    }
    // A lone id belongs to the space token, which the splitting dropped.
    const std::string token = fields.size() == 2 ? fields[0].as_string() : " ";
    int32_t id = 0;
    if (!ParseInt(fields.back(), &id)) {
      LOG("FATAL") << "Vocab file " << path << ", line " << line.number
                   << ": id \"" << fields.back().as_string()
                   << "\" is not a 32-bit integer";
    }
    vocabulary.ids[token] = id;
    vocabulary.line_of[token] = line.number;
  }
  return vocabulary;
}

// Rows of the embedding matrix, one per vocabulary entry; rows the matrix
// file does not give stay zero.
std::vector<std::vector<float>> ReadMatrix(const std::string& path,
                                           size_t rows, size_t dim) {
  std::vector<std::vector<float>> matrix(rows, std::vector<float>(dim, 0.0f));
  std::string content;
  if (!File::ReadFileToString(path, &content)) return matrix;
  const std::vector<NumberedLine> lines = NonEmptyLines(content);
  std::vector<StringPiece> fields;
  for (size_t row = 0; row < lines.size(); ++row) {
    const NumberedLine& line = lines[row];
    if (row >= rows) {
      LOG("FATAL") << "Embedding matrix " << path << ", line " << line.number
                   << ": more rows than the vocabulary's " << rows
                   << " entries";
    }
    SplitFields(line.text, &fields);
    if (fields.size() > dim) {
      LOG("FATAL") << "Embedding matrix " << path << ", line " << line.number
                   << ": " << fields.size() << " values, more than "
                   << "embedding_dim " << dim;
    }
    for (size_t k = 0; k < fields.size(); ++k) {
      if (!ParseFloat(fields[k], &matrix[row][k])) {
        LOG("FATAL") << "Embedding matrix " << path << ", line "
                     << line.number << ": value \"" << fields[k].as_string()
                     << "\" is not a number";
      }
    }
  }
  return matrix;
}

// The vocabulary id of a token; a token the vocabulary lacks is added with
// id 0 and takes row 0.
int32_t IdOrZero(const std::string& token, Vocabulary* vocabulary) {
  return vocabulary->ids.emplace(token, 0).first->second;
}

}  // namespace

bool load_remapped_embedding(const std::string& path, EmbeddingTable* table) {
  std::string content;
  if (!File::ReadFileToString(path, &content)) {
    LOG("ERROR") << "embedding path : " << path;
    return false;
  }
  if (FLAGS_embedding_dim <= 0) return true;
  const size_t dim = static_cast<size_t>(FLAGS_embedding_dim);
  std::vector<StringPiece> fields;
  std::vector<float> values(dim);
  for (const NumberedLine& line : NonEmptyLines(content)) {
    SplitFields(line.text, &fields);
    if (fields.empty()) continue;  // spaces only
    if (fields.size() - 1 < dim) {
      LOG("ERROR") << "Embedding file " << path << ", line " << line.number
                   << ": " << fields.size() - 1 << " values, expected "
                   << dim;
      return false;
    }
    for (size_t k = 0; k < dim; ++k) {
      if (!ParseFloat(fields[k + 1], &values[k])) {
        LOG("ERROR") << "Embedding file " << path << ", line " << line.number
                     << ": value \"" << fields[k + 1].as_string()
                     << "\" is not a number";
        return false;
      }
    }
    std::vector<float>& vector = (*table)[fields[0].as_string()];
    vector.insert(vector.end(), values.begin(), values.end());
  }
  return true;
}

void remap_embedding(const std::string& symbol_table_path,
                     const std::string& vocabulary_path,
                     const std::string& matrix_path,
                     const std::string& output_path) {
  std::unique_ptr<fst::SymbolTable> symbols = LoadSymbols(symbol_table_path);
  if (symbols == nullptr) {
    LOG("FATAL") << "Could not read symbol table from file "
                 << symbol_table_path;
  }
  Vocabulary vocabulary = ReadVocabulary(vocabulary_path);
  const size_t rows = vocabulary.ids.size();
  // "[UNK]" and every character outside the vocabulary take row 0.
  if (rows == 0) {
    LOG("FATAL") << "Vocab file " << vocabulary_path << " has no entries";
  }
  for (const auto& entry : vocabulary.ids) {
    if (entry.second < 0 || static_cast<size_t>(entry.second) >= rows) {
      LOG("FATAL") << "Vocab file " << vocabulary_path << ", line "
                   << vocabulary.line_of[entry.first] << ": id "
                   << entry.second << " outside the matrix's rows 0 to "
                   << rows - 1;
    }
  }
  const size_t dim = static_cast<size_t>(std::max(FLAGS_embedding_dim, 0));
  const std::vector<std::vector<float>> matrix =
      ReadMatrix(matrix_path, rows, dim);

  EmbeddingTable output;
  output["[UNK]"] = matrix[IdOrZero("[UNK]", &vocabulary)];
  std::vector<std::string> characters;
  for (size_t i = 0; i < symbols->NumSymbols(); ++i) {
    const std::string symbol = symbols->Find(symbols->GetNthKey(i));
    if (symbol.empty() || symbol[0] == '#' || symbol[0] == '$' ||
        symbol[0] == '<' || vocabulary.ids.count(symbol) == 0) {
      continue;
    }
    characters.clear();
    SplitUTF8String(symbol, &characters);  // keeps what splits on error
    for (const std::string& character : characters) {
      if (output.count(character) != 0) continue;
      output[character] = matrix[IdOrZero(character, &vocabulary)];
    }
  }

  std::string content;
  for (const auto& entry : output) {
    content += entry.first;
    for (float value : entry.second) content += StringPrintf(" %f", value);
    content += '\n';
  }
  if (!File::WriteStringToFile(content, output_path, false)) {
    LOG("ERROR") << "Could not write the remapped embedding to "
                 << output_path;
  }
}

}  // namespace zelvar
