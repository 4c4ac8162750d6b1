// Rewriting of text with a rule graph: a tropical transducer whose input and
// output labels are the bytes of UTF-8 text (label 0 is epsilon). The text
// normaliser and inverse text normalisation turn a text into byte labels,
// rewrite them by repeated longest matches and turn them back into text:
//
//   StringComposer composer("rules.fst");
//   std::vector<uint16_t> in, out;
//   composer.String2ByteLabels(text, &in);
//   composer.LongestMatch(in, &out);
//   std::string rewritten;
//   composer.ByteLabels2String(out, &rewritten);
//
// A composer only reads its graph after construction; threads share one.
#ifndef UTIL_STRING_COMPOSER_H_
#define UTIL_STRING_COMPOSER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The graph library's forward declarations only (no macros, no templates).
#include <fst/fst-decl.h>

namespace zelvar {

class StringComposer {
 public:
  using RuleFst = fst::StdFst;

  // One entry of the longest-match queue: input labels consumed, the rule
  // graph's state, and the last output label collected on the way as an
  // index into the search's table of output labels (each entry names the
  // one before it), so that queuing a state costs the same at any depth.
  struct SearchState {
    uint64_t position;
    int32_t state;
    int64_t output;  // kNoOutput: nothing collected yet
  };
  static constexpr int64_t kNoOutput = -1;

  // Loads the rule graph (any graph-file type). A missing file gives a
  // composer without a graph after WARNING "rule_fst not found."; a file
  // that cannot be read raises the toolkit error naming it. A graph whose
  // stored properties do not say it is sorted by input label is replaced by
  // a sorted copy.
  explicit StringComposer(const std::string& path);
  ~StringComposer();
  StringComposer(const StringComposer&) = delete;
  StringComposer& operator=(const StringComposer&) = delete;

  // Appends one label per byte (read unsigned) of the text.
  void String2ByteLabels(const std::string& text,
                         std::vector<uint16_t>* labels) const;
  // Appends one byte (the label's low eight bits) per label.
  void ByteLabels2String(const std::vector<uint16_t>& labels,
                         std::string* text) const;

  // Rewrites the input by repeated longest matches from left to right,
  // appending to *output; input that no rule matches is copied. When the
  // search takes max_itn_visit states from its queue, *output becomes a copy
  // of the input; that copy comes as soon as the states queued make the cap
  // certain, so time and memory stay within the cap's reach whatever the
  // rules write. Without a graph (or start state) the input is appended.
  void LongestMatch(const std::vector<uint16_t>& input,
                    std::vector<uint16_t>* output) const;

  // Rewrites the whole input as one transduction: the output labels of the
  // best path of the input composed with the graph (empty when the graph
  // does not accept the input). False, output untouched, without a graph.
  // The weight is not written.
  bool ReWrite(const std::vector<uint16_t>& input,
               std::vector<uint16_t>* output, float* weight) const;

  // The output labels of a single-path graph; false when the graph is not
  // one path. The output may be null; it is written only on success.
  bool GetLinearOutSymbolSequence(const RuleFst& path,
                                  std::vector<uint16_t>* output) const;

  // Replaces *labels with the table's ids of the words, 16 bits each
  // (65535 for a word the table lacks).
  void String2Labels(const fst::SymbolTable& symbols,
                     const std::vector<std::string>& words,
                     std::vector<uint16_t>* labels) const;
  // Replaces *text with the symbols of the labels joined without separator
  // (the empty symbol for a label the table lacks).
  void Labels2String(const fst::SymbolTable& symbols,
                     const std::vector<uint16_t>& labels,
                     std::string* text) const;

 private:
  std::unique_ptr<const RuleFst> fst_;  // null when the file was missing
};

// Appends the characters of the UTF-8 text, one string each, up to the
// first invalid sequence.
void SplitChineseWord(const std::string& text,
                      std::vector<std::string>* characters);

}  // namespace zelvar

#endif  // UTIL_STRING_COMPOSER_H_
