/*
 * Builds small networks by hand or from a generated model, applies one rewrite or query, and
 * compares the result with the state before it. Structure is compared through config lines, node
 * names and component names, and numbers by propagating the same input before and after.
 * Components are handed to the network as raw pointers and may be replaced by a rewrite, so the
 * tests copy whatever they need for comparison first. Messages are checked by capturing stderr
 * around the call, and refusals by comparing the text of the error raised.
 */
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/nnet3/nnet-nnet.h"
#include "engine/nnet3/nnet-stats.h"
#include "engine/nnet3/nnet_run_for_test.h"
#include "engine/nnet3/nnet-simple-component.h"
#include "engine/nnet3/nnet_builder_for_test.h"
#include "engine/nnet3/nnet_test_models_for_test.h"
#include "gtest/gtest.h"
#include "matrix/kaldi-matrix.h"

namespace kaldi {
namespace nnet3 {
namespace {

using namespace test_desc;  // NOLINT: descriptor builders read as the text.
using test_models_internal::FromText;
using test_models_internal::Generator;

// A component that records its destruction.
class EditWatchedComponent : public NoOpComponent {
 public:
  // The flag belongs to the caller and must outlive the component, because the destructor writes
  // to it.
  explicit EditWatchedComponent(bool* destroyed) : destroyed_(destroyed) {}
  ~EditWatchedComponent() override { *destroyed_ = true; }

 private:
  bool* destroyed_;
};

// The lines describe nodes and name what they read instead of giving indexes. Equal lines before
// and after a rewrite therefore show that the wiring is the same even if nodes were renumbered.
// Unused components do not appear, so the tests check component names separately.
std::vector<std::string> ConfigLines(const Nnet& nnet) {
  std::vector<std::string> lines;
  nnet.GetConfigLines(false, &lines);
  return lines;
}

// Reads one component from its text form and gives up ownership, so the caller must pass the
// pointer on to something that will own it.
Component* Record(const std::string& text) {
  return FromText(text + " ").release();
}

// An affine component of the given shape with distinct non-zero weights.
AffineComponent* FilledAffine(int32_t input_dim, int32_t output_dim,
                              float seed) {
  // The matrix has one row per output and one column per input, the reverse of the argument order.
  Matrix<float> w(output_dim, input_dim);
  Vector<float> b(output_dim);
  for (int32_t r = 0; r < output_dim; ++r) {
    // With seed 0.3 the biases are -0.05, 0.2, 0.45 and so on, which gives both signs.
    b(r) = 0.25f * (r + 1) - seed;
    for (int32_t c = 0; c < input_dim; ++c) {
      // The remainder runs from 0 to 10, so weights lie between -0.5 and 0.5 in steps of 0.1. With
      // seed 0.3, row 0 starts with remainders 3 and 6, which give -0.2 and 0.1.
      w(r, c) = 0.1f * ((r * 7 + c * 3 + static_cast<int32_t>(seed * 10)) % 11) -
                0.5f;
    }
  }
  return new AffineComponent(w, b);
}

TEST(RemoveOrphanComponentsTest, WithoutOrphansLogsZeroAndChangesNothing) {
  Nnet nnet;
  NnetBuilderForTest b(&nnet);
  const int32_t in = b.AddInput("input", 4);
  const int32_t a = b.AddComponentNode(
      "a", b.AddComponent("a", Affine(4, 3)), One(in));
  b.AddOutput("output", One(a));
  const std::vector<std::string> before = ConfigLines(nnet);
  // Kept to show that the very same object stays in the network, not an equal copy.
  const Component* comp = nnet.GetComponent(0);

  // The count is logged before the early return, so a message appears even when there is nothing
  // to remove.
  testing::internal::CaptureStderr();
  nnet.RemoveOrphanComponents();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Removing 0 orphan components."), std::string::npos)
      << log;
  EXPECT_EQ(ConfigLines(nnet), before);
  ASSERT_EQ(nnet.NumComponents(), 1);
  EXPECT_EQ(nnet.GetComponent(0), comp);
}

// Orphans sit at indexes 0 and 2, between the used components, so both used ones must move: "a"
// from 1 to 0 and "b" from 3 to 1.
TEST(RemoveOrphanComponentsTest, DeletesOrphansAndRenumbersNodes) {
  Nnet nnet;
  NnetBuilderForTest b(&nnet);
  bool orphan_destroyed = false;
  const int32_t in = b.AddInput("input", 4);
  b.AddComponent("unused1", new EditWatchedComponent(&orphan_destroyed));
  const int32_t ca = b.AddComponent("a", Affine(4, 3));
  b.AddComponent("unused2", Affine(2, 2));
  const int32_t cb = b.AddComponent("b", Affine(3, 2));
  // These pointers stay valid across the call, because the rewrite moves ownership of the kept
  // components without copying the objects.
  const Component* comp_a = nnet.GetComponent(ca);
  const Component* comp_b = nnet.GetComponent(cb);
  const int32_t a = b.AddComponentNode("a", ca, One(in));
  const int32_t bn = b.AddComponentNode("b", cb, One(a));
  b.AddOutput("output", One(bn));

  testing::internal::CaptureStderr();
  nnet.RemoveOrphanComponents();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Removing 2 orphan components."), std::string::npos)
      << log;
  // Checked while the network is still alive, so the deletion must come from the call itself and
  // not from the network's destructor.
  EXPECT_TRUE(orphan_destroyed);
  EXPECT_EQ(nnet.GetComponentNames(), (std::vector<std::string>{"a", "b"}));
  // Goes through the nodes first, which shows that their stored indexes were updated together with
  // the component list.
  EXPECT_EQ(nnet.GetComponent(nnet.GetNode(a).u.component_index), comp_a);
  EXPECT_EQ(nnet.GetComponent(nnet.GetNode(bn).u.component_index), comp_b);
  EXPECT_EQ(nnet.GetComponent(0), comp_a);
  EXPECT_EQ(nnet.GetComponent(1), comp_b);
}

// ivector (unused, first, so every later index moves) and input -> a ->
// output.
class OrphanNodesTest : public testing::Test {
 protected:
  // The nodes are ivector 0, input 1, a_input 2, a 3, range 4 and output 5. Layer "a" reads two
  // frames of 4 values, hence its input size of 8.
  void SetUp() override {
    NnetBuilderForTest b(&nnet_);
    b.AddInput("ivector", 5);
    const int32_t in = b.AddInput("input", 4);
    const int32_t a = b.AddComponentNode(
        "a", b.AddComponent("a", Affine(8, 3)),
        Append(Simple(Offset(in, -1)), Simple(in)));
    // Takes 2 of the 3 outputs of "a", starting at the second. This gives the tests a node that
    // stores its source as a plain index and not in a descriptor.
    const int32_t range = b.AddDimRange("range", a, 1, 2);
    b.AddOutput("output", Append(Simple(range), Simple(a)));
  }
  Nnet nnet_;
};

// Calls the removal twice on one network: first with inputs protected, which must do nothing, then
// without protection.
TEST_F(OrphanNodesTest, UnusedInputIsRemovedOnlyWhenAsked) {
  const std::vector<std::string> before = ConfigLines(nnet_);
  nnet_.RemoveOrphanNodes(false);
  EXPECT_EQ(ConfigLines(nnet_), before);
  EXPECT_EQ(nnet_.GetNodeIndex("ivector"), 0);

  testing::internal::CaptureStderr();
  nnet_.RemoveOrphanNodes(true);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Removed 1 orphan nodes."), std::string::npos) << log;
  EXPECT_EQ(nnet_.GetNodeIndex("ivector"), -1);
  // Every descriptor and the dim-range node still name the same nodes.
  std::vector<std::string> expected(before.begin() + 1, before.end());
  EXPECT_EQ(ConfigLines(nnet_), expected);
  // Config lines show only names, so the stored index is checked as well: node "a" moved from 3 to
  // 2, and the dim-range node must follow it.
  EXPECT_EQ(nnet_.GetNode(nnet_.GetNodeIndex("range")).u.node_index,
            nnet_.GetNodeIndex("a"));
}

// Covers the two places where a removal is refused: the check on dim-range sources and the
// rebuilding of descriptors. Node "a" is also read by the output descriptor, but the dim-range
// check comes first and decides the message.
TEST_F(OrphanNodesTest, RemovingANodeStillReadIsRefusedWithoutChange) {
  struct Case {
    std::string node, message;
  };
  const Case cases[] = {
      // The source of a kept dim-range node.
      {"a", "Cannot remove node a: it is the source of the kept dim-range "
            "node range"},
      // A node a kept descriptor reads.
      {"input", "Code error removing orphan nodes."},
  };
  const std::vector<std::string> before = ConfigLines(nnet_);
  // Both cases run on the same network, which works only because a refused removal leaves it
  // unchanged.
  for (const Case& c : cases) {
    const int32_t n = nnet_.GetNodeIndex(c.node);
    EXPECT_EQ(ErrorTextOf([&] { nnet_.RemoveSomeNodes({n}); }), c.message)
        << c.node;
    EXPECT_EQ(ConfigLines(nnet_), before) << c.node;
  }
}

// Follows a full branch removal: the output goes first, then the two nodes of "xent-final", then
// its component. The shared layer "common" must stay because the main branch still reads it.
TEST(RemoveXentBranchTest, RemovesTheXentOutputAndWhatOnlyItUsed) {
  Nnet nnet;
  NnetBuilderForTest b(&nnet);
  const int32_t in = b.AddInput("input", 4);
  const int32_t common =
      b.AddComponentNode("common", b.AddComponent("common", Affine(4, 3)),
                         One(in));
  const int32_t xent = b.AddComponentNode(
      "xent-final", b.AddComponent("xent-final", Affine(3, 2)), One(common));
  // The xent output comes before the main branch, so the main branch's
  // indexes move when it goes.
  b.AddOutput("output-xent", One(xent));
  // Added after the xent output, so its input node and component node start at 6 and 7 and end at
  // 3 and 4.
  const int32_t final_node = b.AddComponentNode(
      "final", b.AddComponent("final", Affine(3, 2)), One(common));
  b.AddOutput("output", One(final_node));

  nnet.RemoveXentBranch();
  EXPECT_EQ(nnet.GetNodeNames(),
            (std::vector<std::string>{"input", "common_input", "common",
                                      "final_input", "final", "output"}));
  EXPECT_EQ(nnet.GetComponentNames(),
            (std::vector<std::string>{"common", "final"}));
  // The component of "final" moves from index 2 to 1 once "xent-final" is deleted, and the node
  // has to point to the new place.
  EXPECT_EQ(nnet.GetComponentName(
                nnet.GetNode(nnet.GetNodeIndex("final")).u.component_index),
            "final");
  const std::vector<std::string> lines = ConfigLines(nnet);
  // A component node and its input node share one config line, so six nodes give four lines.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[2].find("name=final component=final input=common"),
            std::string::npos)
      << lines[2];
  // The output was rebuilt by name, so it must still read "final" although that node's index
  // changed.
  EXPECT_NE(lines[3].find("name=output input=final"), std::string::npos)
      << lines[3];
}

// When no output name matches, the orphan passes still run, so the unused component disappears
// while the nodes stay the same.
TEST(RemoveXentBranchTest, WithoutXentOutputOnlyRemovesOrphans) {
  Nnet nnet;
  NnetBuilderForTest b(&nnet);
  const int32_t in = b.AddInput("input", 4);
  b.AddComponent("unused", Affine(2, 2));
  const int32_t a =
      b.AddComponentNode("a", b.AddComponent("a", Affine(4, 3)), One(in));
  b.AddOutput("output", One(a));
  const std::vector<std::string> before = ConfigLines(nnet);
  nnet.RemoveXentBranch();
  // The unused component has no node, so its removal shows only in the component names below.
  EXPECT_EQ(ConfigLines(nnet), before);
  EXPECT_EQ(nnet.GetComponentNames(), (std::vector<std::string>{"a"}));
}

// input (4) -> lda (fixed affine over two frames, 8 -> 6) -> affine
// (6 -> 3) -> output.
class MergeLdaTest : public testing::Test {
 protected:
  // second_user adds another reader of the fixed layer, and affine_after = false puts a rectifier
  // where the affine layer would be. Either one should stop the merge; only false and true
  // together give a network that can be merged.
  void Build(bool second_user, bool affine_after) {
    NnetBuilderForTest b(&nnet_);
    const int32_t in = b.AddInput("input", 4);
    // Eight columns for the two spliced frames and a last one for the bias. The entries run from
    // -0.375 to 0.375 in steps of 0.125.
    Matrix<float> lda_matrix(6, 9);
    for (int32_t r = 0; r < 6; ++r)
      for (int32_t c = 0; c < 9; ++c)
        lda_matrix(r, c) = 0.125f * ((r * 5 + c * 2) % 7) - 0.375f;
    FixedAffineComponent* lda = new FixedAffineComponent();
    lda->Init(lda_matrix);
    const int32_t lda_node = b.AddComponentNode(
        "lda", b.AddComponent("lda", lda),
        Append(Simple(Offset(in, -1)), Simple(in)));
    // The two branches have different pointer types, so one is cast to the common base for the
    // conditional to compile.
    Component* next =
        affine_after ? static_cast<Component*>(FilledAffine(6, 3, 0.3f))
                     : Record("<RectifiedLinearComponent> <Dim> 6 "
                              "</RectifiedLinearComponent>");
    const int32_t a =
        b.AddComponentNode("affine", b.AddComponent("affine", next),
                           One(lda_node));
    b.AddOutput("output", One(a));
    if (second_user) {
      const int32_t other = b.AddComponentNode(
          "other", b.AddComponent("other", FilledAffine(6, 2, 0.1f)),
          One(lda_node));
      // Gives the second reader an output of its own, so that it is not an orphan.
      b.AddOutput("output2", One(other));
    }
  }
  Nnet nnet_;
};

// Checks the merge in two ways: the structure must lose exactly the fixed layer, and the single
// layer left must compute what the two layers computed together.
TEST_F(MergeLdaTest, FoldsTheFixedAffineLayerIntoTheAffineLayer) {
  Build(false, true);
  const int32_t num_nodes = nnet_.NumNodes();
  const int32_t num_components = nnet_.NumComponents();
  // Copied before the merge, which overwrites the affine parameters and deletes the fixed layer.
  // The expected values are computed from this copy.
  const Nnet original(nnet_);
  nnet_.MergeLdaIntoFirstAffine();
  // The fixed layer accounts for two nodes, its input and itself, so six nodes become four.
  EXPECT_EQ(nnet_.NumNodes(), num_nodes - 2);
  EXPECT_EQ(nnet_.NumComponents(), num_components - 1);
  EXPECT_EQ(nnet_.GetComponentNames(), (std::vector<std::string>{"affine"}));
  const std::vector<std::string> lines = ConfigLines(nnet_);
  ASSERT_EQ(lines.size(), 3u);
  // The merged layer must have taken over the spliced input of the fixed layer, which is 8 values
  // wide and not 6.
  EXPECT_NE(lines[1].find("input=Append(Offset(input, -1), input)"),
            std::string::npos)
      << lines[1];

  // The spliced input through the two original layers and through the
  // merged one.
  Matrix<float> in(5, 8);
  // Fills five rows with values from -0.6 to 0.6 in steps of 0.3, so both signs and zero occur.
  for (int32_t r = 0; r < 5; ++r)
    for (int32_t c = 0; c < 8; ++c) in(r, c) = 0.3f * ((r * 3 + c) % 5) - 0.6f;
  const Component* lda = original.GetComponent(original.GetComponentIndex("lda"));
  const Component* affine =
      original.GetComponent(original.GetComponentIndex("affine"));
  Matrix<float> mid(5, 6), expected(5, 3), merged(5, 3);
  lda->Propagate(nullptr, in, &mid);
  affine->Propagate(nullptr, mid, &expected);
  nnet_.GetComponent(0)->Propagate(nullptr, in, &merged);
  // The merged weights are rounded products, so the two paths agree only up to float rounding and
  // need a tolerance.
  for (int32_t r = 0; r < 5; ++r)
    for (int32_t c = 0; c < 3; ++c)
      EXPECT_NEAR(merged(r, c), expected(r, c), 1e-5f) << r << "," << c;
}

// The generated network with a fixed affine layer over its spliced input,
// run through the compiler and the executor before and after the merge.
TEST(MergeLdaGeneratedTest, SameOutputsWithOneComponentAndTwoNodesFewer) {
  // Inserts a fixed layer in front of the first affine layer of the generated model. The merge is
  // then tested on whole utterances, with context frames and the other layers in place.
  TestModelConfig config;
  TestModel model = MakeTestModel(config);
  std::string& line = model.config_lines[1];
  // The edits below assume that the second config line is the first affine layer, so the test
  // stops here if the generator's order changes.
  ASSERT_EQ(line.find("component-node name=tdnn1.affine"), 0u) << line;
  // Copies the text after "input=", which is six characters long. The new fixed layer takes over
  // this input.
  const std::string spliced = line.substr(line.find("input=") + 6);
  // Must be assigned before the insert below, because line refers to an element of config_lines
  // and inserting into the vector invalidates that reference.
  line = "component-node name=tdnn1.affine component=tdnn1.affine input=lda";
  model.config_lines.insert(model.config_lines.begin() + 1,
                            "component-node name=lda component=lda input=" +
                                spliced);
  // The splice is four input frames wide. The matrix is square apart from its extra bias column,
  // so the affine layer after it keeps its input size.
  const int32_t dim = 4 * config.input_dim;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> value(-0.5f, 0.5f);
  Matrix<float> lda_matrix(dim, dim + 1);
  for (int32_t r = 0; r < dim; ++r)
    for (int32_t c = 0; c <= dim; ++c) lda_matrix(r, c) = value(rng);
  FixedAffineComponent* lda = new FixedAffineComponent();
  lda->Init(lda_matrix);
  // The model takes ownership here, so lda must not be deleted by the test.
  model.components.emplace_back("lda", std::unique_ptr<Component>(lda));
  Nnet nnet;
  // The edited model is written and read back in binary, so the network under test comes from the
  // reader and not from the builder.
  std::istringstream is(WriteTestModel(model, true));
  nnet.Read(is, true);
  // The context rows are added to the 30 frames so that both runs have the left and right frames
  // the model needs.
  Matrix<float> input(30 + model.left_context + model.right_context,
                      config.input_dim);
  for (int32_t r = 0; r < input.NumRows(); ++r)
    for (int32_t c = 0; c < input.NumCols(); ++c) input(r, c) = value(rng);
  const Matrix<float> before = RunWholeUtterance(
      nnet, input, model.left_context, model.right_context);
  const int32_t nodes = nnet.NumNodes(), components = nnet.NumComponents();
  // Keeps the removal messages out of the test output; the captured text is not used.
  testing::internal::CaptureStderr();
  nnet.MergeLdaIntoFirstAffine();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(nnet.NumNodes(), nodes - 2);
  EXPECT_EQ(nnet.NumComponents(), components - 1);
  EXPECT_EQ(nnet.GetComponentIndex("lda"), -1);
  const Matrix<float> after = RunWholeUtterance(
      nnet, input, model.left_context, model.right_context);
  // Asserted and not just expected, because the loops below index both matrices by the same rows.
  ASSERT_EQ(after.NumRows(), before.NumRows());
  // The tolerance is 1e-4 for outputs up to 1 in size and grows in proportion above that: an
  // output of -20 may move by 0.002.
  for (int32_t r = 0; r < after.NumRows(); ++r)
    for (int32_t c = 0; c < after.NumCols(); ++c)
      EXPECT_NEAR(after(r, c), before(r, c),
                  1e-4 * std::max(1.0f, std::fabs(before(r, c))));
}

TEST_F(MergeLdaTest, LeavesTheNetworkAloneUnlessOneAffineLayerReadsIt) {
  struct Case {
    bool second_user, affine_after;
  };
  // The first case has two readers of the fixed layer. The second has one, but it is a rectifier
  // and cannot absorb a matrix.
  for (const Case& c : {Case{true, true}, Case{false, false}}) {
    // The fixture's network is used for both cases, so the first one is cleared before the second
    // is built.
    nnet_.Destroy();
    Build(c.second_user, c.affine_after);
    const std::vector<std::string> before = ConfigLines(nnet_);
    const std::vector<std::string> names = nnet_.GetComponentNames();
    nnet_.MergeLdaIntoFirstAffine();
    EXPECT_EQ(ConfigLines(nnet_), before) << c.second_user;
    // Names are compared as well, since a lost component without a node would not show in the
    // config lines.
    EXPECT_EQ(nnet_.GetComponentNames(), names) << c.second_user;
  }
}

// input -> a1 -> sigmoid -> a2 -> batchnorm -> a3, with a rectifier and a
// normalize layer feeding a4 and a linear layer.
class NonlinearityTest : public testing::Test {
 protected:
  // Places one layer of each reported kind in front of an affine layer, plus a rectifier, whose
  // type is not reported. The node indexes that the tests ask about are kept in members.
  void SetUp() override {
    NnetBuilderForTest b(&nnet_);
    in_ = b.AddInput("input", 4);
    const int32_t a1 =
        b.AddComponentNode("a1", b.AddComponent("a1", Affine(4, 4)), One(in_));
    sigmoid_ = b.AddComponentNode(
        "sigmoid",
        b.AddComponent("sigmoid", Record("<SigmoidComponent> <Dim> 4 "
                                         "</SigmoidComponent>")),
        One(a1));
    const int32_t a2 = b.AddComponentNode(
        "a2", b.AddComponent("a2", Affine(4, 4)), One(sigmoid_));
    bn_ = b.AddComponentNode(
        "bn", b.AddComponent("bn", Generator(1).BatchNorm(4, 4).release()),
        One(a2));
    const int32_t a3 =
        b.AddComponentNode("a3", b.AddComponent("a3", Affine(4, 4)), One(bn_));
    relu_ = b.AddComponentNode(
        "relu",
        b.AddComponent("relu", Record("<RectifiedLinearComponent> <Dim> 4 "
                                      "</RectifiedLinearComponent>")),
        One(a3));
    norm_ = b.AddComponentNode(
        "norm", b.AddComponent("norm", Generator::Normalize(4).release()),
        One(relu_));
    // Uses a component class other than plain AffineComponent, so the tests also show that such a
    // layer counts as affine when its input type is recorded.
    const int32_t a4 = b.AddComponentNode(
        "a4", b.AddComponent("a4", new NaturalGradientAffineComponent()),
        One(norm_));
    static_cast<void>(a4);
    b.AddOutput("output", Append(Simple(a4), Simple(relu_)));
  }
  Nnet nnet_;
  // Set by SetUp; -1 is not a valid node index.
  int32_t in_ = -1, sigmoid_ = -1, bn_ = -1, relu_ = -1, norm_ = -1;
};

TEST_F(NonlinearityTest, TypesOfNodes) {
  // The empty results cover an input node, the input node of a component, an affine layer and a
  // rectifier. The query is about the node itself and does not look at what feeds it.
  const std::pair<int32_t, std::string> cases[] = {
      {in_, ""},
      {nnet_.GetNodeIndex("a1_input"), ""},
      {nnet_.GetNodeIndex("a1"), ""},
      {relu_, ""},
      {sigmoid_, "sigmoid"},
      {bn_, "batchnorm"},
      {norm_, "renorm"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nnet_.GetNonlinearityType(c.first), c.second)
        << nnet_.GetNodeName(c.first);
  }
}

TEST_F(NonlinearityTest, AffineInputTypes) {
  // Starts with an entry that cannot come from this network, to show that the map is cleared and
  // not merely added to.
  std::map<int32_t, std::string> types = {{99, "stale"}};
  nnet_.GetAffineComponentInputTypes(&types);
  // "a1" is absent because it reads the network input. The normalize layer reads the rectifier,
  // but it is not affine and the rectifier has no reported type.
  const std::map<int32_t, std::string> expected = {
      {nnet_.GetComponentIndex("a2"), "sigmoid"},
      {nnet_.GetComponentIndex("a3"), "batchnorm"},
      {nnet_.GetComponentIndex("a4"), "renorm"},
  };
  EXPECT_EQ(types, expected);
}

// The query takes a component index and does not look at nodes, so the network here holds
// components only.
TEST(GetDynamicRangeTest, RangeByComponentKind) {
  Nnet nnet;
  NnetBuilderForTest b(&nnet);
  struct Case {
    Component* component;
    float range;
  };
  // Component i must match case i, so the order of this table matters. The sigmoid's stored
  // averages of 5 show that its range of 1 does not come from statistics. The affine layer has no
  // known range at all.
  const Case cases[] = {
      {nullptr, -1},
      {Generator::Normalize(9).release(), 3},
      {Record("<SigmoidComponent> <Dim> 2 <ValueAvg> [ 5 5 ] <Count> 2 "
              "</SigmoidComponent>"),
       1},
      // The largest absolute average output: |-2|.
      {Record("<RectifiedLinearComponent> <Dim> 3 <ValueAvg> [ 0.5 -2 1 ] "
              "<Count> 4 </RectifiedLinearComponent>"),
       2},
      // No stored statistics, or a zero count: no range.
      {Record("<RectifiedLinearComponent> <Dim> 3 "
              "</RectifiedLinearComponent>"),
       -1},
      {Record("<RectifiedLinearComponent> <Dim> 3 <ValueAvg> [ 0.5 -2 1 ] "
              "<Count> 0 </RectifiedLinearComponent>"),
       -1},
      {Affine(3, 3), -1},
  };
  int32_t index = 0;
  for (const Case& c : cases) {
    // The network takes over each pointer, so the table must not be used to delete them.
    b.AddComponent("c" + std::to_string(index++), c.component);
  }
  for (int32_t i = 0; i < nnet.NumComponents(); ++i) {
    EXPECT_FLOAT_EQ(nnet.GetDynamicRange(i), cases[i].range) << i;
  }
}

// Converts one 8-bit and one 16-bit layer back and compares with the integers: a weight is divided
// by the weights scale, a bias by the product of input scale and weights scale.
TEST(DeQuantizeTest, WholeMatrixGivesIntegerWeightsOverTheWeightsScale) {
  Nnet nnet;
  NnetBuilderForTest b(&nnet);
  Generator g(7);
  const int32_t in = b.AddInput("input", 5);
  // The layer maps 5 inputs to 3 outputs, and its weights share one scale; the row-wise form is
  // tested separately below.
  const int32_t c8 = b.AddComponent(
      "fp8", g.IntegerAffine("FixedPointAffineComponentInt8Int8Int32", 5, 3,
                             100, 8.0f, false, false)
                 .release());
  const int32_t c16 = b.AddComponent(
      "fp16", g.IntegerAffine("FixedPointAffineComponentInt16Int16Int32", 3,
                              2, 4000, 256.0f, false, false)
                  .release());
  const int32_t n8 = b.AddComponentNode("fp8", c8, One(in));
  const int32_t n16 = b.AddComponentNode("fp16", c16, One(n8));
  b.AddOutput("output", One(n16));

  using FP8 = FixedPointAffineComponent<int8_t, int8_t, int32_t>;
  using FP16 = FixedPointAffineComponent<int16_t, int16_t, int32_t>;
  // Copies, because DeQuantize replaces both layers and pointers to the old ones could not be used
  // afterwards.
  const FP8 orig8(*static_cast<const FP8*>(nnet.GetComponent(c8)));
  const FP16 orig16(*static_cast<const FP16*>(nnet.GetComponent(c16)));

  testing::internal::CaptureStderr();
  nnet.DeQuantize();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("De-quantized component fp8."), std::string::npos) << log;
  EXPECT_NE(log.find("De-quantized component fp16."), std::string::npos)
      << log;

  const auto* a8 = dynamic_cast<const AffineComponent*>(nnet.GetComponent(c8));
  ASSERT_NE(a8, nullptr);
  // One row per output, so the 5 -> 3 layer must give 3 rows and 5 columns.
  ASSERT_EQ(a8->LinearParams().NumRows(), 3);
  ASSERT_EQ(a8->LinearParams().NumCols(), 5);
  for (int32_t r = 0; r < 3; ++r) {
    for (int32_t c = 0; c < 5; ++c) {
      EXPECT_FLOAT_EQ(a8->LinearParams()(r, c),
                      orig8.LinearParams()(r, c) / orig8.WeightsScale());
    }
    // An integer bias was scaled by both factors, since it is added to products of scaled inputs
    // and scaled weights.
    EXPECT_FLOAT_EQ(a8->BiasParams()(r),
                    orig8.BiasParams()(r) /
                        (orig8.InputScale() * orig8.WeightsScale()));
  }
  const auto* a16 =
      dynamic_cast<const AffineComponent*>(nnet.GetComponent(c16));
  ASSERT_NE(a16, nullptr);
  // One entry is enough here, as the full comparison was made on the 8-bit layer. Indexes 1 and 2
  // are the last row and column of the 3 -> 2 layer.
  EXPECT_FLOAT_EQ(a16->LinearParams()(1, 2),
                  orig16.LinearParams()(1, 2) / orig16.WeightsScale());
}

// Shows that the conversion is not all or nothing: the error comes at the second component, after
// the first has been replaced.
TEST(DeQuantizeTest, RowWiseIsRefusedAfterEarlierComponentsWereConverted) {
  Nnet nnet;
  NnetBuilderForTest b(&nnet);
  Generator g(3);
  const int32_t in = b.AddInput("input", 4);
  const int32_t whole = b.AddComponent(
      "whole", g.IntegerAffine("FixedPointAffineComponentInt8Int8Int32", 4, 4,
                               100, 8.0f, false, false)
                   .release());
  // The first of the two flags selects the row-wise form; it is the only flag that differs from
  // the layer above.
  const int32_t rows = b.AddComponent(
      "rows", g.IntegerAffine("FixedPointAffineComponentInt8Int8Int32", 4, 2,
                              100, 8.0f, true, false)
                  .release());
  const int32_t n1 = b.AddComponentNode("whole", whole, One(in));
  const int32_t n2 = b.AddComponentNode("rows", rows, One(n1));
  b.AddOutput("output", One(n2));

  EXPECT_EQ(ErrorTextOf([&] { nnet.DeQuantize(); }),
            "Not support dequantizing model quantized row-wise.");
  // The first component was converted before the error and stays float.
  EXPECT_NE(dynamic_cast<const AffineComponent*>(nnet.GetComponent(whole)),
            nullptr);
  // The refused component is still the fixed-point one, because the error is raised before it
  // would be replaced.
  EXPECT_EQ(nnet.GetComponent(rows)->Type(),
            "FixedPointAffineComponentInt8Int8Int32");
}


using FP8 = FixedPointAffineComponent<int8_t, int8_t, int32_t>;
using FP16 = FixedPointAffineComponent<int16_t, int16_t, int32_t>;

// Statistics whose entry for `name` has one 1-row batch per value, so the
// batch maxima are the running maxima of `values`.
std::unique_ptr<NnetStats> StatsOf(const std::string& name,
                                   const std::vector<float>& values) {
  std::unique_ptr<NnetStats> stats(new NnetStats());
  for (float v : values) {
    // Each value is a separate call, so the number of values is also the number of batch maxima
    // that Quantize sees.
    Matrix<float> batch(1, 1);
    batch(0, 0) = v;
    stats->AddLayerStats(name, batch);
  }
  return stats;
}

// The values 1 to n rise steadily, so their running maxima are the values themselves and the
// expected position in the sorted list is easy to read off.
std::vector<float> Ramp(int32_t n) {
  std::vector<float> v;
  for (int32_t i = 1; i <= n; ++i) v.push_back(static_cast<float>(i));
  return v;
}

// input (3) -> "first" (affine, 16-bit) -> `source` -> "second" (affine
// 3 -> 2, 8-bit when the range of its input is known) -> output.
TEST(QuantizeTest, InputScalesFromTheRangeOfEachLayersInput) {
  // Runs one network shape with different layers in the middle, so that each way of finding the
  // range is used: the trimmed batch maxima, the recorded extremes and the averages stored in the
  // source.
  struct Case {
    const char* name;
    std::string source;  // record of the component between the layers
    std::vector<float> stats;  // values seen by "second"; none: no entry
    float range;  // -1: "second" stays float
  };
  const std::string relu =
      "<RectifiedLinearComponent> <Dim> 3 </RectifiedLinearComponent>";
  // The minimum of -150 outweighs the maximum of 3, so a range taken from the maximum alone would
  // be noticed.
  const std::vector<float> with_negative = {1, 2, -150, 3};
  // In the cases without a range, stored zeros give a range of 0 and missing statistics give -1.
  // Quantize skips both, so "second" stays float.
  const Case cases[] = {
      // 100 batch maxima after a rectifier: the fourth largest (k = 3).
      {"relu, 100 maxima", relu, Ramp(100), 97},
      // 40 maxima after a batch norm: k = floor(1.2) = 1, the second.
      {"batchnorm, 40 maxima",
       "<BatchNormComponent> <Dim> 3 <BlockDim> 3 <Offset> [ 0 0 0 ] "
       "<Scale> [ 1 1 1 ] </BatchNormComponent>",
       Ramp(40), 39},
      // Other sources: the larger absolute value of the extremes.
      {"normalize",
       "<NormalizeComponent> <InputDim> 3 <TargetRms> 1 <AddLogStddev> F "
       "</NormalizeComponent>",
       with_negative, 150},
      // Without statistics: the source's stored average output, or none.
      {"relu, stored averages",
       "<RectifiedLinearComponent> <Dim> 3 <ValueAvg> [ 0.5 -2 1 ] <Count> 4 "
       "</RectifiedLinearComponent>",
       {}, 2},
      {"relu, stored zeros",
       "<RectifiedLinearComponent> <Dim> 3 <ValueAvg> [ 0 0 0 ] <Count> 4 "
       "</RectifiedLinearComponent>",
       {}, -1},
      {"relu, nothing stored", relu, {}, -1},
  };
  for (const Case& k : cases) {
    Nnet nnet;
    NnetBuilderForTest b(&nnet);
    const int32_t in = b.AddInput("input", 3);
    const int32_t first = b.AddComponentNode(
        "first", b.AddComponent("first", FilledAffine(3, 3, 0.2f)), One(in));
    const int32_t src = b.AddComponentNode(
        "src", b.AddComponent("src", Record(k.source)), One(first));
    const int32_t second = b.AddComponentNode(
        "second", b.AddComponent("second", FilledAffine(3, 2, 0.4f)),
        One(src));
    b.AddOutput("output", One(second));
    // A null pointer makes Quantize fall back on the source component. The entry is filed under
    // "second", the layer that reads the values, and not under "src".
    const std::unique_ptr<NnetStats> stats =
        k.stats.empty() ? nullptr : StatsOf("second", k.stats);
    testing::internal::CaptureStderr();
    nnet.Quantize(0.0f, false, stats);
    const std::string log = testing::internal::GetCapturedStderr();
    // "first" reads the network input, so it becomes 16-bit in every case, whatever the statistics
    // say.
    EXPECT_NE(log.find("Quantized first to int16."), std::string::npos)
        << k.name << log;
    const Component* c = nnet.GetComponent(nnet.GetComponentIndex("second"));
    if (k.range < 0) {
      EXPECT_EQ(c->Type(), "AffineComponent") << k.name;
      EXPECT_EQ(log.find("Quantized second"), std::string::npos) << k.name;
      continue;
    }
    const auto* q = dynamic_cast<const FP8*>(c);
    ASSERT_NE(q, nullptr) << k.name;
    // A range of 97 gives a scale of about 1.309, and one of 150 about 0.847.
    EXPECT_FLOAT_EQ(q->InputScale(), 127.0f / k.range) << k.name;
    std::ostringstream line;
    // The cast to double matches the one in the logged message, so both sides print the same
    // digits.
    line << "Quantized second (depending on src) to int8 (input scale = "
         << static_cast<double>(127.0f / k.range) << ").";
    EXPECT_NE(log.find(line.str()), std::string::npos) << k.name << log;
  }
}

// Recomputes scales, weights and biases from the float layers and compares them with the stored
// integers, once with a single scale for the matrix and once with a scale per row.
TEST(QuantizeTest, ConvertsWeightsAndBiasesInBothForms) {
  for (bool row_wise : {false, true}) {
    Nnet nnet;
    NnetBuilderForTest b(&nnet);
    const int32_t in = b.AddInput("input", 3);
    AffineComponent* first_float = FilledAffine(3, 4, 0.2f);
    AffineComponent* second_float = FilledAffine(4, 2, 0.4f);
    // Taken before the pointers are handed over, because Quantize replaces the layers they point
    // to.
    const AffineComponent first_orig(*first_float), second_orig(*second_float);
    const int32_t first = b.AddComponentNode(
        "first", b.AddComponent("first", first_float), One(in));
    const int32_t relu = b.AddComponentNode(
        "relu",
        b.AddComponent("relu", Record("<RectifiedLinearComponent> <Dim> 4 "
                                      "</RectifiedLinearComponent>")),
        One(first));
    const int32_t second = b.AddComponentNode(
        "second", b.AddComponent("second", second_float), One(relu));
    // A linear layer reading the input, and one reading a dim-range node.
    const int32_t linear = b.AddComponentNode(
        "linear",
        b.AddComponent("linear", Record("<LinearComponent> <Params> [ 0.5 -1 "
                                        "2\n 0.25 0 1 ] </LinearComponent>")),
        One(in));
    // Takes the first 2 of the rectifier's 4 outputs. A layer whose source is a dim-range node is
    // not converted, which the last check in the loop confirms.
    const int32_t low = b.AddDimRange("low", relu, 0, 2);
    const int32_t third = b.AddComponentNode(
        "third", b.AddComponent("third", FilledAffine(2, 2, 0.1f)), One(low));
    b.AddOutput("output", Append(Simple(second), Simple(linear),
                                 Simple(third)));
    testing::internal::CaptureStderr();
    // One recorded value gives one batch maximum, so position 0 is used and the range is 4.
    nnet.Quantize(0.0f, row_wise, StatsOf("second", {4.0f}));
    testing::internal::GetCapturedStderr();

    // Components are numbered in the order they were added: first 0, relu 1, second 2, linear 3,
    // third 4.
    const auto* q16 = dynamic_cast<const FP16*>(nnet.GetComponent(0));
    ASSERT_NE(q16, nullptr);
    EXPECT_EQ(q16->InputScale(), 256.0f);
    EXPECT_EQ(q16->UseBiasScales(), row_wise);
    const auto* q8 = dynamic_cast<const FP8*>(nnet.GetComponent(2));
    ASSERT_NE(q8, nullptr);
    EXPECT_FLOAT_EQ(q8->InputScale(), 127.0f / 4);
    // The two fixed-point types differ, so both are held as Component pointers and told apart
    // below by comparing with q16.
    for (const auto& layer :
         {std::make_pair(static_cast<const Component*>(q16), &first_orig),
          std::make_pair(static_cast<const Component*>(q8), &second_orig)}) {
      const AffineComponent& orig = *layer.second;
      const int32_t rows = orig.OutputDim(), cols = orig.InputDim();
      // The largest weight (of each row in the row-wise form) maps to the
      // range's end; the bias is rounded at the row's output scale.
      const float q = layer.first == q16 ? 4096.0f : 127.0f;
      // Both maxima are computed for every row, but only the one that belongs to the current form
      // enters the expected scale.
      for (int32_t r = 0; r < rows; ++r) {
        float row_max = 0;
        for (int32_t c = 0; c < cols; ++c)
          row_max = std::max(row_max, std::fabs(orig.LinearParams()(r, c)));
        float max_abs = 0;
        for (int32_t rr = 0; rr < rows; ++rr)
          for (int32_t c = 0; c < cols; ++c)
            max_abs = std::max(max_abs, std::fabs(orig.LinearParams()(rr, c)));
        // With a largest weight of 0.5 the scale is 4096 / 0.5 = 8192 for the 16-bit layer and 127
        // / 0.5 = 254 for the 8-bit one.
        const float weight_scale = q / (row_wise ? row_max : max_abs);
        float input_scale, out_scale;
        int32_t got_bias, got_weight;
        if (layer.first == q16) {
          input_scale = q16->InputScale();
          // A row's bias scale already contains the input scale, so only the whole-matrix form
          // multiplies here.
          out_scale = row_wise ? q16->BiasScales()(r)
                               : input_scale * q16->WeightsScale();
          got_bias = q16->BiasParams()(r);
          got_weight = q16->LinearParams()(r, 0);
        } else {
          input_scale = q8->InputScale();
          out_scale = row_wise ? q8->BiasScales()(r)
                               : input_scale * q8->WeightsScale();
          got_bias = q8->BiasParams()(r);
          got_weight = q8->LinearParams()(r, 0);
        }
        EXPECT_FLOAT_EQ(out_scale, input_scale * weight_scale) << r;
        // Uses the scale read from the layer and not the recomputed one, so a difference in the
        // last float digit cannot change the rounded integer.
        EXPECT_EQ(got_bias, std::round(orig.BiasParams()(r) * out_scale)) << r;
        EXPECT_EQ(got_weight,
                  std::round(orig.LinearParams()(r, 0) * weight_scale)) << r;
      }
    }
    const auto* ql = dynamic_cast<const FP16*>(nnet.GetComponent(3));
    ASSERT_NE(ql, nullptr);
    // The linear layer had no bias, yet its fixed-point form must have one of the output size,
    // filled with zeros.
    EXPECT_EQ(ql->BiasParams().Dim(), 2);
    EXPECT_EQ(ql->BiasParams()(0), 0);
    EXPECT_EQ(ql->BiasParams()(1), 0);
    // The weight 2 is the largest of its row and of the whole matrix, so both forms scale it by
    // 2048 and give 4096.
    EXPECT_EQ(ql->LinearParams()(0, 2), row_wise ? 4096 : 4096);
    EXPECT_EQ(nnet.GetComponent(4)->Type(), "AffineComponent");
  }
}

TEST(QuantizeTest, BiasBeyond32BitsIsRefused) {
  Nnet nnet;
  NnetBuilderForTest b(&nnet);
  const int32_t in = b.AddInput("input", 2);
  Matrix<float> w(1, 2);
  // The second weight stays zero, so this tiny value alone sets the weights scale: 4096 / 1e-3 =
  // 4096000.
  w(0, 0) = 1e-3f;
  Vector<float> bias(1);
  // The product is about 1.05e13, far above the 32-bit limit of 2147483647.
  bias(0) = 1e4f;  // 1e4 * 256 * 4096 / 1e-3
  const int32_t a = b.AddComponentNode(
      "a", b.AddComponent("a", new AffineComponent(w, bias)), One(in));
  b.AddOutput("output", One(a));
  EXPECT_EQ(ErrorTextOf([&] { nnet.Quantize(0.0f, false, nullptr); }),
            "Cannot quantize component a: bias 10000 scales to 1.04858e+13, "
            "which does not fit in 32 bits");
  // The error is raised while the new layer is being filled, before it is put into the network, so
  // the float layer is still there.
  EXPECT_EQ(nnet.GetComponent(0)->Type(), "AffineComponent");
}

// Goes to fixed point and back. Rounding to the nearest integer moves a value by at most half a
// step, and this bounds the difference from the original.
TEST(QuantizeTest, DeQuantizeRestoresWeightsWithinHalfAStep) {
  Nnet nnet;
  NnetBuilderForTest b(&nnet);
  const int32_t in = b.AddInput("input", 5);
  AffineComponent* first_float = FilledAffine(5, 4, 0.3f);
  AffineComponent* second_float = FilledAffine(4, 3, 0.7f);
  const AffineComponent first_orig(*first_float), second_orig(*second_float);
  const int32_t first = b.AddComponentNode(
      "first", b.AddComponent("first", first_float), One(in));
  const int32_t relu = b.AddComponentNode(
      "relu",
      b.AddComponent("relu", Record("<RectifiedLinearComponent> <Dim> 4 "
                                    "</RectifiedLinearComponent>")),
      One(first));
  const int32_t second = b.AddComponentNode(
      "second", b.AddComponent("second", second_float), One(relu));
  b.AddOutput("output", One(second));
  testing::internal::CaptureStderr();
  // The range of 2.5 gives the 8-bit layer an input scale of 127 / 2.5 = 50.8.
  nnet.Quantize(0.0f, false, StatsOf("second", {2.5f}));
  // Read between the two calls, because DeQuantize replaces the fixed-point layers that hold the
  // scales.
  const float scales[][2] = {
      {static_cast<const FP16*>(nnet.GetComponent(0))->WeightsScale(),
       static_cast<const FP16*>(nnet.GetComponent(0))->InputScale()},
      {static_cast<const FP8*>(nnet.GetComponent(2))->WeightsScale(),
       static_cast<const FP8*>(nnet.GetComponent(2))->InputScale()}};
  nnet.DeQuantize();
  testing::internal::GetCapturedStderr();
  // Component 1 is the rectifier, which neither call changes.
  const std::pair<int32_t, const AffineComponent*> layers[] = {
      {0, &first_orig}, {2, &second_orig}};
  for (int32_t i = 0; i < 2; ++i) {
    const auto* back =
        dynamic_cast<const AffineComponent*>(nnet.GetComponent(layers[i].first));
    ASSERT_NE(back, nullptr);
    const AffineComponent& orig = *layers[i].second;
    // A step is the value of one integer unit. For the first layer the largest weight is 0.5, so
    // the scale is 8192 and a step is about 0.00012.
    const float weight_step = 1 / scales[i][0];
    const float bias_step = 1 / (scales[i][0] * scales[i][1]);
    for (int32_t r = 0; r < orig.OutputDim(); ++r) {
      for (int32_t c = 0; c < orig.InputDim(); ++c) {
        // The factor 1.0001 leaves room for float rounding when the result lands almost exactly
        // half a step away.
        EXPECT_LE(std::fabs(back->LinearParams()(r, c) -
                            orig.LinearParams()(r, c)),
                  0.5f * weight_step * 1.0001f);
      }
      // The bias step is finer than the weight step by the input scale, which is 256 for the first
      // layer.
      EXPECT_LE(std::fabs(back->BiasParams()(r) - orig.BiasParams()(r)),
                0.5f * bias_step * 1.0001f);
    }
  }
}

// The generated float network quantised with statistics gathered through
// the executor on one utterance, written and read back, against its float
// outputs on another utterance.
TEST(QuantizeTest, GeneratedNetworkQuantisedWithExecutorStatistics) {
  TestModelConfig config;
  Nnet nnet;
  const TestModel model = ReadTestModel(config, &nnet);
  const int32_t left = model.left_context, right = model.right_context;
  std::mt19937 rng(17);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  // Every call continues the same random sequence, so the frames used for statistics and those
  // used for the test differ. Changing the order of the calls would change both.
  auto features = [&](int32_t rows) {
    Matrix<float> m(rows, config.input_dim);
    for (int32_t r = 0; r < rows; ++r)
      for (int32_t c = 0; c < config.input_dim; ++c) m(r, c) = normal(rng);
    return m;
  };
  std::unique_ptr<NnetStats> stats(new NnetStats());
  // Run only to fill stats, so the output is dropped. It has to come before Quantize, which takes
  // the 8-bit input ranges from these statistics.
  RunWholeUtterance(nnet, features(200 + left + right), left, right,
                    stats.get());
  const Matrix<float> test_input = features(60 + left + right);
  const Matrix<float> float_out =
      RunWholeUtterance(nnet, test_input, left, right);

  // A copy is converted, so the float network stays as it was.
  Nnet quantised(nnet);
  testing::internal::CaptureStderr();
  quantised.Quantize(0.0f, false, stats);
  const std::string log = testing::internal::GetCapturedStderr();
  // tdnn3 reads a dim-range node first (the lowest node it reads) and
  // stays float.
  const std::vector<std::pair<std::string, std::string>> types = {
      {"tdnn1.affine", "FixedPointAffineComponentInt16Int16Int32"},
      {"tdnn2.affine", "FixedPointAffineComponentInt8Int8Int32"},
      {"tdnn3.affine", "AffineComponent"},
      {"output.affine", "FixedPointAffineComponentInt8Int8Int32"}};
  // Checked before any output is compared, since a layer left float by mistake would only make the
  // outputs agree better.
  for (const auto& t : types) {
    EXPECT_EQ(quantised.GetComponent(quantised.GetComponentIndex(t.first))
                  ->Type(),
              t.second)
        << log;
  }
  // Writes and reads the converted network in both formats, so the stored scales and integers are
  // tested along with the arithmetic.
  for (bool binary : {false, true}) {
    std::ostringstream os;
    quantised.Write(os, binary);
    Nnet read_back;
    std::istringstream in(os.str());
    read_back.Read(in, binary);
    const Matrix<float> out = RunWholeUtterance(read_back, test_input, left,
                                                right);
    // The outputs are log-probabilities over 11 classes. Each 8-bit layer
    // rounds its inputs to steps of R / 127 and its weights to steps of
    // max|w| / 127 (the 16-bit layer to 1/4096 of its ranges): at most
    // 0.4% of the range per element, errors that largely cancel over the
    // 26 to 90 terms of each sum; on this utterance the log-probabilities
    // move by about 0.002. 0.02 leaves ten times that, while a wrong input
    // scale or bias conversion moves them by tenths or whole units.
    double max_diff = 0;
    for (int32_t r = 0; r < out.NumRows(); ++r)
      for (int32_t c = 0; c < out.NumCols(); ++c)
        max_diff = std::max(max_diff,
                            std::fabs(double{out(r, c)} - float_out(r, c)));
    // This limit fails on a large error in a scale or bias, in whichever format was read back.
    EXPECT_LT(max_diff, 0.02) << (binary ? "binary" : "text");
    // Some difference must remain: identical outputs would mean that the float layers had been run
    // instead of the fixed-point ones.
    EXPECT_GT(max_diff, 0.0);
  }
}

}  // namespace
}  // namespace nnet3
}  // namespace kaldi
