/*
 * Checks that an output node shows its input's buffer without copying and keeps that buffer from
 * being reused. Most tests declare a Source with a chosen memory type, attach one or more outputs
 * and call PrepareAndRun, then inspect memory types and raw pointers in the Context. The last two
 * cover repeated preparation with new dims, and loading and saving.
 */
#include "nimra/ops/output.h"

#include <gtest/gtest.h>

#include <cereal/archives/binary.hpp>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "nimra/core/context.h"
#include "nimra/core/node_for_test.h"
#include "nimra/core/tensor.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

// A producer whose output tensor the test declares with a given kind.
struct Source {
  // Takes order 1, so the nodes attached by the tests are numbered from 2.
  explicit Source(int kind, std::vector<int> dims = {2, 3})
      : op("x", {}, TestOp::Params()) {
    // Captured by value, because the hook runs in Prepare, after the constructor's parameters are
    // gone.
    op.prepare_hook = [kind, dims](TestOp* self, Context* ctx) {
      ctx->AllocateTensor(self->outputs()[0], false, DataType::kFloat32, dims,
                          kind, false);
    };
    op.SetOrder(1);
  }
  Edge* edge() { return op.outputs()[0]; }
  TestOp op;
};

// Prepares, plans and runs the nodes in the given order, with the source's
// bytes set to 0, 1, 2, ... after the plan.
void PrepareAndRun(Context* ctx, Source* source,
                   const std::vector<Node*>& order) {
  // Every node is prepared before the plan is made, since Output's Prepare may turn a shared input
  // persistent and the plan has to see that.
  for (Node* n : order) n->Prepare(ctx);
  ctx->AllocateMemory(order);
  Tensor* x = ctx->GetTensor(source->edge());
  // An external tensor's bytes belong to the test, so they are left as bound.
  if (x->memory_type() != MemoryType::kExternal) {
    for (int i = 0; i < x->NumElements(); ++i) x->data<float>()[i] = i;
  }
  for (Node* n : order) n->Eval(ctx);
}

TEST(OutputTest, SharedInputBecomesPersistentAndIsShown) {
  Source source(MemoryType::kShared);
  Output out("out", source.edge());
  out.SetOrder(2);
  Context ctx(nullptr);
  PrepareAndRun(&ctx, &source, {&source.op, &out});
  Tensor* x = ctx.GetTensor(source.edge());
  Tensor* y = ctx.GetTensor(out.outputs()[0]);
  EXPECT_EQ(x->memory_type(), MemoryType::kPersistent);
  EXPECT_EQ(y->memory_type(), MemoryType::kExternal);
  EXPECT_EQ(y->dims(), x->dims());
  EXPECT_EQ(y->dtype(), DataType::kFloat32);
  // Comparing pointers, not values, proves that nothing was copied.
  EXPECT_EQ(y->raw_data(), x->raw_data());
  EXPECT_EQ(y->data<float>()[5], 5.0f);
}

TEST(OutputTest, PersistentOrExternalInputKeepsItsKind) {
  for (int kind : {MemoryType::kPersistent, MemoryType::kExternal}) {
    Source source(kind);
    Output out("out", source.edge());
    out.SetOrder(2);
    Context ctx(nullptr);
    std::vector<float> bound = {9, 8, 7, 6, 5, 4};
    // A first preparation by hand declares the tensor, so there is something to bind the data to;
    // PrepareAndRun then prepares the nodes again.
    for (Node* n : std::vector<Node*>{&source.op, &out}) n->Prepare(&ctx);
    ctx.GetTensor(source.edge())->set_data(bound.data());
    PrepareAndRun(&ctx, &source, {&source.op, &out});
    Tensor* x = ctx.GetTensor(source.edge());
    Tensor* y = ctx.GetTensor(out.outputs()[0]);
    EXPECT_EQ(x->memory_type(), kind);
    EXPECT_EQ(y->raw_data(), x->raw_data());
    // Element 1 is 8 from the bound vector for the external source, and 1 from the 0, 1, 2, ...
    // fill for the persistent one.
    EXPECT_EQ(y->data<float>()[1], kind == MemoryType::kExternal ? 8.0f : 1.0f);
  }
}

TEST(OutputTest, TwoOutputsOfOneInputShowTheSameBytes) {
  Source source(MemoryType::kShared);
  Output a("a", source.edge());
  Output b("b", source.edge());
  a.SetOrder(2);
  b.SetOrder(3);
  Context ctx(nullptr);
  PrepareAndRun(&ctx, &source, {&source.op, &a, &b});
  EXPECT_EQ(ctx.GetTensor(a.outputs()[0])->raw_data(),
            ctx.GetTensor(b.outputs()[0])->raw_data());
  // One persistent buffer for the input, not two.
  EXPECT_EQ(ctx.persistent_size(), ctx.GetTensor(source.edge())->BufferSize());
}

TEST(OutputTest, ExtraReferencePromotesTheAliasedBuffer) {
  Source source(MemoryType::kShared);
  // v shows x's bytes as an aliasing operator would; the graph appends a
  // reference to x after the Output's own.
  TestOp v("v", {source.edge()}, TestOp::Params(), OpType::kReshape);
  // Declared external with dims {6}: the same six elements as the source's {2, 3}, with no buffer
  // of its own.
  v.prepare_hook = [](TestOp* self, Context* ctx) {
    ctx->AllocateTensor(self->outputs()[0], false, DataType::kFloat32, {6},
                        MemoryType::kExternal, false);
  };
  v.eval_hook = [&source](const TestOp* self, Context* ctx) {
    ctx->GetTensor(self->outputs()[0])
        ->set_data(ctx->GetTensor(source.edge())->raw_data());
  };
  v.SetOrder(2);
  Output out("out", v.outputs()[0]);
  out.SetOrder(3);
  EdgeRef extra(&out);
  extra.Reset(source.edge());
  // Has to be in place before Prepare. Through its own input the node reaches only v, which is
  // external, so without this reference the source's buffer would stay shared and open to reuse.
  out.mutable_inputs()->push_back(&extra);
  Context ctx(nullptr);
  PrepareAndRun(&ctx, &source, {&source.op, &v, &out});
  EXPECT_EQ(ctx.GetTensor(source.edge())->memory_type(),
            MemoryType::kPersistent);
  EXPECT_EQ(ctx.GetTensor(v.outputs()[0])->memory_type(),
            MemoryType::kExternal);
  EXPECT_EQ(ctx.GetTensor(out.outputs()[0])->raw_data(),
            ctx.GetTensor(source.edge())->raw_data());
  // The dims follow v, the direct input, not the tensor that owns the bytes.
  EXPECT_EQ(ctx.GetTensor(out.outputs()[0])->dims(), (std::vector<int>{6}));
}

TEST(OutputTest, EmptyInputAfterANonEmptyOneGivesAnEmptyOutput) {
  std::vector<int> dims = {4, 3};
  TestOp x("x", {}, TestOp::Params());
  // Captures dims by reference, so assigning {0, 3} below changes what the second Prepare
  // declares.
  x.prepare_hook = [&dims](TestOp* self, Context* ctx) {
    Tensor* t =
        ctx->AllocateTensor(self->outputs()[0], false, DataType::kFloat32, dims,
                            MemoryType::kShared, false);
    SetEmptyAxes(t, dims);
  };
  Output out("out", x.outputs()[0]);
  Context ctx(nullptr);
  x.Prepare(&ctx);
  out.Prepare(&ctx);
  dims = {0, 3};
  x.Prepare(&ctx);
  out.Prepare(&ctx);
  // The second preparation must replace the earlier 12 elements; no memory is planned or evaluated
  // here.
  EXPECT_EQ(ctx.GetTensor(out.outputs()[0])->NumElements(), 0);
  EXPECT_EQ(ctx.GetTensor(out.outputs()[0])->dims(), (std::vector<int>{0, 3}));
}

TEST(OutputTest, LoadReadsNothingAndTakesTheFirstInput) {
  Source source(MemoryType::kShared);
  TestOp other("other", {}, TestOp::Params());
  // The stream is empty, so an attempt to read from the archive would make cereal throw.
  std::istringstream in("");
  cereal::BinaryInputArchive archive(in);
  Output out(archive, "out", {source.edge(), other.outputs()[0]});
  ASSERT_EQ(out.inputs().size(), 1u);
  EXPECT_EQ(out.inputs()[0]->edge(), source.edge());
  // The order index is -1 because SetOrder was not called on this node.
  EXPECT_EQ(out.ToString(), "out\nOp: kOutput\nOrder Index: -1\nx: x:0(ref)");
  Bytes want;
  // Op type, name, input count and one reference, with no fields of its own after them.
  want.I32(OpType::kOutput).Str("out").U64(1).Str("x:0");
  EXPECT_EQ(Saved(out), want.data);
}

}  // namespace
}  // namespace ops
}  // namespace nimra
}  // namespace zelvar
