#include "engine/rnnt/online_rnnt_decoder.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/openfst.h"
#include "engine/decoder/search_options.h"
#include "engine/fstext/fst_for_test.h"
#include "engine/frontend/queue_source_for_test.h"
#include "engine/interface/post_processor.h"
#include "engine/online/result/decoder_result.h"
#include "engine/rescorer/lm_rescorer.h"
#include "engine/rescorer/rescoring_utils.h"
#include "engine/rnnt/e2e_search_options.h"
#include "engine/rnnt/fake_rnnt_model_for_test.h"
#include "engine/rnnt/rnnt_acoustic_model.h"
#include "engine/rnnt/rnnt_networks_for_test.h"
#include "engine/vad/fake_endpointer_for_test.h"
#include "util/parse-options.h"

namespace zelvar {
namespace {

using test_support::QueueSource;

// The decoder with its search state visible to the tests.
class TestRnntDecoder : public OnlineRnntDecoder {
 public:
  using OnlineRnntDecoder::OnlineRnntDecoder;
  using OnlineRnntDecoder::DecodeStep;
  using OnlineRnntDecoder::EncodeStep;
  using OnlineRnntDecoder::GetPaddedFeatures;
  using OnlineRnntDecoder::CheckKeyword;
  using OnlineRnntDecoder::AttRescoringDecode;
  using OnlineRnntDecoder::PopRescoreSequences;

  // One search step over an encoder frame whose first value is `frame`.
  void Step(int frame) {
    std::vector<float> row(model_->GetEncoderOutputDim(), 0.0f);
    row[0] = static_cast<float>(frame);
    DecodeStep(row.data());
  }
  // Writes the encoder input: row r holds base + r throughout.
  void FillEncoderInputWithRowNumbers(float base = 0.0f) {
    float* in = model_->GetEncoderInputDataPointer();
    const int dim = model_->GetEncoderInputFeatDim();
    for (int r = 0; r < model_->GetEncoderInputChunkSize(); ++r) {
      for (int c = 0; c < dim; ++c) in[r * dim + c] = base + static_cast<float>(r);
    }
  }
  const HypPool& pool() const { return hyp_pool_; }
  const HypPrioQueue& beam() const { return *frame_hyps_; }
  const HiddenStatePool& hidden() const { return hidden_pool_; }
  // The child of `parent` with `label`, or 0.
  uint16_t Child(uint16_t parent, int label) const {
    for (uint16_t c = hyp_pool_.node(parent).first_child; c != 0;
         c = hyp_pool_.node(c).next_sibling) {
      if (hyp_pool_.node(c).label == label) return c;
    }
    return 0;
  }
  // The node reached from the current root by `labels`, or 0.
  uint16_t Path(const std::vector<int>& labels) const {
    uint16_t n = root();
    for (int label : labels) {
      if (n != 0) n = Child(n, label);
    }
    return n;
  }
  uint16_t root() const { return root_; }
  void RememberRoot() { root_ = frame_hyps_->entries()[0].hyp_index; }
  // The beam's entries in pop order, as (node, height).
  std::vector<std::pair<uint16_t, int>> BeamInOrder() const {
    std::vector<std::pair<uint16_t, int>> order;
    HypPrioQueue copy(frame_hyps_->capacity(), &hyp_pool_);
    for (int i = 0; i < frame_hyps_->size(); ++i) copy.Insert(frame_hyps_->entries()[i]);
    while (!copy.empty()) {
      const HypIndex e = copy.Pop();
      order.emplace_back(e.hyp_index, e.height);
    }
    return order;
  }
  std::vector<float> KeptEncoderFrames() const {
    std::vector<float> out(encoder_outputs_.size());
    encoder_outputs_.FrontBatch(out.data(), out.size());
    return out;
  }
  bool has_wrapper() const { return rescorer_wrapper_ != nullptr; }
  // Adds the path of `labels` below the current root; its last node.
  uint16_t AddPath(const std::vector<int>& labels) {
    uint16_t n = root();
    for (int label : labels) {
      n = hyp_pool_.GetWithEpsilonDedupe(n, static_cast<uint8_t>(label), -1.0f);
    }
    return n;
  }
  std::string Text(uint16_t node) const {
    return GetWordSequence(hyp_pool_.node(node));
  }
  void EmptyBeam() { frame_hyps_->Clear(); }
  // The beam becomes exactly these nodes.
  void SetBeam(const std::vector<uint16_t>& nodes) {
    frame_hyps_->Clear();
    for (uint16_t n : nodes) {
      HypIndex e;
      e.hyp_index = n;
      frame_hyps_->Insert(e);
    }
  }
  int32_t repeat_count() const { return repeat_count_; }
  size_t ring_floats() const { return encoder_outputs_.size(); }
  const LAState& match_state() const { return match_state_; }
  int32_t chunk_size() const { return chunk_size_; }

 private:
  uint16_t root_ = 1;
};

// Search options with pruning by score off, so that the hand-worked steps
// expand every hypothesis they pop.
dcd::SearchOptions OpenOptions() {
  dcd::SearchOptions options;
  options.rnnt_score_threshold = 100.0f;
  options.rnnt_beam = 3;
  return options;
}

class RnntDecoderTest : public ::testing::Test {
 protected:
  RnntDecoderTest() : script_(std::make_shared<FakeRnntScript>()) {
    script_->feat_dim = 1;
    script_->encoder_rows = 3;  // "rnnt-batch-size" 1, the default encoder
    script_->vocab = 3;
  }

  std::unique_ptr<TestRnntDecoder> Decoder(const dcd::SearchOptions& options,
                                           LMRescorer* rescorer = nullptr,
                                           const fst::StdFst* lexicon = nullptr) {
    model_ = std::make_unique<FakeRnntModel>(script_);
    // The decoder keeps a pointer to its options: they live in the fixture.
    kept_options_.push_back(std::make_unique<dcd::SearchOptions>(options));
    auto decoder = std::make_unique<TestRnntDecoder>(
        *kept_options_.back(), std::make_shared<QueueSource>(script_->feat_dim),
        nullptr, model_.get(), lexicon, rescorer, nullptr);
    decoder->RememberRoot();
    return decoder;
  }

  std::shared_ptr<FakeRnntScript> script_;
  std::unique_ptr<FakeRnntModel> model_;
  std::vector<std::unique_ptr<dcd::SearchOptions>> kept_options_;
};

// Frame 0: after blank the labels score blank -1.0, label 1 -0.5, label 2
// -3.0; after label 1: blank -0.2, label 1 -2.0, label 2 -5.0. With "cbeam"
// 2 label 2 is never within 2 of the best label. "rnnt-beam" 3:
//   pass 1, root: child (1) = -0.5 + pen; root takes blank: -1.0.
//   pass 2, (1):  child (1 1) = (-0.5 + pen) - 2.0 + pen; (1) takes blank:
//                 -0.7 + pen.
//   pass 3, (1 1): child (1 1 1) waits and is dropped; (1 1) takes blank:
//                 -2.7 + 2 pen.
TEST_F(RnntDecoderTest, EmitsALabelTwiceInOneFrameAndAddsBlankAndPenalty) {
  script_->joint[{0, 0}] = {-1.0f, -0.5f, -3.0f};
  script_->joint[{0, 1}] = {-0.2f, -2.0f, -5.0f};
  for (float pen : {0.0f, 0.25f}) {
    SCOPED_TRACE(pen);
    dcd::SearchOptions options = OpenOptions();
    options.cbeam = 2.0f;
    options.insertion_penalty = pen;
    script_->decoder_calls = 0;
    std::unique_ptr<TestRnntDecoder> d = Decoder(options);
    d->Step(0);
    const uint16_t a = d->Path({1});
    const uint16_t aa = d->Path({1, 1});
    ASSERT_NE(a, 0);
    ASSERT_NE(aa, 0);
    EXPECT_NEAR(d->pool().node(d->root()).score, -1.0, 1e-6);
    EXPECT_NEAR(d->pool().node(a).score, -0.7 + pen, 1e-6);
    EXPECT_NEAR(d->pool().node(aa).score, -2.7 + 2 * pen, 1e-6);
    EXPECT_EQ(d->Child(d->root(), 2), 0);  // left out by "cbeam"
    const std::vector<std::pair<uint16_t, int>> beam = {
        {a, 0}, {d->root(), 0}, {aa, 0}};
    EXPECT_EQ(d->BeamInOrder(), beam);
    EXPECT_EQ(script_->decoder_calls, 3);
    EXPECT_EQ(script_->decoder_labels, std::vector<int>({0, 1, 1}));
    script_->decoder_labels.clear();
    // One slot per expansion; after the step only the beam's slots.
    EXPECT_EQ(d->hidden().used().count(), 3u);
    for (int i = 0; i < d->beam().size(); ++i) {
      EXPECT_TRUE(d->hidden().used().test(d->beam().entries()[i].hidden_index));
    }
    // (1 1)'s state is the prediction network's after labels 0 and 1.
    for (int i = 0; i < d->beam().size(); ++i) {
      const HypIndex& e = d->beam().entries()[i];
      if (e.hyp_index != aa) continue;
      const float* state = d->hidden().state(e.hidden_index);
      EXPECT_EQ(std::vector<float>(state, state + 3),
                std::vector<float>({2.0f, 0.0f, 1.0f}));
    }
  }
}

TEST_F(RnntDecoderTest, CbeamLeavesOutOnlyLabelsFarBelowTheBest) {
  script_->joint[{0, 0}] = {-1.0f, -0.5f, -3.0f};
  const struct {
    float cbeam;
    bool label_two;
  } cases[] = {{2.0f, false}, {2.5f, true}, {dcd::kInfiniteCost, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cbeam);
    dcd::SearchOptions options = OpenOptions();
    options.cbeam = c.cbeam;
    std::unique_ptr<TestRnntDecoder> d = Decoder(options);
    d->Step(0);
    EXPECT_NE(d->Child(d->root(), 1), 0);
    EXPECT_EQ(d->Child(d->root(), 2) != 0, c.label_two);
  }
}

// Frame 0 as above with "rnnt-beam" 2: root -1.0, (1) -0.7 in the beam.
// Frame 1: after blank: blank -0.3, label 1 -1.0; after label 1: blank -0.4.
//   pass 1, (1): (1) takes blank: -1.1.
//   pass 2, root: label 1 reaches (1) again, merged: ln(e^-1.1 + e^-2.0);
//                 root takes blank: -1.3.
TEST_F(RnntDecoderTest, TwoAlignmentsOfOneLabelSequenceMergeByLogSum) {
  script_->joint[{0, 0}] = {-1.0f, -0.5f, -10.0f};
  script_->joint[{0, 1}] = {-0.2f, -3.0f, -10.0f};
  script_->joint[{1, 0}] = {-0.3f, -1.0f, -10.0f};
  script_->joint[{1, 1}] = {-0.4f, -3.0f, -10.0f};
  dcd::SearchOptions options = OpenOptions();
  options.rnnt_beam = 2;
  options.cbeam = 2.0f;
  std::unique_ptr<TestRnntDecoder> d = Decoder(options);
  d->Step(0);
  d->Step(1);
  const uint16_t a = d->Path({1});
  EXPECT_NEAR(d->pool().node(a).score, std::log(std::exp(-1.1) + std::exp(-2.0)),
              1e-6);
  EXPECT_NEAR(d->pool().node(d->root()).score, -1.3, 1e-6);
  const std::vector<std::pair<uint16_t, int>> beam = {{a, 0}, {d->root(), 0}};
  EXPECT_EQ(d->BeamInOrder(), beam);
  EXPECT_EQ(script_->decoder_frames, std::vector<int>({0, 0, 1, 1}));
}

// Frame 0 as in the first test: after pass 1 the beam holds root (-1.0) and
// (1) waits at -0.5; after pass 2 the beam's best is (1) at -0.7 and (1 1)
// waits at -2.5.
TEST_F(RnntDecoderTest, ScoreThresholdStopsTheStep) {
  script_->joint[{0, 0}] = {-1.0f, -0.5f, -3.0f};
  script_->joint[{0, 1}] = {-0.2f, -2.0f, -5.0f};
  const struct {
    float threshold;
    int calls;
  } cases[] = {
      {-0.1f, 2},   // (1) beats root by 0.5, (1 1) is 1.8 below (1)
      {-0.6f, 1},   // (1) must beat root by 0.6
      {1.9f, 3},    // (1 1) is within 1.9 of (1)
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.threshold);
    dcd::SearchOptions options = OpenOptions();
    options.cbeam = 2.0f;
    options.rnnt_score_threshold = c.threshold;
    script_->decoder_calls = 0;
    std::unique_ptr<TestRnntDecoder> d = Decoder(options);
    d->Step(0);
    EXPECT_EQ(script_->decoder_calls, c.calls);
  }
}

// Strict pruning over the keyword "1 1" ({S, 1, 1, S}, read from the back):
// after root emits 1, (1) has automaton states and height 1; when it is
// popped, root has taken blank, so (1)'s last label gained -0.5 - (-1.0).
TEST_F(RnntDecoderTest, StrictPruningRules) {
  script_->joint[{0, 0}] = {-1.0f, -0.5f, -3.0f};
  script_->joint[{0, 1}] = {-0.2f, -2.0f, -5.0f};
  const struct {
    const char* name;
    bool keyword;
    int height_beam;
    float last_threshold;
    int calls;
  } cases[] = {
      {"no automaton states stop the step", false, 0, 0.0f, 1},
      {"height at least the height beam goes on", true, 1, 10.0f, 2},
      {"a last label above the threshold goes on", true, 2, 0.4f, 2},
      {"a last label below the threshold stops", true, 2, 0.6f, 1},
  };
  DummyLMRescorer rescorer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dcd::SearchOptions options = OpenOptions();
    options.cbeam = 2.0f;
    options.rnnt_beam = 2;
    options.rnnt_strict_prune = true;
    options.rnnt_height_beam = c.height_beam;
    options.rnnt_last_score_threshold = c.last_threshold;
    options.use_rescoring = true;
    std::unique_ptr<TestRnntDecoder> d = Decoder(options, &rescorer);
    if (c.keyword) {
      const std::vector<uint16_t> context = {kContextSeparator, 1, 1,
                                             kContextSeparator};
      testing::internal::CaptureStderr();
      d->Reset(std::make_shared<QueueSource>(1), nullptr, &context, nullptr);
      testing::internal::GetCapturedStderr();
      d->RememberRoot();
    }
    script_->decoder_calls = 0;
    d->Step(0);
    EXPECT_EQ(script_->decoder_calls, c.calls);
    if (c.keyword) {
      const uint16_t a = d->Path({1});
      for (int i = 0; i < d->beam().size(); ++i) {
        const HypIndex& e = d->beam().entries()[i];
        if (e.hyp_index == a) {
          EXPECT_EQ(e.height, 1);
        }
      }
    }
  }
}

TEST_F(RnntDecoderTest, RescoringWithoutAnAutomatonSearchesAsWithoutAWrapper) {
  script_->joint[{0, 0}] = {-1.0f, -0.5f, -3.0f};
  script_->joint[{0, 1}] = {-0.2f, -2.0f, -5.0f};
  DummyLMRescorer rescorer;
  std::vector<std::vector<std::pair<uint16_t, int>>> beams;
  std::vector<std::vector<float>> scores;
  for (bool rescoring : {false, true}) {
    dcd::SearchOptions options = OpenOptions();
    options.use_rescoring = rescoring;
    std::unique_ptr<TestRnntDecoder> d = Decoder(options, &rescorer);
    EXPECT_EQ(d->has_wrapper(), rescoring);
    // A reset without a context list builds no automaton either.
    d->Reset(std::make_shared<QueueSource>(1), nullptr, nullptr, nullptr);
    d->RememberRoot();
    d->Step(0);
    d->Step(0);
    beams.push_back(d->BeamInOrder());
    std::vector<float> s;
    for (const auto& e : beams.back()) s.push_back(d->pool().node(e.first).score);
    scores.push_back(s);
  }
  EXPECT_EQ(beams[0], beams[1]);
  EXPECT_EQ(scores[0], scores[1]);
}

TEST_F(RnntDecoderTest, AStepExpandsAtMostTheBeamAndKeepsOnlyTheBeamsSlots) {
  script_->vocab = 6;  // flat table: every label log(1/6)
  dcd::SearchOptions options = OpenOptions();
  options.rnnt_beam = 4;
  std::unique_ptr<TestRnntDecoder> d = Decoder(options);
  for (int t = 0; t < 5; ++t) {
    script_->decoder_calls = 0;
    d->Step(t);
    EXPECT_LE(script_->decoder_calls, 4);
    HiddenStatePool::UsedSet slots;
    for (int i = 0; i < d->beam().size(); ++i) {
      slots.set(d->beam().entries()[i].hidden_index);
    }
    EXPECT_EQ(d->hidden().used(), slots);
    EXPECT_EQ(d->beam().size(), 4);
  }
}

TEST_F(RnntDecoderTest, CollectionAboveFortyThousandNodesKeepsTheBeamsHistories) {
  script_->vocab = 256;
  dcd::SearchOptions options = OpenOptions();
  options.rnnt_beam = 10;
  std::unique_ptr<TestRnntDecoder> d = Decoder(options);
  int steps = 0;
  int before = 0;
  // Each step adds up to 10 x 255 nodes; stop at the first collection.
  while (true) {
    before = d->pool().NumUsed();
    d->Step(steps++);
    if (d->pool().NumUsed() < before) break;
    ASSERT_LT(steps, 1000);
  }
  // Exactly the beam's nodes and their ancestors are left.
  HypPool::UsedSet expected;
  for (int i = 0; i < d->beam().size(); ++i) {
    for (uint16_t n = d->beam().entries()[i].hyp_index; n != 0;
         n = d->pool().node(n).parent) {
      expected.set(n);
    }
  }
  EXPECT_EQ(static_cast<size_t>(d->pool().NumUsed()), expected.count());
  for (int i = 1; i < HypPool::kCapacity; ++i) {
    if (expected.test(i)) {
      EXPECT_TRUE(d->pool().IsUsed(i)) << i;
    }
  }
  // The search goes on over the collected pool.
  d->Step(steps);
  EXPECT_EQ(d->beam().size(), 10);
}

TEST_F(RnntDecoderTest, ResetRestartsTheSearchAndBuildsTheContextAutomaton) {
  DummyLMRescorer rescorer;
  dcd::SearchOptions options = OpenOptions();
  options.use_rescoring = true;
  std::unique_ptr<TestRnntDecoder> d = Decoder(options, &rescorer);
  d->Step(0);
  d->Step(1);
  const int resets = script_->reset_hidden_calls;
  const std::vector<uint16_t> context = {kContextSeparator, 2, 1,
                                         kContextSeparator};
  for (const char* log : {"Levenshtein automata: Build",
                          "Levenshtein automata: Cache"}) {
    testing::internal::CaptureStderr();
    d->Reset(std::make_shared<QueueSource>(1), nullptr, &context, nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(log), std::string::npos) << err;
    EXPECT_EQ(d->beam().size(), 1);
    EXPECT_EQ(d->beam().entries()[0].hyp_index, 1);  // the pool was cleared
    EXPECT_EQ(d->pool().NumUsed(), 1);
    EXPECT_EQ(d->NumFramesDecoded(), 0);
  }
  EXPECT_EQ(script_->reset_hidden_calls, resets + 2);
  // The automaton is used: "1 2" gives (1 2) height 2.
  d->RememberRoot();
  script_->joint[{0, 0}] = {-5.0f, -0.1f, -0.2f};
  script_->joint[{0, 1}] = {-5.0f, -3.0f, -0.2f};
  d->Step(0);
  bool matched = false;
  for (int i = 0; i < d->beam().size(); ++i) {
    const HypIndex& e = d->beam().entries()[i];
    matched |= e.hyp_index == d->Path({1, 2}) && e.height == 2;
  }
  EXPECT_TRUE(matched);
}

TEST_F(RnntDecoderTest, ForceToGraphStartRestartsFromARootAndKeepsCounting) {
  dcd::SearchOptions options = OpenOptions();
  options.rnnt_batch_size = 12;
  script_->encoder_rows = 12;
  std::unique_ptr<TestRnntDecoder> d = Decoder(options);
  d->FillEncoderInputWithRowNumbers();
  d->EncodeStep();
  ASSERT_EQ(d->NumFramesDecoded(), 12);
  ASSERT_GT(d->pool().NumUsed(), 1);
  const int resets = script_->reset_hidden_calls;
  d->ForceToGraphStart();
  EXPECT_EQ(script_->reset_hidden_calls, resets + 1);
  EXPECT_EQ(d->pool().NumUsed(), 1);
  ASSERT_EQ(d->beam().size(), 1);
  EXPECT_EQ(d->beam().entries()[0].hyp_index, 1);
  EXPECT_EQ(d->pool().node(1).score, 0.0f);
  EXPECT_EQ(d->NumFramesDecoded(), 12);
  EXPECT_EQ(d->NumFramesDecodedFromForceStart(), 12);
  d->EncodeStep();
  EXPECT_EQ(d->NumFramesDecoded(), 24);
}

TEST_F(RnntDecoderTest, EncodeStepSearchesTheChunksEncoderFramesFromTheLeftContext) {
  const struct {
    const char* name;
    bool lstm;
    int batch_size;
    std::vector<int> frames;  // encoder output rows searched
    int frames_decoded;
  } cases[] = {
      {"lstm, batch 1", true, 1, {8}, 3},
      {"lstm, batch 6", true, 6, {8, 9}, 6},
      {"default, batch 3", false, 3, {}, 0},
      {"default, batch 12", false, 12, {0, 1}, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dcd::SearchOptions options = OpenOptions();
    options.rnnt_beam = 1;
    options.rnnt_lstm_encoder = c.lstm;
    options.rnnt_batch_size = c.batch_size;
    const int chunk = (c.batch_size + 2) / 3 * 3;
    script_->encoder_rows = chunk + (c.lstm ? 46 : 0);
    script_->decoder_frames.clear();
    std::unique_ptr<TestRnntDecoder> d = Decoder(options);
    d->FillEncoderInputWithRowNumbers();
    d->EncodeStep();
    // Output row i echoes input row i, so each frame's first value is i.
    EXPECT_EQ(script_->decoder_frames, c.frames);
    EXPECT_EQ(d->NumFramesDecoded(), c.frames_decoded);
  }
}

TEST_F(RnntDecoderTest, AttentionRescoringKeepsTheLastFortyNineEncoderFrames) {
  script_->att_dim = 4;
  script_->feat_dim = 2;
  script_->encoder_rows = 6;
  dcd::SearchOptions options = OpenOptions();
  options.rnnt_beam = 1;
  options.attention_rescoring = true;
  options.rnnt_batch_size = 6;  // one encoder frame per chunk
  std::unique_ptr<TestRnntDecoder> d = Decoder(options);
  d->Step(0);  // a search step alone does not touch the ring
  EXPECT_TRUE(d->KeptEncoderFrames().empty());
  for (int t = 0; t < 60; ++t) {
    // The chunk's one encoder frame echoes input row 0, which holds t.
    d->FillEncoderInputWithRowNumbers(static_cast<float>(100 * t));
    d->EncodeStep();
  }
  std::vector<float> expected;
  for (int t = 11; t < 60; ++t) expected.insert(expected.end(), 2, 100.0f * t);
  EXPECT_EQ(d->KeptEncoderFrames(), expected);
  d->ForceToGraphStart();
  EXPECT_TRUE(d->KeptEncoderFrames().empty());
}

// Texts over the word table a b c d (ids 1 to 4; 5 has no symbol).
class RnntTextTest : public RnntDecoderTest {
 protected:
  RnntTextTest() : words_("words") {
    words_.AddSymbol("<eps>", 0);
    const char* names[] = {"a", "b", "c", "d"};
    for (int i = 0; i < 4; ++i) words_.AddSymbol(names[i], i + 1);
    script_->vocab = 6;
    script_->encoder_rows = 6;  // "rnnt-batch-size" 6: one frame per chunk
  }

  dcd::SearchOptions TextOptions() {
    dcd::SearchOptions options;
    options.word_symbols = &words_;
    options.rnnt_batch_size = 6;
    options.rnnt_beam = 4;
    return options;
  }

  // At frame f the best hypothesis emits labels[f] and takes blank: after
  // any label the unit scores -0.01 and blank -5; after the unit itself
  // blank scores -0.01 and every label -9.
  void ScriptEmissions(const std::vector<int>& labels) {
    for (size_t f = 0; f < labels.size(); ++f) {
      std::vector<float> emit(script_->vocab, -9.0f);
      emit[0] = -5.0f;
      emit[labels[f]] = -0.01f;
      std::vector<float> rest(script_->vocab, -9.0f);
      rest[0] = -0.01f;
      script_->joint[{static_cast<int>(f), -1}] = emit;
      script_->joint[{static_cast<int>(f), labels[f]}] = rest;
    }
  }

  // One chunk whose encoder frame is `frame`.
  static void Chunk(TestRnntDecoder* d, int frame) {
    d->FillEncoderInputWithRowNumbers(static_cast<float>(frame));
    d->EncodeStep();
  }

  fst::SymbolTable words_;
};

TEST_F(RnntTextTest, TextsWithoutALexiconAreTheLabelsSymbols) {
  std::unique_ptr<TestRnntDecoder> d = Decoder(TextOptions());
  EXPECT_EQ(d->Text(d->root()), "");
  EXPECT_EQ(d->Text(d->AddPath({1, 2})), "a b ");
  EXPECT_EQ(d->Text(d->AddPath({4, 5, 3})), "d  c ");
  EXPECT_EQ(d->Text(0), "");
  EXPECT_EQ(d->GetWordSequence(std::vector<uint16_t>{3, 5, 1}), "c  a ");
  // An empty beam answers the empty text.
  Chunk(d.get(), 9);
  d->EmptyBeam();
  Chunk(d.get(), 9);
  EXPECT_EQ(d->GetBestHypothesis(), "");
}

TEST_F(RnntTextTest, TextsWithALexiconAreItsWords) {
  // Phoneme 1 spells "a"; phonemes 2 1 spell "c"; phoneme 3 spells word 7,
  // which has no symbol.
  const fst::StdVectorFst lexicon = fst_test::Make(
      2, {{0, 1, 1, 0.0f, 0}, {0, 2, 0, 0.0f, 1}, {1, 1, 3, 0.0f, 0},
          {0, 3, 7, 0.0f, 0}},
      {{0, 0.0f}});
  std::unique_ptr<TestRnntDecoder> d = Decoder(TextOptions(), nullptr, &lexicon);
  EXPECT_EQ(d->Text(d->root()), "");
  EXPECT_EQ(d->Text(d->AddPath({1, 2, 1})), "a c ");
  EXPECT_EQ(d->Text(d->AddPath({3, 1})), " a ");
  // The node's own label counts: (2) alone is no word yet.
  EXPECT_EQ(d->Text(d->AddPath({2})), "");
}

TEST_F(RnntTextTest, BestTextIsCachedByTheFrameCount) {
  ScriptEmissions({1, 3});
  dcd::SearchOptions options = TextOptions();
  options.cnbest = 3;
  std::unique_ptr<TestRnntDecoder> d = Decoder(options);
  EXPECT_EQ(d->GetBestHypothesis(), "");  // nothing decoded yet
  Chunk(d.get(), 0);
  EXPECT_EQ(d->GetBestHypothesis(), "a ");
  DecoderResult result;
  d->GetDecoderResult(&result);  // empties the beam
  EXPECT_EQ(d->beam().size(), 0);
  EXPECT_EQ(d->GetBestHypothesis(), "a ");
  // The next frame is searched from an emptied beam: no hypothesis.
  Chunk(d.get(), 1);
  EXPECT_EQ(d->GetBestHypothesis(), "");
}

// The keyword "a b d" ({S, 4, 2, 1, S} read from the back) with its last
// word exact: the labels 1 3 4 complete it with one substitution.
TEST_F(RnntTextTest, ACompletedKeywordAnswersItsWords) {
  ScriptEmissions({1, 3, 4, 1});
  dcd::SearchOptions options = TextOptions();
  options.use_rescoring = true;
  options.keyword_exact_tails = {1};
  DummyLMRescorer rescorer;
  std::unique_ptr<TestRnntDecoder> d = Decoder(options, &rescorer);
  const std::vector<uint16_t> keyword = {kContextSeparator, 4, 2, 1,
                                         kContextSeparator};
  testing::internal::CaptureStderr();
  d->Reset(std::make_shared<QueueSource>(1), nullptr, &keyword, nullptr);
  testing::internal::GetCapturedStderr();
  const struct {
    const char* text;
    bool matched;
  } steps[] = {{"a ", false}, {"a c ", false}, {"a b d ", true},
               {"a c d a ", false}};
  for (int f = 0; f < 4; ++f) {
    SCOPED_TRACE(f);
    Chunk(d.get(), f);
    EXPECT_EQ(d->GetBestHypothesis(), steps[f].text);
    EXPECT_EQ(d->match_state().length != 0, steps[f].matched);
  }
}

TEST_F(RnntTextTest, VerboseLogsNameTheExpandedHypothesesAndTexts) {
  ScriptEmissions({1});
  std::unique_ptr<TestRnntDecoder> d = Decoder(TextOptions());
  const int verbosity = FLAGS_v;
  FLAGS_v = 4;
  testing::internal::CaptureStderr();
  Chunk(d.get(), 0);
  d->GetBestHypothesis();
  const std::string log = testing::internal::GetCapturedStderr();
  FLAGS_v = verbosity;
  const uint16_t a = d->Path({1});
  const std::string expansion = "Get a hyp in DecodeStep index : " +
                                std::to_string(a) +
                                "\tword_id : 1\tword : a\tscore : -0.01\t"
                                "length: 1";
  EXPECT_NE(log.find(expansion), std::string::npos) << log;
  EXPECT_NE(log.find("Get a hyp in DecodeStep index : 1\tword_id : 0\tword : "
                     "<eps>\tscore : 0\tlength: 0"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Real result : a "), std::string::npos) << log;
}

TEST_F(RnntTextTest, NbestListsByCnbest) {
  // After frame 0 the beam holds (1) and the root.
  ScriptEmissions({1});
  const struct {
    int cnbest;
    std::vector<std::string> texts;
    int beam_left;
  } cases[] = {{1, {"a "}, 2}, {3, {"a ", ""}, 0}, {0, {}, 2}, {-1, {}, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cnbest);
    dcd::SearchOptions options = TextOptions();
    options.cnbest = c.cnbest;
    std::unique_ptr<TestRnntDecoder> d = Decoder(options);
    Chunk(d.get(), 0);
    d->GetBestHypothesis();  // as every Decode does
    const std::vector<std::pair<uint16_t, int>> beam = d->BeamInOrder();
    DecoderResult result;
    result.noise_score = 0.5f;
    result.results.resize(5);
    d->GetDecoderResult(&result);
    EXPECT_EQ(result.noise_score, 0.5f);
    ASSERT_EQ(result.results.size(), c.texts.size());
    for (size_t i = 0; i < c.texts.size(); ++i) {
      const RecognizerResult& r = result.results[i];
      EXPECT_EQ(r.text, c.texts[i]);
      EXPECT_EQ(r.raw_text, c.texts[i]);
      EXPECT_EQ(r.phones, "");
      EXPECT_EQ(r.confidence, 0.0);
      // One entry has the weight (0, 0); more carry score and height.
      const float score =
          c.cnbest == 1 ? 0.0f : d->pool().node(beam[i].first).score;
      EXPECT_EQ(r.weight.Value1(), score);
      EXPECT_EQ(r.weight.Value2(), 0.0f);
    }
    EXPECT_EQ(d->beam().size(), c.beam_left);
    if (c.cnbest == 3) {
      // A second call meets the emptied beam: the best text of the last
      // chunk, once.
      d->GetDecoderResult(&result);
      ASSERT_EQ(result.results.size(), 1u);
      EXPECT_EQ(result.results[0].text, "a ");
      EXPECT_EQ(result.results[0].weight.Value1(), 0.0f);
    }
  }
}

TEST_F(RnntTextTest, NbestWeightsCarryTheHeights) {
  ScriptEmissions({1, 2});
  dcd::SearchOptions options = TextOptions();
  options.use_rescoring = true;
  options.cnbest = 4;
  DummyLMRescorer rescorer;
  std::unique_ptr<TestRnntDecoder> d = Decoder(options, &rescorer);
  const std::vector<uint16_t> keyword = {kContextSeparator, 2, 1,
                                         kContextSeparator};
  testing::internal::CaptureStderr();
  d->Reset(std::make_shared<QueueSource>(1), nullptr, &keyword, nullptr);
  testing::internal::GetCapturedStderr();
  Chunk(d.get(), 0);
  Chunk(d.get(), 1);
  const std::vector<std::pair<uint16_t, int>> beam = d->BeamInOrder();
  DecoderResult result;
  d->GetDecoderResult(&result);
  ASSERT_EQ(result.results.size(), beam.size());
  ASSERT_GE(beam.size(), 2u);
  EXPECT_EQ(beam[0].second, 2);  // (1 2) matched both words
  for (size_t i = 0; i < beam.size(); ++i) {
    EXPECT_EQ(result.results[i].text, d->Text(beam[i].first));
    EXPECT_EQ(result.results[i].weight.Value1(),
              d->pool().node(beam[i].first).score);
    EXPECT_EQ(result.results[i].weight.Value2(),
              static_cast<float>(beam[i].second));
  }
}

TEST_F(RnntTextTest, ResetForgetsTheCachedTextAndARestartKeepsIt) {
  ScriptEmissions({1});
  std::unique_ptr<TestRnntDecoder> d = Decoder(TextOptions());
  Chunk(d.get(), 0);
  ASSERT_EQ(d->NumFramesDecoded(), 6);
  ASSERT_EQ(d->GetBestHypothesis(), "a ");
  // A restart keeps the text cached for this frame count.
  d->ForceToGraphStart();
  EXPECT_EQ(d->GetBestHypothesis(), "a ");
  // The next utterance reaches frame 6 with nothing emitted (frame 9 has
  // the flat table, where blank wins the pruning).
  d->Reset(std::make_shared<QueueSource>(1), nullptr, nullptr, nullptr);
  EXPECT_EQ(d->GetBestHypothesis(), "");
  Chunk(d.get(), 9);
  ASSERT_EQ(d->NumFramesDecoded(), 6);
  EXPECT_EQ(d->GetBestHypothesis(), "");
}

// Chunked decoding over a stream whose row t holds t; the scripted encoder
// echoes its input rows, so each encoder input shows its padding.
class RnntChunkTest : public RnntDecoderTest {
 protected:
  RnntChunkTest() { script_->feat_dim = 1; }

  std::unique_ptr<TestRnntDecoder> Decoder(
      bool lstm, int batch_size, int stream_rows,
      std::shared_ptr<EndpointerInterface> endpointer = nullptr,
      bool silence_detection = true) {
    options_ = OpenOptions();
    options_.rnnt_lstm_encoder = lstm;
    options_.rnnt_batch_size = batch_size;
    options_.silence_detection = silence_detection;
    script_->encoder_rows = (batch_size + 2) / 3 * 3 + (lstm ? 46 : 0);
    model_ = std::make_unique<FakeRnntModel>(script_);
    return std::make_unique<TestRnntDecoder>(
        options_, Stream(stream_rows), std::move(endpointer), model_.get(),
        nullptr, nullptr, nullptr);
  }
  static std::shared_ptr<QueueSource> Stream(int rows) {
    return std::make_shared<QueueSource>(1, QueueSource::Ramp(rows, 1));
  }
  // `n` rows holding `value`, then the values of `rows`.
  static std::vector<float> Rows(int n, float value, std::vector<float> rows) {
    rows.insert(rows.begin(), n, value);
    return rows;
  }
  static std::vector<float> Range(int from, int to) {
    std::vector<float> v;
    for (int t = from; t < to; ++t) v.push_back(static_cast<float>(t));
    return v;
  }

  dcd::SearchOptions options_;
};

TEST_F(RnntChunkTest, LstmChunksArePaddedWithTheirContext) {
  std::unique_ptr<TestRnntDecoder> d = Decoder(true, 1, 100);
  EXPECT_EQ(d->Decode(), DecoderInterface::kContinue);
  EXPECT_EQ(d->NumFramesDecoded(), 3);
  // The first chunk reads 3 + 22 rows after 24 copies of its first row.
  const std::vector<float> first = Rows(24, 0.0f, Range(0, 25));
  ASSERT_EQ(script_->encoder_inputs.size(), 1u);
  EXPECT_EQ(script_->encoder_inputs[0], first);
  EXPECT_EQ(d->Decode(), DecoderInterface::kContinue);
  EXPECT_EQ(d->NumFramesDecoded(), 6);
  // Later inputs: the 46 rows the previous one ended with, then 3 new rows.
  std::vector<float> second(first.end() - 46, first.end());
  for (float t : Range(25, 28)) second.push_back(t);
  EXPECT_EQ(script_->encoder_inputs[1], second);
}

TEST_F(RnntChunkTest, DefaultEncoderChunks) {
  const struct {
    int batch_size;
    int chunk;
    int frames_per_chunk;
  } cases[] = {{3, 3, 0}, {4, 6, 1}, {12, 12, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.batch_size);
    script_->decoder_frames.clear();
    script_->encoder_inputs.clear();
    std::unique_ptr<TestRnntDecoder> d = Decoder(false, c.batch_size, 100);
    EXPECT_EQ(d->Decode(), DecoderInterface::kContinue);
    EXPECT_EQ(d->Decode(), DecoderInterface::kContinue);
    EXPECT_EQ(d->NumFramesDecoded(), 2 * 6 * c.frames_per_chunk);
    // No context rows: each input is the chunk itself.
    EXPECT_EQ(script_->encoder_inputs[1], Range(c.chunk, 2 * c.chunk));
    std::set<int> frames(script_->decoder_frames.begin(),
                         script_->decoder_frames.end());
    EXPECT_EQ(static_cast<int>(frames.size()), 2 * c.frames_per_chunk);
  }
}

TEST_F(RnntChunkTest, AStreamEndingInsideAChunkIsZeroPaddedAndStillSearched) {
  std::unique_ptr<TestRnntDecoder> d = Decoder(true, 1, 26);
  EXPECT_EQ(d->Decode(), DecoderInterface::kContinue);
  script_->decoder_frames.clear();
  // Row 25 is read, the rest of the chunk is zero; the last 24 input rows
  // repeat the chunk's last row, a zero row.
  EXPECT_EQ(d->Decode(), DecoderInterface::kInputEnded);
  std::vector<float> expected = Rows(21, 0.0f, Range(0, 4));
  expected.insert(expected.end(), 24, 0.0f);
  EXPECT_EQ(script_->encoder_inputs[1], expected);
  EXPECT_EQ(d->NumFramesDecoded(), 6);
  EXPECT_FALSE(script_->decoder_frames.empty());
}

TEST_F(RnntChunkTest, TheEndpointerIsAskedAtTheFrameCountBeforeTheChunk) {
  auto endpointer = std::make_shared<FakeEndpointer>(24, FakeEndpointer::kNever);
  endpointer->frame_index_factor = 2;
  std::unique_ptr<TestRnntDecoder> d = Decoder(false, 6, 100, endpointer);
  EXPECT_EQ(d->Decode(), DecoderInterface::kContinue);
  EXPECT_EQ(d->Decode(), DecoderInterface::kContinue);
  EXPECT_EQ(d->Decode(), DecoderInterface::kInputEnded);  // index 2 x 12
  EXPECT_EQ(endpointer->asked, std::vector<int>({0, 12, 24}));
  EXPECT_EQ(d->NumFramesDecoded(), 18);
  EXPECT_TRUE(endpointer->calls.empty());
  // Without an endpointer only the stream's end ends the utterance.
  std::unique_ptr<TestRnntDecoder> plain = Decoder(false, 6, 13);
  EXPECT_EQ(plain->Decode(), DecoderInterface::kContinue);
  EXPECT_EQ(plain->Decode(), DecoderInterface::kContinue);
  EXPECT_EQ(plain->Decode(), DecoderInterface::kInputEnded);
}

TEST_F(RnntChunkTest, SilenceDetectionOffDisablesItAtConstructionAndReset) {
  auto endpointer = std::make_shared<FakeEndpointer>(FakeEndpointer::kNever,
                                                     FakeEndpointer::kNever);
  std::unique_ptr<TestRnntDecoder> d = Decoder(false, 6, 100, endpointer, false);
  EXPECT_EQ(endpointer->calls, std::vector<std::string>({"disable"}));
  auto next = std::make_shared<FakeEndpointer>(FakeEndpointer::kNever,
                                               FakeEndpointer::kNever);
  d->Reset(Stream(10), next, nullptr, nullptr);
  EXPECT_EQ(next->calls, std::vector<std::string>({"disable"}));
  // The reset utterance reads the new stream from its first chunk.
  EXPECT_EQ(d->Decode(), DecoderInterface::kContinue);
  EXPECT_EQ(d->NumFramesDecoded(), 6);
  EXPECT_EQ(script_->encoder_inputs.back(), Range(0, 6));
}

TEST_F(RnntChunkTest, ARestartKeepsTheFeatureContextAndTheFrameCount) {
  std::unique_ptr<TestRnntDecoder> d = Decoder(true, 1, 100);
  d->Decode();
  d->ForceToGraphStart();
  EXPECT_EQ(d->pool().NumUsed(), 1);
  script_->decoder_labels.clear();
  d->Decode();
  EXPECT_EQ(d->NumFramesDecoded(), 6);
  const std::vector<float>& first = script_->encoder_inputs[0];
  std::vector<float> second(first.end() - 46, first.end());
  for (float t : Range(25, 28)) second.push_back(t);
  EXPECT_EQ(script_->encoder_inputs[1], second);
  // The search started again from a root (label 0, history empty).
  ASSERT_FALSE(script_->decoder_labels.empty());
  EXPECT_EQ(script_->decoder_labels[0], 0);
}

TEST(RnntBatchTest, ReadsRowsKeepingTheMatrixSize) {
  QueueSource stream(2, QueueSource::Ramp(3, 2));
  kaldi::Matrix<float> rows(5, 2);
  rows.Set(7.0f);
  EXPECT_FALSE(OnlineRnntDecoder::GetUnderlyingBatchOfFeatures(0, &stream, &rows));
  EXPECT_EQ(rows(0, 0), 7.0f);  // nothing read
  EXPECT_TRUE(OnlineRnntDecoder::GetUnderlyingBatchOfFeatures(5, &stream, &rows));
  EXPECT_EQ(rows.NumRows(), 5);
  const float expected[5] = {0.0f, 1.0f, 2.0f, 0.0f, 0.0f};
  for (int r = 0; r < 5; ++r) {
    EXPECT_EQ(rows(r, 0), expected[r]);
    EXPECT_EQ(rows(r, 1), expected[r]);
  }
  QueueSource full(2, QueueSource::Ramp(3, 2));
  kaldi::Matrix<float> three(3, 2);
  EXPECT_FALSE(OnlineRnntDecoder::GetUnderlyingBatchOfFeatures(3, &full, &three));
}

TEST(RnntBatchDeathTest, NullArgumentsEndTheProcess) {
  QueueSource stream(2, QueueSource::Ramp(3, 2));
  kaldi::Matrix<float> rows(2, 2);
  EXPECT_DEATH(OnlineRnntDecoder::GetUnderlyingBatchOfFeatures(2, nullptr, &rows),
               "'feature_extractor' must not be NULL");
  EXPECT_DEATH(OnlineRnntDecoder::GetUnderlyingBatchOfFeatures(2, &stream, nullptr),
               "'features' must not be NULL");
}

TEST_F(RnntChunkTest, PaddingChecksItsArguments) {
  std::unique_ptr<TestRnntDecoder> d = Decoder(false, 3, 10);
  kaldi::Matrix<float> chunk(3, 1), padded(3, 1), empty;
  EXPECT_DEATH(d->GetPaddedFeatures(chunk, false, nullptr),
               "'padded_features' must not be NULL");
  EXPECT_DEATH(d->GetPaddedFeatures(empty, false, &padded),
               "a feature chunk without rows");
}

TEST(RnntDecoderOptionsTest, RefusesOptionsTheSearchCannotRunWith) {
  auto script = std::make_shared<FakeRnntScript>();
  script->vocab = 256;
  script->encoder_rows = 3;
  const struct {
    const char* name;
    void (*set)(dcd::SearchOptions*);
    int att_dim;
    int vocab;
    const char* error;
  } cases[] = {
      {"beam 0", [](dcd::SearchOptions* o) { o->rnnt_beam = 0; }, 8, 256,
       "\"rnnt-beam\" is 0: it must be 1 to 50"},
      {"beam 51", [](dcd::SearchOptions* o) { o->rnnt_beam = 51; }, 8, 3,
       "\"rnnt-beam\" is 51: it must be 1 to 50"},
      {"beam 40 over 256 units", [](dcd::SearchOptions* o) { o->rnnt_beam = 40; },
       8, 256, "\"rnnt-beam\" is 40: with 256 output units a search step may add 10200"},
      {"batch size 0", [](dcd::SearchOptions* o) { o->rnnt_batch_size = 0; }, 8,
       256, "\"rnnt-batch-size\" is 0: it must be at least 1"},
      {"rows differ", [](dcd::SearchOptions* o) { o->rnnt_batch_size = 4; }, 8,
       256,
       "\"rnnt-batch-size\" 4 with \"rnnt-lstm-encoder\" false gives 6 encoder "
       "input rows; the model's encoder takes 3"},
      {"attention with 50 frames",
       [](dcd::SearchOptions* o) {
         o->attention_rescoring = true;
         o->rnnt_batch_size = 150;
         o->rnnt_lstm_encoder = true;
       },
       8, 256,
       "\"attention-rescoring\" with \"rnnt-batch-size\" 150 gives 50 encoder "
       "frames per chunk; at most 49 are kept"},
      {"attention without an attention decoder",
       [](dcd::SearchOptions* o) { o->attention_rescoring = true; }, 0, 256,
       "\"attention-rescoring\" is set but the model has no attention decoder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script->att_dim = c.att_dim;
    script->vocab = c.vocab;
    dcd::SearchOptions options;
    c.set(&options);
    script->encoder_rows = options.rnnt_lstm_encoder ? 150 + 46 : 3;
    FakeRnntModel m(script);
    std::string error;
    EXPECT_FALSE(OnlineRnntDecoder::ValidateOptions(options, m, &error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_DEATH(OnlineRnntDecoder(options, std::make_shared<QueueSource>(2),
                                   nullptr, &m, nullptr, nullptr, nullptr),
                 c.error);
  }
  // The defaults pass, and beam 39 is the largest over 256 units.
  script->att_dim = 0;
  script->vocab = 256;
  script->encoder_rows = 3;
  FakeRnntModel m(script);
  dcd::SearchOptions defaults;
  std::string error = "stale";
  EXPECT_TRUE(OnlineRnntDecoder::ValidateOptions(defaults, m, &error));
  EXPECT_EQ(error, "");
  defaults.rnnt_beam = 39;
  EXPECT_TRUE(OnlineRnntDecoder::ValidateOptions(defaults, m, &error)) << error;
}


// ---- Decoding over the engine networks ----

// The test networks at the LSTM encoder's geometry with "rnnt-batch-size"
// 1: 49 encoder input rows (24 left, 22 right context rows and the chunk of
// 3), 16 encoder frames of which the decoder searches the ninth.
rnnt_test::RnntNetSizes EngineDecodeSizes() {
  rnnt_test::RnntNetSizes sizes;
  sizes.chunk = 49;
  return sizes;
}

// One utterance's n-best list: texts with score and height.
struct EngineNbest {
  std::string text;
  float score;
  float height;
  bool operator==(const EngineNbest& o) const {
    return text == o.text && score == o.score && height == o.height;
  }
};

class RnntEngineDecodeTest : public ::testing::Test {
 protected:
  RnntEngineDecodeTest() : words_("words") {
    words_.AddSymbol("<eps>", 0);
    const char* names[] = {"a", "b", "c", "d"};
    for (int i = 0; i < 4; ++i) words_.AddSymbol(names[i], i + 1);
    options_.word_symbols = &words_;
    options_.rnnt_lstm_encoder = true;
    options_.rnnt_batch_size = 1;
    options_.rnnt_beam = 4;
    options_.cnbest = 3;
  }

  static const rnnt_test::RnntModelFiles& Files() {
    static const auto* files = new rnnt_test::RnntModelFiles(EngineDecodeSizes());
    return *files;
  }
  static std::unique_ptr<RnntNimraAcousticModel> Load() {
    auto model = std::make_unique<RnntNimraAcousticModel>();
    model->Read(Files().Paths(false));
    return model;
  }
  // `n` feature rows of the encoder's width.
  static std::shared_ptr<QueueSource> Utterance(int n, int seed) {
    const int dim = EngineDecodeSizes().feat_dim;
    std::vector<std::vector<float>> rows;
    for (int r = 0; r < n; ++r) {
      rows.push_back(nimra::PooledTestValues(dim, seed * 1000 + r, 1.5f));
    }
    return std::make_shared<QueueSource>(dim, rows);
  }
  static std::vector<EngineNbest> DecodeAll(OnlineRnntDecoder* d) {
    int chunks = 1;
    while (d->Decode() != DecoderInterface::kInputEnded) ++chunks;
    EXPECT_GT(chunks, 1);
    DecoderResult result;
    d->GetDecoderResult(&result);
    std::vector<EngineNbest> nbest;
    for (const RecognizerResult& r : result.results) {
      nbest.push_back({r.text, r.weight.Value1(), r.weight.Value2()});
    }
    return nbest;
  }
  std::unique_ptr<OnlineRnntDecoder> Decoder(
      const RnntAcousticModelInterface* model,
      std::shared_ptr<QueueSource> stream,
      const dcd::SearchOptions* options = nullptr) {
    return std::make_unique<OnlineRnntDecoder>(
        options != nullptr ? *options : options_, std::move(stream), nullptr,
        model, nullptr, nullptr, nullptr);
  }

  fst::SymbolTable words_;
  dcd::SearchOptions options_;
};

TEST_F(RnntEngineDecodeTest, TwoDecodesOfOneUtteranceAgree) {
  auto model = Load();
  auto d = Decoder(model.get(), Utterance(60, 1));
  const std::vector<EngineNbest> first = DecodeAll(d.get());
  ASSERT_EQ(first.size(), 3u);
  // The networks emit labels: some text is not empty.
  bool any_text = false;
  for (const EngineNbest& e : first) any_text = any_text || !e.text.empty();
  EXPECT_TRUE(any_text);
  // 25 rows, then 3 per chunk: the thirteenth chunk reads past row 59.
  EXPECT_EQ(d->NumFramesDecoded(), 13 * 3);

  d->Reset(Utterance(60, 1), nullptr, nullptr, nullptr);
  EXPECT_EQ(DecodeAll(d.get()), first);
  auto fresh = Decoder(model.get(), Utterance(60, 1));
  EXPECT_EQ(DecodeAll(fresh.get()), first);
  // Another utterance decodes otherwise.
  d->Reset(Utterance(60, 2), nullptr, nullptr, nullptr);
  EXPECT_FALSE(DecodeAll(d.get()) == first);
}

TEST_F(RnntEngineDecodeTest, DecodersOverCopiesRunOnTwoThreads) {
  // Destroyed last, after every decoder and its copy.
  auto model = Load();
  const int seeds[] = {3, 4};
  std::vector<std::vector<EngineNbest>> alone;
  for (int seed : seeds) {
    auto d = Decoder(model.get(), Utterance(45, seed));
    alone.push_back(DecodeAll(d.get()));
  }
  ASSERT_FALSE(alone[0] == alone[1]);
  int mismatches[2] = {0, 0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      auto d = Decoder(model.get(), Utterance(45, seeds[t]));
      for (int round = 0; round < 4; ++round) {
        if (round > 0) d->Reset(Utterance(45, seeds[t]), nullptr, nullptr, nullptr);
        if (!(DecodeAll(d.get()) == alone[t])) ++mismatches[t];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(mismatches[0], 0);
  EXPECT_EQ(mismatches[1], 0);
}

TEST_F(RnntEngineDecodeTest, EndToEndOptionsLeaveDecodingUnchanged) {
  const std::string dir = ::testing::TempDir();
  const std::string none = dir + "/rnnt-e2e-none.conf";
  const std::string every = dir + "/rnnt-e2e-every.conf";
  std::ofstream(none) << "\n";
  std::ofstream(every)
      << "--chunk-size=4\n--num-left-chunks=2\n--beam-size=3\n--unk-id=7\n"
         "--e-max-actvie=5000\n--e-min-actvie=20\n--e-beam=3.5\n"
         "--e-lattice-beam=2.5\n--e-acoustic-scale=0.3\n"
         "--e-blank-skip-thresh=0.2\n--ctc-weight=0.5\n--reverse-weight=0.4\n"
         "--rescoring-weight=0.1\n--e-start-shift=30\n--e-end-shift=40\n";
  auto model = Load();
  std::vector<std::vector<EngineNbest>> nbest;
  for (const std::string& file : {none, every}) {
    dcd::SearchOptions options = options_;
    E2eSearchOptions e2e;
    kaldi::ParseOptions po("");
    options.Register(&po);
    e2e.Register(&po);
    po.ReadConfigFile(file);
    EXPECT_EQ(e2e.max_active, file == every ? 5000 : 7000);
    auto d = Decoder(model.get(), Utterance(45, 5), &options);
    nbest.push_back(DecodeAll(d.get()));
  }
  EXPECT_EQ(nbest[0], nbest[1]);
  std::remove(none.c_str());
  std::remove(every.c_str());
}

// The attention rescoring of hypotheses of different lengths on the real
// networks: the shorter sequences are padded with a token the attention
// network's embedding takes, and every sequence gets a finite score, as it
// does scored alone.
TEST_F(RnntEngineDecodeTest, AttentionScoresSequencesOfDifferentLengths) {
  auto model = std::make_unique<RnntNimraAcousticModel>();
  model->Read(Files().Paths(true));
  dcd::SearchOptions options = options_;
  options.attention_rescoring = true;
  TestRnntDecoder d(options, Utterance(150, 2), nullptr, model.get(), nullptr,
                    nullptr, nullptr);
  for (int chunk = 0; chunk < 3; ++chunk) d.Decode();
  const int32_t start = EngineDecodeSizes().att_outputs - 1;
  const std::vector<std::vector<int32_t>> sequences = {{start, 1},
                                                       {start, 1, 2, 3}};
  const std::vector<float> together = d.AttRescoringDecode(sequences, 0);
  ASSERT_EQ(together.size(), 2u);
  for (size_t h = 0; h < sequences.size(); ++h) {
    SCOPED_TRACE(h);
    EXPECT_TRUE(std::isfinite(together[h]));
    const std::vector<float> alone = d.AttRescoringDecode({sequences[h]}, 0);
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_TRUE(std::isfinite(alone[0]));
  }
}

// ---- Keyword verification and attention rescoring ----

// A post-processing step that writes a chosen noise score and records what
// it was given.
class NoiseScoreForTest : public PostProcessor {
 public:
  using PostProcessor::Process;
  bool Process(DecoderResult* result) override {
    ++calls;
    features = result->noise_features;
    start_score = result->noise_score;
    const RecognizerResult& r = result->results.at(0);
    texts = {r.text, r.raw_text, r.phones};
    result->noise_score = noise;
    return true;
  }

  float noise = -1.0f;
  int calls = 0;
  float start_score = 0.0f;
  std::vector<float> features;
  std::vector<std::string> texts;
};

constexpr char kKeywordOutput[] = "阿比迪";  // three UTF-8 characters

// Keyword mode over the keyword "a b d" of ACompletedKeywordAnswersItsWords,
// mapped to kKeywordOutput: the chunks of frames 0 to 2 complete it.
class RnntKeywordTest : public RnntTextTest {
 protected:
  RnntKeywordTest() {
    ScriptEmissions({1, 3, 4, 1});
    script_->att_dim = 6;
    options_ = TextOptions();
    options_.use_rescoring = true;
    options_.keyword_exact_tails = {1};
    options_.keywords_mode = true;
    options_.keyword_map = {{"a b d", kKeywordOutput}};
    options_.per_keyword_tables.resize(5);
    options_.insertion_penalty = 0.25f;
  }

  std::unique_ptr<TestRnntDecoder> KeywordDecoder() {
    model_ = std::make_unique<FakeRnntModel>(script_);
    const int dim = script_->feat_dim;
    auto d = std::make_unique<TestRnntDecoder>(
        options_, std::make_shared<QueueSource>(dim), nullptr, model_.get(),
        nullptr, &rescorer_, &noise_);
    const std::vector<uint16_t> keyword = {kContextSeparator, 4, 2, 1,
                                           kContextSeparator};
    testing::internal::CaptureStderr();
    d->Reset(std::make_shared<QueueSource>(dim), nullptr, &keyword, nullptr);
    testing::internal::GetCapturedStderr();
    return d;
  }
  // The chunk of `frame`, then the keyword check on its best text as
  // Decode runs it; the best text afterwards.
  static std::string ChunkAndCheck(TestRnntDecoder* d, int frame) {
    Chunk(d, frame);
    const std::string text = d->GetBestHypothesis();
    if (!text.empty()) d->CheckKeyword(text);
    return d->GetBestHypothesis();
  }
  // The decoder after frames 0 and 1, before the keyword's frame.
  std::unique_ptr<TestRnntDecoder> BeforeKeyword() {
    std::unique_ptr<TestRnntDecoder> d = KeywordDecoder();
    EXPECT_EQ(ChunkAndCheck(d.get(), 0), "");
    EXPECT_EQ(ChunkAndCheck(d.get(), 1), "");
    EXPECT_EQ(noise_.calls, 0);
    return d;
  }

  DummyLMRescorer rescorer_;
  NoiseScoreForTest noise_;
  dcd::SearchOptions options_;
};

TEST_F(RnntKeywordTest, MeasuresFollowTheirDefinitions) {
  std::unique_ptr<TestRnntDecoder> d = BeforeKeyword();
  Chunk(d.get(), 2);
  ASSERT_EQ(d->GetBestHypothesis(), "a b d ");
  // The measures from the beam and the match state, in double.
  const double ip = options_.insertion_penalty;
  const HypIndex* entries = d->beam().entries();
  uint16_t a = entries[0].hyp_index;
  for (int i = 1; i < d->beam().size(); ++i) {
    const Hyp& x = d->pool().node(entries[i].hyp_index);
    const Hyp& best = d->pool().node(a);
    if (x.score > best.score || (x.score == best.score && x.label < best.label)) {
      a = entries[i].hyp_index;
    }
  }
  const uint16_t b = entries[0].hyp_index;
  const LAState m = d->match_state();
  ASSERT_NE(m.length, 0);
  const double m1 = d->pool().node(a).score - d->pool().Depth(a) * ip;
  const double m2 = d->pool().node(b).score - m.score - m.length * ip;
  const double sb = d->pool().node(b).score - d->pool().Depth(b) * ip;
  const double m3 = std::exp(sb) / (std::exp(m1) + std::exp(sb));
  const std::vector<double> want = {
      m1, m2, m3, double(d->NumFramesDecoded() - m.start), 3.0, double(m.length)};
  ASSERT_GT(want[3], 0.0);
  noise_.noise = 0.05f;  // below the default threshold 0.1: accepted
  d->CheckKeyword(d->GetBestHypothesis());
  ASSERT_EQ(noise_.calls, 1);
  ASSERT_EQ(noise_.features.size(), want.size());
  for (size_t k = 0; k < want.size(); ++k) {
    EXPECT_NEAR(noise_.features[k], want[k], 1e-6) << k;
  }
  // The best hypothesis is also the best by score alone.
  EXPECT_EQ(a, b);
  EXPECT_EQ(noise_.features[2], 0.5f);
  EXPECT_EQ(noise_.start_score, -1.0f);
  EXPECT_EQ(noise_.texts,
            (std::vector<std::string>{kKeywordOutput, "t", "t"}));
  EXPECT_EQ(d->GetBestHypothesis(), kKeywordOutput);
  // The next chunk's text replaces it.
  Chunk(d.get(), 3);
  EXPECT_EQ(d->GetBestHypothesis(), "a c d a ");
}

TEST_F(RnntKeywordTest, NoiseScoresAndTablesGiveTheVerdicts) {
  const struct {
    const char* name;
    float noise;
    std::map<std::string, float> accept, filter, rescore;
    bool attention;
    int cnbest;
    bool accepted;
    int popped;  // entries taken off the beam
    const char* log;
  } cases[] = {
      {"below the threshold", 0.05f, {}, {}, {}, false, 1, true, 0, ""},
      {"above the threshold", 0.5f, {}, {}, {}, false, 1, false, 0,
       "Filtered: "},
      {"accepted by its table", 0.3f, {{kKeywordOutput, 0.4f}},
       {{kKeywordOutput, 0.9f}}, {}, false, 1, true, 0, ""},
      {"filtered by its table", 0.95f, {{kKeywordOutput, 0.4f}},
       {{kKeywordOutput, 0.9f}}, {}, false, 1, false, 0, "Filtered: "},
      {"second check without rescoring", 0.5f, {{kKeywordOutput, 0.4f}},
       {{kKeywordOutput, 0.9f}}, {}, false, 1, false, 0, "Second Rescore: "},
      {"rescored above the limit", 0.5f, {{kKeywordOutput, 0.4f}},
       {{kKeywordOutput, 0.9f}}, {{kKeywordOutput, -100.0f}}, true, 1, true,
       1, "Second Rescore: "},
      {"rescored below the limit", 0.5f, {{kKeywordOutput, 0.4f}},
       {{kKeywordOutput, 0.9f}}, {{kKeywordOutput, 0.0f}}, true, 2, false, 2,
       "Second Rescore: "},
      {"missing from the rescore table", 0.5f, {{kKeywordOutput, 0.4f}},
       {{kKeywordOutput, 0.9f}}, {}, true, 1, true, 1, "Second Rescore: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    options_.per_keyword_tables[2] = {c.accept.begin(), c.accept.end()};
    options_.per_keyword_tables[3] = {c.filter.begin(), c.filter.end()};
    options_.per_keyword_tables[4] = {c.rescore.begin(), c.rescore.end()};
    options_.attention_rescoring = c.attention;
    options_.cnbest = c.cnbest;
    noise_.calls = 0;
    noise_.features.clear();
    noise_.noise = c.noise;
    script_->att_calls.clear();
    std::unique_ptr<TestRnntDecoder> d = BeforeKeyword();
    Chunk(d.get(), 2);
    const std::vector<std::pair<uint16_t, int>> beam = d->BeamInOrder();
    const int verbosity = FLAGS_v;
    FLAGS_v = 2;
    testing::internal::CaptureStderr();
    d->CheckKeyword(d->GetBestHypothesis());
    const std::string log = testing::internal::GetCapturedStderr();
    FLAGS_v = verbosity;
    EXPECT_EQ(d->GetBestHypothesis(), c.accepted ? kKeywordOutput : "");
    // The beam lost exactly its best `popped` entries.
    const std::vector<std::pair<uint16_t, int>> kept(beam.begin() + c.popped,
                                                     beam.end());
    EXPECT_EQ(d->BeamInOrder(), kept);
    EXPECT_EQ(script_->att_calls.size(), c.attention ? 1u : 0u);
    // The composed line, TAB-separated.
    std::ostringstream line;
    const std::vector<float>& f = noise_.features;
    ASSERT_EQ(f.size(), 6u);
    line << c.log << "WITHOUT CONTEXT AM WEIGHT:\t" << f[0]
         << "\tWITH CONTEXT AM WEIGHT:\t" << f[1] << "\t" << kKeywordOutput
         << "\tdiff\t" << f[2] << "\tduration:\t" << f[3] << "\ta b d\t"
         << c.noise;
    EXPECT_NE(log.find(line.str()), std::string::npos) << log;
    if (c.attention) {
      const bool pass = c.accepted;
      EXPECT_NE(log.find(std::string("Second Rescore: ") +
                         (pass ? "true " : "false ")),
                std::string::npos)
          << log;
    }
  }
}

TEST_F(RnntKeywordTest, AMatchStartedInThisFrameGetsNoVerdict) {
  // A keyword in a text whose match state is the empty one (start 0) at
  // frame 0: duration 0.
  std::unique_ptr<TestRnntDecoder> fresh = KeywordDecoder();
  ASSERT_EQ(fresh->GetBestHypothesis(), "");
  fresh->CheckKeyword("a b d ");
  EXPECT_EQ(noise_.calls, 0);
  EXPECT_EQ(fresh->GetBestHypothesis(), "");
}

TEST_F(RnntKeywordTest, RepeatedTextsWithoutAKeywordRestartTheSearch) {
  options_.live_decoding_interval = 2;
  std::unique_ptr<TestRnntDecoder> d = KeywordDecoder();
  Chunk(d.get(), 0);
  ASSERT_EQ(d->GetBestHypothesis(), "a ");  // as Decode asks before the check
  const int resets = script_->reset_hidden_calls;
  // A different text sets the count back.
  for (const char* text : {"c ", "c ", "a c ", "c ", "c ", "c "}) {
    d->CheckKeyword(text);
  }
  EXPECT_EQ(d->repeat_count(), 2);
  EXPECT_EQ(script_->reset_hidden_calls, resets);
  EXPECT_EQ(d->GetBestHypothesis(), "");
  // The third repeat in a row exceeds the interval: a restart from a root.
  d->CheckKeyword("c ");
  EXPECT_EQ(d->repeat_count(), 0);
  EXPECT_EQ(script_->reset_hidden_calls, resets + 1);
  EXPECT_EQ(d->beam().size(), 1);
  EXPECT_EQ(d->pool().node(d->beam().entries()[0].hyp_index).label, 0);
}

TEST_F(RnntKeywordTest, RescoreSequencesEndWithTheLastLabels) {
  options_.cnbest = 4;
  std::unique_ptr<TestRnntDecoder> d = KeywordDecoder();
  d->RememberRoot();
  const uint16_t long_path = d->AddPath({1, 2, 3});  // score -3
  const uint16_t short_path = d->AddPath({4});         // score -1
  d->SetBeam({long_path, d->root(), short_path});
  const int start = script_->att_dim - 1;
  // One blank: the start symbol and the last two labels; fewer when the
  // hypothesis is shorter; a root alone gives the start symbol. The beam
  // holds three entries: three sequences, best first.
  EXPECT_EQ(d->PopRescoreSequences(1),
            (std::vector<std::vector<int32_t>>{
                {start}, {start, 4}, {start, 2, 3}}));
  EXPECT_TRUE(d->beam().empty());
  d->SetBeam({long_path});
  EXPECT_EQ(d->PopRescoreSequences(0),
            (std::vector<std::vector<int32_t>>{{start, 3}}));
  d->SetBeam({long_path});
  EXPECT_EQ(d->PopRescoreSequences(5),
            (std::vector<std::vector<int32_t>>{{start, 1, 2, 3}}));
}

class RnntAttentionTest : public RnntKeywordTest {
 protected:
  RnntAttentionTest() {
    options_.attention_rescoring = true;
    script_->feat_dim = 2;
  }
  // `n` chunks whose encoder frame holds `first`, `first` + 1, ...
  static void Chunks(TestRnntDecoder* d, int first, int n) {
    for (int f = first; f < first + n; ++f) Chunk(d, f);
  }
  static std::vector<float> Frames(int from, int to) {
    std::vector<float> v;
    for (int f = from; f < to; ++f) v.insert(v.end(), 2, float(f));
    return v;
  }
};

TEST_F(RnntAttentionTest, FeedsAndScores) {
  std::unique_ptr<TestRnntDecoder> d = KeywordDecoder();
  Chunks(d.get(), 0, 3);  // 18 feature frames, 3 encoder frames kept
  const std::vector<std::vector<int32_t>> sequences = {{5, 2}, {5, 1, 3, 4}};
  const std::vector<float> scores = d->AttRescoringDecode(sequences, 6);
  ASSERT_EQ(script_->att_calls.size(), 1u);
  const FakeRnntScript::AttCall& call = script_->att_calls[0];
  // F = (18 - 6) / 6 = 2: the newest two frames.
  EXPECT_EQ(call.a, 2);
  EXPECT_EQ(call.b, 2);
  EXPECT_EQ(call.c, 4);
  EXPECT_EQ(call.memory, Frames(1, 3));
  EXPECT_EQ(call.tokens, (std::vector<int>{5, 2, 0, 0, 5, 1, 3, 4}));
  for (int h = 0; h < 2; ++h) {
    const int length = static_cast<int>(sequences[h].size());
    for (int r = 0; r < 4; ++r) {
      for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(call.mask[(h * 4 + r) * 4 + c],
                  c <= r && c < length ? 0.0f : 1.0f)
            << h << " " << r << " " << c;
      }
    }
  }
  for (int p = 0; p < 4; ++p) {
    for (int j = 0; j < 100; ++j) {
      const double w = std::exp(-2.0 * j * std::log(10000.0) / 200.0);
      EXPECT_NEAR(call.pe[p * 200 + 2 * j], std::sin(p * w), 1e-6);
      EXPECT_NEAR(call.pe[p * 200 + 2 * j + 1], std::cos(p * w), 1e-6);
    }
  }
  // Each next token's log-probability and the end symbol after the last.
  const int A = script_->att_dim;
  ASSERT_EQ(scores.size(), 2u);
  for (int h = 0; h < 2; ++h) {
    double want = 0;
    const std::vector<int32_t>& s = sequences[h];
    for (size_t i = 1; i < s.size(); ++i) {
      want += script_->att_out(h, static_cast<int>(i) - 1, s[i]);
    }
    want += script_->att_out(h, static_cast<int>(s.size()) - 1, A - 1);
    EXPECT_NEAR(scores[h], want, 1e-5) << h;
  }
}

TEST_F(RnntAttentionTest, PositionalEncodingOfFivePositions) {
  std::unique_ptr<TestRnntDecoder> d = KeywordDecoder();
  Chunks(d.get(), 0, 2);
  d->AttRescoringDecode({{5, 1, 2, 3, 4}}, 0);
  ASSERT_EQ(script_->att_calls.size(), 1u);
  const std::vector<float>& pe = script_->att_calls[0].pe;
  ASSERT_EQ(pe.size(), 5u * 200);
  for (int p = 0; p < 5; ++p) {
    for (int j = 0; j < 100; ++j) {
      const double w = std::exp(-2.0 * j * std::log(10000.0) / 200.0);
      EXPECT_NEAR(pe[p * 200 + 2 * j], std::sin(p * w), 1e-6) << p << " " << j;
      EXPECT_NEAR(pe[p * 200 + 2 * j + 1], std::cos(p * w), 1e-6)
          << p << " " << j;
    }
  }
}

TEST_F(RnntAttentionTest, MemoryHoldsOnlyKeptFrames) {
  std::unique_ptr<TestRnntDecoder> d = KeywordDecoder();
  // 60 chunks keep the newest 49 encoder frames.
  Chunks(d.get(), 0, 60);
  ASSERT_EQ(d->ring_floats(), 49u * 2);
  d->AttRescoringDecode({{5, 1}}, 0);  // 60 frames wanted
  ASSERT_EQ(script_->att_calls.size(), 1u);
  EXPECT_EQ(script_->att_calls[0].a, 49);
  EXPECT_EQ(script_->att_calls[0].memory, Frames(11, 60));
  // After a restart two frames are kept: no row of the earlier call.
  d->ForceToGraphStart();
  Chunks(d.get(), 100, 2);
  d->AttRescoringDecode({{5, 1}}, 0);
  ASSERT_EQ(script_->att_calls.size(), 2u);
  EXPECT_EQ(script_->att_calls[1].a, 2);
  EXPECT_EQ(script_->att_calls[1].memory, Frames(100, 102));
  // No frame of the keyword kept: no run, no score.
  d->ForceToGraphStart();
  EXPECT_TRUE(d->AttRescoringDecode({{5, 1}}, 0).empty());
  EXPECT_EQ(script_->att_calls.size(), 2u);
}

}  // namespace
}  // namespace zelvar
