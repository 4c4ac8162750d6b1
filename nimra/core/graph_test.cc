/*
 * Tests loading, finalising and querying a graph, mostly by building nodes in code, writing them
 * to bytes and loading those bytes back through the real reader. The loaded graph holds nodes of
 * its own, so tests find them by name instead of comparing them with the nodes that were written.
 * Malformed input is made by changing the bytes or by building nodes the loader must refuse.
 * Hand-made graphs fix the ordering and in-place rules, and seeded random graphs check them more
 * widely. The last group loads files made by an external script, which keeps the format from being
 * judged only by the C++ writer.
 */
#include "nimra/core/graph.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "nimra/core/model_writer_for_test.h"
#include "nimra/core/node_for_test.h"
#include "nimra/core/op_registry.h"
#include "nimra/core/types.h"
#include "nimra/ops/const.h"
#include "nimra/ops/output.h"
#include "nimra/ops/placeholder.h"

namespace zelvar {
namespace nimra {
namespace {

// A regular expression for the start of a fatal message. The digits stand for whatever source line
// failed, so edits that move a check do not break these tests.
const char kGraphCheck[] = "Check failed at nimra/core/graph:[0-9]+ ";

// Nodes built in code, in file order, written out and loaded back.
class Model {
 public:
  // Checks neither the name nor the operator id, which lets tests write repeated names and ids
  // outside the table. Inputs must be edges of nodes added earlier if the model is to load, since
  // records are written in the order of the calls.
  TestOp* Op(const std::string& name, int op_id,
             const std::vector<Edge*>& inputs, int outputs = 1) {
    TestOp::Params p;
    p.num_outputs = outputs;
    return Add(std::make_unique<TestOp>(name, inputs, p, op_id));
  }
  template <typename T>
  T* Add(std::unique_ptr<T> node) {
    // Taken before the move below empties the pointer. It stays valid as the vector grows, because
    // only the owning pointers are moved and the node itself stays where it is.
    T* raw = node.get();
    order_.push_back(raw);
    nodes_.push_back(std::move(node));
    return raw;
  }
  std::string Bytes() const { return WriteModel(order_); }
  std::unique_ptr<Graph> Load() const { return LoadModel(Bytes()); }
  std::unique_ptr<Graph> Finalized() const {
    auto g = Load();
    g->Finalize(true);
    return g;
  }

 private:
  // Owns the nodes, so pointers returned by Op and Add last only as long as the Model. The second
  // list holds the same nodes as const pointers, the form the writer takes.
  std::vector<std::unique_ptr<Node>> nodes_;
  std::vector<const Node*> order_;
};

class GraphTest : public ::testing::Test {
 protected:
  // Fake loaders for these operators, set up anew for each test because gtest builds a new fixture
  // object every time. They let a Dense have no inputs and an Add just one, so the graphs can stay
  // small.
  FakeOps fakes_{{OpType::kAdd, OpType::kDense, OpType::kRelu, OpType::kReshape,
                  OpType::kSigmoid, OpType::kTanh, OpType::kSub}};
};

bool Marked(Graph& g, const std::string& name) {
  return g.inplace_nodes().count(g.FindNode(name)) == 1;
}

// Positions count from 1: the first node to run has order 1, not 0.
int Position(Graph& g, const std::string& name) {
  return g.FindNode(name)->order();
}

std::vector<std::string> InputNames(const Node* n) {
  std::vector<std::string> names;
  for (const EdgeRef* ref : n->inputs()) names.push_back(ref->edge()->name());
  return names;
}

TEST_F(GraphTest, EmptyModelFinalisesToAnEmptyOrder) {
  Model m;
  auto g = m.Load();
  EXPECT_FALSE(g->finalized());
  g->Finalize(true);
  EXPECT_TRUE(g->finalized());
  EXPECT_TRUE(g->order().empty());
  EXPECT_EQ(g->ToString(), "Graph Info:\n");
  EXPECT_TRUE(g->GetNodesBetween({}, {}).empty());
}

// A different version or commit is only worth a warning: the load must still succeed. Counting
// line ends catches a repeated or additional warning that the two searches would miss.
TEST_F(GraphTest, OtherVersionAndCommitWarnOnceEach) {
  Model m;
  m.Op("a", OpType::kDense, {});
  ::testing::internal::CaptureStderr();
  auto g = LoadModel(WriteModel({}, "0.3.0", "abc"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string version_line =
      std::string("WARNING  Trying to use version: ") + kNimraVersion +
      " NIMRA to read version: 0.3.0 graph.\n";
  const std::string commit_line =
      std::string("WARNING  Trying to use commit: ") + kNimraCommit +
      " NIMRA to read commit: abc graph.\n";
  EXPECT_NE(err.find(version_line), std::string::npos) << err;
  EXPECT_NE(err.find(commit_line), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;

  ::testing::internal::CaptureStderr();
  // The same engine's own version and commit must load silently. The returned graph is dropped at
  // once, as only the captured output matters.
  m.Load();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(GraphTest, EngineCommitIsFortyHexDigits) {
  const std::string commit = kNimraCommit;
  EXPECT_EQ(commit.size(), 40u);
  EXPECT_EQ(commit.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_STREQ(kNimraVersion, "0.4.4-20210510");
}

TEST_F(GraphTest, ModelEndingAfterTheNodesThrows) {
  Model m;
  TestOp* a = m.Op("a", OpType::kDense, {});
  m.Op("b", OpType::kRelu, {Out(a)});
  const std::string bytes = m.Bytes();
  // The nodes built before the short read are freed (AddressSanitizer).
  EXPECT_THROW(LoadModel(bytes.substr(0, bytes.size() - 4)), cereal::Exception);
  // Four bytes fewer removes just the magic. Nine removes the magic and the last five bytes of b's
  // record, so the read stops inside a node while a is already built.
  EXPECT_THROW(LoadModel(bytes.substr(0, bytes.size() - 9)), cereal::Exception);
}

// The text of the std::runtime_error that `body` throws; empty when it
// throws none.
std::string RuntimeErrorOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST_F(GraphTest, WrongMagicFailsTheLoad) {
  EXPECT_EQ(RuntimeErrorOf([&] {
              LoadModel(WriteModel({}, kNimraVersion, kNimraCommit,
                                   static_cast<int32_t>(0xDEADBEEF)));
            }),
            "Failed to verify magic number of model.");
}

TEST_F(GraphTest, EdgeNamesResolveToOutputs) {
  Model m;
  m.Op("n", OpType::kDense, {}, 2);
  auto g = m.Load();
  Node* n = g->FindNode("n");
  EXPECT_EQ(g->GetEdge("n"), Out(n));
  EXPECT_EQ(g->GetEdge("n:0"), Out(n));
  EXPECT_EQ(g->GetEdge("n:1"), Out(n, 1));
  // Lookup by name is lenient: it reads the leading digits and ignores what follows, so both "1x"
  // and "1:7" mean output 1. The loader is stricter and refuses "n:1x" in a record.
  EXPECT_EQ(g->GetEdge("n:1x"), Out(n, 1));
  EXPECT_EQ(g->GetEdge("n:1:7"), Out(n, 1));
  EXPECT_THROW(g->GetEdge("n:abc"), std::invalid_argument);
  EXPECT_EQ(g->GetNode("missing"), nullptr);
  EXPECT_EQ(g->GetNode("n"), n);
}

TEST_F(GraphTest, UnknownNodesAndEdgesEndTheProcess) {
  Model m;
  m.Op("n", OpType::kDense, {}, 2);
  auto g = m.Load();
  const std::string check = kGraphCheck;
  EXPECT_EXIT(g->FindNode("x"), ::testing::ExitedWithCode(1),
              check + "Can not find x node in Graph\\.\n$");
  // With two outputs the valid indices are 0 and 1, so -1 and 2 lie just outside on either side.
  // The empty name and the bare colon name no node at all.
  for (const char* name : {"n:-1", "n:2", "", ":"}) {
    // The exit happens in a child process, so the graph in this process is still usable for the
    // next name.
    EXPECT_EXIT(g->GetEdge(name), ::testing::ExitedWithCode(1),
                check + "Can not find " + name + " edge in Graph\\.\n$")
        << name;
  }
}

// The two nodes differ in operator, which shows that the name alone makes a repeat.
TEST_F(GraphTest, RepeatedNodeNameFailsTheLoad) {
  Model m;
  m.Op("n", OpType::kDense, {});
  m.Op("n", OpType::kRelu, {});
  EXPECT_EQ(RuntimeErrorOf([&] { m.Load(); }),
            "Node n appears twice in the model.");
}

TEST_F(GraphTest, UnloadableIdsFailTheLoad) {
  // Every operator id but kUnknown has a loader now.
  for (int id : {OpType::kUnknown}) {
    Model m;
    m.Op("n", id, {});
    EXPECT_EQ(RuntimeErrorOf([&] { m.Load(); }),
              std::string("Cannot load ") + kOpTypeNames[id]);
  }
  // An id beyond the last fails as content the loader cannot use.
  for (int id : {73, -1}) {
    // One past the last id, and one below the first. These ids have no entry in the name table, so
    // the message must give the number instead of a name.
    Model m;
    m.Op("n", id, {});
    EXPECT_EQ(RuntimeErrorOf([&] { m.Load(); }),
              "Node n has operator id " + std::to_string(id) +
                  "; the ids run from 0 to 72.");
  }
}

// A record's input names an output of a node read before it, as "node" or
// "node:index" with a decimal index of an int; anything else fails the load
// naming the record and the input, where the engine would have ended the
// process or thrown an error of another kind.
TEST_F(GraphTest, InputsNameAnOutputOfANodeReadBefore) {
  struct Case {
    const char* input;
    int output;  // the edge read, or -1
    std::string error;
  };
  // The first three rows load and give the output index expected; their empty error text means
  // nothing was thrown. The others separate an unknown node, an index past the node's outputs and
  // text that is not an index. 2147483648 is one more than the largest int, so it must be refused
  // and not wrapped to a negative index.
  const Case cases[] = {
      {"n", 0, ""},
      {"n:1", 1, ""},
      {"n:0:7", 0, ""},
      {"later:0", -1, "Node r reads \"later:0\", which names no node read "
                      "before it."},
      {"r:0", -1, "Node r reads \"r:0\", which names no node read before "
                  "it."},
      {"", -1, "Node r reads \"\", which names no node read before it."},
      {":", -1, "Node r reads \":\", which names no node read before it."},
      {"n:2", -1, "Node r reads \"n:2\", but node n has 2 outputs."},
      {"n:x", -1, "Node r reads \"n:x\": the output index \"x\" is not a "
                  "number from 0 to 2147483647."},
      {"n:-1", -1, "Node r reads \"n:-1\": the output index \"-1\" is not "
                   "a number from 0 to 2147483647."},
      {"n:1x", -1, "Node r reads \"n:1x\": the output index \"1x\" is not "
                   "a number from 0 to 2147483647."},
      {"n:2147483648", -1, "Node r reads \"n:2147483648\": the output index "
                           "\"2147483648\" is not a number from 0 to "
                           "2147483647."},
      {"n:99999999999", -1, "Node r reads \"n:99999999999\": the output "
                            "index \"99999999999\" is not a number from 0 "
                            "to 2147483647."},
  };
  Model m;
  TestOp* n = m.Op("n", OpType::kDense, {}, 2);
  m.Op("r", OpType::kRelu, {Out(n)});
  // Written after r, so "later:0" names a node that does exist in the file but has not been read
  // when r is.
  m.Op("later", OpType::kTanh, {});
  const std::string bytes = m.Bytes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // Only r's record lists "n:0" as an input, so this one string changes and the rest of the
    // model stays valid.
    const std::string changed = ReplaceRecordString(bytes, "n:0", c.input);
    EXPECT_EQ(RuntimeErrorOf([&] {
                auto g = LoadModel(changed);
                // Reached only if the load succeeded, so a row that expects an error fails here. A
                // failed ASSERT leaves just this lambda, and the loop goes on to the next row.
                ASSERT_GE(c.output, 0) << "loaded";
                const Node* r = g->FindNode("r");
                ASSERT_EQ(r->inputs().size(), 1u);
                EXPECT_EQ(r->inputs()[0]->edge(),
                          Out(g->FindNode("n"), c.output));
              }),
              c.error);
  }
}

TEST_F(GraphTest, RecordWithTooFewInputsFailsTheLoad) {
  // Replaces the fixture's fake for kSub with a loader that demands two inputs, while the record
  // written below lists one.
  ScopedOpRegistration two_inputs(
      OpType::kSub, 2,
      [](cereal::BinaryInputArchive& ar, const std::string& name,
         const std::vector<Edge*>& inputs) -> Node* {
        return new TestOp(ar, name, inputs, OpType::kSub);
      });
  Model m;
  TestOp* a = m.Op("a", OpType::kDense, {});
  m.Op("s", OpType::kSub, {Out(a)});
  EXPECT_EQ(RuntimeErrorOf([&] { m.Load(); }),
            "Node s of type kSub lists 1 inputs; it needs 2.");
}

// Placeholder "in", Dense "dense" and Relu "relu" in a chain, the start of
// the graphs below.
std::pair<TestOp*, TestOp*> InDenseRelu(Model* m) {
  auto* in = m->Add(std::make_unique<ops::Placeholder>("in", DataType::kFloat32,
                                                       std::vector<int>{1, 4}));
  TestOp* dense = m->Op("dense", OpType::kDense, {Out(in)});
  return {dense, m->Op("relu", OpType::kRelu, {Out(dense)})};
}

TEST_F(GraphTest, ActivationAfterItsOnlyReaderRunsInPlace) {
  Model m;
  auto [dense, relu] = InDenseRelu(&m);
  m.Add(std::make_unique<ops::Output>("out", Out(relu)));
  auto g = m.Finalized();
  EXPECT_TRUE(Marked(*g, "relu"));
  EXPECT_EQ(g->inplace_nodes().size(), 1u);
  // The chain runs in, dense, relu, out, and counting from 1 puts relu third.
  EXPECT_EQ(Position(*g, "relu"), 3);
}

// Relu overwrites dense's buffer, so the other reader has to finish first. In the file relu comes
// before other, hence Finalize must move other ahead and cannot simply keep file order.
TEST_F(GraphTest, ActivationStaysMarkedWhenAnotherReaderRunsFirst) {
  Model m;
  auto [dense, relu] = InDenseRelu(&m);
  TestOp* other = m.Op("other", OpType::kAdd, {Out(dense)});
  m.Op("join", OpType::kAdd, {Out(relu), Out(other)});
  auto g = m.Finalized();
  EXPECT_TRUE(Marked(*g, "relu"));
  EXPECT_LT(Position(*g, "other"), Position(*g, "relu"));
}

// Here waits reads dense but also needs after, which needs relu. It can therefore only run once
// relu is done, and an in-place relu would have destroyed the dense values it still has to read.
TEST_F(GraphTest, ActivationIsNotMarkedWhileAnotherReaderWaits) {
  Model m;
  auto [dense, relu] = InDenseRelu(&m);
  TestOp* after = m.Op("after", OpType::kAdd, {Out(relu)});
  m.Op("waits", OpType::kAdd, {Out(dense), Out(after)});
  auto g = m.Finalized();
  EXPECT_FALSE(Marked(*g, "relu"));
}

// Each row gives dense a second reader that rules out overwriting its buffer. With a reshape, for
// example, add still reads dense's values through the alias after relu may have run. The set must
// be empty, so the second reader may not be marked either.
TEST_F(GraphTest, NothingIsMarkedBesideAnotherActivationOutputOrAlias) {
  struct Case {
    const char* what;
    int second;  // the other reader of dense
  };
  const Case cases[] = {{"two activations", OpType::kRelu},
                        {"an output", OpType::kOutput},
                        {"an alias", OpType::kReshape}};
  for (const Case& c : cases) {
    Model m;
    TestOp* dense = m.Op("dense", OpType::kDense, {});
    TestOp* relu = m.Op("relu", OpType::kRelu, {Out(dense)});
    // The cast gives both branches of the conditional a common type; Output and TestOp pointers do
    // not convert to each other.
    Node* second = c.second == OpType::kOutput
                       ? static_cast<Node*>(m.Add(std::make_unique<ops::Output>(
                             "second", Out(dense))))
                       : m.Op("second", c.second, {Out(dense)});
    m.Op("add", OpType::kAdd, {Out(second), Out(relu)});
    auto g = m.Finalized();
    EXPECT_TRUE(g->inplace_nodes().empty()) << c.what;
  }
}

TEST_F(GraphTest, ReadersThroughInPlaceAndAliasChainsGetReferences) {
  Model m;
  TestOp* dense = m.Op("dense", OpType::kDense, {});
  TestOp* relu = m.Op("relu", OpType::kRelu, {Out(dense)});
  TestOp* reshape = m.Op("reshape", OpType::kReshape, {Out(relu)});
  m.Op("d", OpType::kAdd, {Out(reshape)});
  auto g = m.Finalized();
  ASSERT_TRUE(Marked(*g, "relu"));
  // d reads reshape, which shares relu's buffer, which is in turn dense's buffer. Its own input
  // stays first and the references follow, so the operator still finds its real input at index 0
  // while the buffers behind it are held until d has run.
  EXPECT_EQ(InputNames(g->FindNode("d")),
            (std::vector<std::string>{"reshape:0", "dense:0", "relu:0"}));
  // The aliasing node's own inputs are left alone.
  EXPECT_EQ(InputNames(g->FindNode("reshape")),
            (std::vector<std::string>{"relu:0"}));
}

TEST_F(GraphTest, FinalizeTwiceChangesNothing) {
  Model m;
  TestOp* dense = m.Op("dense", OpType::kDense, {});
  TestOp* relu = m.Op("relu", OpType::kRelu, {Out(dense)});
  m.Op("d", OpType::kAdd, {Out(relu)});
  auto g = m.Finalized();
  const std::vector<Node*> order = g->order();
  const std::string text = g->ToString();
  g->Finalize(true);
  EXPECT_EQ(g->order(), order);
  EXPECT_EQ(g->ToString(), text);
  // One real input, relu, and one added reference to dense. A second round of appending would make
  // it three.
  EXPECT_EQ(g->FindNode("d")->inputs().size(), 2u);
}

// The graph is a fork: a feeds b and c, b feeds d, and c feeds e. A plan is the overlap of what
// lies downstream of the inputs and upstream of the outputs, with the named nodes included.
TEST_F(GraphTest, NodesBetweenNamedInputsAndOutputs) {
  Model m;
  TestOp* a = m.Op("a", OpType::kDense, {});
  TestOp* b = m.Op("b", OpType::kDense, {Out(a)});
  TestOp* c = m.Op("c", OpType::kDense, {Out(a)});
  m.Op("d", OpType::kDense, {Out(b)});
  m.Op("e", OpType::kDense, {Out(c)});
  auto g = m.Finalized();
  EXPECT_EQ(g->GetNodesBetween({}, {}), g->order());
  auto names = [](const std::vector<Node*>& nodes) {
    std::vector<std::string> out;
    for (Node* n : nodes) out.push_back(n->name());
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(names(g->GetNodesBetween({}, {"d"})),
            (std::vector<std::string>{"a", "b", "d"}));
  EXPECT_EQ(names(g->GetNodesBetween({"c"}, {})),
            (std::vector<std::string>{"c", "e"}));
  // Downstream of b lie b and d, upstream of e lie a, c and e. The sets share nothing, so the plan
  // is empty and not an error.
  EXPECT_EQ(names(g->GetNodesBetween({"b"}, {"e"})),
            std::vector<std::string>{});
  const std::vector<Node*> plan = g->GetNodesBetween({"a"}, {"d", "e"});
  // The other checks sort names and so ignore sequence; this one requires the plan to keep
  // execution order.
  for (size_t i = 1; i < plan.size(); ++i) {
    EXPECT_LT(plan[i - 1]->order(), plan[i]->order());
  }
  EXPECT_EQ(plan.size(), 5u);
}

TEST_F(GraphTest, UnfinalizedGraphHasNoPlan) {
  Model m;
  m.Op("a", OpType::kDense, {});
  auto g = m.Load();
  EXPECT_EXIT(g->GetNodesBetween({}, {}), ::testing::ExitedWithCode(1),
              std::string(kGraphCheck) + "This is an unfinalized graph\n$");
}

class RandomGraphOrderTest : public ::testing::TestWithParam<int> {
 protected:
  FakeOps fakes_{
      {OpType::kAdd, OpType::kRelu, OpType::kReshape, OpType::kSigmoid}};
};

// Builds 40 nodes that read only earlier ones, so the graph has no cycles and its file order
// loads. The generator is fixed by the standard but the distribution is not, so one seed can give
// different graphs under different standard libraries.
TEST_P(RandomGraphOrderTest, EveryNodeOnceAfterItsProducers) {
  std::mt19937 gen(GetParam());
  auto draw = [&gen](int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(gen);
  };
  const int kinds[] = {OpType::kAdd, OpType::kRelu, OpType::kReshape,
                       OpType::kSigmoid};
  Model m;
  std::vector<TestOp*> made;
  for (int i = 0; i < 40; ++i) {
    // Activations and aliases read one tensor, as theirs do.
    const int kind = made.empty() ? OpType::kAdd : kinds[draw(0, 3)];
    std::vector<Edge*> inputs;
    const int n = made.empty() ? 0 : kind == OpType::kAdd ? draw(0, 3) : 1;
    for (int k = 0; k < n; ++k) {
      TestOp* p = made[draw(0, static_cast<int>(made.size()) - 1)];
      inputs.push_back(Out(p, draw(0, p->params().num_outputs - 1)));
    }
    made.push_back(m.Op("n" + std::to_string(i), kind, inputs, draw(1, 2)));
  }
  // Without the extra references, which add readers after a marked node.
  auto g = m.Load();
  g->Finalize(false);
  ASSERT_EQ(g->order().size(), 40u);
  std::unordered_set<Node*> seen;
  for (size_t i = 0; i < g->order().size(); ++i) {
    Node* n = g->order()[i];
    // Forty entries without a repeat, together with the size check above, mean that every node is
    // in the order exactly once.
    EXPECT_TRUE(seen.insert(n).second) << n->name();
    EXPECT_EQ(n->order(), static_cast<int>(i) + 1);
    for (Node* p : GetProducers(n)) {
      EXPECT_EQ(seen.count(p), 1u) << p->name() << " before " << n->name();
    }
  }
  for (Node* x : g->inplace_nodes()) {
    // A marked node is the last reader of its input's buffer: every other
    // reader of its producer ran before it.
    Node* producer = x->inputs()[0]->edge()->node();
    for (Node* c : GetConsumers(producer)) {
      // Equality is allowed because the marked node is itself among its producer's consumers.
      EXPECT_LE(c->order(), x->order()) << c->name() << " after " << x->name();
    }
  }
}

// The range excludes its end, so the seeds are 1 to 10.
INSTANTIATE_TEST_SUITE_P(Seeds, RandomGraphOrderTest, ::testing::Range(1, 11));

// Files written by the standard-library script beside this test.
class ModelFileTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the tests share one set of files and should
  // not change them.
  static void SetUpTestSuite() {
    dir_ = ::testing::TempDir() + "/models";
    // The script's path is relative, so the tests must run from the directory that holds testdata.
    // The quotes keep a directory containing spaces as one argument; the version and commit need
    // none, having no spaces.
    const std::string command =
        "mkdir -p '" + dir_ + "' && python3 testdata/write_models.py '" + dir_ +
        "' " + kNimraVersion + " " + kNimraCommit;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  static std::string Path(const std::string& name) { return dir_ + "/" + name; }
  // A file that cannot be opened yields an empty string, so a missing file shows up as a failed
  // byte comparison.
  static std::string Read(const std::string& name) {
    std::ifstream in(Path(name), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  static std::string dir_;
};

std::string ModelFileTest::dir_;

TEST_F(ModelFileTest, SmallestFileIsTheHandWrittenDump) {
  // Bytes put together by hand, with which both the script and the C++ writer must agree. They
  // come to 78: 8 + 14 for the version, 8 + 40 for the commit, 4 for the zero node count and 4 for
  // the magic.
  Bytes want;
  want.Str(kNimraVersion).Str(kNimraCommit).I32(0).I32(kModelMagic);
  EXPECT_EQ(Read("empty.nimra"), want.data);
  EXPECT_EQ(WriteModel({}), want.data);
}

TEST_F(ModelFileTest, CurrentFileLoadsAndEqualsTheWritersBytes) {
  ops::Placeholder in("in", DataType::kFloat32, {1, 80});
  ops::Output out("out", Out(&in));
  const std::vector<char> floats = {0, 0, '\xc0', '\x3f', 0, 0, 0, '\xc0'};
  ops::Const w("w", DataType::kFloat32, {2}, floats, {}, {});
  ops::Output w_out("w_out", Out(&w));
  EXPECT_EQ(Read("current.nimra"), WriteModel({&in, &out, &w, &w_out}));

  Graph g(Path("current.nimra"));
  g.Finalize(true);
  ASSERT_EQ(g.order().size(), 4u);
  const std::string text = g.ToString();
  EXPECT_EQ(text.rfind("Graph Info:\n", 0), 0u);
  for (Node* n : g.order()) {
    EXPECT_NE(text.find(n->ToString() + "\n"), std::string::npos);
  }
  // Only the order within each pair is checked. The two chains do not depend on each other, so
  // either may run first.
  EXPECT_LT(text.find("in\nOp: kPlaceholder"), text.find("out\nOp: kOutput"));
  EXPECT_LT(text.find("w\nOp: kConst"), text.find("w_out\nOp: kOutput"));
  EXPECT_EQ(Saved(*g.FindNode("w")), Saved(w));
}

TEST_F(ModelFileTest, FileWithoutOrWithOtherMagicThrows) {
  EXPECT_THROW(Graph(Path("no_magic.nimra")), cereal::Exception);
  EXPECT_EQ(RuntimeErrorOf([&] { Graph(Path("bad_magic.nimra")); }),
            "Failed to verify magic number of model.");
}

TEST_F(ModelFileTest, InputNamingALaterNodeFailsTheLoad) {
  EXPECT_EQ(RuntimeErrorOf([&] { Graph(Path("later_input.nimra")); }),
            "Node out reads \"later\", which names no node read before it.");
}

TEST_F(ModelFileTest, MissingPathEndsTheLoad) {
  EXPECT_EXIT(
      Graph(Path("missing.nimra")), ::testing::ExitedWithCode(1),
      std::string(kGraphCheck) + "Unable to open file: .*missing\\.nimra\n$");
}

TEST_F(ModelFileTest, LegacyFileRenumbersAndReadsItsConstant) {
  std::vector<int> loaded_ids;
  // Makes a loader that notes which registration was used. It reads nothing from the archive, so
  // the records it serves must carry no parameters, or the next record would be read from the
  // wrong place. The id is captured by value because it is gone once recorder returns; loaded_ids
  // is declared first so that it outlives the registrations.
  auto recorder = [&loaded_ids](int id) {
    return
        [&loaded_ids, id](cereal::BinaryInputArchive&, const std::string& name,
                          const std::vector<Edge*>& inputs) -> Node* {
          loaded_ids.push_back(id);
          return new TestOp(name, inputs, TestOp::Params(), id);
        };
  };
  ScopedOpRegistration softmax(OpType::kSoftmax, 1, recorder(29));
  ScopedOpRegistration seq2col(OpType::kSSSeq2Col, 1, recorder(31));
  Graph g(Path("legacy.nimra"));
  EXPECT_EQ(loaded_ids, (std::vector<int>{29, 31}));
  EXPECT_EQ(g.FindNode("seq")->type(), OpType::kSSSeq2Col);

  // The constant saves back in the current layout, with no indices, and
  // that record loads into an equal node.
  const Node* c = g.FindNode("c");
  Bytes want;
  want.I32(OpType::kConst).Str("c").U64(0);
  want.I32(DataType::kFloat32).U64(1).I32(2).U64(8).F32(1.5f).F32(-2.0f);
  want.U64(0).U64(0);
  const std::string saved = Saved(*c);
  EXPECT_EQ(saved, want.data);
  // Skips what the loader reads before it calls a node's constructor: 4 bytes of operator id, 8 of
  // name length, 1 for the name "c" and 8 for the input count. The archive then starts at the data
  // type.
  std::istringstream in(saved.substr(4 + 8 + 1 + 8));
  cereal::BinaryInputArchive archive(in);
  ops::Const again(archive, "c", {});
  EXPECT_EQ(Saved(again), saved);
}

TEST_F(ModelFileTest, StreamOfTwoModelsLoadsBoth) {
  // The second load starts where the first stopped, so reading even one byte past the magic would
  // spoil it. The trailing text shows that the second load stops in time as well.
  std::istringstream in(Read("current.nimra") + Read("empty.nimra") + "tail");
  Graph first(in);
  Graph second(in);
  EXPECT_EQ(first.nodes().size(), 4u);
  EXPECT_TRUE(second.nodes().empty());
  std::string rest;
  in >> rest;
  EXPECT_EQ(rest, "tail");
}

}  // namespace
}  // namespace nimra
}  // namespace zelvar
