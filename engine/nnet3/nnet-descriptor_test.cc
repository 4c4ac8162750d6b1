#include "engine/nnet3/nnet-descriptor.h"

#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "engine/nnet3/nnet-nnet.h"
#include "engine/nnet3/nnet_builder_for_test.h"
#include "gtest/gtest.h"

namespace kaldi {
namespace nnet3 {
namespace {

using namespace test_desc;  // NOLINT: descriptor builders read as the text.

// Three input nodes: a (dim 40), b (dim 30), c (dim 30).
class DescriptorTest : public testing::Test {
 protected:
  void SetUp() override {
    NnetBuilderForTest builder(&nnet_);
    a_ = builder.AddInput("a", 40);
    b_ = builder.AddInput("b", 30);
    c_ = builder.AddInput("c", 30);
  }

  std::string Text(const ForwardingDescriptor& d) const {
    std::ostringstream os;
    d.WriteConfig(os, nnet_.GetNodeNames());
    return os.str();
  }
  std::string Text(const SumDescriptor& d) const {
    std::ostringstream os;
    d.WriteConfig(os, nnet_.GetNodeNames());
    return os.str();
  }
  std::string Text(const Descriptor& d) const {
    std::ostringstream os;
    d.WriteConfig(os, nnet_.GetNodeNames());
    return os.str();
  }

  Nnet nnet_;
  int32_t a_ = -1, b_ = -1, c_ = -1;
};

TEST_F(DescriptorTest, ForwardingMappingsTextsAndModuli) {
  using RI = ReplaceIndexForwardingDescriptor;
  struct Case {
    std::function<Fwd()> make;
    Index index;
    Cindex expected;
    std::string text;
    int32_t modulus;
  };
  const std::vector<Case> cases = {
      {[&] { return Offset(a_, -2); }, Index(0, 10, 0), {a_, Index(0, 8, 0)},
       "Offset(a, -2)", 1},
      {[&] { return Offset(a_, 1, 2); }, Index(0, 10, 0),
       {a_, Index(0, 11, 2)}, "Offset(a, 1, 2)", 1},
      {[&] { return Offset(a_, 3); }, Index(1, 10, 4), {a_, Index(1, 13, 4)},
       "Offset(a, 3)", 1},
      {[&] { return Switch(Node(a_), Node(b_), Node(c_)); }, Index(0, 4, 0),
       {b_, Index(0, 4, 0)}, "Switch(a, b, c)", 3},
      {[&] { return Switch(Node(a_), Node(b_), Node(c_)); }, Index(0, -1, 0),
       {c_, Index(0, -1, 0)}, "Switch(a, b, c)", 3},
      {[&] { return Switch(Node(a_), Node(b_), Node(c_)); }, Index(0, -3, 0),
       {a_, Index(0, -3, 0)}, "Switch(a, b, c)", 3},
      {[&] { return Switch(Round(Node(a_), 2), Node(b_)); }, Index(0, 5, 0),
       {b_, Index(0, 5, 0)}, "Switch(Round(a, 2), b)", 2},
      {[&] { return Switch(Round(Node(a_), 2), Node(b_)); }, Index(0, -4, 0),
       {a_, Index(0, -4, 0)}, "Switch(Round(a, 2), b)", 2},
      {[&] { return Switch(Offset(a_, 1), Round(Node(b_), 3)); },
       Index(0, 7, 0), {b_, Index(0, 6, 0)},
       "Switch(Offset(a, 1), Round(b, 3))", 6},
      {[&] { return Round(Node(a_), 3); }, Index(0, 5, 0), {a_, Index(0, 3, 0)},
       "Round(a, 3)", 3},
      {[&] { return Round(Node(a_), 3); }, Index(0, -1, 0),
       {a_, Index(0, -3, 0)}, "Round(a, 3)", 3},
      {[&] { return Round(Node(a_), 3); }, Index(0, 6, 0), {a_, Index(0, 6, 0)},
       "Round(a, 3)", 3},
      // Round's own modulus only: the source's period is not included.
      {[&] { return Round(Switch(Node(a_), Node(b_)), 3); }, Index(0, 5, 0),
       {b_, Index(0, 3, 0)}, "Round(Switch(a, b), 3)", 3},
      {[&] { return Replace(Node(a_), RI::kT, 0); }, Index(2, 17, 1),
       {a_, Index(2, 0, 1)}, "ReplaceIndex(a, t, 0)", 1},
      {[&] { return Replace(Node(a_), RI::kT, 0); }, Index(0, -9, 0),
       {a_, Index(0, 0, 0)}, "ReplaceIndex(a, t, 0)", 1},
      {[&] { return Replace(Node(a_), RI::kX, 5); }, Index(0, 17, 0),
       {a_, Index(0, 17, 5)}, "ReplaceIndex(a, x, 5)", 1},
      {[&] { return Replace(Round(Node(a_), 2), RI::kT, 3); }, Index(0, 17, 0),
       {a_, Index(0, 3, 0)}, "ReplaceIndex(Round(a, 2), t, 3)", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Fwd d = c.make();
    EXPECT_EQ(d->MapToInput(c.index), c.expected);
    EXPECT_EQ(Text(*d), c.text);
    EXPECT_EQ(d->Modulus(), c.modulus);
    // A copy behaves the same once the original is gone.
    std::unique_ptr<ForwardingDescriptor> copy(d->Copy());
    d.reset();
    EXPECT_EQ(copy->MapToInput(c.index), c.expected);
    EXPECT_EQ(Text(*copy), c.text);
  }
}

TEST_F(DescriptorTest, ForwardingDimsComeFromTheSourceNode) {
  EXPECT_EQ(Offset(b_, 3)->Dim(nnet_), 30);
  EXPECT_EQ(Round(Node(a_), 2)->Dim(nnet_), 40);
  // The first source decides; the others are not consulted.
  EXPECT_EQ(Switch(Node(a_), Node(b_))->Dim(nnet_), 40);
  EXPECT_EQ(Replace(Node(c_), ReplaceIndexForwardingDescriptor::kX, 1)
                ->Dim(nnet_),
            30);
}

TEST_F(DescriptorTest, ReplacingAnotherVariableIsRefused) {
  Fwd d = Replace(Node(a_), ReplaceIndexForwardingDescriptor::kN, 1);
  EXPECT_EQ(ErrorTextOf([&] { d->MapToInput(Index(0, 1, 0)); }),
            "Invalid variable name");
}

TEST_F(DescriptorTest, RemaindersAtTheEdgesOfTheIntegerRange) {
  const int32_t kMin = std::numeric_limits<int32_t>::min();
  // -2^31 is a multiple of 2 and leaves remainder 1 modulo 3.
  EXPECT_EQ(Round(Node(a_), 2)->MapToInput(Index(0, kMin, 0)).second.t, kMin);
  EXPECT_EQ(Switch(Node(a_), Node(b_), Node(c_))
                ->MapToInput(Index(0, kMin, 0))
                .first,
            b_);
}

TEST_F(DescriptorTest, InconsistentDimensionsAreReportedWithBothOperands) {
  EXPECT_EQ(ErrorTextOf([&] { SumOf(Simple(a_), Simple(b_))->Dim(nnet_); }),
            "Neural net contains Sum expression with inconsistent dimension: "
            "40 vs. 30");
  EXPECT_EQ(ErrorTextOf([&] { Failover(Simple(c_), Simple(a_))->Dim(nnet_); }),
            "Neural net contains Failover expression with inconsistent "
            "dimension: 30 vs. 40");
  EXPECT_EQ(SumOf(Simple(b_), Simple(c_))->Dim(nnet_), 30);
}

TEST_F(DescriptorTest, ComputabilityAndUsedInputs) {
  const Index at(0, 7, 0);
  struct Case {
    std::string text;
    std::function<Descriptor()> make;
    std::vector<int32_t> available;  // nodes whose row at t = 7 exists
    bool computable;
    std::vector<int32_t> used;       // nodes of the used cindexes, in order
  };
  const std::vector<Case> cases = {
      {"Failover(a, b)",
       [&] { return Append(Failover(Simple(a_), Simple(b_))); }, {b_}, true,
       {b_}},
      {"Failover(a, b)",
       [&] { return Append(Failover(Simple(a_), Simple(b_))); }, {a_, b_},
       true, {a_}},
      {"Failover(a, b)",
       [&] { return Append(Failover(Simple(a_), Simple(b_))); }, {c_}, false,
       {}},
      {"IfDefined(a)", [&] { return Append(IfDefined(Simple(a_))); }, {}, true,
       {}},
      {"IfDefined(a)", [&] { return Append(IfDefined(Simple(a_))); }, {a_},
       true, {a_}},
      {"Sum(b, c)", [&] { return Append(SumOf(Simple(b_), Simple(c_))); },
       {b_, c_}, true, {b_, c_}},
      {"Sum(b, c)", [&] { return Append(SumOf(Simple(b_), Simple(c_))); },
       {b_}, false, {}},
      {"Sum(IfDefined(b), c)",
       [&] { return Append(SumOf(IfDefined(Simple(b_)), Simple(c_))); }, {c_},
       true, {c_}},
      {"Append(a, Sum(b, c))",
       [&] { return Append(Simple(a_), SumOf(Simple(b_), Simple(c_))); },
       {a_, b_, c_}, true, {a_, b_, c_}},
      {"Append(a, Sum(b, c))",
       [&] { return Append(Simple(a_), SumOf(Simple(b_), Simple(c_))); },
       {a_, b_}, false, {}},
      {"Append()", [&] { return Descriptor(); }, {}, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " with " + std::to_string(c.available.size()) +
                 " available");
    ComputationGraph graph;
    bool is_new;
    for (int32_t node : c.available) {
      graph.GetCindexId(Cindex(node, at), true, &is_new);
    }
    const CindexSet available(graph);
    Descriptor d = c.make();
    EXPECT_EQ(Text(d), c.text);
    // Something left in the caller's vector is cleared first.
    std::vector<Cindex> used = {Cindex(99, Index())};
    EXPECT_EQ(d.IsComputable(at, available, &used), c.computable);
    std::vector<Cindex> expected;
    for (int32_t node : c.used) expected.push_back(Cindex(node, at));
    EXPECT_EQ(used, expected);
    EXPECT_EQ(d.IsComputable(at, available, nullptr), c.computable);
  }
}

TEST_F(DescriptorTest, DescriptorDimModulusAndDependencies) {
  Descriptor d = Append(Simple(a_), SumOf(Simple(b_), Simple(c_)));
  EXPECT_EQ(d.Dim(nnet_), 70);
  EXPECT_EQ(d.NumParts(), 2);
  EXPECT_EQ(Text(d.Part(1)), "Sum(b, c)");

  Descriptor periodic = Append(Simple(Round(Node(a_), 2)),
                               Failover(Simple(Switch(Node(b_), Node(b_),
                                                      Node(b_))),
                                        Simple(c_)));
  EXPECT_EQ(periodic.Modulus(), 6);
  EXPECT_EQ(Descriptor().Modulus(), 1);
  EXPECT_EQ(Descriptor().Dim(nnet_), 0);

  // Failover lists both operands; the vector is cleared first.
  Descriptor failover =
      Append(Failover(Simple(Offset(a_, -1)), Simple(b_)), Simple(c_));
  std::vector<Cindex> deps = {Cindex(99, Index())};
  failover.GetDependencies(Index(0, 4, 0), &deps);
  const std::vector<Cindex> expected = {Cindex(a_, Index(0, 3, 0)),
                                        Cindex(b_, Index(0, 4, 0)),
                                        Cindex(c_, Index(0, 4, 0))};
  EXPECT_EQ(deps, expected);
}

TEST_F(DescriptorTest, NodeDependenciesKeepRepeatsInOrder) {
  std::vector<int32_t> nodes = {7};
  Append(SumOf(Simple(a_), Simple(a_))).GetNodeDependencies(&nodes);
  EXPECT_EQ(nodes, std::vector<int32_t>({a_, a_}));
  Append(Simple(Switch(Node(c_), Offset(a_, 1))),
         IfDefined(Failover(Simple(b_), Simple(Round(Node(a_), 2)))))
      .GetNodeDependencies(&nodes);
  EXPECT_EQ(nodes, std::vector<int32_t>({c_, a_, b_, a_}));
}

TEST_F(DescriptorTest, WrittenTexts) {
  using RI = ReplaceIndexForwardingDescriptor;
  EXPECT_EQ(Text(Descriptor()), "Append()");
  EXPECT_EQ(Text(Append(Simple(a_))), "a");
  EXPECT_EQ(Text(Append(Simple(Offset(a_, -1)), IfDefined(Simple(b_)),
                        Failover(Simple(c_), Simple(Replace(Node(b_), RI::kX,
                                                            -2))))),
            "Append(Offset(a, -1), IfDefined(b), Failover(c, "
            "ReplaceIndex(b, x, -2)))");
}

TEST_F(DescriptorTest, CopiesAreDeepAndIndependent) {
  auto original = std::make_unique<Descriptor>(
      Append(Simple(Offset(a_, -2)), SumOf(Simple(b_), Simple(c_))));
  Descriptor copy(*original);
  Descriptor assigned;
  assigned = *original;
  original->Destroy();
  EXPECT_EQ(original->NumParts(), 0);
  original.reset();
  for (const Descriptor* d : {&copy, &assigned}) {
    EXPECT_EQ(Text(*d), "Append(Offset(a, -2), Sum(b, c))");
    std::vector<Cindex> deps;
    d->GetDependencies(Index(0, 5, 0), &deps);
    EXPECT_EQ(deps.size(), 3u);
  }
  // Assignment replaces the old parts and survives self-assignment.
  assigned = Append(Simple(c_));
  assigned = *&assigned;
  EXPECT_EQ(Text(assigned), "c");
}

}  // namespace
}  // namespace nnet3
}  // namespace kaldi
