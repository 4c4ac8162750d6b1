// Text-parsing helpers of the nnet3 code: configuration lines of key=value
// pairs with typed lookups that remember what was used, config files,
// descriptor tokenising and name rules, name=value option strings, error
// excerpts, and compact summaries of parameters for the components' Info
// texts.
//
//   ConfigLine line;
//   if (!line.ParseLine("name=affine1 input-dim=40")) ...;
//   std::string name; int32_t dim;
//   line.GetValue("name", &name); line.GetValue("input-dim", &dim);
//   if (line.HasUnusedValues()) ... line.UnusedValues() ...;
#ifndef ENGINE_NNET3_NNET_PARSE_H_
#define ENGINE_NNET3_NNET_PARSE_H_

#include <cstdint>
#include <istream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace kaldi {
namespace nnet3 {

// The integer rule of configuration text: a base-10 number (leading white
// space and a sign allowed, only white space after it) that fits in 32 bits.
// *out is written only on success.
bool ConvertStringToInt32(const std::string& text, int32_t* out);

// One configuration line of key=value pairs. Values may be quoted with ' or
// " to hold spaces; an unquoted value ends at the last space or tab before
// the next "=". A repeated key keeps its first value.
class ConfigLine {
 public:
  // Parses `line` into the entries; true when the whole line was read and
  // holds at least one entry. Use on a fresh object.
  bool ParseLine(const std::string& line);

  // Looks `key` up; on success marks it used. A value that does not convert
  // gives false and leaves the key unused.
  bool GetValue(const std::string& key, std::string* value);
  bool GetValue(const std::string& key, float* value);
  bool GetValue(const std::string& key, int32_t* value);
  // Integers separated by ":" or ","; an empty value is an empty vector.
  bool GetValue(const std::string& key, std::vector<int32_t>* value);
  // Only the first character counts: T/t is true, F/f is false.
  bool GetValue(const std::string& key, bool* value);

  bool HasUnusedValues() const;
  // The unused entries as "key=value", space-separated, in key order.
  std::string UnusedValues() const;

  // The line given to ParseLine; empty when parsing stopped at an error.
  const std::string& WholeLine() const { return whole_line_; }

 private:
  std::string whole_line_;
  // key -> (value, used).
  std::map<std::string, std::pair<std::string, bool>> data_;
};

// Appends the lines of `is` that hold something besides a comment, each cut
// at its first "#" and trimmed of spaces and tabs.
void ReadConfigFile(std::istream& is, std::vector<std::string>* lines);

// Splits a descriptor expression into names, integers and the characters
// "(", ")" and ",". A word that is neither a name nor an integer gives a
// warning and false, with the tokens before it left in *tokens.
bool DescriptorTokenize(const std::string& input,
                        std::vector<std::string>* tokens);

// A node or component name: a letter or "_" first, then letters, digits,
// "-", "." and "_".
bool IsValidName(const std::string& name);

// The text itself when at most 20 characters, else its first 20 and "...";
// "end of line" for an empty text.
std::string ErrorContext(const std::string& text);
// The same over the next characters of a stream (they are consumed).
std::string ErrorContext(std::istream& is);

// Reads token1 then token2, or token2 alone; anything else raises the
// toolkit error.
void ExpectOneOrTwoTokens(std::istream& is, bool binary,
                          const std::string& token1,
                          const std::string& token2);

// Takes the first "name=value" piece out of a space-separated option string
// and converts its value; the other pieces come back joined by single
// spaces. False, with the string untouched, when there is no such piece; a
// value that does not convert raises "Bad option " and the piece.
bool ParseFromString(const std::string& name, std::string* string,
                     int32_t* param);
bool ParseFromString(const std::string& name, std::string* string,
                     bool* param);
bool ParseFromString(const std::string& name, std::string* string,
                     float* param);
bool ParseFromString(const std::string& name, std::string* string,
                     std::string* param);
bool ParseFromString(const std::string& name, std::string* string,
                     std::vector<int32_t>* param);

// The elements of a short vector, or percentiles with mean and standard
// deviation from 10 elements on.
std::string SummarizeVector(const VectorBase<float>& vec);

// Appends ", name-rms=..." or, with include_mean, ", name-{mean,stddev}=m,s"
// at precision 4, and leaves the stream at precision 6.
void PrintParameterStats(std::ostringstream& os, const std::string& name,
                         const VectorBase<float>& params,
                         bool include_mean = false);
void PrintParameterStats(std::ostringstream& os, const std::string& name,
                         const MatrixBase<float>& params,
                         bool include_mean = false);

}  // namespace nnet3
}  // namespace kaldi

#endif  // ENGINE_NNET3_NNET_PARSE_H_
