// Language-model files over arbitrary bytes, loaded as the rescorer loads
// its models (LoadVirtual; ARPA text read into the hashed form). A model
// that loads is used: the first words of its vocabulary are scored after
// the sentence start and after the previous word, and an index outside the
// vocabulary after the last.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "fuzz/fuzz_util.h"
#include "lm/config.h"
#include "lm/model.h"
#include "lm/state.h"

namespace {

constexpr lm::WordIndex kMaxScoredWords = 64;

void Use(const lm::ngram::ProbingModel& model) {
  const lm::WordIndex size = model.GetVocabulary().Size();
  lm::ngram::State state = model.BeginSentenceState();
  lm::ngram::State next;
  for (lm::WordIndex word = 0; word < size && word < kMaxScoredWords;
       ++word) {
    lm::ngram::State from_start;
    model.FullScore(model.BeginSentenceState(), word, from_start);
    model.FullScore(state, word, next);
    state = next;
  }
  // An index outside the vocabulary scores as <unk>.
  model.FullScore(state, size, next);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelvar::fuzz::QuietLog();
  zelvar::fuzz::MemoryFile file(data, size);
  lm::ngram::ModelType type = lm::ngram::PROBING;
  std::unique_ptr<lm::base::Model> model;
  try {
    model.reset(
        lm::ngram::LoadVirtual(file.Path().c_str(), lm::ngram::Config(), type));
  } catch (const lm::LoadException&) {
    return 0;  // refused with the file's name and line
  }
  if (type != lm::ngram::PROBING) std::abort();
  Use(*static_cast<const lm::ngram::ProbingModel*>(model.get()));
  return 0;
}
