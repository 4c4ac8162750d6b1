/*
 * Reads an ARPA text model in one forward pass. LineSource hands out lines as views into the
 * loaded bytes and counts them for error messages. Read takes the declared counts first, checks
 * them against the file size, and only then sizes the unigram array and the tables. The sections
 * follow in ascending order, because n-grams of order 2 and up may use only words already added as
 * unigrams. Errors are thrown as LoadException and can leave the vocabulary and the model data
 * partly filled.
 */
#include "lm/arpa_reader.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

namespace lm {
namespace ngram {
namespace detail {
namespace {

// Counting '\r' as white space makes CRLF files parse like LF files.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Splits at runs of spaces and tabs; false when there are more than `max`
// fields.
bool SplitFields(std::string_view line, std::string_view* fields, int max,
                 int* count) {
  *count = 0;
  size_t i = 0;
  while (true) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    if (i == line.size()) return true;
    size_t start = i;
    while (i < line.size() && !IsSpace(line[i])) ++i;
    // Tested before the write, so `fields` needs room for no more than `max` entries.
    if (*count == max) return false;
    fields[(*count)++] = line.substr(start, i - start);
  }
}

// The lines of the file with their numbers.
class LineSource {
 public:
  // Holds a reference to the path and a pointer to the bytes without copying either, so both must
  // outlive this object, and the bytes also the lines taken from it.
  LineSource(const std::string& path, const char* data, uint64_t size)
      : path_(path), data_(data), size_(size) {}

  // The next line without its end; false at the end of the file.
  bool Next(std::string_view* line) {
    if (pos_ >= size_) return false;
    const char* start = data_ + pos_;
    const void* nl = std::memchr(start, '\n', size_ - pos_);
    // A last line without '\n' still counts. "ab\ncd" gives "ab" and pos_ 3, then "cd" and pos_ 5,
    // then false.
    uint64_t len = nl ? static_cast<const char*>(nl) - start : size_ - pos_;
    pos_ += len + (nl ? 1 : 0);
    ++line_number_;
    *line = std::string_view(start, len);
    return true;
  }

  // The next line that holds more than white space.
  bool NextNonBlank(std::string_view* line) {
    while (Next(line)) {
      if (!Trim(*line).empty()) return true;
    }
    return false;
  }

  [[noreturn]] void Fail(const std::string& what) const {
    throw LoadException(path_ + " line " + std::to_string(line_number_) +
                        ": " + what);
  }
  [[noreturn]] void FailAtEnd(const std::string& what) const {
    throw LoadException(path_ + ": " + what);
  }

 private:
  const std::string& path_;
  const char* data_;
  uint64_t size_;
  uint64_t pos_ = 0;
  uint64_t line_number_ = 0;
};

float ParseNumber(const LineSource& lines, std::string_view text,
                  const char* what) {
  float value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it can't use: "-0.2x5" yields -0.2 with `end` at the
  // 'x', so the end is compared too. Values out of range set ec, but "nan" parses without error
  // and needs its own test.
  if (ec != std::errc() || end != text.data() + text.size() || std::isnan(value)) {
    lines.Fail(std::string("bad ") + what + " '" + std::string(text) + "'");
  }
  return value;
}

// "ngram N=count": false when the line is not of that shape.
bool ParseCountLine(std::string_view line, int* order, uint64_t* count) {
  line = Trim(line);
  if (line.substr(0, 5) != "ngram") return false;
  line = Trim(line.substr(5));
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  std::string_view n = Trim(line.substr(0, eq));
  std::string_view c = Trim(line.substr(eq + 1));
  // "ngram 2=5" arrives here as "2" and "5". Each number must use up its whole text, and a count
  // beyond 64 bits or with a minus sign fails.
  auto r1 = std::from_chars(n.data(), n.data() + n.size(), *order);
  if (r1.ec != std::errc() || r1.ptr != n.data() + n.size()) return false;
  auto r2 = std::from_chars(c.data(), c.data() + c.size(), *count);
  return r2.ec == std::errc() && r2.ptr == c.data() + c.size();
}

}  // namespace

void ArpaReader::Read(const std::string& path, const Config& config,
                      base::Vocabulary* vocabulary, ModelData* data) {
  FileBytes bytes(path, config.load_method);
  if (std::memchr(bytes.data(), '\0', std::min<uint64_t>(bytes.size(), 4096))) {
    throw LoadException(path +
                        ": binary file; only ARPA text models can be read");
  }
  LineSource lines(path, bytes.data(), bytes.size());
  std::string_view line;

  if (!lines.NextNonBlank(&line)) lines.FailAtEnd("no \\data\\ header");
  if (Trim(line) != "\\data\\") lines.Fail("expected \\data\\");

  // Header: one count per order, from 1 up.
  std::vector<uint64_t> counts;
  // Stops with the first line that starts with a backslash still in `line`, where the section loop
  // looks for its header.
  while (lines.NextNonBlank(&line) && Trim(line).substr(0, 1) != "\\") {
    int order = 0;
    uint64_t count = 0;
    if (!ParseCountLine(line, &order, &count)) {
      lines.Fail("expected 'ngram N=count', got '" + std::string(Trim(line)) + "'");
    }
    // With the limit below, this keeps counts.size() at most kMaxOrder, which the fixed arrays
    // `fields` and `words` rely on.
    if (order != static_cast<int>(counts.size()) + 1) {
      lines.Fail("expected the count of order " +
                 std::to_string(counts.size() + 1));
    }
    if (order > kMaxOrder) {
      lines.Fail("order " + std::to_string(order) + " is above the highest " +
                 "supported order " + std::to_string(kMaxOrder));
    }
    counts.push_back(count);
  }
  if (counts.empty()) lines.Fail("no 'ngram N=count' lines after \\data\\");

  // An n-gram line holds at least n one-byte words, a one-byte probability,
  // n separators and a line end: 2n + 2 bytes.
  for (size_t n = 1; n <= counts.size(); ++n) {
    // Dividing the file size avoids the overflow that multiplying a huge count could cause. A file
    // of 600 bytes allows 600 / 6 = 100 bigrams.
    if (counts[n - 1] > bytes.size() / (2 * n + 2)) {
      throw LoadException(path + ": header declares " +
                          std::to_string(counts[n - 1]) + " " +
                          std::to_string(n) + "-grams, more than the file's " +
                          std::to_string(bytes.size()) + " bytes can hold");
    }
  }
  if (counts[0] >= std::numeric_limits<WordIndex>::max() - 1) {
    lines.FailAtEnd("too many unigrams");
  }

  const int max_order = static_cast<int>(counts.size());
  data->order = max_order;
  vocabulary->Reserve(counts[0] + 1);
  // Added first so that it takes index 0, which Index also gives for an unknown word; the tests
  // against 0 further down depend on it. Unless the file lists <unk>, its entry stays at -100 with
  // no back-off.
  vocabulary->Add("<unk>");
  data->unigrams.assign(counts[0] + 1, ProbBackoff{-100.0f, 0.0f});
  data->tables.clear();
  data->suffix_closed = true;
  bool unk_in_file = false;

  std::string_view fields[kMaxOrder + 2];
  WordIndex words[kMaxOrder];
  for (int n = 1; n <= max_order; ++n) {
    const std::string header = "\\" + std::to_string(n) + "-grams:";
    if (Trim(line) != header) lines.Fail("expected " + header);
    if (n >= 2) data->tables.emplace_back(n, counts[n - 1]);
    // The highest order takes no back-off. In a trigram model a bigram line has 3 or 4 fields and
    // a trigram line exactly 4.
    const int max_fields = n + (n < max_order ? 2 : 1);
    for (uint64_t i = 0; i < counts[n - 1]; ++i) {
      if (!lines.NextNonBlank(&line)) {
        lines.FailAtEnd("file ends inside the " + header + " section after " +
                        std::to_string(i) + " of " +
                        std::to_string(counts[n - 1]) + " n-grams");
      }
      if (Trim(line).substr(0, 1) == "\\") {
        lines.Fail(header + " section holds " + std::to_string(i) +
                   " n-grams, the header declares " +
                   std::to_string(counts[n - 1]));
      }
      int count = 0;
      if (!SplitFields(line, fields, max_fields, &count) || count < n + 1) {
        lines.Fail("expected a probability, " + std::to_string(n) +
                   " words" + (n < max_order ? " and an optional back-off" : ""));
      }
      ProbBackoff value{ParseNumber(lines, fields[0], "probability"), 0.0f};
      if (count == n + 2) value.backoff = ParseNumber(lines, fields[n + 1], "back-off");

      if (n == 1) {
        WordIndex index;
        if (fields[1] == "<unk>") {
          if (unk_in_file) lines.Fail("duplicate unigram <unk>");
          unk_in_file = true;
          index = 0;
        } else {
          if (!vocabulary->Add(fields[1])) {
            lines.Fail("duplicate unigram '" + std::string(fields[1]) + "'");
          }
          // Add has just appended the word, so its index is the last one.
          index = vocabulary->Size() - 1;
        }
        data->unigrams[index] = value;
        continue;
      }
      // Stored most recent word first.
      for (int k = 0; k < n; ++k) {
        // fields[0] is the probability, so "a b c" is read from fields[3] down to fields[1] and
        // stored as c, b, a.
        std::string_view word = fields[n - k];
        WordIndex index = vocabulary->Index(word);
        // Index 0 stands for both an unknown word and <unk> itself, so the spelling decides.
        if (index == 0 && word != "<unk>") {
          lines.Fail("word '" + std::string(word) + "' is not a unigram");
        }
        words[k] = index;
      }
      if (!data->tables[n - 2].Insert(words, value)) {
        lines.Fail("duplicate " + std::to_string(n) + "-gram");
      }
      if (n >= 3 && data->suffix_closed) {
        ProbBackoff unused;
        // Leaves out the oldest word and looks for the rest one order lower: "a b c" needs the
        // bigram "b c". That table is complete by now, as its section came earlier. One miss
        // settles the flag for the whole model.
        if (!data->tables[n - 3].Find(words[0], words + 1, &unused)) {
          data->suffix_closed = false;
        }
      }
    }
    if (!lines.NextNonBlank(&line)) {
      lines.FailAtEnd(n < max_order ? "file ends before the \\" +
                                          std::to_string(n + 1) + "-grams: section"
                                    : std::string("missing \\end\\"));
    }
    if (Trim(line).substr(0, 1) != "\\") {
      lines.Fail(header + " section holds more n-grams than the header's " +
                 std::to_string(counts[n - 1]));
    }
  }
  if (Trim(line) != "\\end\\") lines.Fail("expected \\end\\");

  // The array was sized for an unlisted <unk>. If the file lists it among 6 unigrams, there are 7
  // slots but 6 words, and the spare slot goes.
  data->unigrams.resize(vocabulary->Size());
  vocabulary->begin_sentence_ = vocabulary->Index("<s>");
  vocabulary->end_sentence_ = vocabulary->Index("</s>");
  if (vocabulary->begin_sentence_ == 0) lines.FailAtEnd("no unigram <s>");
  if (vocabulary->end_sentence_ == 0) lines.FailAtEnd("no unigram </s>");
}

}  // namespace detail
}  // namespace ngram
}  // namespace lm
