// Operators that run on every streaming chunk must not allocate in Eval. A
// program of its own, since it replaces the global allocation functions to
// count every allocation.
#include <gtest/gtest.h>

#include <vector>

#include "base/allocation_counter_for_test.h"
#include "nimra/core/interpreter_for_test.h"
#include "nimra/ops/output.h"
#include "nimra/ops/placeholder.h"
#include "nimra/ops/seq2col.h"
#include "nimra/ops/ss_seq2col.h"
#include "nimra/ops/subsampling.h"
#include "nimra/ops/tdnnf_cache.h"

namespace zelvar {
namespace nimra {
namespace ops {
namespace {

using ::zelvar::test_support::g_allocations;

// Prepares, then counts the allocations of `runs` runs, frame k holding k
// in its first value.
long AllocationsInRuns(InterpreterForTest* t, int runs) {
  t->PrepareAndReset();
  Interpreter* interpreter = t->interpreter();
  Tensor* x = t->tensor("in");
  const long before = g_allocations.load();
  for (int k = 0; k < runs; ++k) {
    x->data<float>()[0] = static_cast<float>(k);
    interpreter->Run();
  }
  return g_allocations.load() - before;
}

TEST(RunAllocationTest, SpliceAndSubsamplingRunsAllocateNothing) {
  Placeholder in("in", DataType::kFloat32, {1, 5});
  Seq2Col splice("s", in.outputs()[0], 3, 4);
  Subsampling sub("sub", splice.outputs()[0], 2, 1);
  Output out("out", sub.outputs()[0]);
  InterpreterForTest t({&in, &splice, &sub, &out});
  EXPECT_EQ(AllocationsInRuns(&t, 50), 0);
  // The runs did splice: the window's first value is that of frame
  // 49 − 3·3 = 40.
  EXPECT_EQ(t.tensor("out")->NumElements(), 10);
  EXPECT_EQ(t.tensor("out")->data<float>()[0], 40.0f);
}

TEST(RunAllocationTest, SubsampledSpliceAndCacheRunsAllocateNothing) {
  Placeholder in("in", DataType::kFloat32, {2, 1, 3});
  SSSeq2Col splice("s", in.outputs()[0], 2, 3, {true, false, false},
                   {true, false, true}, true);
  TdnnfCache cache("c", splice.outputs()[0], {0, 3, -6}, {1, 0, 1},
                   {{1, 1, 0}, {0, 0, 1}, {1, 0, 1}});
  Output out0("out0", cache.outputs()[0]);
  Output out2("out2", cache.outputs()[2]);
  InterpreterForTest t({&in, &splice, &cache, &out0, &out2});
  EXPECT_EQ(AllocationsInRuns(&t, 50), 0);
  EXPECT_EQ(t.tensor("out2")->dims(), (std::vector<int>{2, 2, 9}));
}

}  // namespace
}  // namespace ops
}  // namespace nimra
}  // namespace zelvar
