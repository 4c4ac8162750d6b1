/*
 * Runs the normaliser stage by stage, then all stages together, then as a link in a post-processor
 * chain. Rules are written to temporary files, and a path without a file switches a stage off, so
 * each test can single out the stage it means to check. Normalize does the direct calls; the chain
 * tests build processors by name through the factory and use ItnTestTail to see that the chain
 * went on. Stderr is captured where logging is expected, partly to inspect it and partly to keep
 * it out of the output.
 */
#include "post_processor/itn/inverse_text_normalizer_impl.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/file/file.h"
#include "base/log_lite.h"
#include "base/registry.h"
#include "engine/fstext/fst_for_test.h"
#include "engine/online/result/decoder_result.h"
#include "engine/post_processor/post_processor_factory.h"
#include "util/string_composer_for_test.h"

namespace zelvar {

// The processor after inverse text normalisation in the test chains: marks
// the first text, so a test sees that the chain went on.
class ItnTestTail : public PostProcessor {
 public:
  // Reads front() unchecked, so a chain with this tail needs a result with at least one
  // hypothesis.
  bool Process(DecoderResult* result) override {
    result->results.front().text += "|tail";
    return true;
  }
  using PostProcessor::Process;
};
ZUDU_REGISTER_CLASS(postprocessor_registry, PostProcessor, ItnTestTail);

namespace {

using Rules = std::vector<std::pair<std::string, std::string>>;

// Needs a new path per call: two files for one constructor are both written before it reads
// either.
std::string TextFile(const std::string& content) {
  const std::string path = fst_test::TempPath("itn.txt");
  EXPECT_TRUE(File::WriteStringToFile(content, path, false));
  return path;
}

std::string RuleGraph(const Rules& rules) {
  const std::string path = fst_test::TempPath("itn.fst");
  EXPECT_TRUE(rules_test::WriteRules(rules, path));
  return path;
}

std::string Missing() { return fst_test::TempPath("missing"); }

// Takes the text by value, so the caller's string stays as it was and one input can be used again.
std::string Normalize(const InverseTextNormalizerImpl& itn, std::string text) {
  EXPECT_TRUE(itn.Process(&text));
  return text;
}

TEST(InverseTextNormalizerImplTest, FixedRewritesAloneWithoutFiles) {
  const InverseTextNormalizerImpl itn(Missing(), Missing(), Missing());
  // The patterns need digits on both sides, so <<:5>> and <<3/>> keep their marks.
  const struct {
    std::string in, out;
  } cases[] = {
      {"<<30:10>>", "10:30"},
      {"<<4/3>>", "3/4"},
      {"<<:5>>", "<<:5>>"},
      {"<<3/>>", "<<3/>>"},
      {"早上<<30:7>>吃了<<2/1>>个<<1:2>>", "早上7:30吃了1/2个2:1"},
      // Without a rule graph the blanks stay as they are.
      {" 打 给 <<4/3>> ", " 打 给 3/4 "},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Normalize(itn, c.in), c.out) << c.in;
}

TEST(InverseTextNormalizerImplTest, ReplacementListInFileOrder) {
  // The pattern abc stands alone and deletes its matches, the blank lines are skipped, and the
  // third field of the kg rule is dropped. With xabcyabc the deletion leaves xy, the rule for x
  // makes yy and the rule for y makes zz.
  const InverseTextNormalizerImpl itn(
      Missing(),
      TextFile("abc\n\n   \n(\\d+)kg   \\1公斤  ignored\nx y\ny z\n([ ) q\n"),
      Missing());
  const struct {
    std::string in, out;
  } cases[] = {
      {"xabcyabc", "zz"},
      {"5kg和12kg", "5公斤和12公斤"},
      {"<<1:2>>kg", "2:1公斤"},
      {"x", "z"},  // x -> y, then y -> z
      {"([ ) q", "([ ) q"},  // the bad pattern matches nothing
  };
  testing::internal::CaptureStderr();
  for (const auto& c : cases) EXPECT_EQ(Normalize(itn, c.in), c.out) << c.in;
  testing::internal::GetCapturedStderr();
  std::string text = "<<4/3>>abc";
  itn.ReplaceWords(&text);
  EXPECT_EQ(text, "3/4");
}

TEST(InverseTextNormalizerImplTest, AllThreeStages) {
  // The ab rule carries blanks on both sides because the text is spaced before the graph sees it.
  const InverseTextNormalizerImpl itn(
      RuleGraph({{"十点三十", "<<30:10>>"}, {" ab ", " AB "}}),
      TextFile("设闹钟 定闹钟\n"),
      TextFile(R"j({"all": [{"pattern": "定(闹钟)", "replace": "闹铃"}]})j"));
  const int32_t saved_v = FLAGS_v;
  // Process logs its input and output at level 2. The flag is global, so it is put back
  // afterwards.
  FLAGS_v = 2;
  testing::internal::CaptureStderr();
  // The graph sees « 设闹钟十点三十叫 ab » and writes « 设闹钟<<30:10>>叫 AB »;
  // the blanks go, the marks are swapped, the list and the checker follow.
  EXPECT_EQ(Normalize(itn, "设闹钟十点三十叫ab"), "定闹铃10:30叫AB");
  const std::string log = testing::internal::GetCapturedStderr();
  FLAGS_v = saved_v;
  EXPECT_NE(log.find("input query before itn: 设闹钟十点三十叫ab"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("output query after itn: 定闹铃10:30叫AB"),
            std::string::npos);
  testing::internal::CaptureStderr();
  // Blanks are removed even where no rule matches.
  EXPECT_EQ(Normalize(itn, " 打 给 ab "), "打给AB");
  EXPECT_EQ(Normalize(itn, "hello  world"), "hello world");
  testing::internal::GetCapturedStderr();
}

TEST(InverseTextNormalizerImplTest, CheckerTakesTheFirstCorrection) {
  // 打给张三 fits both rules and gives 打给李四 and call张三; only the first is used, so call does not
  // appear.
  const InverseTextNormalizerImpl itn(
      Missing(), Missing(),
      TextFile(R"j({"all": [{"pattern": "(张三)", "replace": "李四"},
                           {"pattern": "(打给)", "replace": "call"}]})j"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(Normalize(itn, "打给张三"), "打给李四");
  EXPECT_EQ(Normalize(itn, "打给王五"), "call王五");
  EXPECT_EQ(Normalize(itn, "王五"), "王五");
  testing::internal::GetCapturedStderr();
}

TEST(InverseTextNormalizerImplTest, ThreadsShareOneImplementation) {
  const InverseTextNormalizerImpl itn(
      RuleGraph({{"十点三十", "<<30:10>>"}, {"四分之三", "<<4/3>>"},
                 {"公斤", "kg"}}),
      TextFile("(\\d+)kg \\1公斤\n"),
      TextFile(R"j({"all": [{"pattern": "(张三)", "replace": "李四"}]})j"));
  const std::vector<std::string> texts = {"十点三十打给张三", "四分之三",
                                          "五公斤 abc", ""};
  testing::internal::CaptureStderr();
  // Worked out on one thread first, as the measure for the others.
  std::vector<std::string> expected;
  for (const std::string& text : texts) expected.push_back(Normalize(itn, text));
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  // Eight threads, 20 rounds and four texts make 640 calls on one object. Each thread counts in
  // its own slot, so the counters need no lock.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        for (size_t i = 0; i < texts.size(); ++i) {
          if (Normalize(itn, texts[i]) != expected[i]) ++mismatches[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(expected[0], "10:30打给李四");
  EXPECT_EQ(expected[1], "3/4");
  EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}

DecoderResult Hypotheses(const std::vector<std::string>& texts) {
  DecoderResult result;
  for (const std::string& text : texts) {
    result.results.emplace_back(text, text, "", 0.0,
                                fst::LatticeWeightTpl<float>::One());
  }
  return result;
}

std::unique_ptr<PostProcessor> Chain(const PostProcessorConfig& config) {
  std::unique_ptr<PostProcessor> head = PostProcessorFactory::Create(config);
  EXPECT_NE(head, nullptr);
  return head;
}

PostProcessorConfig ItnThenTail() {
  PostProcessorConfig config;
  config.add_model_type("InverseTextNormalizer");
  config.add_model_type("ItnTestTail");
  return config;
}

TEST(InverseTextNormalizerTest, RewritesTheFirstHypothesisWhenAsked) {
  // Without inverse_text_normalizer_param: no file, the fixed rewrites only.
  const std::unique_ptr<PostProcessor> head = Chain(ItnThenTail());
  ASSERT_NE(head->next_, nullptr);
  // enable_itn is not set here, so the test relies on its default being on.
  DecoderResult result = Hypotheses({"<<30:10>>", "<<4/3>>"});
  head->RunChain(&result);
  EXPECT_EQ(result.results[0].text, "10:30|tail");
  EXPECT_EQ(result.results[1].text, "<<4/3>>");
  EXPECT_EQ(result.results[0].raw_text, "<<30:10>>");

  result = Hypotheses({"<<30:10>>"});
  result.enable_itn = false;
  head->RunChain(&result);
  EXPECT_EQ(result.results[0].text, "<<30:10>>|tail");

  result = Hypotheses({});
  // Calls the head alone: RunChain would reach the tail, which reads the first result.
  EXPECT_TRUE(head->Process(&result));
  EXPECT_TRUE(result.results.empty());

  // The string form has no switch to ask, so it rewrites regardless.
  std::string text = "<<4/3>>";
  EXPECT_TRUE(head->Process(&text));
  EXPECT_EQ(text, "3/4");
}

TEST(InverseTextNormalizerTest, ReadsItsOwnParameters) {
  PostProcessorConfig config = ItnThenTail();
  InverseTextNormalizerParams* params =
      config.mutable_inverse_text_normalizer_param();
  // 五公斤 passes all three files: the graph gives 5公斤, the list 5kg and the checker 5千克.
  params->set_rule_fst(RuleGraph({{"五", "5"}}));
  params->set_replacement_list(TextFile("(\\d+)公斤 \\1kg\n"));
  params->set_replace_reg_file(
      TextFile(R"j({"all": [{"pattern": "(kg)", "replace": "千克"}]})j"));
  testing::internal::CaptureStderr();
  const std::unique_ptr<PostProcessor> head = Chain(config);
  DecoderResult result = Hypotheses({"五公斤"});
  head->RunChain(&result);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(result.results[0].text, "5千克|tail");
}

}  // namespace
}  // namespace zelvar
