// Text-rewriting rule files over arbitrary bytes. The first byte modulo four
// chooses the file the rest of the input is: 0 a text-normaliser rule graph,
// 1 the inverse-normalisation rule graph, 2 its replacement list, 3 its JSON
// rule file (the inverse normaliser's other two files are absent). The
// rewriter that loads rewrites a few texts; the search caps keep every
// rewrite short whatever the rules are.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "grammar/text_normalizer_impl.h"
#include "post_processor/itn/inverse_text_normalizer_impl.h"

namespace {

const std::vector<std::string>& Texts() {
  static const auto* texts = new std::vector<std::string>{
      "",           "abc",         "一二三", "打给张三", "12 34",
      "\xe4\xb8", "百分之五十", "a b c d"};
  return *texts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelvar::fuzz::QuietLog();
  if (size == 0) return 0;
  const int kind = data[0] % 4;
  zelvar::fuzz::MemoryFile file(data + 1, size - 1);
  const std::string absent = "/nonexistent/zelvar-fuzz-input";
  if (kind == 0) {
    std::unique_ptr<zelvar::TextNormalizer> normalizer;
    if (zelvar::fuzz::Refused([&] {
          normalizer = std::make_unique<zelvar::TextNormalizer>(file.Path());
        })) {
      return 0;
    }
    for (const std::string& text : Texts()) {
      std::vector<std::string> forms;
      normalizer->Process(text, &forms);
    }
    return 0;
  }
  std::unique_ptr<zelvar::InverseTextNormalizerImpl> itn;
  if (zelvar::fuzz::Refused([&] {
        itn = std::make_unique<zelvar::InverseTextNormalizerImpl>(
            kind == 1 ? file.Path() : absent, kind == 2 ? file.Path() : absent,
            kind == 3 ? file.Path() : absent);
      })) {
    return 0;
  }
  for (const std::string& text : Texts()) {
    std::string rewritten = text;
    itn->Process(&rewritten);
  }
  return 0;
}
