/*
 * Checks descriptors from two sides. The fixture tests build descriptor objects directly with the
 * test_desc helpers and ask them for mapped rows, computability, dimensions, moduli and text
 * against a small three-node network. The parse tests start from text instead: it is tokenized,
 * closed with a sentinel, parsed and normalised, and the result is written back so that a case can
 * be stated as a pair of strings. Two seeded random tests then feed generated expressions and
 * generated token lists through the same path. Expected errors are caught and compared as text
 * through ErrorTextOf.
 */
#include "engine/nnet3/nnet-descriptor.h"

#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/nnet3/nnet-nnet.h"
#include "engine/nnet3/nnet-parse.h"
#include "engine/nnet3/nnet_builder_for_test.h"
#include "gtest/gtest.h"

namespace kaldi {
namespace nnet3 {
namespace {

using namespace test_desc;  // NOLINT: descriptor builders read as the text.

// Three input nodes: a (dim 40), b (dim 30), c (dim 30).
class DescriptorTest : public testing::Test {
 protected:
  // Node a is deliberately the odd one out in width: pairing it with b or c gives the 40 against
  // 30 mismatch that the dimension tests need, while b and c can be summed.
  void SetUp() override {
    NnetBuilderForTest builder(&nnet_);
    a_ = builder.AddInput("a", 40);
    b_ = builder.AddInput("b", 30);
    c_ = builder.AddInput("c", 30);
  }

  // ForwardingDescriptor, SumDescriptor and Descriptor share no base class, so the same few lines
  // are needed once for each. Names come from the network, which is why the expected texts say a,
  // b and c.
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
  // Held as returned by the builder, so the tests do not depend on how the network numbers its
  // nodes.
  int32_t a_ = -1, b_ = -1, c_ = -1;
};

TEST_F(DescriptorTest, ForwardingMappingsTextsAndModuli) {
  using RI = ReplaceIndexForwardingDescriptor;
  // A case stores a maker rather than a descriptor, so the loop gets an object of its own that it
  // can destroy.
  struct Case {
    std::function<Fwd()> make;
    Index index;
    Cindex expected;
    std::string text;
    int32_t modulus;
  };
  // Remainders are non-negative: Switch(a, b, c) at t = -1 takes source 2, which is c, where the
  // plain C++ remainder would be -1. Switch(Offset(a, 1), Round(b, 3)) at t = 7 takes source 1 and
  // rounds 7 to 6; its modulus is lcm(2, 1, 3) = 6. Round acts before its source, so
  // Round(Switch(a, b), 3) at t = 5 switches on 3 and reads b. ReplaceIndex acts after its source:
  // with Round(a, 2) inside and t set to 3, the row read is 3, not 2.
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
    // The original goes first, so a copy that still pointed into it could not pass unnoticed as a
    // deep one.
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
  // The constructor accepts kN, since it only stores its arguments; the refusal comes when a row
  // is mapped.
  Fwd d = Replace(Node(a_), ReplaceIndexForwardingDescriptor::kN, 1);
  EXPECT_EQ(ErrorTextOf([&] { d->MapToInput(Index(0, 1, 0)); }),
            "Invalid variable name");
}

TEST_F(DescriptorTest, RemaindersAtTheEdgesOfTheIntegerRange) {
  // At this value t cannot be negated, nor lowered by another step, without overflowing int32_t,
  // so the remainder has to be found without either.
  const int32_t kMin = std::numeric_limits<int32_t>::min();
  // -2^31 is a multiple of 2 and leaves remainder 1 modulo 3.
  EXPECT_EQ(Round(Node(a_), 2)->MapToInput(Index(0, kMin, 0)).second.t, kMin);
  // The C++ remainder of -2147483648 by 3 is -2; adding 3 gives 1, the position of b.
  EXPECT_EQ(Switch(Node(a_), Node(b_), Node(c_))
                ->MapToInput(Index(0, kMin, 0))
                .first,
            b_);
}

TEST_F(DescriptorTest, InconsistentDimensionsAreReportedWithBothOperands) {
  // Building a mismatched sum succeeds, because the constructor only stores the operands. The
  // check runs in Dim, and the message gives the first operand's width first and names the
  // operation.
  EXPECT_EQ(ErrorTextOf([&] { SumOf(Simple(a_), Simple(b_))->Dim(nnet_); }),
            "Neural net contains Sum expression with inconsistent dimension: "
            "40 vs. 30");
  EXPECT_EQ(ErrorTextOf([&] { Failover(Simple(c_), Simple(a_))->Dim(nnet_); }),
            "Neural net contains Failover expression with inconsistent "
            "dimension: 30 vs. 40");
  EXPECT_EQ(SumOf(Simple(b_), Simple(c_))->Dim(nnet_), 30);
}

TEST_F(DescriptorTest, ComputabilityAndUsedInputs) {
  // One index serves both for the rows put in the graph and for the row asked about. No case here
  // shifts or rounds it, so naming the nodes is enough to state which cindexes are expected.
  const Index at(0, 7, 0);
  struct Case {
    std::string text;
    std::function<Descriptor()> make;
    std::vector<int32_t> available;  // nodes whose row at t = 7 exists
    bool computable;
    std::vector<int32_t> used;       // nodes of the used cindexes, in order
  };
  // Failover takes the first operand that can be computed and reports only that one, so with a and
  // b both present just a is used. IfDefined never blocks a sum: Sum(IfDefined(b), c) is
  // computable from c alone. A failure leaves no partial list: Append(a, Sum(b, c)) without c
  // returns nothing used, although its first part could be computed. With no parts there is
  // nothing to fail, so the empty descriptor is computable.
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
    // GetCindexId wants somewhere to put this; the test has no use for the value.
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
    // Callers may pass null when they only want the answer, and the answer must not depend on it.
    EXPECT_EQ(d.IsComputable(at, available, nullptr), c.computable);
  }
}

TEST_F(DescriptorTest, DescriptorDimModulusAndDependencies) {
  Descriptor d = Append(Simple(a_), SumOf(Simple(b_), Simple(c_)));
  // 40 for a plus 30 for the sum: operands of Sum share their columns, so b and c count once.
  EXPECT_EQ(d.Dim(nnet_), 70);
  EXPECT_EQ(d.NumParts(), 2);
  EXPECT_EQ(Text(d.Part(1)), "Sum(b, c)");

  // The first part has period 2. The switch has period 3 even though its sources are all b,
  // because the modulus counts sources and does not compare them; Failover keeps lcm(3, 1) = 3.
  // Together that is lcm(2, 3) = 6.
  Descriptor periodic = Append(Simple(Round(Node(a_), 2)),
                               Failover(Simple(Switch(Node(b_), Node(b_),
                                                      Node(b_))),
                                        Simple(c_)));
  EXPECT_EQ(periodic.Modulus(), 6);
  // With no parts, the lcm and the sum stay at their neutral values, 1 and 0.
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
  // The 7 must be gone afterwards, and the second call below likewise has to drop what the first
  // one left.
  std::vector<int32_t> nodes = {7};
  Append(SumOf(Simple(a_), Simple(a_))).GetNodeDependencies(&nodes);
  EXPECT_EQ(nodes, std::vector<int32_t>({a_, a_}));
  // Collection runs depth first, left to right: c and a from the switch, then b and a from the
  // failover. Wrappers such as Offset, Round and IfDefined add no entry of their own.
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
  // Kept on the heap so that the original can be destroyed completely while the copies are still
  // in use.
  auto original = std::make_unique<Descriptor>(
      Append(Simple(Offset(a_, -2)), SumOf(Simple(b_), Simple(c_))));
  Descriptor copy(*original);
  Descriptor assigned;
  assigned = *original;
  // Destroy leaves an empty descriptor that can still be queried, and the destructor calls it
  // again at the reset below.
  original->Destroy();
  EXPECT_EQ(original->NumParts(), 0);
  original.reset();
  for (const Descriptor* d : {&copy, &assigned}) {
    EXPECT_EQ(Text(*d), "Append(Offset(a, -2), Sum(b, c))");
    std::vector<Cindex> deps;
    d->GetDependencies(Index(0, 5, 0), &deps);
    // One row for the offset part and two for the operands of the sum.
    EXPECT_EQ(deps.size(), 3u);
  }
  // Assignment replaces the old parts and survives self-assignment.
  assigned = Append(Simple(c_));
  // The expression yields the object itself, so this is a self-assignment. An operator= that
  // emptied parts_ before copying would leave nothing to copy.
  assigned = *&assigned;
  EXPECT_EQ(Text(assigned), "c");
}

// ---- parsing and normalisation ----

// The node list against which names are resolved; "Sum" can never be
// referred to, as keywords win.
const std::vector<std::string> kNames = {"a", "b", "c", "d", "tdnn1", "Sum",
                                         "n"};

std::vector<std::string> Tokens(const std::string& text) {
  std::vector<std::string> tokens;
  EXPECT_TRUE(DescriptorTokenize(text, &tokens)) << text;
  // Parse receives a bare pointer with no length, so this last token is what tells it to stop;
  // without it the parser could run past the end of the vector. The cursor points into the
  // returned vector, which therefore has to outlive the parse.
  tokens.push_back("end of input");
  return tokens;
}

// The normal form written back, or "ERROR: " and the error's text.
std::string Normalized(const std::string& text, Descriptor* d) {
  const std::vector<std::string> tokens = Tokens(text);
  const std::string* cursor = tokens.data();
  // The bool result can be ignored, because Parse reports failure by raising. An empty error text
  // means success, and only then does d hold the new parts.
  std::string error = ErrorTextOf([&] { d->Parse(kNames, &cursor); });
  if (!error.empty()) return "ERROR: " + error;
  std::ostringstream os;
  d->WriteConfig(os, kNames);
  return os.str();
}
std::string Normalized(const std::string& text) {
  Descriptor d;
  return Normalized(text, &d);
}

TEST(DescriptorParseTest, NormalFormsAndErrors) {
  // For errors, result includes the parser's hint about where it stopped. The hint quotes the
  // remaining tokens, cut to eight with "..." after them, and is left out when the input has
  // already ended.
  struct Case {
    const char* text;
    const char* result;
  };
  // Nested offsets are added and vanish when t and x both end at 0: 2 and -2 leave plain a, while
  // x = 2 keeps Offset(a, 0, 2). Offsets outside a Round merge with each other but stay outside
  // it, since shifting and rounding do not commute. Sums nest to the right. Sum(Append(a, b),
  // Append(c)) takes two terms from its first child, and Append(c) has no second one to give. A
  // Switch with one source can be moved below a Sum; with two sources it cannot.
  const Case cases[] = {
      {"tdnn1", "tdnn1"},
      {"Append(a, Append(b, c))", "Append(a, b, c)"},
      {"Append(a)", "a"},
      {"Append(Append(a, b), Append(c), d)", "Append(a, b, c, d)"},
      {"Offset(Append(a, b), -1)", "Append(Offset(a, -1), Offset(b, -1))"},
      {"Sum(Append(a, b), Append(c, d))", "Append(Sum(a, c), Sum(b, d))"},
      // A non-Append node has its first child's terms: the later children
      // are asked for the same term numbers.
      {"Sum(c, Append(a, b))", "Sum(c, a)"},
      {"Sum(Append(a, b), Append(c))",
       "ERROR: Code error, getting append term."},
      {"Offset(Offset(a, 2), -2)", "a"},
      {"Offset(Offset(a, 1, 1), 2)", "Offset(a, 3, 1)"},
      {"Offset(a, 0)", "a"},
      {"Offset(a, 0, 0)", "a"},
      {"Offset(a, 0, 2)", "Offset(a, 0, 2)"},
      {"Offset(Offset(Sum(a, b), 1), 2)", "Sum(Offset(a, 3), Offset(b, 3))"},
      {"Offset(Offset(Round(Sum(a, b), 2), 1), 2)",
       "Sum(Offset(Round(a, 2), 3), Offset(Round(b, 2), 3))"},
      {"Sum(a, b, c)", "Sum(a, Sum(b, c))"},
      {"Sum(a, b, c, d)", "Sum(a, Sum(b, Sum(c, d)))"},
      {"Sum(a)", "a"},
      {"Sum(Sum(a))", "a"},
      {"Offset(IfDefined(a), -3)", "IfDefined(Offset(a, -3))"},
      {"Round(Failover(a, b), 3)", "Failover(Round(a, 3), Round(b, 3))"},
      {"ReplaceIndex(Sum(a, b), t, 0)",
       "Sum(ReplaceIndex(a, t, 0), ReplaceIndex(b, t, 0))"},
      {"ReplaceIndex(Offset(a, 2), x, -1)", "ReplaceIndex(Offset(a, 2), x, -1)"},
      {"Switch(Sum(a, b))", "Sum(Switch(a), Switch(b))"},
      {"Switch(a, Round(b, 2))", "Switch(a, Round(b, 2))"},
      {"Switch(Sum(a, b), c)",
       "ERROR: Sum(), Failover() or IfDefined() expression inside Switch(), "
       "we can't currently normalize this."},
      {"Switch(a, Sum(b, c))",
       "ERROR: Invalid descriptor type (failure in normalization?)"},
      {"Append(a, b", "ERROR: Expected ',' or ')', got end of input"},
      {"Append(a b)",
       "ERROR: Expected ',' or ')', got b"},
      {"Offset(a)",
       "ERROR: Expected ',' while parsing Offset, got ), next part of line "
       "is:  )"},
      {"Offset(a, z)",
       "ERROR: Expected integer while parsing Offset, got 'z', next part of "
       "line is:  z )"},
      {"Offset(a, 1, z)",
       "ERROR: Expected integer while parsing Offset, got 'z', next part of "
       "line is:  z )"},
      {"Offset(a, 1",
       "ERROR: Expected ')' while parsing Offset, got end of input"},
      {"Offset(a b c d a b c d a b c d a b c d)",
       "ERROR: Expected ',' while parsing Offset, got b, next part of line "
       "is:  b c d a b c d a ..."},
      {"Failover(a)",
       "ERROR: Expected ',' while parsing Failover, got ), next part of line "
       "is:  )"},
      {"Failover(a, b, c)",
       "ERROR: Expected ')' while parsing Failover, got ,, next part of line "
       "is:  , c )"},
      {"IfDefined(a, b)",
       "ERROR: Expected ')' while parsing IfDefined, got ,, next part of line "
       "is:  , b )"},
      {"Round(a 3)",
       "ERROR: Expected ',' while parsing Round, got 3, next part of line "
       "is:  3 )"},
      {"Round(a, t)",
       "ERROR: Expected integer while parsing Round, got 't', next part of "
       "line is:  t )"},
      {"Round(a, 0)",
       "ERROR: Invalid modulus 0 while parsing Round, expected a value of at "
       "least 1"},
      {"Round(a, -3)",
       "ERROR: Invalid modulus -3 while parsing Round, expected a value of "
       "at least 1"},
      {"ReplaceIndex(a, n, 0)", "ERROR: Expected 't' or 'x', got n"},
      {"ReplaceIndex(a t, 0)",
       "ERROR: Expected ',' while parsing ReplaceIndex, got t, next part of "
       "line is:  t , 0 )"},
      {"ReplaceIndex(a, t, x)",
       "ERROR: Expected integer while parsing Replace, got 'x', next part of "
       "line is:  x )"},
      {"a b", "ERROR: Parsing Descriptor, expected end of input but got 'b'"},
      {"Sum", "ERROR: Expected '(' while parsing Descriptor, got end of input"},
      {"zz", "ERROR: Expected a Descriptor, got instead zz"},
      {"", "ERROR: Expected a Descriptor, got instead end of input"},
      // The node called "Sum" is never reached: the keyword wins.
      {"Sum(Sum)",
       "ERROR: Expected '(' while parsing Descriptor, got ), next part of "
       "line is:  )"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Normalized(c.text), c.result) << c.text;
  }
}

TEST(DescriptorParseTest, NormalFormsHaveTheExpectedObjects) {
  const std::vector<std::string> tdnn = Tokens("tdnn1");
  const std::string* cursor = tdnn.data();
  Descriptor d;
  ASSERT_TRUE(d.Parse(kNames, &cursor));
  ASSERT_EQ(d.NumParts(), 1);
  // The text form does not show which classes were built, so the types themselves are checked
  // here.
  auto* simple = dynamic_cast<const SimpleSumDescriptor*>(&d.Part(0));
  ASSERT_NE(simple, nullptr);
  auto* node = dynamic_cast<const SimpleForwardingDescriptor*>(&simple->Src());
  ASSERT_NE(node, nullptr);
  // tdnn1 stands at position 4 in kNames, and names resolve to positions in that list.
  EXPECT_EQ(node->SrcNode(), 4);
  // The cursor stops on the sentinel, not after it.
  EXPECT_EQ(*cursor, "end of input");

  const std::vector<std::string> sum = Tokens("Sum(a, b, c)");
  // A cursor belongs to one token list and has to be set again for the next. The descriptor is
  // reused on purpose, as a successful Parse replaces its parts.
  cursor = sum.data();
  ASSERT_TRUE(d.Parse(kNames, &cursor));
  ASSERT_EQ(d.NumParts(), 1);
  EXPECT_NE(dynamic_cast<const BinarySumDescriptor*>(&d.Part(0)), nullptr);

  const std::vector<std::string> optional = Tokens("Offset(IfDefined(a), -3)");
  cursor = optional.data();
  ASSERT_TRUE(d.Parse(kNames, &cursor));
  // The offset has been pushed below IfDefined, so the optional part is now outermost.
  EXPECT_NE(dynamic_cast<const OptionalSumDescriptor*>(&d.Part(0)), nullptr);
  std::vector<Cindex> deps;
  d.GetDependencies(Index(0, 10, 0), &deps);
  // Row 10 shifted by -3 is row 7 of node 0, which is a. An optional input is still listed as a
  // dependency.
  EXPECT_EQ(deps, std::vector<Cindex>({Cindex(0, Index(0, 7, 0))}));
}

TEST(DescriptorParseTest, FailedParseKeepsTheOldParts) {
  Descriptor d;
  // An assertion, because the loop below compares against this starting content.
  ASSERT_EQ(Normalized("Append(a, Offset(b, 2))", &d),
            "Append(a, Offset(b, 2))");
  // The failures fall at different stages: tokens left after a complete expression, an unknown
  // name inside a tree, a form that parses but cannot be normalised, a value out of range, and
  // input that ends too soon. The parts must survive all of them, so nothing may be replaced
  // before the last step has succeeded.
  const char* bad[] = {"a b", "Append(a, zz)", "Switch(Sum(a, b), c)",
                       "Round(a, 0)", "Offset(a"};
  for (const char* text : bad) {
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(Normalized(text, &d).rfind("ERROR: ", 0), 0u) << text;
    std::ostringstream os;
    d.WriteConfig(os, kNames);
    EXPECT_EQ(os.str(), "Append(a, Offset(b, 2))") << text;
  }
}

TEST(DescriptorParseTest, GeneralDescriptorPrintsTheParsedTree) {
  // Texts are spaced just as Print writes them, so they can be compared directly. Several are not
  // in normal form: Offset(a, 0) would become a, and Sum(a, b, c) would become Sum(a, Sum(b, c)).
  // That shows Print working on the tree as parsed.
  const char* texts[] = {
      "Append(Offset(a, -1), Sum(b, c))",
      "Switch(Round(a, 3), ReplaceIndex(b, x, 2), ReplaceIndex(c, t, -1))",
      "Failover(IfDefined(Offset(a, 1, -2)), Sum(a, b, c))",
      "Offset(a, 0)",
  };
  for (const char* text : texts) {
    const std::vector<std::string> tokens = Tokens(text);
    const std::string* cursor = tokens.data();
    // Parse hands over ownership of a raw pointer, as does GetNormalizedDescriptor below.
    std::unique_ptr<GeneralDescriptor> g(
        GeneralDescriptor::Parse(kNames, &cursor));
    std::ostringstream os;
    g->Print(kNames, os);
    EXPECT_EQ(os.str(), text);
    // Normalising leaves the parsed tree as it was.
    std::unique_ptr<GeneralDescriptor> normal(g->GetNormalizedDescriptor());
    std::ostringstream again;
    g->Print(kNames, again);
    EXPECT_EQ(again.str(), text);
  }
}

// A random expression of the grammar over a, b, c and d.
std::string RandomDescriptorText(std::mt19937* rng, int depth) {
  // Gives a number from 0 to n - 1, so n must be at least 1.
  auto pick = [rng](int n) {
    return std::uniform_int_distribution<int>(0, n - 1)(*rng);
  };
  // Recurses one level deeper for its operands, which is how the depth limit below takes effect.
  auto children = [&](int count) {
    std::string s;
    for (int i = 0; i < count; ++i) {
      if (i > 0) s += ", ";
      s += RandomDescriptorText(rng, depth + 1);
    }
    return s;
  };
  // From depth 4 on only a node name is produced; this is what ends the recursion.
  const int kind = depth >= 4 ? 0 : pick(9);
  switch (kind) {
    case 0:
      return kNames[pick(4)];
    case 1:
      return "Append(" + children(1 + pick(3)) + ")";
    case 2:
      return "Sum(" + children(1 + pick(3)) + ")";
    case 3:
      // The grammar takes exactly two operands here, unlike Append, Sum and Switch, which are
      // given one to three.
      return "Failover(" + children(2) + ")";
    case 4:
      return "IfDefined(" + children(1) + ")";
    case 5: {
      // The t offset lies in -3 to 3 and the optional x offset in -2 to 2. Zero is included so
      // that offsets which disappear in the normal form are generated too.
      std::string s = "Offset(" + children(1) + ", " + std::to_string(pick(7) - 3);
      if (pick(2) == 0) s += ", " + std::to_string(pick(5) - 2);
      return s + ")";
    }
    case 6:
      return "Switch(" + children(1 + pick(3)) + ")";
    case 7:
      // The modulus is 1 to 4, since the parser refuses anything below 1.
      return "Round(" + children(1) + ", " + std::to_string(1 + pick(4)) + ")";
    default:
      // Only t and x are offered, as the parser rejects n.
      return "ReplaceIndex(" + children(1) + (pick(2) == 0 ? ", t, " : ", x, ") +
             std::to_string(pick(7) - 3) + ")";
  }
}

TEST(DescriptorParseTest, WrittenTextParsesBackToTheSameDescriptor) {
  // The fixed seed makes runs repeatable with one standard library. The standard does not fix what
  // uniform_int_distribution returns, so the texts can differ elsewhere, and the count checked at
  // the end is a loose bound for that reason.
  std::mt19937 rng(17);
  int parsed = 0;
  for (int i = 0; i < 400; ++i) {
    const std::string text = RandomDescriptorText(&rng, 0);
    Descriptor first;
    const std::string written = Normalized(text, &first);
    // The generator also yields forms that cannot be normalised, such as a Switch over several
    // sources whose first is a Sum. These are skipped, not counted as failures.
    if (written.rfind("ERROR: ", 0) == 0) continue;
    ++parsed;
    Descriptor second;
    // Normalising a normal form must change nothing, so the written text has to come back letter
    // for letter.
    ASSERT_EQ(Normalized(written, &second), written) << text;
    ASSERT_EQ(second.NumParts(), first.NumParts()) << text;
    EXPECT_EQ(second.Modulus(), first.Modulus()) << text;
    // Switches of 1 to 3 sources and roundings of 1 to 4 give moduli that all divide 12, so 15
    // consecutive values cover a full period and include negative t. Two values of x are enough to
    // tell a shifted x from a replaced one.
    for (int32_t t = -7; t <= 7; ++t) {
      for (int32_t x = 0; x <= 1; ++x) {
        std::vector<Cindex> deps1, deps2;
        first.GetDependencies(Index(0, t, x), &deps1);
        second.GetDependencies(Index(0, t, x), &deps2);
        ASSERT_EQ(deps1, deps2) << text << " at t " << t << " x " << x;
      }
    }
  }
  // Most random texts parse; the rest fail one of the normalisation checks.
  EXPECT_GT(parsed, 200);
}

TEST(DescriptorParseTest, RandomTokenListsGiveADescriptorOrAnError) {
  // Brackets and commas appear twice to make them likelier, which raises the share of lists that
  // get some way into the grammar. zz is a name that kNames does not have.
  const std::vector<std::string> vocabulary = {
      "Append", "Sum", "Failover", "IfDefined", "Offset", "Switch", "Round",
      "ReplaceIndex", "a", "b", "c", "zz", "t", "x", "(", "(", ")", ")", ",",
      ",", "0", "1", "-2", "3"};
  std::mt19937 rng(5);
  int parsed = 0, failed = 0;
  for (int i = 0; i < 3000; ++i) {
    std::vector<std::string> tokens;
    // Length 0 is allowed and leaves just the sentinel.
    const int length = std::uniform_int_distribution<int>(0, 16)(rng);
    for (int k = 0; k < length; ++k) {
      tokens.push_back(vocabulary[std::uniform_int_distribution<size_t>(
          0, vocabulary.size() - 1)(rng)]);
    }
    tokens.push_back("end of input");
    const std::string* cursor = tokens.data();
    Descriptor d;
    // Stays false when Parse raises, since the assignment is then never reached.
    bool ok = false;
    const std::string error =
        ErrorTextOf([&] { ok = d.Parse(kNames, &cursor); });
    if (ok) {
      ++parsed;
      EXPECT_EQ(*cursor, "end of input");
    } else {
      ++failed;
      // A false result without a raised error would show up here as an empty text.
      EXPECT_FALSE(error.empty());
      // The cursor never leaves the list.
      EXPECT_LE(cursor, &tokens.back());
    }
  }
  // Both outcomes must occur, or one branch above would have checked nothing. Successes are rare
  // but expected: a single-token list turns up about once in 17 and is a known name in 3 of 24
  // cases, or roughly 22 times in 3000.
  EXPECT_GT(failed, 0);
  EXPECT_GT(parsed, 0);
}

}  // namespace
}  // namespace nnet3
}  // namespace kaldi
