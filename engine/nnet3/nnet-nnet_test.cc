#include "engine/nnet3/nnet-nnet.h"

#include <sstream>
#include <string>

#include "engine/nnet3/nnet_builder_for_test.h"
#include "gtest/gtest.h"

namespace kaldi {
namespace nnet3 {
namespace {

using namespace test_desc;  // NOLINT: descriptor builders read as the text.

// A component that records its destruction.
class WatchedComponent : public NoOpComponent {
 public:
  explicit WatchedComponent(bool* destroyed) : destroyed_(destroyed) {}
  ~WatchedComponent() override { *destroyed_ = true; }

 private:
  bool* destroyed_;
};

// input(10) -> affine1(30 -> 8) over Append(Offset(input, -1), input,
// Offset(input, 1)) -> range (2 columns from 3) -> output; a second output
// "aux" reads affine1 directly.
class NnetTest : public testing::Test {
 protected:
  void SetUp() override {
    NnetBuilderForTest b(&nnet_);
    input_ = b.AddInput("input", 10);
    const int32_t c = b.AddComponent("affine1", Affine(30, 8));
    affine_ = b.AddComponentNode(
        "affine1", c,
        Append(Simple(Offset(input_, -1)), Simple(input_),
               Simple(Offset(input_, 1))));
    range_ = b.AddDimRange("range", affine_, 3, 2);
    aux_ = b.AddOutput("aux", One(affine_));
    output_ = b.AddOutput("output", One(range_), kQuadratic);
  }

  Nnet nnet_;
  int32_t input_ = -1, affine_ = -1, range_ = -1, aux_ = -1, output_ = -1;
};

TEST_F(NnetTest, NodeKindsAreDecidedByTheNodeAndItsSuccessor) {
  ASSERT_EQ(nnet_.NumNodes(), 6);
  const int32_t affine_input = nnet_.GetNodeIndex("affine1_input");
  struct Row {
    int32_t node;
    bool input, descriptor, component, dim_range, output, component_input;
  };
  const Row rows[] = {
      {input_, true, false, false, false, false, false},
      {affine_input, false, true, false, false, false, true},
      {affine_, false, false, true, false, false, false},
      {range_, false, false, false, true, false, false},
      {aux_, false, true, false, false, true, false},
      // The last node, a descriptor node: an output node.
      {output_, false, true, false, false, true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(nnet_.GetNodeName(r.node));
    EXPECT_EQ(nnet_.IsInputNode(r.node), r.input);
    EXPECT_EQ(nnet_.IsDescriptorNode(r.node), r.descriptor);
    EXPECT_EQ(nnet_.IsComponentNode(r.node), r.component);
    EXPECT_EQ(nnet_.IsDimRangeNode(r.node), r.dim_range);
    EXPECT_EQ(nnet_.IsOutputNode(r.node), r.output);
    EXPECT_EQ(nnet_.IsComponentInputNode(r.node), r.component_input);
  }
}

TEST_F(NnetTest, NodeDimensionsByKind) {
  EXPECT_EQ(nnet_.GetNode(input_).Dim(nnet_), 10);
  EXPECT_EQ(nnet_.GetNode(affine_ - 1).Dim(nnet_), 30);
  EXPECT_EQ(nnet_.GetNode(affine_).Dim(nnet_), 8);
  EXPECT_EQ(nnet_.GetNode(range_).Dim(nnet_), 2);
  EXPECT_EQ(nnet_.GetNode(aux_).Dim(nnet_), 8);
  EXPECT_EQ(nnet_.GetNode(output_).u.objective_type, kQuadratic);

  NetworkNode bad(static_cast<NodeType>(7));
  EXPECT_EQ(ErrorTextOf([&] { bad.Dim(nnet_); }), "Invalid node type.");
}

TEST_F(NnetTest, InputAndOutputDimsAreMinusOneForOtherNames) {
  EXPECT_EQ(nnet_.InputDim("input"), 10);
  EXPECT_EQ(nnet_.OutputDim("output"), 2);
  EXPECT_EQ(nnet_.OutputDim("aux"), 8);
  const char* not_inputs[] = {"output", "affine1", "range", "missing", ""};
  for (const char* name : not_inputs) EXPECT_EQ(nnet_.InputDim(name), -1) << name;
  const char* not_outputs[] = {"input", "affine1_input", "affine1", "range",
                               "missing"};
  for (const char* name : not_outputs) {
    EXPECT_EQ(nnet_.OutputDim(name), -1) << name;
  }
}

TEST_F(NnetTest, LookupsByNameReturnTheFirstMatch) {
  NnetBuilderForTest b(&nnet_);
  const int32_t second = b.AddInput("input", 3);
  b.AddComponent("affine1", Affine(1, 1));
  EXPECT_EQ(nnet_.GetNodeIndex("input"), input_);
  EXPECT_NE(second, input_);
  EXPECT_EQ(nnet_.GetComponentIndex("affine1"), 0);
  EXPECT_EQ(nnet_.GetComponentIndex("affine"), -1);
  EXPECT_EQ(nnet_.GetNodeIndex("inpu"), -1);
  EXPECT_EQ(nnet_.InputDim("input"), 10);
}

TEST(NnetModulusTest, LeastCommonMultipleOverDescriptorNodes) {
  Nnet plain;
  EXPECT_EQ(plain.Modulus(), 1);
  NnetBuilderForTest b(&plain);
  const int32_t in = b.AddInput("input", 4);
  b.AddOutput("o1", Append(Simple(Offset(in, -3))));
  EXPECT_EQ(plain.Modulus(), 1);

  Nnet periodic;
  NnetBuilderForTest p(&periodic);
  const int32_t in2 = p.AddInput("input", 4);
  const int32_t c = p.AddComponent("c", Affine(4, 4));
  const int32_t node = p.AddComponentNode("c", c, Append(Simple(Round(Node(in2), 2))));
  p.AddOutput("output",
              Append(Simple(Switch(Node(node), Node(node), Node(node)))));
  EXPECT_EQ(periodic.Modulus(), 6);
}

TEST(NnetComponentTest, SetComponentDeletesOnlyWhatItReplaces) {
  Nnet nnet;
  NnetBuilderForTest b(&nnet);
  const int32_t empty = b.AddComponent("empty", nullptr);
  bool first_destroyed = false, second_destroyed = false;
  nnet.SetComponent(empty, new WatchedComponent(&first_destroyed));
  EXPECT_FALSE(first_destroyed);
  EXPECT_EQ(nnet.GetComponent(empty)->Type(), "NoOpComponent");
  nnet.SetComponent(empty, new WatchedComponent(&second_destroyed));
  EXPECT_TRUE(first_destroyed);
  EXPECT_FALSE(second_destroyed);
  EXPECT_EQ(nnet.NumComponents(), 1);
  EXPECT_EQ(nnet.GetComponentNames(), std::vector<std::string>({"empty"}));

  // Destroy deletes the components, skips empty entries and empties the
  // lists.
  b.AddComponent("hole", nullptr);
  b.AddInput("input", 2);
  nnet.Destroy();
  EXPECT_TRUE(second_destroyed);
  EXPECT_EQ(nnet.NumComponents(), 0);
  EXPECT_EQ(nnet.NumNodes(), 0);
  EXPECT_TRUE(nnet.GetNodeNames().empty());
  EXPECT_TRUE(nnet.GetComponentNames().empty());
}

TEST_F(NnetTest, CopiedNodeIsIndependentOfItsOriginal) {
  NetworkNode node(nnet_.GetNode(affine_ - 1));
  {
    NetworkNode temp(kDescriptor);
    temp.descriptor = Append(Simple(Offset(input_, 5)));
    temp.dim = 3;
    node = temp;
  }
  std::ostringstream os;
  node.descriptor.WriteConfig(os, nnet_.GetNodeNames());
  EXPECT_EQ(os.str(), "Offset(input, 5)");
  EXPECT_EQ(node.dim, 3);
  std::ostringstream original;
  nnet_.GetNode(affine_ - 1).descriptor.WriteConfig(original,
                                                     nnet_.GetNodeNames());
  EXPECT_EQ(original.str(), "Append(Offset(input, -1), input, Offset(input, 1))");

  NetworkNode fresh(kDimRange);
  EXPECT_EQ(fresh.u.node_index, -1);
  EXPECT_EQ(fresh.dim, -1);
  EXPECT_EQ(fresh.dim_offset, -1);
  EXPECT_EQ(fresh.descriptor.NumParts(), 0);
}

// ---- Check ----

// input(4) -> c1(4 -> 6) -> c2(6 -> 2) -> output.
void AddChain(NnetBuilderForTest* b) {
  const int32_t in = b->AddInput("input", 4);
  const int32_t c1 =
      b->AddComponentNode("c1", b->AddComponent("c1", Affine(4, 6)), One(in));
  const int32_t c2 =
      b->AddComponentNode("c2", b->AddComponent("c2", Affine(6, 2)), One(c1));
  b->AddOutput("output", One(c2));
}

std::string WarningsOfCheck(const Nnet& nnet) {
  testing::internal::CaptureStderr();
  nnet.Check(true);
  return testing::internal::GetCapturedStderr();
}

TEST(NnetCheckTest, CleanChainPassesWithoutWarnings) {
  Nnet nnet;
  NnetBuilderForTest b(&nnet);
  AddChain(&b);
  EXPECT_EQ(WarningsOfCheck(nnet), "");
}

TEST(NnetCheckTest, WarnsAboutUnusedComponentsAndNodes) {
  Nnet nnet;
  NnetBuilderForTest b(&nnet);
  AddChain(&b);
  b.AddComponent("spare", Affine(2, 2));
  b.AddInput("extra", 3);
  const std::string log = WarningsOfCheck(nnet);
  EXPECT_NE(log.find("Component spare is never used by any node."),
            std::string::npos) << log;
  EXPECT_NE(log.find("Node extra is never used to compute any output."),
            std::string::npos) << log;
  testing::internal::CaptureStderr();
  nnet.Check(false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(NnetCheckTest, DanglingComponentIsWarnedAboutByItsComponentNodeOnly) {
  Nnet nnet;
  NnetBuilderForTest b(&nnet);
  AddChain(&b);
  b.AddComponentNode("tail", b.AddComponent("tail", Affine(2, 2)),
                     One(b.Node("c2")));
  const std::string log = WarningsOfCheck(nnet);
  EXPECT_NE(log.find("Node tail is never used to compute any output."),
            std::string::npos) << log;
  EXPECT_EQ(log.find("tail_input"), std::string::npos) << log;
}

TEST(NnetCheckTest, DimRangeMustFitItsSource) {
  struct Case {
    int32_t offset, dim;
    const char* error;
  };
  const Case cases[] = {
      {2, 10, ""},
      {0, 12, ""},
      {5, 10,
       "Invalid node dimensions for DimRange node: range: input-dim=12, "
       "dim=10, dim-offset=5"},
      {0, 0,
       "Invalid node dimensions for DimRange node: range: input-dim=12, "
       "dim=0, dim-offset=0"},
      {-1, 4,
       "Invalid node dimensions for DimRange node: range: input-dim=12, "
       "dim=4, dim-offset=-1"},
      {1, 2147483647,
       "Invalid node dimensions for DimRange node: range: input-dim=12, "
       "dim=2147483647, dim-offset=1"},
  };
  for (const Case& c : cases) {
    Nnet nnet;
    NnetBuilderForTest b(&nnet);
    const int32_t in = b.AddInput("input", 12);
    b.AddOutput("output", One(b.AddDimRange("range", in, c.offset, c.dim)));
    EXPECT_EQ(ErrorTextOf([&] { nnet.Check(false); }), c.error)
        << c.offset << " " << c.dim;
  }
}

TEST(NnetCheckTest, EachErrorFromOneMinimalNetwork) {
  struct Case {
    const char* error;
    std::function<void(NnetBuilderForTest*)> build;
  };
  const Case cases[] = {
      {"Invalid source node type in Descriptor: source node out1",
       [](NnetBuilderForTest* b) {
         b->AddInput("input", 2);
         b->AddOutput("out1", One(0));
         b->AddOutput("out2", One(1));
       }},
      {"Dimension mismatch for network-node c: input-dim 4 versus "
       "component-input-dim 5",
       [](NnetBuilderForTest* b) {
         const int32_t in = b->AddInput("input", 4);
         b->AddOutput("output",
                      One(b->AddComponentNode(
                          "c", b->AddComponent("c", Affine(5, 2)), One(in))));
       }},
      {"Invalid source node type in DimRange node: source node out1",
       [](NnetBuilderForTest* b) {
         b->AddInput("input", 4);
         b->AddOutput("out1", One(0));
         b->AddDimRange("range", 1, 0, 2);
       }},
      {"Invalid source node type in DimRange node: source node r1",
       [](NnetBuilderForTest* b) {
         b->AddInput("input", 4);
         b->AddDimRange("r1", 0, 0, 2);
         b->AddDimRange("r2", 1, 0, 1);
       }},
      {"Invalid node type for node odd",
       [](NnetBuilderForTest* b) {
         b->AddInput("input", 4);
         b->AddNode("odd", NetworkNode(static_cast<NodeType>(9)));
       }},
      // Node by node: the first fault is the one reported.
      {"Dimension mismatch for network-node c: input-dim 4 versus "
       "component-input-dim 3",
       [](NnetBuilderForTest* b) {
         const int32_t in = b->AddInput("input", 4);
         b->AddComponentNode("c", b->AddComponent("c", Affine(3, 2)), One(in));
         b->AddNode("odd", NetworkNode(static_cast<NodeType>(9)));
       }},
  };
  for (const Case& c : cases) {
    Nnet nnet;
    NnetBuilderForTest b(&nnet);
    c.build(&b);
    EXPECT_EQ(ErrorTextOf([&] { nnet.Check(false); }), c.error);
  }
}

}  // namespace
}  // namespace nnet3
}  // namespace kaldi
