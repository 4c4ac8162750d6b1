// The rescorer's model files over arbitrary bytes, loaded as a session's
// rescorer loads them: through the model manager, which reads the n-gram
// model, maps the recognizer's word table onto its vocabulary and reads the
// homophone table. The first byte chooses which file the rest of the input
// is (even: the n-gram model, with no homophone table; odd: the homophone
// table, beside a small valid model). A rescorer that initialises scores a
// few words after a few histories, with and without a state cache.

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "base/openfst.h"
#include "engine/rescorer/kenlm_rescorer.h"
#include "engine/rescorer/lm_rescorer_config.pb.h"
#include "engine/rescorer/rescoring_utils.h"
#include "fuzz/fuzz_util.h"
#include "util/mru_cache.h"

namespace {

// A bigram model over the words of the table below (d is left out, so one
// recognizer word has no vocabulary entry).
constexpr char kBigramArpa[] =
    "\\data\\\nngram 1=5\nngram 2=2\n\n"
    "\\1-grams:\n-99\t<s>\t-0.5\n-1\t</s>\n-1\ta\t-0.25\n-2\tb\t-0.5\n"
    "-2\tc\t-0.125\n\n"
    "\\2-grams:\n-0.5\t<s> a\n-0.25\ta b\n\n\\end\\\n";

const fst::SymbolTable& Words() {
  static const fst::SymbolTable* words = [] {
    auto* table = new fst::SymbolTable;
    table->AddSymbol("<eps>", 0);
    table->AddSymbol("a", 1);
    table->AddSymbol("b", 2);
    table->AddSymbol("c", 3);
    table->AddSymbol("d", 4);
    return table;
  }();
  return *words;
}

zelvar::LMRescorerConfig Config(const std::string& model_path,
                                const std::string& homophone_path) {
  zelvar::LMRescorerConfig config;
  config.set_model_type("KenLMRescorer");
  config.set_epoch(2);
  zelvar::KenLMConfig* entry = config.add_kenlm_config();
  entry->set_name("secondpass");
  entry->set_group("secondpass");
  entry->set_weight(1.0f);
  entry->set_model_path(model_path);
  if (!homophone_path.empty()) config.set_homophone_path(homophone_path);
  return config;
}

void Use(const zelvar::KenLMRescorer& rescorer) {
  using History = zelvar::RescoringHistoryT<4>;
  const History histories[] = {History(), History({1}), History({2, 1}),
                               History({4, 3, 2, 1}), History({9})};
  const int32_t words[] = {1, 2, 3, 4, 9, zelvar::KenLMRescorer::kEndOfSentence};
  zelvar::StateCache cache(16);
  for (const History& history : histories) {
    for (const int32_t word : words) {
      zelvar::StateCache* const caches[] = {&cache, &cache, nullptr};
      for (zelvar::StateCache* state_cache : caches) {
        float base = 0.0f;
        zelvar::LMRescorer::ExtraCosts extra;
        rescorer.GetLogProb(history, word, state_cache, &base, &extra);
        if (!extra.empty()) std::abort();  // one model: no extra costs
      }
    }
  }
  for (uint16_t word = 0; word < 16; ++word) rescorer.Homophone(word);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelvar::fuzz::QuietLog();
  if (size == 0) return 0;
  const bool homophone = (data[0] & 1) != 0;
  zelvar::fuzz::MemoryFile input(data + 1, size - 1);
  zelvar::fuzz::MemoryFile model(
      reinterpret_cast<const uint8_t*>(kBigramArpa), sizeof(kBigramArpa) - 1);
  const zelvar::LMRescorerConfig config =
      homophone ? Config(model.Path(), input.Path()) : Config(input.Path(), "");
  zelvar::KenLMRescorer rescorer;
  try {
    rescorer.Init(config, &Words());
  } catch (const std::exception&) {
    return 0;  // refused with the file's name
  }
  Use(rescorer);
  return 0;
}
