/*
 * Rewrites a text once per rule graph and collects the distinct results. Init turns the
 * comma-separated list into composers; Process runs Normalize with each of them, and Normalize
 * wraps the byte-level rewrite in the blank handling. TextNormalizer only forwards to the
 * implementation it owns. After construction the Process path is const and keeps its working data
 * in local variables.
 */
#include "grammar/text_normalizer_impl.h"

#include <algorithm>

#include "base/file/file.h"
#include "base/log_lite.h"
#include "base/string_util.h"

namespace zelvar {

namespace {

// A linear search that keeps the order of first appearance; entries the caller already had count
// as present too.
void AddUnlessPresent(const std::string& form,
                      std::vector<std::string>* results) {
  if (std::find(results->begin(), results->end(), form) == results->end()) {
    results->push_back(form);
  }
}

}  // namespace

TextNormalizerImpl::TextNormalizerImpl(const std::string& rule_fsts) {
  Init(rule_fsts);
}

void TextNormalizerImpl::Init(const std::string& rule_fsts) {
  LOG("INFO") << "tn fst paths : " << rule_fsts;
  std::vector<std::string> paths;
  SplitStringToVector(rule_fsts, ',', &paths);
  for (const std::string& path : paths) {
    if (!File::Exists(path)) {
      LOG("ERROR") << "tn fst path error: " << path;
      continue;
    }
    // Composers are appended, so a further Init call would extend the list rather than replace it.
    composers_.push_back(std::make_unique<StringComposer>(path));
  }
  blank_processor_ = std::make_unique<BlankProcessor>();
}

std::string TextNormalizerImpl::Normalize(const StringComposer& composer,
                                          const std::string& text) const {
  std::string query = text;
  blank_processor_->DelBlankInQuery(&query);
  VLOG(2) << "query del blank: " << query;
  blank_processor_->AddBlankInQueryforItn(&query);
  VLOG(2) << "query add blank: " << query;
  std::vector<uint16_t> labels, rewritten;
  composer.String2ByteLabels(query, &labels);
  composer.LongestMatch(labels, &rewritten);
  std::string result;
  composer.ByteLabels2String(rewritten, &result);
  // At most one space goes from each end, and only if the rewrite left it there: a rule may have
  // consumed the added space, and then the first or last byte belongs to the result.
  if (!result.empty() && result.front() == ' ') result.erase(0, 1);
  if (!result.empty() && result.back() == ' ') result.pop_back();
  blank_processor_->DelBlankInQuery(&result);
  return result;
}

void TextNormalizerImpl::Process(const std::string& text,
                                 std::vector<std::string>* results) const {
  if (composers_.empty()) {
    LOG("WARNING") << "fst path maybe error";
    AddUnlessPresent(text, results);
    return;
  }
  for (const std::unique_ptr<StringComposer>& composer : composers_) {
    AddUnlessPresent(Normalize(*composer, text), results);
  }
}

TextNormalizer::TextNormalizer(const std::string& rule_fsts)
    : impl_(std::make_unique<TextNormalizerImpl>(rule_fsts)) {}

TextNormalizer::~TextNormalizer() = default;

void TextNormalizer::Process(const std::string& text,
                             std::vector<std::string>* results) const {
  impl_->Process(text, results);
}

}  // namespace zelvar
