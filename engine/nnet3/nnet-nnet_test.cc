/*
 * Exercises the network class by building small graphs directly through the test builder, or by
 * parsing configuration text and whole files, and comparing dimensions, written text, log output
 * and error text with exact expected values. Networks made by the builder may be faulty on
 * purpose, so faults surface when Check, Dim or GetConfigLines is called and not while building.
 * The helpers turn an operation into a string: ErrorTextOf gives the raised error or an empty
 * string, and the stderr captures give the warnings. Tables of cases use a fresh network per row,
 * because a failed operation may leave its network half built.
 */
#include "engine/nnet3/nnet-nnet.h"

#include <sstream>
#include <string>

#include "engine/nnet3/nnet_builder_for_test.h"
#include "engine/nnet3/nnet_test_models_for_test.h"
#include "gtest/gtest.h"

namespace kaldi {
namespace nnet3 {
namespace {

using namespace test_desc;  // NOLINT: descriptor builders read as the text.

// A component that records its destruction.
class WatchedComponent : public NoOpComponent {
 public:
  // The constructor does not touch the flag, so the caller sets it to false first and keeps it
  // alive at least as long as the component.
  explicit WatchedComponent(bool* destroyed) : destroyed_(destroyed) {}
  ~WatchedComponent() override { *destroyed_ = true; }

 private:
  // Not owned; written once, from the destructor.
  bool* destroyed_;
};

// input(10) -> affine1(30 -> 8) over Append(Offset(input, -1), input,
// Offset(input, 1)) -> range (2 columns from 3) -> output; a second output
// "aux" reads affine1 directly.
class NnetTest : public testing::Test {
 protected:
  // The builder appends nodes in call order, so the indices are input 0, affine1_input 1, affine1
  // 2, range 3, aux 4 and output 5. The tests rely on this order, above all on aux being followed
  // by another descriptor node and on output being last.
  void SetUp() override {
    NnetBuilderForTest b(&nnet_);
    input_ = b.AddInput("input", 10);
    const int32_t c = b.AddComponent("affine1", Affine(30, 8));
    // One call adds two nodes and returns the index of the second, so the descriptor is found at
    // affine_ - 1. The three appended parts of 10 columns each give the 30 that the component
    // expects.
    affine_ = b.AddComponentNode(
        "affine1", c,
        Append(Simple(Offset(input_, -1)), Simple(input_),
               Simple(Offset(input_, 1))));
    // Offset 3 and dimension 2 select columns 3 and 4 of the 8 that affine1 puts out.
    range_ = b.AddDimRange("range", affine_, 3, 2);
    aux_ = b.AddOutput("aux", One(affine_));
    output_ = b.AddOutput("output", One(range_), kQuadratic);
  }

  Nnet nnet_;
  int32_t input_ = -1, affine_ = -1, range_ = -1, aux_ = -1, output_ = -1;
};

// A descriptor node's role is not stored in the node but follows from its neighbour, so inserting
// or reordering nodes can change it. The rows cover the three positions: before a component node,
// before another descriptor node, and at the very end, where there is no successor to look at.
TEST_F(NnetTest, NodeKindsAreDecidedByTheNodeAndItsSuccessor) {
  ASSERT_EQ(nnet_.NumNodes(), 6);
  const int32_t affine_input = nnet_.GetNodeIndex("affine1_input");
  struct Row {
    int32_t node;
    bool input, descriptor, component, dim_range, output, component_input;
  };
  // The expected flags stand in the order of the queries below. Each node has exactly one of the
  // four kinds, and a descriptor node is also either an output or a component input, not both.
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
  // The descriptor's dimension is the sum over its appended parts, 3 * 10 = 30; the `dim` field of
  // such a node plays no part.
  EXPECT_EQ(nnet_.GetNode(affine_ - 1).Dim(nnet_), 30);
  EXPECT_EQ(nnet_.GetNode(affine_).Dim(nnet_), 8);
  EXPECT_EQ(nnet_.GetNode(range_).Dim(nnet_), 2);
  EXPECT_EQ(nnet_.GetNode(aux_).Dim(nnet_), 8);
  EXPECT_EQ(nnet_.GetNode(output_).u.objective_type, kQuadratic);

  // The enum has a fixed 32-bit underlying type, so casting 7 gives a well-defined value that
  // matches none of the four kinds and reaches the error branch.
  NetworkNode bad(static_cast<NodeType>(7));
  EXPECT_EQ(ErrorTextOf([&] { bad.Dim(nnet_); }), "Invalid node type.");
}

TEST_F(NnetTest, InputAndOutputDimsAreMinusOneForOtherNames) {
  EXPECT_EQ(nnet_.InputDim("input"), 10);
  EXPECT_EQ(nnet_.OutputDim("output"), 2);
  EXPECT_EQ(nnet_.OutputDim("aux"), 8);
  const char* not_inputs[] = {"output", "affine1", "range", "missing", ""};
  for (const char* name : not_inputs) EXPECT_EQ(nnet_.InputDim(name), -1) << name;
  // affine1_input is a descriptor node like the outputs, so a lookup that tested only the node
  // kind would wrongly report 30 for it.
  const char* not_outputs[] = {"input", "affine1_input", "affine1", "range",
                               "missing"};
  for (const char* name : not_outputs) {
    EXPECT_EQ(nnet_.OutputDim(name), -1) << name;
  }
}

// The builder accepts repeated names, which configuration lines would reject. That leaves two
// nodes called input, of dimension 10 and 3, and lookups must settle on the lower index.
TEST_F(NnetTest, LookupsByNameReturnTheFirstMatch) {
  NnetBuilderForTest b(&nnet_);
  const int32_t second = b.AddInput("input", 3);
  b.AddComponent("affine1", Affine(1, 1));
  EXPECT_EQ(nnet_.GetNodeIndex("input"), input_);
  EXPECT_NE(second, input_);
  EXPECT_EQ(nnet_.GetComponentIndex("affine1"), 0);
  // Names have to match in full: a mere prefix of an existing name is not found.
  EXPECT_EQ(nnet_.GetComponentIndex("affine"), -1);
  EXPECT_EQ(nnet_.GetNodeIndex("inpu"), -1);
  EXPECT_EQ(nnet_.InputDim("input"), 10);
}

// A plain offset repeats at every time step and contributes 1. Rounding to a multiple of 2
// contributes 2 and a switch over three inputs contributes 3, so the second network has lcm(2, 3)
// = 6.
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
  // This descriptor lands in the component-input node, so the factor 2 is counted only if the
  // modulus covers those nodes as well as the outputs.
  const int32_t node = p.AddComponentNode("c", c, Append(Simple(Round(Node(in2), 2))));
  p.AddOutput("output",
              Append(Simple(Switch(Node(node), Node(node), Node(node)))));
  EXPECT_EQ(periodic.Modulus(), 6);
}

// Ownership passes to the network with each SetComponent call, so the test never deletes a
// component itself and watches the flags instead.
TEST(NnetComponentTest, SetComponentDeletesOnlyWhatItReplaces) {
  Nnet nnet;
  NnetBuilderForTest b(&nnet);
  // Reserves a named slot without a component. The first SetComponent below then has nothing to
  // delete, and the slot keeps its name and index through both replacements.
  const int32_t empty = b.AddComponent("empty", nullptr);
  bool first_destroyed = false, second_destroyed = false;
  nnet.SetComponent(empty, new WatchedComponent(&first_destroyed));
  EXPECT_FALSE(first_destroyed);
  EXPECT_EQ(nnet.GetComponent(empty)->Type(), "NoOpComponent");
  // Replacing deletes the old component at once and not when the network goes away, so a pointer
  // obtained earlier from GetComponent is dangling after this call.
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

// The node starts as a copy of affine1's input node and is then overwritten. Both the copy
// constructor and the assignment must duplicate the descriptor, or the network's own node would
// change too.
TEST_F(NnetTest, CopiedNodeIsIndependentOfItsOriginal) {
  NetworkNode node(nnet_.GetNode(affine_ - 1));
  {
    // The source of the assignment is destroyed at the end of this block, before the copy is read,
    // so a copy that merely pointed into it would not survive.
    NetworkNode temp(kDescriptor);
    temp.descriptor = Append(Simple(Offset(input_, 5)));
    temp.dim = 3;
    node = temp;
  }
  std::ostringstream os;
  node.descriptor.WriteConfig(os, nnet_.GetNodeNames());
  // An Append with a single part is written as that part alone, without the enclosing Append.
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
  // Each new node reads the index returned by the step before, so nodes are created in the order
  // in which data flows. The resulting order is input, c1_input, c1, c2_input, c2, output.
  const int32_t in = b->AddInput("input", 4);
  const int32_t c1 =
      b->AddComponentNode("c1", b->AddComponent("c1", Affine(4, 6)), One(in));
  const int32_t c2 =
      b->AddComponentNode("c2", b->AddComponent("c2", Affine(6, 2)), One(c1));
  b->AddOutput("output", One(c2));
}

// Returns what Check logs, or an empty string when it has nothing to warn about. The network must
// be free of faults: a raised error would leave this function before the captured output is
// collected.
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

// Unused parts are legal, so Check only warns about them and returns normally. Turning the
// warnings off silences both messages for the same network.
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

// Neither tail nor tail_input is needed by an output, but they stand for one line of
// configuration. Reporting only the component node avoids a second warning for the same cause.
TEST(NnetCheckTest, DanglingComponentIsWarnedAboutByItsComponentNodeOnly) {
  Nnet nnet;
  NnetBuilderForTest b(&nnet);
  AddChain(&b);
  // AddChain returns no indices, so the node to attach to is looked up by name.
  b.AddComponentNode("tail", b.AddComponent("tail", Affine(2, 2)),
                     One(b.Node("c2")));
  const std::string log = WarningsOfCheck(nnet);
  EXPECT_NE(log.find("Node tail is never used to compute any output."),
            std::string::npos) << log;
  EXPECT_EQ(log.find("tail_input"), std::string::npos) << log;
}

// A range fits when its offset is not negative, its dimension is positive and offset plus
// dimension is at most the source's 12 columns. So 2 + 10 = 12 just fits and 5 + 10 = 15 does not.
// With offset 1 and dimension 2147483647 the sum exceeds a 32-bit integer, so a check that added
// them in 32 bits could not be relied on to reject it.
TEST(NnetCheckTest, DimRangeMustFitItsSource) {
  struct Case {
    int32_t offset, dim;
    // Empty when the check is expected to pass, which is what ErrorTextOf returns when nothing is
    // raised.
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
    // The dim-range node is created first, as the argument of the output's descriptor, so it
    // precedes the output in node order.
    b.AddOutput("output", One(b.AddDimRange("range", in, c.offset, c.dim)));
    EXPECT_EQ(ErrorTextOf([&] { nnet.Check(false); }), c.error)
        << c.offset << " " << c.dim;
  }
}

TEST(NnetCheckTest, EachErrorFromOneMinimalNetwork) {
  struct Case {
    const char* error;
    // Fills an empty network. Nodes are numbered from 0 as they are added, which is why the
    // literal indices in the builders below are valid.
    std::function<void(NnetBuilderForTest*)> build;
  };
  const Case cases[] = {
      {"Invalid source node type in Descriptor: source node out1",
       [](NnetBuilderForTest* b) {
         b->AddInput("input", 2);
         b->AddOutput("out1", One(0));
         // Node 1 is out1, an output node. Descriptors may not read outputs, since only input,
         // component and dim-range nodes supply values to others.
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
         // Node 1 is r1, itself a dim-range node. Ranges cannot be chained, although 1 column from
         // 0 would fit into the 2 that r1 has.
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
         // This network has two faults. The dimension mismatch sits at an earlier node than the
         // unknown kind, so it must win.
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

// ---- configuration lines ----

std::string Joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& line : lines) s += line + "\n";
  return s;
}

// A network with the components c (3 -> 4) and d (4 -> 4) and no nodes,
// as Read leaves it before the configuration lines are parsed.
void AddComponents(Nnet* nnet) {
  // The dimensions matter to the texts below: c takes the 3 columns of their input node, and d
  // takes the 4 that c puts out.
  NnetBuilderForTest b(nnet);
  b.AddComponent("c", Affine(3, 4));
  b.AddComponent("d", Affine(4, 4));
}

// The configuration lines after reading `text`, or "ERROR: " and the error.
std::string AfterReadConfig(Nnet* nnet, const std::string& text) {
  // The text is merged into whatever the network already holds, so calling this again on the same
  // network tests replacement. After an error the lines are not fetched, because the network may
  // be only partly rebuilt.
  std::istringstream is(text);
  const std::string error = ErrorTextOf([&] { nnet->ReadConfig(is); });
  if (!error.empty()) return "ERROR: " + error;
  std::vector<std::string> lines;
  nnet->GetConfigLines(false, &lines);
  return Joined(lines);
}

// Leaves out the objective, which is then written back as linear. It serves both as a case of its
// own and as the starting point for the replacement test.
const char kBaseConfig[] =
    "input-node name=input dim=3\n"
    "component-node name=c component=c input=input\n"
    "output-node name=output input=c\n";

TEST(NnetConfigTest, ConfigurationTexts) {
  struct Case {
    const char* text;
    const char* result;
  };
  // Successful rows expect the normalized text: the objective is always spelled out and a one-part
  // Append disappears. Failing rows pin the whole message; faults found while handling a line's
  // values quote the line without its first token, while lines that cannot be parsed at all are
  // quoted in full.
  const Case cases[] = {
      {kBaseConfig,
       "input-node name=input dim=3\n"
       "component-node name=c component=c input=input\n"
       "output-node name=output input=c objective=linear\n"},
      // Pass 0 creates every node before any descriptor is parsed.
      {"output-node name=output input=Sum(d, Offset(c, 1)) objective=quadratic\n"
       "component-node name=d component=d input=c\n"
       "component-node name=c component=c input=Append(Offset(input, -1))\n"
       "input-node name=input dim=3\n"
       "dim-range-node name=r input-node=input dim-offset=1 dim=2\n"
       "output-node name=aux input=r\n",
       "output-node name=output input=Sum(d, Offset(c, 1)) objective=quadratic\n"
       "component-node name=d component=d input=c\n"
       "component-node name=c component=c input=Offset(input, -1)\n"
       "input-node name=input dim=3\n"
       "dim-range-node name=r input-node=input dim-offset=1 dim=2\n"
       "output-node name=aux input=r objective=linear\n"},
      {"input-node name=input dim=3\ninput-node name=input dim=4\n",
       "ERROR: Node name input appears twice in the same config file."},
      {"component name=c type=AffineComponent\n"
       "component name=c type=AffineComponent\n",
       "ERROR: Component name c appears twice in the same config file."},
      // Output and component-input nodes cannot be referred to.
      {"input-node name=input dim=3\noutput-node name=o1 input=input\n"
       "output-node name=o2 input=o1\n",
       "ERROR: Expected a Descriptor, got instead o1"},
      {"input-node name=input dim=3\n"
       "component-node name=c component=c input=input\n"
       "output-node name=output input=c_input\n",
       "ERROR: Expected a Descriptor, got instead c_input"},
      {"input-node\n", "ERROR: Could not parse config-file line 'input-node'"},
      {"input-node name=input dim=3 =x\n",
       "ERROR: Could not parse config-file line 'input-node name=input dim=3 "
       "=x'"},
      {"output name=o input=input\n",
       "ERROR: Invalid config-file line ('output' not expected): name=o "
       "input=input"},
      {"input-node dim=3\n",
       "ERROR: Config line has no field 'name=xxx': dim=3"},
      {"input-node name=3in dim=3\n",
       "ERROR: Name '3in' is not allowable, in line: name=3in dim=3"},
      {"component name=x\n",
       "ERROR: Expected field type=<component-type> in config line: name=x"},
      {"component name=x type=FancyComponent\n",
       "ERROR: Unknown component-type 'FancyComponent' in config file.  Check "
       "your code version and config."},
      {"component name=x type=AffineComponent input-dim=3 output-dim=4\n",
       "ERROR: Unsupported."},
      {"input-node name=input\n",
       "ERROR: Expected field dim=<input-dim> in config line: name=input"},
      {"input-node name=input dim=three\n",
       "ERROR: Expected field dim=<input-dim> in config line: name=input "
       "dim=three"},
      {"input-node name=input dim=0\n",
       "ERROR: Invalid dimension in config line: name=input dim=0"},
      {"input-node name=input dim=3 extra=1\n",
       "ERROR: Unused values 'extra=1 in config line: name=input dim=3 "
       "extra=1"},
      {"input-node name=input dim=3\ncomponent-node name=n input=input\n",
       "ERROR: Expected component=<component-name>, in config line: name=n "
       "input=input"},
      {"input-node name=input dim=3\n"
       "component-node name=n component=zz input=input\n",
       "ERROR: No component named 'zz', in config line: name=n component=zz "
       "input=input"},
      {"component-node name=n component=c\n",
       "ERROR: Expected input=<input-descriptor>, in config line: name=n "
       "component=c"},
      {"input-node name=input dim=3\n"
       "component-node name=n component=c input=Offset(input,*)\n",
       "ERROR: Error tokenizing descriptor in config line name=n component=c "
       "input=Offset(input,*)"},
      {"input-node name=input dim=3\n"
       "component-node name=n component=c input=input dim=3\n",
       "ERROR: Unused values 'dim=3 in config line: name=n component=c "
       "input=input dim=3"},
      {"output-node name=o\n",
       "ERROR: Expected input=<input-descriptor>, in config line: name=o"},
      {"input-node name=input dim=3\noutput-node name=o input=(input)\n",
       "ERROR: Expected a Descriptor, got instead ("},
      {"input-node name=input dim=3\n"
       "output-node name=o input=input objective=cubic\n",
       "ERROR: Invalid objective type: cubic"},
      {"input-node name=input dim=3\n"
       "output-node name=o input=input dim=3\n",
       "ERROR: Unused values 'dim=3 in config line: name=o input=input dim=3"},
      {"input-node name=input dim=3\ndim-range-node name=r dim=1 "
       "dim-offset=0\n",
       "ERROR: Expected input-node=<input-node-name>, in config line: name=r "
       "dim=1 dim-offset=0"},
      {"input-node name=input dim=3\ndim-range-node name=r input-node=input "
       "dim-offset=0\n",
       "ERROR: Expected dim=<feature-dim>, in config line: name=r "
       "input-node=input dim-offset=0"},
      {"input-node name=input dim=3\ndim-range-node name=r input-node=input "
       "dim=1\n",
       "ERROR: Expected dim-offset=<dimension-offset>, in config line: name=r "
       "input-node=input dim=1"},
      {"input-node name=input dim=3\noutput-node name=o input=input\n"
       "dim-range-node name=r input-node=o dim=1 dim-offset=0\n",
       "ERROR: invalid input-node o: name=r input-node=o dim=1 dim-offset=0"},
      {"input-node name=input dim=3\ndim-range-node name=r input-node=input "
       "dim=1 dim-offset=0 x=1\n",
       "ERROR: Unused values 'x=1 in config line: name=r input-node=input "
       "dim=1 dim-offset=0 x=1"},
      // The closing check runs on the result.
      {"input-node name=input dim=4\n"
       "component-node name=c component=c input=input\n",
       "ERROR: Dimension mismatch for network-node c: input-dim 4 versus "
       "component-input-dim 3"},
  };
  for (const Case& c : cases) {
    // A new network per row, since a failed ReadConfig leaves its nodes in an undefined mix of old
    // and new.
    Nnet nnet;
    AddComponents(&nnet);
    EXPECT_EQ(AfterReadConfig(&nnet, c.text), c.result) << c.text;
  }
}

// Merging is by name, and nodes that are not mentioned survive with their descriptors. These are
// tied to the new node positions when everything is rebuilt, so indices held from before a
// ReadConfig call may no longer be right.
TEST(NnetConfigTest, NewLinesReplaceNodesOfTheirName) {
  Nnet nnet;
  AddComponents(&nnet);
  // Searching backwards from position 0 can match only at the very start, so npos means that the
  // result does not begin with an error.
  ASSERT_EQ(AfterReadConfig(&nnet, kBaseConfig).rfind("ERROR", 0),
            std::string::npos);
  EXPECT_EQ(AfterReadConfig(&nnet,
                            "output-node name=output input=Offset(c, 2)\n"
                            "input-node name=ivector dim=2\n"
                            "output-node name=iv input=ivector\n"),
            "input-node name=input dim=3\n"
            "component-node name=c component=c input=input\n"
            "output-node name=output input=Offset(c, 2) objective=linear\n"
            "input-node name=ivector dim=2\n"
            "output-node name=iv input=ivector objective=linear\n");
  // The order is input 0, c_input 1, c 2, output 3; the nodes with new names follow.
  EXPECT_EQ(nnet.GetNodeIndex("output"), 3);
  // Replacing the component node keeps its component-input node before it.
  EXPECT_EQ(AfterReadConfig(&nnet,
                            "component-node name=c component=c "
                            "input=Offset(input, 1)\n"),
            "input-node name=input dim=3\n"
            "output-node name=output input=Offset(c, 2) objective=linear\n"
            "input-node name=ivector dim=2\n"
            "output-node name=iv input=ivector objective=linear\n"
            "component-node name=c component=c input=Offset(input, 1)\n");
  // The replaced component node has moved behind the others, while output still reads it by name
  // from an earlier position. Its two nodes must move as a pair, because the pairing is recognized
  // only by adjacency.
  EXPECT_TRUE(nnet.IsComponentInputNode(nnet.GetNodeIndex("c_input")));
  EXPECT_EQ(nnet.GetNodeIndex("c_input") + 1, nnet.GetNodeIndex("c"));
}

TEST(NnetConfigTest, LinesWithDimensions) {
  Nnet nnet;
  AddComponents(&nnet);
  ASSERT_EQ(AfterReadConfig(&nnet,
                            "input-node name=input dim=3\n"
                            "component-node name=c component=c input=input\n"
                            "dim-range-node name=r input-node=c dim-offset=1 "
                            "dim=2\n"
                            "output-node name=output input=Append(c, r) "
                            "objective=quadratic\n")
                .rfind("ERROR", 0),
            std::string::npos);
  std::vector<std::string> lines;
  // With dimensions requested, c shows 3 and 4, and the output shows 4 + 2 = 6 for c and r
  // appended. Input and dim-range lines look the same either way, as their dimension is part of
  // the configuration itself.
  nnet.GetConfigLines(true, &lines);
  EXPECT_EQ(Joined(lines),
            "input-node name=input dim=3\n"
            "component-node name=c component=c input=input input-dim=3 "
            "output-dim=4\n"
            "dim-range-node name=r input-node=c dim-offset=1 dim=2\n"
            "output-node name=output input=Append(c, r) dim=6 "
            "objective=quadratic\n");
  std::vector<std::string> names;
  nnet.GetSomeNodeNames(&names);
  // The placeholders keep the list aligned with the node indices, so a name's position here is
  // still its node number.
  EXPECT_EQ(names, std::vector<std::string>({"input", "**", "c", "r", "**"}));

  NnetBuilderForTest b(&nnet);
  // Added behind the parser's back, since no configuration line can produce such a kind.
  b.AddNode("odd", NetworkNode(static_cast<NodeType>(6)));
  EXPECT_EQ(ErrorTextOf([&] { nnet.GetConfigLines(false, &lines); }),
            "Unknown node type.");
}

// ---- the network file ----

std::string Written(const Nnet& nnet, bool binary) {
  std::ostringstream os;
  nnet.Write(os, binary);
  return os.str();
}

// Reads `text` into *nnet and returns what was logged.
std::string ReadLogged(const std::string& text, bool binary, Nnet* nnet) {
  // Returns an empty string for a silent read. As with the check helper, the text must be
  // readable, because an error would skip collecting the capture.
  std::istringstream is(text);
  testing::internal::CaptureStderr();
  nnet->Read(is, binary);
  return testing::internal::GetCapturedStderr();
}

// Byte-for-byte equality makes the written form a contract: a change of spacing, token order or
// number format in either mode fails here, even if the result could still be read.
TEST(NnetFileTest, GeneratedModelsReadAndWriteBackIdentically) {
  for (bool subsampling : {false, true}) {
    TestModelConfig config;
    config.subsampling = subsampling;
    const TestModel model = MakeTestModel(config);
    for (bool binary : {false, true}) {
      SCOPED_TRACE(std::string(subsampling ? "subsampled " : "") +
                   (binary ? "binary" : "text"));
      const std::string file = WriteTestModel(model, binary);
      Nnet nnet;
      // Reading ends with a check that has warnings enabled, so an empty log also shows that the
      // generated model has no unused nodes or components.
      EXPECT_EQ(ReadLogged(file, binary, &nnet), "");
      std::vector<std::string> lines;
      nnet.GetConfigLines(false, &lines);
      EXPECT_EQ(lines, model.config_lines);
      EXPECT_EQ(nnet.NumComponents(),
                static_cast<int32_t>(model.components.size()));
      EXPECT_EQ(nnet.OutputDim("output"), config.num_pdfs);
      EXPECT_EQ(nnet.InputDim("input"), config.input_dim);
      EXPECT_EQ(Written(nnet, binary), file);
    }
    // Text -> binary -> text.
    Nnet from_text, from_binary;
    // Converts through the other mode; the final text can match only if the binary form carries
    // everything that the text form shows.
    ReadLogged(WriteTestModel(model, false), false, &from_text);
    ReadLogged(Written(from_text, true), true, &from_binary);
    EXPECT_EQ(Written(from_binary, false), WriteTestModel(model, false));
  }
}

TEST(NnetFileTest, EmptyNetworkForm) {
  Nnet empty;
  // The first newline ends the opening token's line and the second is the empty line that closes
  // the configuration block, here with no lines in it.
  EXPECT_EQ(Written(empty, false),
            "<Nnet3> \n\n<NumComponents> 0 \n</Nnet3> ");
  for (bool binary : {false, true}) {
    Nnet back;
    // Read must discard existing content and not merge into it as ReadConfig does, or this node
    // would still be there afterwards.
    NnetBuilderForTest(&back).AddInput("stale", 2);
    EXPECT_EQ(ReadLogged(Written(empty, binary), binary, &back), "");
    EXPECT_EQ(back.NumNodes(), 0);
    EXPECT_EQ(back.NumComponents(), 0);
  }
}

// A carriage return is tolerated both after the opening token and on the otherwise empty line that
// ends the block. Without the latter, the component count would be taken for another configuration
// line.
TEST(NnetFileTest, CarriageReturnEndsTheConfigurationBlock) {
  const std::string text =
      "<Nnet3> \r\ninput-node name=input dim=3\n"
      "output-node name=output input=input\n\r\n<NumComponents> 0 \n"
      "</Nnet3> ";
  Nnet nnet;
  EXPECT_EQ(ReadLogged(text, false, &nnet), "");
  EXPECT_EQ(nnet.NumNodes(), 2);
  EXPECT_EQ(nnet.OutputDim("output"), 3);
}

// The rows break the file at successive places. In the last one the bad line precedes the
// component count but is reported only after the components have been read, so everything behind
// it has to be well formed for this error to appear.
TEST(NnetFileTest, MalformedFiles) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"<Nnet3> junk\n\n<NumComponents> 0 </Nnet3> ",
       "Expected newline in config file, got junk"},
      {"<Nnet3> \n\n<NumComponents> -1 </Nnet3> ",
       "Invalid number of components in network file: -1"},
      {"<Nnet3> \n\n<NumComponents> 1 <ComponentName> x <FancyComponent> "
       "</Nnet3> ",
       "Unknown component type FancyComponent"},
      {"<Nnet3> \ninput-node name=input dim=0\n\n<NumComponents> 0 "
       "</Nnet3> ",
       "Invalid dimension in config line: name=input dim=0"},
  };
  for (const Case& c : cases) {
    Nnet nnet;
    std::istringstream is(c.text);
    EXPECT_EQ(ErrorTextOf([&] { nnet.Read(is, false); }), c.error) << c.text;
  }
}

// With no empty line to end it, the configuration block swallows the rest of the stream, and the
// failure shows only when the next token is requested. The message is checked in two pieces,
// leaving the wording between them open.
TEST(NnetFileTest, BlockRunningToTheEndStopsAtTheComponentCount) {
  const std::string text =
      "<Nnet3> \ninput-node name=input dim=3\n"
      "output-node name=output input=input\n";
  Nnet nnet;
  std::istringstream is(text);
  const std::string error = ErrorTextOf([&] { nnet.Read(is, false); });
  EXPECT_EQ(error.rfind("Failed to read token", 0), 0u) << error;
  EXPECT_NE(error.find("expected <NumComponents>"), std::string::npos)
      << error;
}

TEST(NnetFileTest, CopiesAreIndependent) {
  Nnet original;
  ReadLogged(GenerateTestModel(TestModelConfig(), true), true, &original);
  const std::string before = Written(original, false);

  Nnet copy(original);
  Nnet assigned;
  assigned = original;
  EXPECT_EQ(Written(copy, false), before);
  EXPECT_EQ(Written(assigned, false), before);
  // One index serves both networks, because copying keeps the order of the components.
  const int32_t c = copy.GetComponentIndex("output.affine");
  // Each network needs a component of its own, since both take ownership; handing one object to
  // both would delete it twice.
  copy.SetComponent(c, Affine(30, 11));
  assigned.SetComponent(c, Affine(30, 11));
  EXPECT_EQ(Written(original, false), before);
  EXPECT_NE(Written(copy, false), before);
  // Self-assignment must keep the network intact. An assignment that emptied the target before
  // copying would lose the source along with it. The comparison with the other copy works because
  // both received a replacement built by the same call.
  assigned = *&assigned;
  EXPECT_EQ(Written(assigned, false), Written(copy, false));
}

}  // namespace
}  // namespace nnet3
}  // namespace kaldi
