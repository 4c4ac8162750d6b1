#include "lm/model.h"

#include <algorithm>

#include "lm/arpa_reader.h"

namespace lm {
namespace ngram {
namespace detail {
namespace {

State EmptyState() {
  State s;
  std::fill(std::begin(s.words), std::end(s.words), 0);
  std::fill(std::begin(s.backoff), std::end(s.backoff), 0.0f);
  s.length = 0;
  return s;
}

}  // namespace

BackoffModel::BackoffModel(const char* path, const Config& config,
                           std::unique_ptr<base::Vocabulary> vocabulary)
    : base::Model(std::move(vocabulary)) {
  ArpaReader::Read(path, config, vocabulary_.get(), &data_);
  null_context_ = EmptyState();
  begin_sentence_ = EmptyState();
  if (data_.order >= 2) {
    const WordIndex bos = vocabulary_->BeginSentence();
    begin_sentence_.words[0] = bos;
    begin_sentence_.backoff[0] = data_.unigrams[bos].backoff;
    begin_sentence_.length = 1;
  }
}

FullScoreReturn BackoffModel::FullScore(const State& in, WordIndex word,
                                        State& out) const {
  if (word >= data_.unigrams.size()) word = 0;
  const int max_out = data_.order - 1;
  const int context = std::min<int>(in.length, max_out);

  out = EmptyState();
  float prob = data_.unigrams[word].prob;
  int matched = 0;  // context words of the longest n-gram found
  int out_length = 0;
  if (max_out >= 1) {
    out.words[0] = word;
    out.backoff[0] = data_.unigrams[word].backoff;
    out_length = 1;
  }
  for (int j = 1; j <= context; ++j) {
    ProbBackoff found;
    if (!data_.tables[j - 1].Find(word, in.words, &found)) {
      if (data_.suffix_closed) break;
      continue;  // a longer n-gram may still exist
    }
    matched = j;
    prob = found.prob;
    if (j < max_out) {
      // The words between the previous match and this one have no n-gram
      // (back-off 0); the state holds them so that the suffix stays whole.
      for (int k = out_length; k <= j; ++k) out.words[k] = in.words[k - 1];
      out.backoff[j] = found.backoff;
      out_length = j + 1;
    }
  }
  for (int i = matched; i < context; ++i) prob += in.backoff[i];
  out.length = static_cast<unsigned char>(out_length);
  return FullScoreReturn{prob};
}

}  // namespace detail

base::Model* LoadVirtual(const char* file_name, const Config& config,
                         ModelType& model_type) {
  model_type = PROBING;
  return new ProbingModel(file_name, config);
}

}  // namespace ngram
}  // namespace lm
