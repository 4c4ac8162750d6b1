/*
 * Builds small networks in code and checks the structural queries and the measured context against
 * values worked out by hand. Node indexes follow the order of the builder calls, and a component
 * node takes two of them, its input node and then itself, which is what the literal indexes in the
 * orphan tests rest on. The context tests go through the whole path from trial request to
 * computable flags, and one of them also pins how many random numbers that path draws. Generated
 * models add a check on larger networks.
 */
#include "engine/nnet3/nnet-utils.h"

#include <string>
#include <vector>

#include <cstdlib>
#include <functional>

#include "engine/nnet3/nnet_builder_for_test.h"
#include "engine/nnet3/nnet_test_models_for_test.h"
#include "gtest/gtest.h"
#include "util/kaldi-error.h"

namespace kaldi {
namespace nnet3 {
namespace {

using namespace test_desc;  // NOLINT: descriptor builders read as the text.

TEST(FindOrphansTest, ComponentsNoNodeUses) {
  Nnet nnet;
  NnetBuilderForTest b(&nnet);
  const int32_t in = b.AddInput("input", 3);
  b.AddComponent("c0", Affine(3, 3));
  const int32_t c1 = b.AddComponent("c1", Affine(3, 3));
  b.AddComponent("c2", Affine(3, 3));
  b.AddOutput("output", One(b.AddComponentNode("c1", c1, One(in))));
  // The stale 7 has to vanish, which shows that the function replaces the contents of the list
  // instead of appending.
  std::vector<int32_t> orphans = {7};
  FindOrphanComponents(nnet, &orphans);
  EXPECT_EQ(orphans, std::vector<int32_t>({0, 2}));
}

TEST(FindOrphansTest, NodesNoOutputNeeds) {
  // 0 input, 1 unused input, 2 c_input, 3 c, 4 output (reads input only),
  // 5 d_input (reads c), 6 d: d and everything only d reads are orphans.
  Nnet nnet;
  NnetBuilderForTest b(&nnet);
  const int32_t in = b.AddInput("input", 3);
  b.AddInput("unused", 3);
  // Although c has an output node's input as its own source, nothing required reads c, so both of
  // its nodes are orphans: being fed does not make a node needed.
  const int32_t c = b.AddComponentNode("c", b.AddComponent("c", Affine(3, 3)),
                                       One(in));
  b.AddOutput("output", One(in));
  b.AddComponentNode("d", b.AddComponent("d", Affine(3, 3)), One(c));
  std::vector<int32_t> orphans;
  FindOrphanNodes(nnet, &orphans);
  EXPECT_EQ(orphans, std::vector<int32_t>({1, 2, 3, 5, 6}));

  // An output reading d makes every node but "unused" required.
  b.AddOutput("output2", One(6));
  // The walk from the second output now passes 6, 5, 3 and 2 down to 0, so index 1 alone stays
  // unvisited.
  FindOrphanNodes(nnet, &orphans);
  EXPECT_EQ(orphans, std::vector<int32_t>({1}));
}

TEST(FindOrphansTest, EmptyNetwork) {
  Nnet nnet;
  // Starting from a filled list makes the emptiness check meaningful, since an early exit that
  // skipped the clearing would leave the 1 behind.
  std::vector<int32_t> orphans = {1};
  FindOrphanNodes(nnet, &orphans);
  EXPECT_TRUE(orphans.empty());
  orphans = {1};
  FindOrphanComponents(nnet, &orphans);
  EXPECT_TRUE(orphans.empty());
}

// ---- shape, counts and context ----

using RI = ReplaceIndexForwardingDescriptor;

// input (and ivector) -> output reading `output`.
void OutputNet(Nnet* nnet, bool with_ivector,
               const std::function<Descriptor(int32_t, int32_t)>& output) {
  NnetBuilderForTest b(nnet);
  const int32_t in = b.AddInput("input", 4);
  // Without an ivector the callback receives -1, which is no node index, so such a case must
  // ignore its second argument.
  const int32_t iv = with_ivector ? b.AddInput("ivector", 2) : -1;
  b.AddOutput("output", output(in, iv));
}

TEST(SimpleNnetContextTest, OffsetsGiveTheContext) {
  struct Case {
    const char* text;
    bool with_ivector;
    std::function<Descriptor(int32_t, int32_t)> output;
    int32_t left, right;
  };
  // Each text spells out the descriptor that its lambda builds and is used only in failure
  // messages, so the two must be kept in step by hand.
  const Case cases[] = {
      {"Append(Offset(input, -2), input, Offset(input, 3))", false,
       [](int32_t in, int32_t) {
         return Append(Simple(Offset(in, -2)), Simple(in),
                       Simple(Offset(in, 3)));
       },
       2, 3},
      {"input", false, [](int32_t in, int32_t) { return One(in); }, 0, 0},
      {"Append(Offset(input, -1), input, ReplaceIndex(ivector, t, 0))", true,
       [](int32_t in, int32_t iv) {
         // The replacement turns every t into 0, where the trial supplies its single ivector row.
         // The ivector therefore never limits which rows are computable, and the context comes
         // from the input offsets alone.
         return Append(Simple(Offset(in, -1)), Simple(in),
                       Simple(Replace(Node(iv), RI::kT, 0)));
       },
       1, 0},
      // Period 3: the trials at shifts 0 to 3 differ; the largest counts.
      {"Switch(Offset(input, -1), input, Offset(input, 2))", false,
       [](int32_t in, int32_t) {
         // The choice goes by t modulo 3: remainder 0 reads t - 1, remainder 1 reads t, remainder
         // 2 reads t + 2. At shift 0, frame 0 lacks frame -1 and frame 98 lacks frame 100, giving
         // 1 and 2. At shift 1 the trial covers frames 1 to 100 and misses nothing, giving 0 and
         // 0.
         return Append(Simple(Switch(Offset(in, -1), Node(in),
                                     Offset(in, 2))));
       },
       1, 2},
  };
  for (const Case& c : cases) {
    Nnet nnet;
    OutputNet(&nnet, c.with_ivector, c.output);
    // Starting at -1 makes an output that was left unwritten differ from each expected value,
    // including the 0 cases.
    int32_t left = -1, right = -1;
    ComputeSimpleNnetContext(nnet, &left, &right);
    EXPECT_EQ(left, c.left) << c.text;
    EXPECT_EQ(right, c.right) << c.text;
  }
}

TEST(SimpleNnetContextTest, OneRandomDrawPerTrial) {
  Nnet nnet;
  OutputNet(&nnet, false, [](int32_t in, int32_t) {
    return Append(Simple(Switch(Offset(in, -1), Node(in), Offset(in, 2))));
  });
  // The modulus fixes the number of trials, shifts 0 to 3, and with it the four draws replayed
  // below.
  ASSERT_EQ(nnet.Modulus(), 3);
  std::srand(1234);
  int32_t left, right;
  ComputeSimpleNnetContext(nnet, &left, &right);
  // The next value of the generator reveals how far the call advanced it. Reseeding and discarding
  // four values must lead to the same number, so an added or dropped draw makes the test fail.
  const int after = std::rand();
  std::srand(1234);
  for (int i = 0; i < 4; ++i) std::rand();
  EXPECT_EQ(after, std::rand());
}

TEST(SimpleNnetContextTest, GeneratedModels) {
  for (bool subsampling : {false, true}) {
    TestModelConfig config;
    config.subsampling = subsampling;
    Nnet nnet;
    std::istringstream is(GenerateTestModel(config, true));
    nnet.Read(is, true);
    // The same config produces both the serialized network and the record holding the expected
    // contexts, so the two calls must see equal settings.
    const TestModel model = MakeTestModel(config);
    int32_t left, right;
    ComputeSimpleNnetContext(nnet, &left, &right);
    EXPECT_EQ(left, model.left_context);
    EXPECT_EQ(right, model.right_context);
    EXPECT_TRUE(IsSimpleNnet(nnet));
    EXPECT_EQ(NumUpdatableComponents(nnet), 4);
  }
}

TEST(SimpleNnetContextTest, NothingComputableIsAnError) {
  Nnet nnet;
  // A trial starting at s supplies frames s to s + 99, while its first output already needs s +
  // 100. Every row fails, which is the smallest forward offset to do so.
  OutputNet(&nnet, false,
            [](int32_t in, int32_t) { return Append(Simple(Offset(in, 100))); });
  int32_t left, right;
  EXPECT_EQ(ErrorTextOf([&] { ComputeSimpleNnetContext(nnet, &left, &right); }),
            "No outputs were computable (perhaps not a simple nnet?)");
}

TEST(IsSimpleNnetTest, Shapes) {
  struct Case {
    const char* text;
    std::function<void(NnetBuilderForTest*)> build;
    bool simple;
  };
  const Case cases[] = {
      {"input -> output",
       [](NnetBuilderForTest* b) { b->AddOutput("output", One(b->AddInput("input", 2))); },
       true},
      {"input and ivector",
       [](NnetBuilderForTest* b) {
         const int32_t in = b->AddInput("input", 2);
         const int32_t iv = b->AddInput("ivector", 2);
         b->AddOutput("output", Append(Simple(in), Simple(iv)));
       },
       true},
      {"feats",
       [](NnetBuilderForTest* b) { b->AddOutput("output", One(b->AddInput("feats", 2))); },
       false},
      {"input and speaker",
       [](NnetBuilderForTest* b) {
         const int32_t in = b->AddInput("input", 2);
         const int32_t sp = b->AddInput("speaker", 2);
         b->AddOutput("output", Append(Simple(in), Simple(sp)));
       },
       false},
      {"input, ivector and a third input",
       [](NnetBuilderForTest* b) {
         const int32_t in = b->AddInput("input", 2);
         // This input is read by nothing, yet it counts: the shape test looks at the declared
         // input nodes, not at how they are used.
         b->AddInput("ivector", 2);
         b->AddInput("extra", 2);
         b->AddOutput("output", One(in));
       },
       false},
      {"output feeds a component",
       [](NnetBuilderForTest* b) {
         const int32_t in = b->AddInput("input", 2);
         // Here the name "output" belongs to a component node. Finding the name is not enough, as
         // the node must also be of the output kind.
         b->AddComponentNode("output", b->AddComponent("c", Affine(2, 2)),
                             One(in));
         b->AddOutput("final", One(b->Node("output")));
       },
       false},
      {"no output",
       [](NnetBuilderForTest* b) { b->AddInput("input", 2); }, false},
  };
  for (const Case& c : cases) {
    Nnet nnet;
    NnetBuilderForTest b(&nnet);
    c.build(&b);
    EXPECT_EQ(IsSimpleNnet(nnet), c.simple) << c.text;
  }
}

TEST(NnetCountsTest, NodesComponentsAndThePerComponentPrint) {
  Nnet nnet;
  NnetBuilderForTest b(&nnet);
  const int32_t in = b.AddInput("input", 2);
  b.AddInput("ivector", 2);
  const int32_t a1 =
      b.AddComponentNode("affine1", b.AddComponent("affine1", Affine(2, 3)),
                         One(in));
  FixedScaleComponent* scale = new FixedScaleComponent();
  Vector<float> scales(3);
  scale->Init(scales);
  // The fixed scale sits between the two affine components and is not updatable. It is therefore
  // left out of the count of 2 and must not consume a value when the vector is printed.
  const int32_t s = b.AddComponentNode("scale", b.AddComponent("scale", scale),
                                       One(a1));
  const int32_t a2 =
      b.AddComponentNode("affine2", b.AddComponent("affine2", Affine(3, 2)),
                         One(s));
  b.AddOutput("output", One(a2));
  b.AddOutput("aux", One(a1));
  EXPECT_EQ(NumInputNodes(nnet), 2);
  EXPECT_EQ(NumOutputNodes(nnet), 2);
  EXPECT_EQ(NumUpdatableComponents(nnet), 2);
  Vector<float> values(2);
  // Element 1 belongs to affine2 although that component has index 2, because the vector is
  // indexed by updatable components only.
  values(0) = 0.5f;
  values(1) = 0.25f;
  EXPECT_EQ(PrintVectorPerUpdatableComponent(nnet, values),
            "[ affine1:0.5 affine2:0.25 ]");
}

TEST(EvaluateComputationRequestTest, FlagsAndTheGraphAtVerboseLevelTwo) {
  Nnet nnet;
  OutputNet(&nnet, false,
            [](int32_t in, int32_t) { return Append(Simple(Offset(in, 1))); });
  ComputationRequest request;
  // Input frames 0 to 2 are supplied and output t reads t + 1. Outputs 0 and 1 find frames 1 and
  // 2, while output 2 would need frame 3, hence true, true, false.
  request.inputs.emplace_back("input", 0, 3);
  request.outputs.emplace_back("output", 0, 3);
  std::vector<std::vector<bool>> computable;
  // The verbosity is a process-wide variable, so it is put back before the expectations run and
  // later tests see the old level.
  const int32_t saved = g_kaldi_verbose_level;
  g_kaldi_verbose_level = 2;
  // Capturing has to start before the call, because the graph is logged while the request is being
  // evaluated.
  testing::internal::CaptureStderr();
  EvaluateComputationRequest(nnet, request, &computable);
  const std::string log = testing::internal::GetCapturedStderr();
  g_kaldi_verbose_level = saved;
  EXPECT_EQ(computable,
            std::vector<std::vector<bool>>({{true, true, false}}));
  EXPECT_NE(log.find("Graph is "), std::string::npos) << log;
  // The dependency is printed with each node's name and its index pair, so this checks that the
  // node names reached the printer and that the offset moved t from 0 to 1.
  EXPECT_NE(log.find("output(0,0) -> input(0,1)"), std::string::npos) << log;
}

}  // namespace
}  // namespace nnet3
}  // namespace kaldi
