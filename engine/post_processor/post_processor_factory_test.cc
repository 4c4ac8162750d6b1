/*
 * Builds chains from small registered processors and compares what they did with what the
 * configuration asked for. Each processor writes to the shared list behind Events() and appends
 * its letter to the first hypothesis, so the event list shows the order of construction and the
 * text shows the path of the result. The list outlives a single test, so it has to be cleared
 * before its contents are compared.
 */
#include "engine/post_processor/post_processor_factory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/registry.h"
#include "engine/online/result/decoder_result.h"

namespace zelvar {

// What the test processors did, in order: "init A", "process A",
// "destroy A".
std::vector<std::string>& Events() {
  // Built on first use and shared by every processor; callers get a reference and may clear it.
  static std::vector<std::string> events;
  return events;
}

// A processor that records its calls and lets the chain go on (or, for the
// stopper, stops it).
class RecordingProcessor : public PostProcessor {
 public:
  RecordingProcessor(std::string name, bool go_on)
      : name_(std::move(name)), go_on_(go_on) {}
  // Recording here makes ownership visible: a processor that leaked would leave no event.
  ~RecordingProcessor() override { Events().push_back("destroy " + name_); }
  void Init(const PostProcessorConfig& config) override {
    Events().push_back("init " + name_);
    EXPECT_EQ(config.model_type_size() > 0, true);
  }
  bool Process(DecoderResult* result) override {
    Events().push_back("process " + name_);
    // Needs at least one hypothesis in the result, which OneHypothesis provides.
    result->results[0].text += name_;
    return go_on_;
  }
  using PostProcessor::Process;

 private:
  std::string name_;
  bool go_on_;
};

// Each processor needs a class of its own, because the registry builds objects by class name. The
// letter passed to the base only labels its events and text.
class TestAlpha : public RecordingProcessor {
 public:
  TestAlpha() : RecordingProcessor("A", true) {}
};
class TestBeta : public RecordingProcessor {
 public:
  TestBeta() : RecordingProcessor("B", true) {}
};
class TestGamma : public RecordingProcessor {
 public:
  TestGamma() : RecordingProcessor("C", true) {}
};
class TestStopper : public RecordingProcessor {
 public:
  TestStopper() : RecordingProcessor("S", false) {}
};

// Configurations use the class name, "TestAlpha", while the events use the letter "A".
ZUDU_REGISTER_CLASS(postprocessor_registry, PostProcessor, TestAlpha);
ZUDU_REGISTER_CLASS(postprocessor_registry, PostProcessor, TestBeta);
ZUDU_REGISTER_CLASS(postprocessor_registry, PostProcessor, TestGamma);
ZUDU_REGISTER_CLASS(postprocessor_registry, PostProcessor, TestStopper);

namespace {

PostProcessorConfig Config(const std::vector<std::string>& names) {
  PostProcessorConfig config;
  for (const std::string& name : names) config.add_model_type(name);
  return config;
}

// The text starts empty, so that after a run it holds just the letters of the processors passed.
DecoderResult OneHypothesis() {
  DecoderResult result;
  result.results.emplace_back("", "", "", 0.0,
                              fst::LatticeWeightTpl<float>::One());
  return result;
}

// In the three-name case Create initialises A, C, B because it links from the back, yet the result
// passes through A, B, C. A stopper adds its own letter before it ends the run, hence "AS"
// although B was built too. A repeated name gives two separate processors.
TEST(PostProcessorFactoryTest, ChainsInConfigurationOrder) {
  const struct {
    std::vector<std::string> names;
    std::vector<std::string> create;  // events of Create
    std::string processed;            // the processors the result went through
    std::string log;                  // expected in the log, or ""
  } cases[] = {
      {{"TestAlpha"}, {"init A"}, "A", ""},
      {{"TestAlpha", "TestBeta", "TestGamma"},
       {"init A", "init C", "init B"}, "ABC", ""},
      {{"TestStopper", "TestAlpha"}, {"init S", "init A"}, "S", ""},
      {{"TestAlpha", "TestStopper", "TestBeta"},
       {"init A", "init B", "init S"}, "AS", ""},
      {{"TestAlpha", "TestAlpha"}, {"init A", "init A"}, "AA", ""},
      {{"NoSuchProcessor", "TestAlpha", "Missing", "TestBeta"},
       {"init A", "init B"}, "AB", "\"NoSuchProcessor\" is not registered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.names));
    Events().clear();
    testing::internal::CaptureStderr();
    std::unique_ptr<PostProcessor> head =
        PostProcessorFactory::Create(Config(c.names));
    const std::string log = testing::internal::GetCapturedStderr();
    // Only the case with unknown names expects a log text, so the check for "Missing" belongs to
    // that case as well.
    if (!c.log.empty()) {
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
      EXPECT_NE(log.find("\"Missing\" is not registered"), std::string::npos);
    }
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(Events(), c.create);
    DecoderResult result = OneHypothesis();
    // Follows next_ until a processor returns false or the chain ends.
    head->RunChain(&result);
    EXPECT_EQ(result.results[0].text, c.processed);

    // Destroying the head destroys every processor once.
    size_t chain_length = 0;
    // Counted before the reset, since the links are gone afterwards.
    for (PostProcessor* p = head.get(); p != nullptr; p = p->next_.get()) {
      ++chain_length;
    }
    // Drops the init and process events, leaving the destructions as the only ones to count.
    Events().clear();
    head.reset();
    EXPECT_EQ(Events().size(), chain_length);
    for (const std::string& event : Events()) {
      // rfind with position 0 can match at the start only, so this is a prefix test.
      EXPECT_EQ(event.rfind("destroy ", 0), 0u) << event;
    }
  }
}

TEST(PostProcessorFactoryTest, OneProcessorHasNoSuccessor) {
  std::unique_ptr<PostProcessor> head =
      PostProcessorFactory::Create(Config({"TestBeta"}));
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->next_, nullptr);
  std::string text = "unchanged";
  // This is the overload for plain text, which RecordingProcessor does not override; the one for a
  // DecoderResult would have appended "B".
  EXPECT_TRUE(head->Process(&text));
  EXPECT_EQ(text, "unchanged");
}

TEST(PostProcessorFactoryTest, NoRegisteredNameGivesNoChain) {
  // Keeps the expected error about the unknown name out of the test output.
  testing::internal::CaptureStderr();
  EXPECT_EQ(PostProcessorFactory::Create(Config({"Missing"})), nullptr);
  // A configuration without names ends in the same null as one whose names are all unknown.
  EXPECT_EQ(PostProcessorFactory::Create(Config({})), nullptr);
  testing::internal::GetCapturedStderr();
}

TEST(PostProcessorFactoryDeathTest, NullResultEndsTheProcess) {
  std::unique_ptr<PostProcessor> head =
      PostProcessorFactory::Create(Config({"TestAlpha"}));
  // The statement runs in a child process, so the death does not end the test; the pattern checks
  // that the null check is what ended it.
  EXPECT_DEATH(head->RunChain(nullptr),
               "'result' must not be NULL:.*post_processor.h");
}

}  // namespace
}  // namespace zelvar
