/*
 * Checks tensor creation, interval merging and the arena planner on small graphs of test
 * operators. Each node's Prepare declares its produced edges in a Context, and AllocateMemory then
 * plans over the nodes in creation order, so every edge must be declared before the plan runs. The
 * hand-made cases compare byte offsets and region sizes with values worked out from the lifetimes.
 * The random cases recompute those lifetimes from the edge references and compare tensors pair by
 * pair. The death tests match the message printed before the process exits with code 1.
 */
#include "nimra/core/context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "nimra/core/node_for_test.h"
#include "nimra/core/tensor.h"
#include "nimra/core/types.h"

namespace zelvar {
namespace nimra {
namespace {

using Interval = std::pair<int32_t, int32_t>;

// How a test node declares each produced edge: memory kind and float count.
struct Decl {
  int kind;
  int floats;
};

// A graph of test operators in creation order; each node's Prepare declares
// its produced edges (outputs, then internal edges) as given.
class Net {
 public:
  TestOp* Add(const std::string& name, const std::vector<Edge*>& inputs,
              const std::vector<Decl>& outputs,
              const std::vector<Decl>& internal = {}) {
    TestOp::Params p;
    p.num_outputs = static_cast<int>(outputs.size());
    p.num_internal = static_cast<int>(internal.size());
    nodes_.push_back(std::make_unique<TestOp>(name, inputs, p));
    TestOp* op = nodes_.back().get();
    std::vector<Decl> decls = outputs;
    decls.insert(decls.end(), internal.begin(), internal.end());
    // The hook runs after Add has returned, so it holds its own copy of the declarations. Entry i
    // belongs to produced edge i, which is why outputs come before internal edges in both lists.
    op->prepare_hook = [decls](TestOp* self, Context* ctx) {
      std::vector<Edge*> produced = self->outputs();
      produced.insert(produced.end(), self->internal_edges().begin(),
                      self->internal_edges().end());
      for (size_t i = 0; i < produced.size(); ++i) {
        ctx->AllocateTensor(produced[i], false, DataType::kFloat32,
                            {decls[i].floats}, decls[i].kind, false);
      }
    };
    // Orders count from 1, as in Graph::DetermineOrder, so the node at index 0 of order_ gets 1.
    op->SetOrder(static_cast<int>(order_.size()) + 1);
    order_.push_back(op);
    return op;
  }

  // A reference owned by the test, appended to `reader`'s inputs as the
  // graph appends its extra references.
  void AddExtraRef(Node* reader, Edge* edge) {
    // The reader's input list gets only a raw pointer; extra_ owns the reference. Being declared
    // after nodes_, extra_ is destroyed before the nodes.
    extra_.push_back(std::make_unique<EdgeRef>(reader));
    extra_.back()->Reset(edge);
    reader->mutable_inputs()->push_back(extra_.back().get());
  }

  void Plan(Context* ctx) {
    for (Node* n : order_) n->Prepare(ctx);
    ctx->AllocateMemory(order_);
  }

  const std::vector<Node*>& order() const { return order_; }

 private:
  std::vector<std::unique_ptr<TestOp>> nodes_;
  std::vector<std::unique_ptr<EdgeRef>> extra_;
  std::vector<Node*> order_;
};

// Byte offset of an edge's shared tensor in the shared region.
long SharedOffset(const Context& ctx, const Edge* e) {
  return ctx.GetTensor(e)->data<char>() - ctx.shared_region();
}

Edge* Out(TestOp* op, int i = 0) { return op->outputs()[i]; }

const Decl kShared64{MemoryType::kShared, 16};  // 64 bytes

// The list's head is a sentinel that holds no interval, so the walk starts behind it.
std::vector<Interval> Intervals(const utils::IntervalList& list) {
  std::vector<Interval> values;
  for (auto* n = list.head()->next; n != nullptr; n = n->next) {
    values.push_back(n->value);
  }
  return values;
}

// The cases cover a release that closes a gap, touches only the following or only the preceding
// interval, touches none, and goes into an empty list. Releasing [64, 128) between [0, 64) and
// [128, 192) has to leave the single interval [0, 192); left in pieces, it would not show room for
// 192 bytes.
TEST(ReleaseIntervalTest, MergesWithBothNeighboursOrNone) {
  struct Case {
    std::vector<Interval> free;
    Interval released;
    std::vector<Interval> expected;
  };
  const Case cases[] = {
      {{{0, 64}, {128, 192}}, {64, 128}, {{0, 192}}},
      {{{0, 64}, {192, 256}}, {128, 192}, {{0, 64}, {128, 256}}},
      {{{64, 128}}, {0, 64}, {{0, 128}}},
      {{{0, 64}}, {64, 128}, {{0, 128}}},
      {{{0, 64}}, {128, 192}, {{0, 64}, {128, 192}}},
      {{}, {0, 64}, {{0, 64}}},
  };
  for (const Case& c : cases) {
    utils::IntervalList list;
    for (const Interval& i : c.free) list.Insert(i);
    internal::ReleaseInterval(&list, c.released);
    EXPECT_EQ(Intervals(list), c.expected) << "releasing [" << c.released.first
                                           << ", " << c.released.second << ")";
  }
}

// The second call on each edge passes different flags, yet the first tensor has to come back
// unchanged: its class and its constness are fixed by the call that creates it.
TEST(ContextTest, CreateTensorReturnsTheExistingTensorOfEitherClass) {
  TestOp n("n", {}, TestOp::Params());
  Context ctx(nullptr);
  Tensor* dense = ctx.CreateTensor(Out(&n), true, false);
  EXPECT_NE(dynamic_cast<DenseTensor*>(dense), nullptr);
  EXPECT_TRUE(dense->is_const());
  EXPECT_EQ(ctx.CreateTensor(Out(&n), false, true), dense);
  EXPECT_TRUE(ctx.GetTensor(Out(&n))->is_const());

  TestOp m("m", {}, TestOp::Params());
  Tensor* sparse = ctx.CreateTensor(Out(&m), false, true);
  EXPECT_NE(dynamic_cast<SparseTensor*>(sparse), nullptr);
  EXPECT_EQ(ctx.CreateTensor(Out(&m), false, false), sparse);
}

TEST(ContextTest, AllocateAndBindSetTypeShapeAndKind) {
  TestOp n("n", {}, TestOp::Params());
  Context ctx(nullptr);
  Tensor* t = ctx.AllocateTensor(Out(&n), false, DataType::kInt32, {2, 3},
                                 MemoryType::kShared, false);
  EXPECT_EQ(t->dtype(), DataType::kInt32);
  EXPECT_EQ(t->dims(), (std::vector<int>{2, 3}));
  EXPECT_EQ(t->NumBytes(), 24);
  EXPECT_EQ(t->memory_type(), MemoryType::kShared);
  EXPECT_EQ(t->raw_data(), nullptr);
  float data[6] = {};
  // Binding the same edge reuses the tensor and replaces its type, shape and kind. The 3 x 2
  // floats match the 6 elements of data.
  EXPECT_EQ(
      ctx.BindTensor(Out(&n), true, DataType::kFloat32, {3, 2}, data, false),
      t);
  EXPECT_EQ(t->memory_type(), MemoryType::kExternal);
  EXPECT_EQ(t->raw_data(), data);
  EXPECT_EQ(t->dims(), (std::vector<int>{3, 2}));
}

TEST(ContextTest, EmptyAxesReplaceAStaleSize) {
  Net net;
  TestOp* a = net.Add("a", {}, {kShared64});
  Context ctx(nullptr);
  ctx.AllocateTensor(Out(a), false, DataType::kFloat32, {8, 3},
                     MemoryType::kShared, false);
  // Resize keeps the 8 for a 0; the helper sets it.
  Tensor* t = ctx.AllocateTensor(Out(a), false, DataType::kFloat32, {0, 3},
                                 MemoryType::kShared, false);
  EXPECT_EQ(t->dims(), (std::vector<int>{8, 3}));
  SetEmptyAxes(t, {0, 3});
  EXPECT_EQ(t->dims(), (std::vector<int>{0, 3}));
  EXPECT_EQ(t->NumElements(), 0);
  EXPECT_EQ(t->NumBytes(), 0);
  // Planned directly instead of through Plan, whose Prepare would declare the edge again with 16
  // floats.
  ctx.AllocateMemory(net.order());
  EXPECT_EQ(ctx.shared_size(), 0);
  // An empty shared tensor adds no bytes, so only the 64-byte gap between the two regions remains.
  EXPECT_EQ(ctx.arena_size(), 64);
}

TEST(AllocateMemoryTest, ExternalTensorsGetOnlyTheGap) {
  Net net;
  TestOp* a = net.Add("a", {}, {{MemoryType::kExternal, 16}});
  TestOp* b = net.Add("b", {Out(a)}, {{MemoryType::kExternal, 16}});
  Context ctx(nullptr);
  // Prepare and the plan are split so that a's pointer can be set in between. The plan has to
  // leave it alone, and b stays null.
  for (Node* n : net.order()) n->Prepare(&ctx);
  float bound[16];
  ctx.GetTensor(Out(a))->set_data(bound);
  ctx.AllocateMemory(net.order());
  EXPECT_EQ(ctx.arena_size(), 64);
  EXPECT_EQ(ctx.persistent_size(), 0);
  EXPECT_EQ(ctx.shared_size(), 0);
  EXPECT_EQ(ctx.GetTensor(Out(a))->raw_data(), bound);
  EXPECT_EQ(ctx.GetTensor(Out(b))->raw_data(), nullptr);
}

// b is written while a is still being read, so b cannot take a's bytes and goes to [64, 128).
// After b has run, a's [0, 64) is free and c fits there, which keeps the region at 128 bytes
// instead of 192.
TEST(AllocateMemoryTest, ChainReusesTheFirstBuffer) {
  Net net;
  TestOp* a = net.Add("a", {}, {kShared64});
  TestOp* b = net.Add("b", {Out(a)}, {kShared64});
  TestOp* c = net.Add("c", {Out(b)}, {kShared64});
  Context ctx(nullptr);
  net.Plan(&ctx);
  EXPECT_EQ(SharedOffset(ctx, Out(a)), 0);
  EXPECT_EQ(SharedOffset(ctx, Out(b)), 64);
  EXPECT_EQ(SharedOffset(ctx, Out(c)), 0);
  EXPECT_EQ(ctx.shared_size(), 128);
  EXPECT_EQ(ctx.arena_size(), 0 + 64 + 128);
}

// No node reads a, so its [0, 128) is free again before b is placed. b takes the first 64 bytes,
// and on its release they have to merge with the free [64, 128); otherwise c would not fit at
// offset 0.
TEST(AllocateMemoryTest, UnreadOutputIsReleasedRightAfterItsNode) {
  Net net;
  TestOp* a = net.Add("a", {}, {{MemoryType::kShared, 32}});  // 128 bytes
  TestOp* b = net.Add("b", {}, {kShared64});
  TestOp* c = net.Add("c", {}, {{MemoryType::kShared, 32}});
  Context ctx(nullptr);
  net.Plan(&ctx);
  EXPECT_EQ(SharedOffset(ctx, Out(a)), 0);
  EXPECT_EQ(SharedOffset(ctx, Out(b)), 0);  // smaller, same place
  EXPECT_EQ(SharedOffset(ctx, Out(c)), 0);  // the merged interval again
  EXPECT_EQ(ctx.shared_size(), 128);
}

TEST(AllocateMemoryTest, TrailingFreeIntervalGrowsInsteadOfAppending) {
  Net net;
  TestOp* a = net.Add("a", {}, {kShared64});
  TestOp* b = net.Add("b", {Out(a)}, {kShared64});
  // a is free after b, but [0, 64) is too small for 256 bytes: b's buffer
  // lies behind it, so the new tensor is appended.
  TestOp* c = net.Add("c", {Out(b)}, {{MemoryType::kShared, 64}});
  // By now a and b have both been released and form [0, 128). d's 16 bytes are padded to 64 and
  // take [0, 64), leaving [64, 128) to merge with c's [128, 384) once d has read it.
  TestOp* d = net.Add("d", {Out(c)}, {{MemoryType::kShared, 4}});
  // After d the free [64, 384) ends at the total but holds only 320 bytes:
  // e takes its begin and the total grows by the missing 64.
  TestOp* e = net.Add("e", {Out(d)}, {{MemoryType::kShared, 96}});
  Context ctx(nullptr);
  net.Plan(&ctx);
  EXPECT_EQ(SharedOffset(ctx, Out(c)), 128);
  EXPECT_EQ(SharedOffset(ctx, Out(d)), 0);
  EXPECT_EQ(SharedOffset(ctx, Out(e)), 64);
  EXPECT_EQ(ctx.shared_size(), 64 + 384);
  (void)b;
}

// b holds two references to a's edge but is a single reader, so a has to be free once b has run. A
// planner still waiting for a second reader would put c at 128 and grow the region to 192.
TEST(AllocateMemoryTest, AnInputReadTwiceByOneNodeCountsOnce) {
  Net net;
  TestOp* a = net.Add("a", {}, {kShared64});
  TestOp* b = net.Add("b", {Out(a), Out(a)}, {kShared64});
  TestOp* c = net.Add("c", {Out(b)}, {kShared64});
  Context ctx(nullptr);
  net.Plan(&ctx);
  EXPECT_EQ(SharedOffset(ctx, Out(c)), SharedOffset(ctx, Out(a)));
  EXPECT_EQ(ctx.shared_size(), 128);
}

// s produces two tensors in both variants: two outputs, or one output and one internal edge.
// Neither may stop a from being released once s has run, so t has to land on a's offset.
TEST(AllocateMemoryTest, ReaderWithTwoOutputsOrScratchReleasesItsInput) {
  for (bool scratch : {false, true}) {
    Net net;
    TestOp* a = net.Add("a", {}, {kShared64});
    TestOp* s = scratch ? net.Add("s", {Out(a)}, {kShared64}, {kShared64})
                        : net.Add("s", {Out(a)}, {kShared64, kShared64});
    // t reads what s produced, so those stay; a's bytes are free after s.
    std::vector<Edge*> s_out = {Out(s)};
    if (!scratch) s_out.push_back(Out(s, 1));
    TestOp* t = net.Add("t", s_out, {kShared64});
    Context ctx(nullptr);
    net.Plan(&ctx);
    EXPECT_EQ(SharedOffset(ctx, Out(t)), SharedOffset(ctx, Out(a)))
        << (scratch ? "scratch" : "two outputs");
  }
}

// The extra reference makes d the last reader of a, although b is its only ordinary one. c finds
// nothing free and goes to 128, d takes b's [64, 128), and only e may reuse a's [0, 64).
TEST(AllocateMemoryTest, ExtraReferenceKeepsTheBufferUntilItsNode) {
  Net net;
  TestOp* a = net.Add("a", {}, {kShared64});
  TestOp* b = net.Add("b", {Out(a)}, {kShared64});
  TestOp* c = net.Add("c", {Out(b)}, {kShared64});
  TestOp* d = net.Add("d", {Out(c)}, {kShared64});
  TestOp* e = net.Add("e", {Out(d)}, {kShared64});
  net.AddExtraRef(d, Out(a));
  Context ctx(nullptr);
  net.Plan(&ctx);
  const long a_offset = SharedOffset(ctx, Out(a));
  EXPECT_NE(SharedOffset(ctx, Out(c)), a_offset);
  EXPECT_NE(SharedOffset(ctx, Out(d)), a_offset);
  EXPECT_EQ(SharedOffset(ctx, Out(e)), a_offset);
}

// Planning twice without preparing again has to reproduce every offset. They are measured from the
// arena start because the second plan may place the arena at another address. The persistent
// contents are lost, since each plan zeroes them.
TEST(AllocateMemoryTest, SecondPlanGivesTheSameOffsetsAndZeroedState) {
  Net net;
  TestOp* in = net.Add("in", {}, {{MemoryType::kPersistent, 20}});
  TestOp* a =
      net.Add("a", {Out(in)}, {kShared64}, {{MemoryType::kPersistent, 16}});
  TestOp* b = net.Add("b", {Out(a)}, {kShared64});
  Context ctx(nullptr);
  net.Plan(&ctx);
  std::vector<long> offsets;
  for (Node* n : net.order()) {
    offsets.push_back(
        ctx.GetTensor(Out(static_cast<TestOp*>(n)))->data<char>() -
        ctx.arena());
  }
  const long state_offset =
      ctx.GetTensor(a->internal_edges()[0])->data<char>() - ctx.arena();
  // in holds 20 floats, 80 bytes padded to 128, and a's internal state 16 floats, exactly 64.
  EXPECT_EQ(ctx.persistent_size(), 128 + 64);
  for (const Edge* e : {Out(in), a->internal_edges()[0]}) {
    Tensor* t = ctx.GetTensor(e);
    memset(t->raw_data(), 0x5a, t->NumBytes());
  }

  ctx.AllocateMemory(net.order());
  for (size_t i = 0; i < net.order().size(); ++i) {
    EXPECT_EQ(
        ctx.GetTensor(Out(static_cast<TestOp*>(net.order()[i])))->data<char>() -
            ctx.arena(),
        offsets[i]);
  }
  EXPECT_EQ(ctx.GetTensor(a->internal_edges()[0])->data<char>() - ctx.arena(),
            state_offset);
  const std::vector<char> zeros(ctx.persistent_size(), 0);
  EXPECT_EQ(memcmp(ctx.arena(), zeros.data(), zeros.size()), 0);
  (void)b;
}

// Lifetime of a produced edge: from its producer's position to that of the
// last node referencing it (the producer's own when nobody does).
struct Planned {
  const Tensor* tensor;
  int first;
  int last;
};

class RandomGraphTest : public ::testing::TestWithParam<int> {};

// Builds 50 nodes with random inputs, kinds and forms, plans them twice and compares each pair of
// tensors. No offset is predicted, so the test accepts whatever placement the planner picks as
// long as tensors in use together stay apart.
TEST_P(RandomGraphTest, LiveTensorsNeverShareABlockAndAllPartsAreAligned) {
  std::mt19937 gen(GetParam());
  auto draw = [&gen](int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(gen);
  };
  constexpr int kNodes = 50;
  // Nodes are made by hand so that some tensors are quantised int8 or
  // block-sparse; each node's hook declares what was drawn for it.
  struct Spec {
    int kind;
    int rows;
    int cols;
    int form;  // 0 float, 1 quantised int8, 2 block-sparse int8
  };
  std::vector<std::unique_ptr<TestOp>> nodes;
  std::vector<std::unique_ptr<EdgeRef>> extra;
  std::vector<Node*> order;
  std::vector<Edge*> edges;
  for (int i = 0; i < kNodes; ++i) {
    std::vector<Edge*> inputs;
    // The first node has nothing to read. Later ones draw from edges that exist already, which
    // keeps creation order a valid execution order, and may draw one edge twice.
    const int num_inputs = edges.empty() ? 0 : draw(1, 3);
    for (int k = 0; k < num_inputs; ++k) {
      inputs.push_back(edges[draw(0, static_cast<int>(edges.size()) - 1)]);
    }
    TestOp::Params p;
    p.num_outputs = draw(1, 2);
    p.num_internal = draw(0, 4) == 0 ? 1 : 0;
    std::vector<Spec> specs;
    for (int k = 0; k < p.num_outputs + p.num_internal; ++k) {
      const int kind =
          draw(0, 6) == 0 ? MemoryType::kPersistent : MemoryType::kShared;
      const int form = draw(0, 5) == 0 ? draw(1, 2) : 0;
      specs.push_back({kind, 16 * draw(1, 4), draw(1, 40), form});
    }
    nodes.push_back(
        std::make_unique<TestOp>("n" + std::to_string(i), inputs, p));
    TestOp* op = nodes.back().get();
    op->prepare_hook = [specs](TestOp* self, Context* ctx) {
      std::vector<Edge*> produced = self->outputs();
      produced.insert(produced.end(), self->internal_edges().begin(),
                      self->internal_edges().end());
      for (size_t k = 0; k < produced.size(); ++k) {
        const Spec& s = specs[k];
        const int dtype = s.form == 0 ? DataType::kFloat32 : DataType::kInt8;
        Tensor* t = ctx->AllocateTensor(produced[k], false, dtype,
                                        {s.rows, s.cols}, s.kind, s.form == 2);
        if (s.form != 0) t->set_quantized(true);
        if (s.form == 2) {
          // Half of the rows / 16 * cols blocks, rounded down: 32 x 5 gives 5 of 10, and 16 x 1
          // gives 0, so a sparse tensor without blocks can occur too.
          static_cast<SparseTensor*>(t)->SetNumBlocks(s.rows / 16 * s.cols / 2);
        }
      }
    };
    op->SetOrder(i + 1);
    order.push_back(op);
    for (Edge* e : op->outputs()) edges.push_back(e);
  }
  // A few references as the graph appends them, to a later node.
  for (int k = 0; k < 5; ++k) {
    const int reader = draw(kNodes / 2, kNodes - 1);
    Edge* e = edges[draw(0, static_cast<int>(edges.size()) / 2)];
    extra.push_back(std::make_unique<EdgeRef>(order[reader]));
    extra.back()->Reset(e);
    order[reader]->mutable_inputs()->push_back(extra.back().get());
  }

  Context ctx(nullptr);
  for (Node* n : order) n->Prepare(&ctx);
  ctx.AllocateMemory(order);
  memset(ctx.arena(), 0x77, ctx.arena_size());  // state of a finished run
  ctx.AllocateMemory(order);

  std::vector<Planned> planned;
  for (int i = 0; i < kNodes; ++i) {
    std::vector<Edge*> produced = order[i]->outputs();
    produced.insert(produced.end(), order[i]->internal_edges().begin(),
                    order[i]->internal_edges().end());
    for (Edge* e : produced) {
      int last = i;
      // Orders count from 1 and positions from 0, hence the subtraction. The references include
      // the extra ones, and an edge without any keeps its producer's position.
      for (EdgeRef* ref : e->refs())
        last = std::max(last, ref->owner()->order() - 1);
      planned.push_back({ctx.GetTensor(e), i, last});
    }
  }
  const char* shared = ctx.shared_region();
  for (size_t x = 0; x < planned.size(); ++x) {
    const Tensor* t = planned[x].tensor;
    const char* begin = t->data<char>();
    const bool persistent = t->memory_type() == MemoryType::kPersistent;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(begin) % 64, 0u);
    if (t->quantized()) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(t->scales()) % 64, 0u);
    }
    if (auto* s = dynamic_cast<const SparseTensor*>(t)) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(s->indices()) % 64, 0u);
    }
    if (persistent) {
      EXPECT_LE(begin + t->BufferSize(), ctx.arena() + ctx.persistent_size());
    } else {
      EXPECT_GE(begin, shared);
      EXPECT_LE(begin + t->BufferSize(), shared + ctx.shared_size());
    }
    for (size_t y = x + 1; y < planned.size(); ++y) {
      const Tensor* u = planned[y].tensor;
      const bool both_shared =
          !persistent && u->memory_type() == MemoryType::kShared;
      // Both ends count: lifetimes [3, 5] and [5, 7] overlap, because node 5 reads the first
      // tensor while it writes the second.
      const bool live_together = planned[x].first <= planned[y].last &&
                                 planned[y].first <= planned[x].last;
      // Only such a pair may overlap. With a persistent tensor in the pair the lifetimes do not
      // matter, because its bytes have to survive the whole run.
      if (both_shared && !live_together) continue;
      const char* ub = u->data<char>();
      const bool disjoint =
          begin + t->BufferSize() <= ub || ub + u->BufferSize() <= begin;
      EXPECT_TRUE(disjoint)
          << t->edge()->name() << " and " << u->edge()->name();
    }
  }
  const std::vector<char> zeros(ctx.persistent_size(), 0);
  EXPECT_EQ(memcmp(ctx.arena(), zeros.data(), zeros.size()), 0);
}

// Range excludes its end, so the seeds are 1 to 20.
INSTANTIATE_TEST_SUITE_P(Seeds, RandomGraphTest, ::testing::Range(1, 21));

// EXPECT_EXIT runs the call in a child process and matches its error output. The pattern ends in
// $, so nothing may follow the message.
TEST(ContextDeathTest, MissingTensorNamesTheEdge) {
  TestOp n("layer", {}, TestOp::Params());
  Context ctx(nullptr);
  EXPECT_EXIT(ctx.GetTensor(Out(&n)), ::testing::ExitedWithCode(1),
              "Check failed at nimra/core/context:[0-9]+ Can not find "
              "layer:0 tensor in context\\.\n$");
}

TEST(ContextDeathTest, PlannerRefusesTensorsWithoutTypeOrShape) {
  struct Case {
    int dtype;
    std::vector<int> dims;
    int kind;
    const char* text;
  };
  // The last case needs the dims looked at one by one: -1 times -1 is 1 element, a plausible size
  // of 4 bytes, so a check of the total size alone would miss it.
  const Case cases[] = {
      {DataType::kUnknown,
       {8, 3},
       MemoryType::kShared,
       "with dims \\(8,3\\) and element size -1"},
      {DataType::kFloat32,
       {-1, 80},
       MemoryType::kPersistent,
       "with dims \\(-1,80\\) and element size 4"},
      {DataType::kFloat32,
       {-1, -1},
       MemoryType::kShared,
       "with dims \\(-1,-1\\) and element size 4"},
  };
  for (const Case& c : cases) {
    Net net;
    TestOp* in = net.Add("input", {}, {kShared64});
    in->prepare_hook = nullptr;
    Context ctx(nullptr);
    ctx.AllocateTensor(Out(in), false, c.dtype, c.dims, c.kind, false);
    EXPECT_EXIT(ctx.AllocateMemory(net.order()), ::testing::ExitedWithCode(1),
                std::string("Check failed at nimra/core/context:[0-9]+ Can "
                            "not plan tensor input:0 ") +
                    c.text + ": its data type or shape is not set\\.\n$");
  }
}

// Each tensor of 1500000000 bytes fits a 32-bit size, and being a multiple of 64 it needs no
// padding. The sum of 3000000000 exceeds 2147483647, so the message names b, which crosses the
// limit.
TEST(ContextDeathTest, ArenaBeyond32BitsIsRefused) {
  Net net;
  TestOp* a = net.Add("a", {}, {kShared64});
  TestOp* b = net.Add("b", {}, {kShared64});
  Context ctx(nullptr);
  for (TestOp* n : {a, b}) {
    ctx.AllocateTensor(Out(n), false, DataType::kChar, {1500000000},
                       MemoryType::kPersistent, false);
  }
  EXPECT_EXIT(ctx.AllocateMemory(net.order()), ::testing::ExitedWithCode(1),
              "Can not plan tensor b:0 with dims \\(1500000000\\): the arena "
              "of 3000000000 persistent and 0 shared bytes does not fit 32 "
              "bits\\.\n$");
}

}  // namespace
}  // namespace nimra
}  // namespace zelvar
