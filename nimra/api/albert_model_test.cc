/*
 * Runs AlbertModel on a tiny network and compares its output with a double-precision reference
 * computed from the same weights. AlbertTestNet builds the graph and keeps it as bytes,
 * TempModelFile puts those bytes behind a path, and the model loads that path. Most tests then
 * compare Inference with Reference within a tolerance or with an earlier Inference exactly, the
 * latter where repeatability is the point. The last test checks the exit code and message for
 * inputs and graphs the model refuses.
 */
#include "nimra/api/albert_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "nimra/api/model_files_for_test.h"
#include "nimra/api/pooled_model_for_test.h"
#include "nimra/ops/arithmetic.h"
#include "nimra/ops/embedding.h"
#include "nimra/ops/get_shape.h"
#include "nimra/ops/reduce.h"

namespace zelvar {
namespace nimra {
namespace {

constexpr int kAlbertVocab = 10, kAlbertSegments = 2, kAlbertE = 4;
// The declared length of 3 is only what the file states. The comparisons run other lengths, from 2
// to 9 ids, so they pass only if the model resizes the length-dependent placeholders for each
// call.
constexpr int kAlbertH = 6, kAlbertO = 3, kAlbertDeclaredN = 3;

// Token and segment embeddings, plus the length taken from the shape of
// "slice_size" and the sum of its values (zeros unless someone writes
// them), through a dense layer to "embedding_output/dense"; a dense layer
// from "attention_input" to "attention_output"; a dense layer to "output".
// "num_hidden_layers" is an int32 constant, or a placeholder when
// layers_as_placeholder.
struct AlbertTestNet {
  explicit AlbertTestNet(int layers, bool layers_as_placeholder = false)
      : layers(layers) {
    // The weights stay in members because Reference computes from the very values that go into the
    // graph. A weight changed here changes both sides together.
    word = PooledTestValues(kAlbertVocab * kAlbertE, 1, 1.0f);
    segment = PooledTestValues(kAlbertSegments * kAlbertE, 2, 1.0f);
    we = PooledTestValues(kAlbertH * kAlbertE, 3, 0.3f);
    be = PooledTestValues(kAlbertH, 4, 0.2f);
    wa = PooledTestValues(kAlbertH * kAlbertH, 5, 0.4f);
    ba = PooledTestValues(kAlbertH, 6, 0.2f);
    wo = PooledTestValues(kAlbertO * kAlbertH, 7, 0.5f);
    bo = PooledTestValues(kAlbertO, 8, 0.1f);
    const int n = kAlbertDeclaredN;
    PooledTestGraph g;
    Edge* ids = g.Add(std::make_unique<ops::Placeholder>(
        "input_ids", DataType::kInt32, std::vector<int>{1, n}));
    Edge* segs = g.Add(std::make_unique<ops::Placeholder>(
        "segment_ids", DataType::kInt32, std::vector<int>{1, n}));
    Edge* slice = g.Add(std::make_unique<ops::Placeholder>(
        "slice_size", DataType::kFloat32, std::vector<int>{n}));
    Edge* word_table = g.AddConst("word_table", {kAlbertVocab, kAlbertE}, word);
    Edge* seg_table =
        g.AddConst("segment_table", {kAlbertSegments, kAlbertE}, segment);
    Edge* w = g.Add(
        std::make_unique<ops::Embedding>("embeddings/word", ids, word_table));
    Edge* s = g.Add(std::make_unique<ops::Embedding>("embeddings/segment", segs,
                                                     seg_table));
    Edge* sum = g.Add(std::make_unique<ops::Add>("embeddings/sum", w, s));
    // The shape of a one-axis tensor is a single number, so a call with five ids yields 5, cast to
    // 5.0 because the embeddings it is added to are floats.
    Edge* shape = g.Add(std::make_unique<ops::GetShape>("slice/shape", slice));
    Edge* length = g.Add(
        std::make_unique<ops::Cast>("slice/length", shape, DataType::kFloat32));
    // Adds nothing while slice_size holds zeros. Reference has no term for it, so a value written
    // or left over in that placeholder would push the output away from the reference.
    Edge* total =
        g.Add(std::make_unique<ops::ReduceSum>("slice/total", slice, 0));
    sum = g.Add(std::make_unique<ops::Add>("embeddings/length", sum, length));
    sum = g.Add(std::make_unique<ops::Add>("embeddings/total", sum, total));
    g.Add(std::make_unique<ops::Dense>(
        "embedding_output/dense", sum,
        g.AddConst("embedding/w", {kAlbertH, kAlbertE}, we),
        g.AddConst("embedding/b", {kAlbertH}, be)));
    // A placeholder of its own, not an edge from "embedding_output/dense": the graph leaves the
    // two parts unconnected, and the embedding result has to be carried over from outside. Input
    // and output of this layer are both kAlbertH wide, so one pass can feed the next.
    Edge* att_in = g.Add(std::make_unique<ops::Placeholder>(
        "attention_input", DataType::kFloat32,
        std::vector<int>{1, n, kAlbertH}));
    Edge* att = g.Add(std::make_unique<ops::Dense>(
        "attention_output", att_in,
        g.AddConst("attention/w", {kAlbertH, kAlbertH}, wa),
        g.AddConst("attention/b", {kAlbertH}, ba)));
    Edge* out = g.Add(std::make_unique<ops::Dense>(
        "output/dense", att, g.AddConst("output/w", {kAlbertO, kAlbertH}, wo),
        g.AddConst("output/b", {kAlbertO}, bo)));
    g.Add(std::make_unique<ops::Output>("output", out));
    // Both branches create a node of the same name, so only its type differs. The placeholder
    // variant exists for the death test, where the count cannot be read as a constant.
    if (layers_as_placeholder) {
      g.Add(std::make_unique<ops::Placeholder>(
          "num_hidden_layers", DataType::kInt32, std::vector<int>{1}));
    } else {
      g.Add(ops::ConstOf<int32_t>("num_hidden_layers", DataType::kInt32, {1},
                                  {layers}));
    }
    // Must follow the last Add, since the graph is local and only these bytes outlive the
    // constructor.
    bytes = g.Bytes();
  }

  // The layer runs max(layers, 1) times, each pass on the one before.
  std::vector<double> Reference(const std::vector<int>& ids,
                                const std::vector<int>& segment_ids) const {
    const size_t n = ids.size();
    std::vector<double> x(n * kAlbertE);
    for (size_t t = 0; t < n; ++t) {
      for (int k = 0; k < kAlbertE; ++k) {
        // Widening the first term makes the whole sum double, n included. Id 7 reads word entries
        // 28 to 31, segment 1 reads segment entries 4 to 7, and with five ids every sum gets 5
        // more, matching "embeddings/length".
        x[t * kAlbertE + k] = double(word[ids[t] * kAlbertE + k]) +
                              segment[segment_ids[t] * kAlbertE + k] + n;
      }
    }
    std::vector<double> a = DenseReference(x, kAlbertE, kAlbertH, we, be);
    for (int pass = 0; pass < std::max(layers, 1); ++pass) {
      a = DenseReference(a, kAlbertH, kAlbertH, wa, ba);
    }
    return DenseReference(a, kAlbertH, kAlbertO, wo, bo);
  }

  int layers;
  std::vector<float> word, segment, we, be, wa, ba, wo, bo;
  std::string bytes;
};

// The tolerance is relative for large values and absolute for small ones: a wanted 200 allows
// 0.002, a wanted 0.3 allows 0.00001. The sizes are asserted first because the loop indexes both
// vectors by the same position.
void ExpectNearAlbert(const std::vector<float>& got,
                      const std::vector<double>& want,
                      const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i], want[i], 1e-5 * std::max(1.0, std::fabs(want[i])))
        << what << " at " << i;
  }
}

// Keeps each id below kAlbertVocab, as the word table lookup requires. Length 5 with seed 1 gives
// 7, 0, 3, 6, 9.
std::vector<int> AlbertIds(int n, int seed) {
  std::vector<int> ids(n);
  for (int t = 0; t < n; ++t) ids[t] = (3 * t + 7 * seed) % kAlbertVocab;
  return ids;
}

// The first half, rounded up, is segment 0 and the rest segment 1: five ids give 0, 0, 0, 1, 1 and
// four give 0, 0, 1, 1. Both rows of the segment table are used from length 2 on.
std::vector<int> AlbertSegments(int n) {
  std::vector<int> segs(n);
  for (int t = 0; t < n; ++t) segs[t] = t * 2 < n ? 0 : 1;
  return segs;
}

TEST(AlbertModelTest, LayerRunsMaxOfCountAndOneTimes) {
  const std::vector<int> ids = AlbertIds(5, 1), segs = AlbertSegments(5);
  // Counts 1, 0 and -2 must all give one pass, and 4 gives four. Each count needs its own file, as
  // the count is a constant inside the model.
  for (int layers : {1, 0, -2, 4}) {
    const AlbertTestNet net(layers);
    TempModelFile file(net.bytes);
    AlbertModel model(file.path(), 1);
    ExpectNearAlbert(model.Inference(ids, segs), net.Reference(ids, segs),
                     "num_hidden_layers " + std::to_string(layers));
  }
}

// One interpreter: every call plans for its own length (the length reaches
// the graph only through the shape of "slice_size") and starts afresh.
TEST(AlbertModelTest, EachCallPlansForItsOwnLength) {
  const AlbertTestNet net(2);
  TempModelFile file(net.bytes);
  AlbertModel model(file.path(), 1);
  const std::vector<int> ids5 = AlbertIds(5, 2), ids9 = AlbertIds(9, 3);
  const std::vector<float> first = model.Inference(ids5, AlbertSegments(5));
  ExpectNearAlbert(first, net.Reference(ids5, AlbertSegments(5)), "n=5");
  ExpectNearAlbert(model.Inference(ids9, AlbertSegments(9)),
                   net.Reference(ids9, AlbertSegments(9)), "n=9");
  // Exact equality, not a tolerance: after the nine-id call the single interpreter must repeat the
  // five-id result bit for bit, which anything left from the longer run would spoil.
  EXPECT_EQ(model.Inference(ids5, AlbertSegments(5)), first);
}

TEST(AlbertModelTest, ExtraSegmentIdsAreIgnored) {
  const AlbertTestNet net(1);
  TempModelFile file(net.bytes);
  AlbertModel model(file.path(), 1);
  const std::vector<int> ids = AlbertIds(4, 4);
  std::vector<int> segs = AlbertSegments(4);
  const std::vector<float> exact = model.Inference(ids, segs);
  // Five segment ids now stand against four ids. The surplus entry must change nothing, unlike a
  // missing one, which ends the process in the death test below.
  segs.push_back(1);
  EXPECT_EQ(model.Inference(ids, segs), exact);
}

TEST(AlbertModelTest, ThreadsGetTheirSingleThreadResults) {
  const AlbertTestNet net(3);
  TempModelFile file(net.bytes);
  AlbertModel model(file.path(), 2);
  std::vector<std::vector<float>> inputs;
  // Lengths 2 to 9, so the threads ask for different shapes while sharing a pool of two. The ids
  // travel as floats because the shared helper takes float vectors; values from 0 to 9 survive the
  // round trip exactly.
  for (int t = 0; t < 8; ++t) {
    const std::vector<int> ids = AlbertIds(2 + t, t);
    inputs.emplace_back(ids.begin(), ids.end());
  }
  const auto run = [&model](const std::vector<float>& x) {
    const std::vector<int> ids(x.begin(), x.end());
    return model.Inference(ids, AlbertSegments(static_cast<int>(ids.size())));
  };
  EXPECT_EQ(ThreadedMismatches(inputs, run), std::vector<int>(8, 0));
}

TEST(AlbertModelDeathTest, BadInputsAndGraphsEndTheProcess) {
  const AlbertTestNet net(1);
  TempModelFile file(net.bytes);
  AlbertModel model(file.path(), 1);
  EXPECT_EXIT(model.Inference(AlbertIds(5, 1), AlbertSegments(4)),
              ::testing::ExitedWithCode(1),
              "Check failed at nimra/api/albert_model:[0-9]+ Only 4 segment "
              "ids for 5 ids\\.");
  // The model is built outside EXPECT_EXIT, so loading this graph has to succeed. The refusal is
  // expected only from Inference, where the layer count is needed.
  TempModelFile placeholder_file(AlbertTestNet(1, true).bytes);
  AlbertModel placeholder_model(placeholder_file.path(), 1);
  EXPECT_EXIT(placeholder_model.Inference(AlbertIds(3, 1), AlbertSegments(3)),
              ::testing::ExitedWithCode(1),
              "Check failed at nimra/api/albert_model:[0-9]+ Node "
              "num_hidden_layers is a kPlaceholder node, not a constant\\.");
}

}  // namespace
}  // namespace nimra
}  // namespace zelvar
