/*
 * Turns configuration text into typed values and renders numeric data as short text.
 * ReadConfigFile yields trimmed lines without comments; ConfigLine::ParseLine splits such a line
 * into key and value pairs, each stored with a used flag that starts false. The GetValue overloads
 * set that flag on success, so HasUnusedValues and UnusedValues mean something only after the
 * caller has asked for every key it knows. ParseFromString works on a plain option string instead
 * and removes what it consumes. Both routes share the string converters at the top, while the
 * statistics functions depend only on the printing helpers.
 */
#include "engine/nnet3/nnet-parse.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iomanip>
#include <limits>

#include "util/io-funcs.h"
#include "util/kaldi-error.h"
#include "util/text-utils.h"

namespace kaldi {
namespace nnet3 {
namespace {

// The cast matters because std::isspace is undefined for negative values, which a plain char can
// hold for non-ASCII bytes.
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)); }
bool IsSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

// First character decides: T/t true, F/f false; anything else fails.
bool ConvertStringToBool(const std::string& text, bool* out) {
  if (text.empty()) return false;
  switch (text[0]) {
    case 'T':
    case 't':
      *out = true;
      return true;
    case 'F':
    case 'f':
      *out = false;
      return true;
    default:
      return false;
  }
}

// Integers separated by ":" or ",".
bool ConvertStringToInt32Vector(const std::string& text, bool omit_empty,
                                std::vector<int32_t>* out) {
  // Callers differ on omit_empty: ConfigLine::GetValue passes true, ParseFromString passes false.
  return SplitStringToIntegers(text, ":,", omit_empty, out);
}

// Writes f in few characters: no decimals from 10 to 10000, one from about
// 1, two from 0.01, else one significant digit.
void PrintFloatSuccinctly(std::ostream& os, float f) {
  const float a = std::fabs(f);
  if (a < 10000 && a >= 10) {
    os << std::fixed << std::setprecision(0) << f;
  } else if (a >= 0.995) {
    // The bound sits just below 1 because of rounding: 0.996 prints as "1.0" here, while 0.994
    // goes to the next branch and prints as "0.99".
    os << std::fixed << std::setprecision(1) << f;
  } else if (a >= 0.01) {
    os << std::fixed << std::setprecision(2) << f;
  } else {
    // Relies on the default float notation, where precision counts significant digits: 0.00123
    // prints as "0.001". Fixed notation would give "0.0".
    os << std::setprecision(1) << f;
  }
  // Puts the stream back to default notation and six digits, whatever it had before, so the next
  // call can rely on the default in its last branch.
  os.unsetf(std::ios_base::floatfield);
  os << std::setprecision(6);
}

// Splits the option string, finds the first "name=" piece, hands its value
// to convert (which reports false on a bad value) and rebuilds the string
// from the other pieces.
template <class Convert>
bool ParseOption(const std::string& name, std::string* string,
                 Convert convert) {
  std::vector<std::string> pieces;
  SplitStringToVector(*string, " \t", true, &pieces);
  // Including "=" in the prefix keeps "dim" from matching "dimension=3". With name "dim" and the
  // string "dim=5 rank=2", convert receives "5" and the string becomes "rank=2".
  const std::string prefix = name + "=";
  size_t found = pieces.size();
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].compare(0, prefix.size(), prefix) == 0) {
      found = i;
      break;
    }
  }
  // Not found leaves the caller's string untouched, so absent options can be told apart from bad
  // values, which raise an error below.
  if (found == pieces.size()) return false;
  if (!convert(pieces[found].substr(prefix.size()))) {
    KALDI_ERR << "Bad option " << pieces[found];
  }
  // Only the matched piece is dropped; a second piece with the same name stays in the string. Runs
  // of blanks between the others shrink to one space.
  std::string rest;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i == found) continue;
    if (!rest.empty()) rest += " ";
    rest += pieces[i];
  }
  *string = rest;
  return true;
}

// Appends the statistics item of PrintParameterStats from the element
// count, sum and sum of squares.
void PrintStats(std::ostringstream& os, const std::string& name, float size,
                float sum, float sum_squares, bool include_mean) {
  os << std::setprecision(4) << ", " << name << "-";
  if (include_mean) {
    // For elements 1 and 3, size is 2, sum 4 and sum_squares 10: mean is 2 and stddev is sqrt(5 -
    // 4) = 1. Without the mean, the same data gives rms sqrt(5), printed as 2.236.
    const float mean = sum / size;
    const float stddev = std::sqrt(sum_squares / size - mean * mean);
    os << "{mean,stddev}=" << mean << "," << stddev;
  } else {
    os << "rms=" << std::sqrt(sum_squares / size);
  }
  os << std::setprecision(6);
}

}  // namespace

// Accepts a decimal integer with optional white space on either side: " 12 " gives 12, "12a"
// fails. The output is written only on success.
bool ConvertStringToInt32(const std::string& text, int32_t* out) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
  // otherwise reject a good number.
  errno = 0;
  const long long value = std::strtoll(begin, &end, 10);
  if (end == begin || errno == ERANGE) return false;
  // Only white space may follow (a NUL inside the text is not white space).
  for (size_t i = end - begin; i < text.size(); ++i) {
    if (!IsSpace(text[i])) return false;
  }
  // Parsing in the wider type lets this check catch values such as 3000000000, which strtoll
  // accepts but int32_t cannot hold.
  if (value < std::numeric_limits<int32_t>::min() ||
      value > std::numeric_limits<int32_t>::max()) {
    return false;
  }
  *out = static_cast<int32_t>(value);
  return true;
}

// Each round consumes one key=value pair and moves pos past it. A false return may come after
// earlier pairs have already been stored, but whole_line_ is set only when the whole line has been
// read.
bool ConfigLine::ParseLine(const std::string& line) {
  if (line.empty()) return false;
  const size_t size = line.size();
  size_t pos = 0;
  while (pos < size) {
    while (pos < size && IsSpace(line[pos])) ++pos;
    if (pos == size) break;
    const size_t eq = line.find('=', pos);
    if (eq == std::string::npos || eq == pos) return false;
    const std::string key = line.substr(pos, eq - pos);
    // The key is everything up to "=", so a blank before the sign, as in "a =1", makes the name
    // invalid and fails the line.
    if (!IsValidName(key)) return false;
    std::string value;
    if (eq + 1 < size && (line[eq + 1] == '\'' || line[eq + 1] == '"')) {
      const char quote = line[eq + 1];
      const size_t close = line.find(quote, eq + 2);
      if (close == std::string::npos) {
        KALDI_WARN << "No matching quote for " << quote << " in config line '"
                   << line << "'";
        return false;
      }
      // The value excludes its quotes and may hold blanks, "=" and the other kind of quote. There
      // is no escape character: the first matching quote ends it.
      value = line.substr(eq + 2, close - (eq + 2));
      pos = close + 1;
    } else {
      size_t value_end = size;
      const size_t next_eq = line.find('=', eq + 1);
      if (next_eq != std::string::npos) {
        // An unquoted value may contain blanks, so its end is found by backing up from the next
        // "=" to the blank before that key. In "a=b c d=1" the next "=" is at 7 and the blank at
        // 5, giving "b c". In "a=b=c" no blank exists and the value is "b=c".
        const size_t blank = line.find_last_of(" \t", next_eq);
        if (blank != std::string::npos && blank > eq) value_end = blank;
      }
      while (value_end > eq + 1 && IsSpace(line[value_end - 1])) --value_end;
      value = line.substr(eq + 1, value_end - (eq + 1));
      pos = value_end;
    }
    // emplace does not overwrite an entry already stored under the key. The false marks the value
    // as not yet read.
    data_.emplace(key, std::make_pair(value, false));
  }
  whole_line_ = line;
  return !data_.empty();
}

// Clears the output even when the key is missing, so a default placed there beforehand is lost.
bool ConfigLine::GetValue(const std::string& key, std::string* value) {
  value->clear();
  const auto it = data_.find(key);
  if (it == data_.end()) return false;
  *value = it->second.first;
  it->second.second = true;
  return true;
}

// A value that fails to convert keeps its flag unset, so it still shows up in UnusedValues.
bool ConfigLine::GetValue(const std::string& key, float* value) {
  const auto it = data_.find(key);
  if (it == data_.end() || !ConvertStringToReal(it->second.first, value)) {
    return false;
  }
  it->second.second = true;
  return true;
}

// Leaves the output as it was when the key is missing or the text is no valid int32, so a preset
// default survives.
bool ConfigLine::GetValue(const std::string& key, int32_t* value) {
  const auto it = data_.find(key);
  if (it == data_.end() || !ConvertStringToInt32(it->second.first, value)) {
    return false;
  }
  it->second.second = true;
  return true;
}

// Like the string overload, this empties the output first, so a missing key leaves an empty
// vector.
bool ConfigLine::GetValue(const std::string& key,
                          std::vector<int32_t>* value) {
  value->clear();
  const auto it = data_.find(key);
  if (it == data_.end() ||
      !ConvertStringToInt32Vector(it->second.first, true, value)) {
    return false;
  }
  it->second.second = true;
  return true;
}

bool ConfigLine::GetValue(const std::string& key, bool* value) {
  const auto it = data_.find(key);
  if (it == data_.end() || !ConvertStringToBool(it->second.first, value)) {
    return false;
  }
  it->second.second = true;
  return true;
}

bool ConfigLine::HasUnusedValues() const {
  for (const auto& entry : data_) {
    if (!entry.second.second) return true;
  }
  return false;
}

// Rebuilds the unread pairs as "key=value" joined by spaces; quotes removed by ParseLine are not
// put back.
std::string ConfigLine::UnusedValues() const {
  std::string unused;
  for (const auto& entry : data_) {
    if (entry.second.second) continue;
    if (!unused.empty()) unused += " ";
    unused += entry.first + "=" + entry.second.first;
  }
  return unused;
}

void ReadConfigFile(std::istream& is, std::vector<std::string>* lines) {
  std::string line;
  while (std::getline(is, line)) {
    const size_t first = line.find_first_not_of(" \t");
    // Skipping blank and comment-only lines first guarantees that text remains after the cut at
    // "#", so begin and end below are valid positions.
    if (first == std::string::npos || line[first] == '#') continue;
    // The cut ignores quoting, so a "#" inside a quoted value ends the line too. For example, "
    // a=1  # x" is stored as "a=1".
    line = line.substr(0, line.find('#'));
    const size_t begin = line.find_first_not_of(" \t");
    const size_t end = line.find_last_not_of(" \t");
    lines->push_back(line.substr(begin, end + 1 - begin));
  }
}

// Parentheses and commas are tokens of their own, blanks only separate: "Append(-1, foo)" gives
// "Append", "(", "-1", ",", "foo", ")". On failure the tokens found so far remain in the output.
bool DescriptorTokenize(const std::string& input,
                        std::vector<std::string>* tokens) {
  tokens->clear();
  const size_t size = input.size();
  size_t start = input.find_first_not_of(" \t");
  while (start != std::string::npos && start < size) {
    const char c = input[start];
    if (c == '(' || c == ')' || c == ',') {
      tokens->push_back(std::string(1, c));
      start = input.find_first_not_of(" \t", start + 1);
      continue;
    }
    const size_t end = input.find_first_of(" \t(),", start);
    const std::string word = input.substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    int32_t unused;
    // Names cannot start with a digit or a minus sign, so offsets such as "-1" pass through the
    // integer test instead.
    if (!IsValidName(word) && !ConvertStringToInt32(word, &unused)) {
      KALDI_WARN << "Could not parse line "
                 << ErrorContext(input.substr(start));
      return false;
    }
    tokens->push_back(word);
    if (end == std::string::npos) return true;
    // A parenthesis or comma that ended the word is not skipped, because the next round must emit
    // it as a token.
    start = IsSpaceOrTab(input[end]) ? input.find_first_not_of(" \t", end)
                                     : end;
  }
  return true;
}

bool IsValidName(const std::string& name) {
  if (name.empty()) return false;
  const unsigned char first = static_cast<unsigned char>(name[0]);
  if (!std::isalpha(first) && first != '_') return false;
  for (const char ch : name) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (!std::isalnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

std::string ErrorContext(const std::string& text) {
  if (text.empty()) return "end of line";
  if (text.size() <= 20) return text;
  return text.substr(0, 20) + "...";
}

std::string ErrorContext(std::istream& is) {
  if (!is.good()) return "end of line";
  char buf[21];
  // Reading one character beyond the 20 shown tells whether the text was cut. The characters are
  // consumed, so the stream cannot be parsed on from the same place.
  is.read(buf, 21);
  const std::streamsize got = is.gcount();
  if (got < 21) return std::string(buf, got);
  return std::string(buf, 20) + "...";
}

// Makes token1 optional: the stream must hold token1 followed by token2, or token2 alone. Either
// way it is left just after token2.
void ExpectOneOrTwoTokens(std::istream& is, bool binary,
                          const std::string& token1,
                          const std::string& token2) {
  std::string temp;
  ReadToken(is, binary, &temp);
  if (temp == token1) {
    ExpectToken(is, binary, token2);
  } else if (temp != token2) {
    KALDI_ERR << "Expecting token " << token1 << " or " << token2
              << " but got " << temp;
  }
}

bool ParseFromString(const std::string& name, std::string* string,
                     int32_t* param) {
  return ParseOption(name, string, [param](const std::string& value) {
    return ConvertStringToInt32(value, param);
  });
}

bool ParseFromString(const std::string& name, std::string* string,
                     bool* param) {
  return ParseOption(name, string, [param](const std::string& value) {
    return ConvertStringToBool(value, param);
  });
}

bool ParseFromString(const std::string& name, std::string* string,
                     float* param) {
  return ParseOption(name, string, [param](const std::string& value) {
    return ConvertStringToReal(value, param);
  });
}

// The value cannot contain blanks, since ParseOption splits on them before this conversion sees
// it.
bool ParseFromString(const std::string& name, std::string* string,
                     std::string* param) {
  return ParseOption(name, string, [param](const std::string& value) {
    *param = value;
    return true;
  });
}

bool ParseFromString(const std::string& name, std::string* string,
                     std::vector<int32_t>* param) {
  return ParseOption(name, string, [param](const std::string& value) {
    return ConvertStringToInt32Vector(value, false, param);
  });
}

std::string SummarizeVector(const VectorBase<float>& vec) {
  std::ostringstream os;
  const int32_t dim = vec.Dim();
  // Short vectors are printed in full; this branch also keeps an empty vector away from the
  // divisions by dim below.
  if (dim < 10) {
    os << "[ ";
    for (int32_t i = 0; i < dim; ++i) {
      PrintFloatSuccinctly(os, vec(i));
      os << " ";
    }
    os << "]";
    return os.str();
  }
  const float mean = vec.Sum() / dim;
  const float stddev =
      std::sqrt(VecVec(vec, vec) / dim - mean * mean);
  std::vector<float> sorted(vec.Data(), vec.Data() + dim);
  std::sort(sorted.begin(), sorted.end());
  static const int32_t kPercentiles[] = {0,  1,  2,  5,  10, 20, 50,
                                         80, 90, 95, 98, 99, 100};
  os << "[percentiles(0,1,2,5 10,20,50,80,90 95,98,99,100)=(";
  for (int32_t i = 0; i < 13; ++i) {
    // In 64 bits: percent times (dim - 1) overflows 32 bits from about 21
    // million elements on.
    const int32_t index = static_cast<int32_t>(
        (static_cast<int64_t>(kPercentiles[i]) * (dim - 1)) / 100);
    PrintFloatSuccinctly(os, sorted[index]);
    if (i == 12) break;
    // Spaces after the fourth and ninth values match the grouping in the printed percentile
    // heading.
    os << ((i == 3 || i == 8) ? " " : ",");
  }
  os << std::setprecision(3) << "), mean=" << mean << ", stddev=" << stddev
     << "]";
  return os.str();
}

void PrintParameterStats(std::ostringstream& os, const std::string& name,
                         const VectorBase<float>& params, bool include_mean) {
  PrintStats(os, name, static_cast<float>(params.Dim()), params.Sum(),
             VecVec(params, params), include_mean);
}

// The element count is multiplied in 64 bits, because 50000 rows by 50000 columns already exceeds
// the int32_t range.
void PrintParameterStats(std::ostringstream& os, const std::string& name,
                         const MatrixBase<float>& params, bool include_mean) {
  // kTrans pairs element (i, j) with (i, j): the sum of squares.
  PrintStats(os, name,
             static_cast<float>(static_cast<int64_t>(params.NumRows()) *
                                params.NumCols()),
             params.Sum(), TraceMatMat(params, params, kTrans), include_mean);
}

}  // namespace nnet3
}  // namespace kaldi
