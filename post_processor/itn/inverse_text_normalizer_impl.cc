/*
 * Turns recognised spoken text into written text. The constructor loads up to three stages from
 * files, and Process sends a copy of the query through them in a fixed order: rule graph,
 * ReplaceWords, then rule checker. A null composer_ or checker_ means that its stage is skipped,
 * while the fixed rewrites in ReplaceWords run regardless. InverseTextNormalizer puts this behind
 * the post-processor interface and needs Init before either Process.
 */
#include "post_processor/itn/inverse_text_normalizer_impl.h"

#include <re2/re2.h>

#include "base/file/file.h"
#include "base/log_lite.h"
#include "base/registry.h"
#include "base/string_util.h"
#include "engine/online/result/decoder_result.h"
#include "engine/post_processor/blank_processor.h"
#include "engine/post_processor/post_processor.pb.h"
#include "post_processor/itn/rule_query_checker.h"
#include "util/string_composer.h"

namespace zelvar {

InverseTextNormalizerImpl::InverseTextNormalizerImpl(
    const std::string& rule_fst, const std::string& replacement_list,
    const std::string& replace_reg_file) {
  if (File::Exists(rule_fst)) {
    composer_ = std::make_unique<StringComposer>(rule_fst);
  }
  std::vector<std::string> lines;
  if (File::Exists(replacement_list)) {
    File::ReadFileToLines(replacement_list, &lines);
  }
  if (File::Exists(replace_reg_file)) {
    checker_ = std::make_unique<RuleQueryChecker>(replace_reg_file);
  }
  // Only the first two fields count, so neither a pattern nor its rewrite can hold a space.
  for (const std::string& line : lines) {
    std::vector<std::string> fields;
    SplitStringToVector(line, ' ', &fields);
    if (fields.empty()) continue;
    replacements_.emplace_back(std::make_unique<re2::RE2>(fields[0]),
                               fields.size() >= 2 ? fields[1] : "");
  }
  blank_processor_ = std::make_unique<BlankProcessor>();
}

// Defined here because the unique_ptr members need the full types, which the header only declares.
InverseTextNormalizerImpl::~InverseTextNormalizerImpl() = default;

bool InverseTextNormalizerImpl::Process(std::string* query) const {
  std::string text = *query;
  VLOG(2) << "input query before itn: " << text;
  if (composer_ != nullptr) {
    // The graph matches against this spacing, so both calls come before the labels are made.
    blank_processor_->DelBlankInQuery(&text);
    blank_processor_->AddBlankInQueryforItn(&text);
    std::vector<uint16_t> labels, rewritten;
    composer_->String2ByteLabels(text, &labels);
    composer_->LongestMatch(labels, &rewritten);
    text.clear();
    composer_->ByteLabels2String(rewritten, &text);
    if (!text.empty() && text.front() == ' ') text.erase(0, 1);
    if (text.size() >= 2 && text.back() == ' ') text.pop_back();
    blank_processor_->DelBlankInQuery(&text);
  }
  ReplaceWords(&text);
  if (checker_ != nullptr) {
    std::vector<std::string> corrected;
    // Each correction starts from the same text, so taking the first applies one rule, not all of
    // them in turn.
    checker_->CorrectQuery("all", text, &corrected);
    if (!corrected.empty()) text = corrected.front();
  }
  VLOG(2) << "output query after itn: " << text;
  *query = text;
  return true;
}

void InverseTextNormalizerImpl::ReplaceWords(std::string* text) const {
  // The rule graph writes number pairs in spoken order between marks; these
  // put them into written order. Compiled once, on first use.
  struct FixedRewrite {
    re2::RE2 pattern;
    const char* rewrite;
  };
  static const FixedRewrite kFixedRewrites[] = {
      {"<<(\\d+):(\\d+)>>", "\\2:\\1"},
      {"<<(\\d+)/(\\d+)>>", "\\2/\\1"},
  };
  // <<30:10>> becomes 10:30 and <<4/3>> becomes 3/4. This runs before the file's rules, so those
  // see the written order.
  for (const FixedRewrite& fixed : kFixedRewrites) {
    re2::RE2::GlobalReplace(text, fixed.pattern, fixed.rewrite);
  }
  // Each rule works on the output of the one before: with x to y, then y to z, x ends as z.
  for (const auto& [pattern, rewrite] : replacements_) {
    re2::RE2::GlobalReplace(text, *pattern, rewrite);
  }
}

InverseTextNormalizer::InverseTextNormalizer() = default;
InverseTextNormalizer::~InverseTextNormalizer() = default;

void InverseTextNormalizer::Init(const PostProcessorConfig& config) {
  const InverseTextNormalizerParams& params =
      config.inverse_text_normalizer_param();
  impl_ = std::make_unique<InverseTextNormalizerImpl>(
      params.rule_fst(), params.replacement_list(), params.replace_reg_file());
}

bool InverseTextNormalizer::Process(DecoderResult* result) {
  // The emptiness test guards front().
  if (result->enable_itn && !result->results.empty()) {
    impl_->Process(&result->results.front().text);
  }
  return true;
}

bool InverseTextNormalizer::Process(std::string* text) {
  return impl_->Process(text);
}

ZUDU_REGISTER_CLASS(postprocessor_registry, PostProcessor,
                    InverseTextNormalizer);

}  // namespace zelvar
