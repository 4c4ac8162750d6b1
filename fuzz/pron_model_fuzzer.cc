// Pronunciation models over arbitrary bytes. The first byte modulo three
// chooses the reader (0: a scrambled dictionary, 1: a compact dictionary,
// that is a string-map model, 2: a grapheme-to-phoneme model graph) for the
// rest of the input. A generator that loads answers a few words and a word
// list; no pronunciation of a word is empty.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "pron/dict_pron_generator.h"
#include "pron/g2p_pron_generator_impl.h"

namespace {

void Use(const zelvar::PronGenerator& generator) {
  const std::string words[] = {"",   "a",  "ab",  "hello", "WORLD",
                               "北京", "x y", "\xff"};
  for (const std::string& word : words) {
    std::vector<std::vector<std::string>> prons;
    generator.GetPron(word, &prons);
  }
  std::vector<std::vector<std::string>> prons;
  generator.GetPron(std::vector<std::string>{"ab", "ba"}, &prons);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelvar::fuzz::QuietLog();
  if (size == 0) return 0;
  const int kind = data[0] % 3;
  zelvar::fuzz::MemoryFile file(data + 1, size - 1);
  std::unique_ptr<zelvar::PronGenerator> generator;
  if (zelvar::fuzz::Refused([&] {
        if (kind == 2) {
          generator = std::make_unique<zelvar::G2pPronGenerator>(file.Path());
        } else {
          generator =
              std::make_unique<zelvar::DictPronGenerator>(file.Path(), kind == 1);
        }
      })) {
    return 0;
  }
  Use(*generator);
  return 0;
}
