/*
 * Tests edges, references, node records and the graph queries through TestOp, whose parameters set
 * how many outputs and internal edges a node gets. Link tests look at both ends, the reference's
 * edge and the edge's refs; record tests compare saved bytes with records assembled by hand and
 * feed such bytes back through the load constructor. Local nodes are declared producers first, so
 * readers are destroyed before the edges they read.
 */
#include "nimra/core/node.h"

#include <gtest/gtest.h>

#include <cereal/archives/binary.hpp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "nimra/core/node_for_test.h"
#include "nimra/core/types.h"

namespace zelvar {
namespace nimra {
namespace {

// Leaves the source line open, so edits that move a check do not break the match; the text ends
// right after it because these checks carry no message.
const char kNodeCheck[] = "FATAL  Check failed at nimra/core/node:[0-9]+ \n$";

TestOp::Params Outputs(int outputs, int internal = 0) {
  TestOp::Params p;
  p.num_outputs = outputs;
  p.num_internal = internal;
  return p;
}

TEST(EdgeTest, NamesAndReferenceTexts) {
  TestOp n("n", {}, Outputs(2));
  const Edge* out1 = n.outputs()[1];
  EXPECT_EQ(out1->name(), "n:1");
  EXPECT_EQ(out1->ToString(), "n:1");
  EXPECT_EQ(out1->order(), -1);
  TestOp reader("r", {n.outputs()[1], n.outputs()[0]}, Outputs(1));
  EXPECT_EQ(reader.inputs()[0]->ToString(), "n:1(ref)");
  EXPECT_EQ(utils::FormatField("x", reader.inputs()[1]), "x: n:0(ref)");
  EXPECT_EQ(reader.inputs()[0]->owner(), &reader);
  // set_index changes the index the reference prints, not the name.
  n.outputs()[1]->set_index(5);
  EXPECT_EQ(n.outputs()[1]->name(), "n:1");
  EXPECT_EQ(reader.inputs()[0]->ToString(), "n:5(ref)");
}

TEST(EdgeTest, ResetMovesTheReferenceBetweenSets) {
  TestOp producer("p", {}, Outputs(2));
  Edge* a = producer.outputs()[0];
  Edge* b = producer.outputs()[1];
  TestOp reader("r", {a}, Outputs(1));
  EdgeRef* ref = reader.input_ref(0);
  EXPECT_EQ(a->refs().count(ref), 1u);
  ref->Reset(b);
  EXPECT_EQ(a->refs().count(ref), 0u);
  EXPECT_EQ(b->refs().count(ref), 1u);
  EXPECT_EQ(ref->edge(), b);
  ref->Reset(nullptr);
  EXPECT_TRUE(a->refs().empty());
  EXPECT_TRUE(b->refs().empty());
  EXPECT_EQ(ref->edge(), nullptr);
  EXPECT_EQ(ref->ToString(), "");
}

TEST(EdgeTest, DestroyedEdgeLeavesItsReferencesPointingAtNothing) {
  auto producer =
      std::make_unique<TestOp>("p", std::vector<Edge*>{}, Outputs(1));
  // Reads one edge through two references, so the destructor has to unbind more than one entry of
  // its set.
  auto reader = std::make_unique<TestOp>(
      "r", std::vector<Edge*>{producer->outputs()[0], producer->outputs()[0]},
      Outputs(1));
  producer.reset();
  EXPECT_EQ(reader->inputs()[0]->edge(), nullptr);
  EXPECT_EQ(reader->inputs()[1]->edge(), nullptr);
  EXPECT_TRUE(GetProducers(reader.get()).empty());
  reader.reset();  // the references leave no set of the freed edge
}

TEST(EdgeTest, DestroyedReferenceLeavesTheEdgeSet) {
  TestOp producer("p", {}, Outputs(1));
  {
    TestOp reader("r", {producer.outputs()[0]}, Outputs(1));
    EXPECT_EQ(producer.outputs()[0]->refs().size(), 1u);
  }
  EXPECT_TRUE(producer.outputs()[0]->refs().empty());
}

TEST(NodeTest, SetOrderNumbersTheOutputsOnly) {
  TestOp n("n", {}, Outputs(2, 1));
  n.SetOrder(3);
  EXPECT_EQ(n.order(), 3);
  EXPECT_EQ(n.outputs()[0]->order(), 300);
  EXPECT_EQ(n.outputs()[1]->order(), 301);
  // SetOrder walks outputs_ alone; the name is n:2 because internal indices start after outputs 0
  // and 1.
  EXPECT_EQ(n.internal_edges()[0]->order(), -1);
  EXPECT_EQ(n.internal_edges()[0]->name(), "n:2");
}

TEST(NodeTest, DefaultTextAndCost) {
  TestOp n("layer/dense", {}, Outputs(1), OpType::kDense);
  // The qualified call skips TestOp's override, which would append inputs and parameters.
  EXPECT_EQ(n.Node::ToString(), "layer/dense\nOp: kDense\nOrder Index: -1");
  n.SetOrder(12);
  EXPECT_EQ(n.Node::ToString(), "layer/dense\nOp: kDense\nOrder Index: 12");
  EXPECT_EQ(n.Cost(nullptr), 0);
}

TEST(NodeDeathTest, ReferenceAndOrderChecks) {
  TestOp producer("p", {}, Outputs(1));
  TestOp reader("r", {producer.outputs()[0]}, Outputs(1));
  // The constructor's Reset already entered this reference, so adding it again trips the check.
  // The statement runs in a child process, and the test's own objects stay as they were.
  EXPECT_EXIT(producer.outputs()[0]->AddRef(reader.input_ref(0)),
              ::testing::ExitedWithCode(1), kNodeCheck);
  // Has an owner but was never Reset, so it is in no edge's set.
  EdgeRef stray(&reader);
  EXPECT_EXIT(producer.outputs()[0]->RemoveRef(&stray),
              ::testing::ExitedWithCode(1), kNodeCheck);
  EXPECT_EXIT(producer.outputs()[0]->UpdateOrder(),
              ::testing::ExitedWithCode(1), kNodeCheck);
}

TEST(GraphQueryTest, ProducersConsumersAndEdges) {
  TestOp a("a", {}, Outputs(2));
  TestOp b("b", {}, Outputs(1));
  // c reads both outputs of a; d reads c and b; e reads c. c owns an
  // internal edge.
  TestOp c("c", {a.outputs()[0], a.outputs()[1]}, Outputs(1, 1));
  TestOp d("d", {c.outputs()[0], b.outputs()[0], nullptr}, Outputs(2));
  TestOp e("e", {c.outputs()[0]}, Outputs(1, 2));

  // Two edges of a give one producer, since the result is a set of nodes.
  EXPECT_EQ(GetProducers(&c), (std::unordered_set<Node*>{&a}));
  EXPECT_EQ(GetProducers(&d), (std::unordered_set<Node*>{&c, &b}));
  EXPECT_EQ(GetConsumers(&c), (std::unordered_set<Node*>{&d, &e}));
  EXPECT_TRUE(GetConsumers(&d).empty());
  // Either output of d gives the same answer, as only the edge's node matters.
  EXPECT_EQ(GetInputEdges(d.outputs()[1]),
            (std::unordered_set<const Edge*>{c.outputs()[0], b.outputs()[0]}));
  EXPECT_EQ(GetReaderEdges(c.outputs()[0]),
            (std::unordered_set<const Edge*>{
                d.outputs()[0], d.outputs()[1], e.outputs()[0],
                e.internal_edges()[0], e.internal_edges()[1]}));

  // A reader of c's internal edge is no consumer of c.
  TestOp f("f", {c.internal_edges()[0]}, Outputs(1));
  EXPECT_EQ(GetConsumers(&c), (std::unordered_set<Node*>{&d, &e}));

  // References appended after construction count too (the graph's own).
  EdgeRef extra(&e);
  // The reference is declared after a and e, so its destructor runs while the edge it must leave
  // still exists.
  extra.Reset(a.outputs()[1]);
  e.mutable_inputs()->push_back(&extra);
  EXPECT_EQ(GetProducers(&e), (std::unordered_set<Node*>{&c, &a}));
  EXPECT_EQ(GetConsumers(&a), (std::unordered_set<Node*>{&c, &e}));
  EXPECT_EQ(GetInputEdges(e.outputs()[0]),
            (std::unordered_set<const Edge*>{c.outputs()[0], a.outputs()[1]}));
  // Reached through the reference's owner, so internal edges of e count too.
  EXPECT_EQ(GetReaderEdges(a.outputs()[1]).count(e.internal_edges()[1]), 1u);
}

TestOp::Params SampleParams() {
  TestOp::Params p;
  p.num_outputs = 2;
  p.num_internal = 1;
  // Exactly representable in binary, so it prints as 0.125 with no rounding.
  p.scale = 0.125f;
  p.flag = true;
  p.dims = {3, -1};
  p.label = "cell";
  return p;
}

// The parameter record of SampleParams.
Bytes SampleRecord() {
  Bytes b;
  // Makes 41 bytes: 4 + 4 + 4 for the edge counts and scale, 1 for the flag, 8 + 8 for dims, 8 + 4
  // for the label.
  b.I32(2).I32(1).F32(0.125f).U8(1).U64(2).I32(3).I32(-1).Str("cell");
  return b;
}

TEST(NodeRecordTest, SavedRecordEqualsTheHandWrittenBytes) {
  TestOp a("a", {}, Outputs(2));
  TestOp n("node/x", {a.outputs()[1], a.outputs()[0]}, SampleParams(),
           OpType::kLayerNorm);
  Bytes want;
  // Written as a number, not as OpType::kLayerNorm, so a renumbered operator table fails here;
  // input names keep the input order.
  want.I32(39).Str("node/x").U64(2).Str("a:1").Str("a:0");
  want.data += SampleRecord().data;
  EXPECT_EQ(Saved(n), want.data);
}

TEST(NodeRecordTest, UnboundInputsAreLeftOutOfTheRecord) {
  TestOp a("a", {}, Outputs(1));
  TestOp n("n", {nullptr, a.outputs()[0]}, Outputs(1));
  Bytes want;
  want.I32(OpType::kAdd).Str("n").U64(1).Str("a:0");
  // Compares the 32 bytes of the common record only: 4 for the id, 9 for the name, 8 for the
  // count, 11 for a:0.
  EXPECT_EQ(Saved(n).substr(0, want.data.size()), want.data);
}

TEST(NodeRecordTest, LoadConstructorReadsWhatSaveWrites) {
  TestOp a("a", {}, Outputs(2));
  TestOp original("n", {a.outputs()[0], a.outputs()[1]}, SampleParams(),
                  OpType::kTile);
  // Holds the parameter record alone, since the load constructor takes the name and inputs as
  // arguments.
  std::istringstream in(SampleRecord().data);
  cereal::BinaryInputArchive archive(in);
  TestOp loaded(archive, "n", {a.outputs()[0], a.outputs()[1]}, OpType::kTile);
  EXPECT_EQ(in.peek(), EOF);
  EXPECT_EQ(loaded.ToString(), original.ToString());
  EXPECT_EQ(loaded.ToString(),
            "n\nOp: kTile\nOrder Index: -1\ninput0: a:0(ref)\ninput1: "
            "a:1(ref)\nscale: 0.125\nflag: true\ndims: 3,-1\nlabel: cell");
  // Covers the output and internal edge counts, which ToString leaves out.
  EXPECT_EQ(Saved(loaded), Saved(original));
  EXPECT_EQ(loaded.outputs().size(), 2u);
  EXPECT_EQ(loaded.internal_edges().size(), 1u);
  EXPECT_EQ(loaded.internal_edges()[0]->name(), "n:2");
}

TEST(NodeRecordTest, ARecordCutAnywhereThrowsTheArchiveException) {
  TestOp a("a", {}, Outputs(1));
  const std::string record = SampleRecord().data;
  // Tries the lengths 0 to 40 of the 41-byte record, so cuts fall between fields and inside them.
  for (size_t cut = 0; cut < record.size(); ++cut) {
    std::istringstream in(record.substr(0, cut));
    cereal::BinaryInputArchive archive(in);
    try {
      TestOp loaded(archive, "n", {a.outputs()[0]});
      ADD_FAILURE() << "no exception at cut " << cut;
    } catch (const cereal::Exception& e) {
      EXPECT_NE(std::string(e.what()).find("Failed to read "),
                std::string::npos)
          << e.what();
    }
    // The reference was bound before the failed read, so it must have left the set during
    // unwinding.
    EXPECT_TRUE(a.outputs()[0]->refs().empty()) << cut;
  }
}

TEST(NodeRecordTest, AnyNonZeroByteReadsAsTrue) {
  Bytes b;
  b.I32(1).I32(0).F32(2.0f).U8(7).U64(0).Str("");
  std::istringstream in(b.data);
  cereal::BinaryInputArchive archive(in);
  TestOp loaded(archive, "n", {});
  EXPECT_TRUE(loaded.params().flag);
  // Written back as 1.
  Bytes want;
  want.I32(OpType::kAdd).Str("n").U64(0);
  want.I32(1).I32(0).F32(2.0f).U8(1).U64(0).Str("");
  EXPECT_EQ(Saved(loaded), want.data);
}

}  // namespace
}  // namespace nimra
}  // namespace zelvar
