// Test helpers of the two-input element-wise operators: an independent model
// of broadcasting that pairs every output element with the input elements it
// combines (by multi-index arithmetic), and a network x1, x2 -> op -> out run
// through a model file.
#ifndef NIMRA_OPS_BROADCAST_FOR_TEST_H_
#define NIMRA_OPS_BROADCAST_FOR_TEST_H_

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "nimra/core/interpreter_for_test.h"
#include "nimra/core/node_for_test.h"
#include "nimra/core/types.h"
#include "nimra/ops/const.h"
#include "nimra/ops/output.h"
#include "nimra/ops/placeholder.h"

namespace zelvar {
namespace nimra {
namespace ops {

// The output dims of broadcasting d1 against d2 and, per output element in
// row-major order, the flat indices of the x1 and x2 elements it combines.
// An input of fewer axes is aligned with the other's last axes; a size-1
// axis takes the other side's size, 0 included.
struct BroadcastPairs {
  std::vector<int> dims;
  std::vector<std::pair<int, int>> index;
};

inline BroadcastPairs PairBroadcastIndices(std::vector<int> d1,
                                           std::vector<int> d2) {
  const size_t rank = std::max(d1.size(), d2.size());
  d1.insert(d1.begin(), rank - d1.size(), 1);
  d2.insert(d2.begin(), rank - d2.size(), 1);
  BroadcastPairs pairs;
  int count = 1;
  for (size_t i = 0; i < rank; ++i) {
    pairs.dims.push_back(d1[i] == 1 ? d2[i] : d1[i]);
    count *= pairs.dims[i];
  }
  for (int flat = 0; flat < count; ++flat) {
    int rest = flat;
    int i1 = 0, i2 = 0, stride1 = 1, stride2 = 1;
    for (size_t k = rank; k-- > 0;) {
      const int at = rest % pairs.dims[k];
      rest /= pairs.dims[k];
      i1 += (d1[k] == 1 ? 0 : at) * stride1;
      i2 += (d2[k] == 1 ? 0 : at) * stride2;
      stride1 *= d1[k];
      stride2 *= d2[k];
    }
    pairs.index.emplace_back(i1, i2);
  }
  return pairs;
}

// Builds a two-input operator over its input edges.
using BinaryOpFactory = std::function<std::unique_ptr<Node>(Edge*, Edge*)>;

template <typename Op>
BinaryOpFactory MakeBinaryOp() {
  return [](Edge* a, Edge* b) { return std::make_unique<Op>("op", a, b); };
}

// Placeholders "x1" and "x2" -> op -> Output "out".
struct BinaryOpNet {
  BinaryOpNet(const BinaryOpFactory& make, int dtype1,
              const std::vector<int>& d1, int dtype2,
              const std::vector<int>& d2)
      : x1("x1", dtype1, d1),
        x2("x2", dtype2, d2),
        op(make(x1.outputs()[0], x2.outputs()[0])),
        out("out", op->outputs()[0]) {}
  std::unique_ptr<InterpreterForTest> Load() const {
    return std::make_unique<InterpreterForTest>(
        std::vector<const Node*>{&x1, &x2, op.get(), &out});
  }
  Placeholder x1;
  Placeholder x2;
  std::unique_ptr<Node> op;
  Output out;
};

// Runs the network on the given values; the output's dims go to *dims.
template <typename T, typename R>
std::vector<R> RunBinaryOpNet(const BinaryOpFactory& make, int dtype,
                              const std::vector<int>& d1,
                              const std::vector<T>& v1,
                              const std::vector<int>& d2,
                              const std::vector<T>& v2,
                              std::vector<int>* dims) {
  BinaryOpNet net(make, dtype, d1, dtype, d2);
  auto t = net.Load();
  t->PrepareAndReset();
  t->template Write<T>("x1", v1);
  t->template Write<T>("x2", v2);
  t->Run();
  *dims = t->tensor("out")->dims();
  return t->template Read<R>("out");
}

// Prepares the network (for death tests of Prepare's checks).
inline void PrepareBinaryOpNet(const BinaryOpFactory& make, int dtype1,
                               const std::vector<int>& d1, int dtype2,
                               const std::vector<int>& d2) {
  BinaryOpNet(make, dtype1, d1, dtype2, d2).Load()->PrepareAndReset();
}

// The message of the failed axis-0 check of x1 [2, ...] against x2
// [3, ...] in the unit `unit` ("nimra/ops/arithmetic"), as a death-test
// pattern.
inline std::string AxisZeroCheckPattern(const std::string& unit,
                                        const std::string& type_name) {
  return "Check failed at " + unit +
         ":[0-9]+ x1->dim\\(0\\): 2\nx2->dim\\(0\\): 3\nop\nOp: " + type_name +
         "\nOrder Index: [0-9]+\nx1: x1:0\\(ref\\)\n"
         "x2: x2:0\\(ref\\)\n\n$";
}

// The node text, record and constancy of a loaded two-input operator: no
// bytes after the common record, and a constant output exactly when both
// inputs are. `value` is four bytes of the inputs' type.
inline void ExpectBinaryOpContract(const BinaryOpFactory& make, int op_id,
                                   int dtype, const std::vector<char>& value) {
  BinaryOpNet net(make, dtype, {1}, dtype, {1});
  auto t = net.Load();
  Node* op = t->graph()->FindNode("op");
  EXPECT_EQ(op->type(), op_id);
  EXPECT_EQ(std::string(op->type_name()), kOpTypeNames[op_id]);
  EXPECT_EQ(op->ToString(),
            "op\nOp: " + std::string(kOpTypeNames[op_id]) + "\nOrder Index: " +
                std::to_string(op->order()) + "\nx1: x1:0(ref)\nx2: x2:0(ref)");
  EXPECT_EQ(Saved(*op),
            Bytes().I32(op_id).Str("op").U64(2).Str("x1:0").Str("x2:0").data);
  t->PrepareAndReset();
  EXPECT_FALSE(t->tensor("op")->is_const());

  Const k1("k1", dtype, {1}, value, {}, {});
  Const k2("k2", dtype, {1}, value, {}, {});
  Placeholder p("p", dtype, {1});
  std::unique_ptr<Node> both = make(k1.outputs()[0], k2.outputs()[0]);
  std::unique_ptr<Node> first = make(k1.outputs()[0], p.outputs()[0]);
  std::unique_ptr<Node> second = make(p.outputs()[0], k2.outputs()[0]);
  InterpreterForTest t_both({&k1, &k2, both.get()});
  t_both.PrepareAndReset();
  EXPECT_TRUE(t_both.tensor("op")->is_const());
  InterpreterForTest t_first({&k1, &p, first.get()});
  t_first.PrepareAndReset();
  EXPECT_FALSE(t_first.tensor("op")->is_const());
  InterpreterForTest t_second({&p, &k2, second.get()});
  t_second.PrepareAndReset();
  EXPECT_FALSE(t_second.tensor("op")->is_const());
}

// Random shape pairs that broadcast: equal ranks 1 to 4 with size-1 axes on
// either side, and a single-axis input against a higher-rank one's last axis.
inline std::vector<std::pair<std::vector<int>, std::vector<int>>>
RandomBroadcastShapes(int count, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> rank_of(1, 4), size_of(2, 4), pick(0, 3);
  std::vector<std::pair<std::vector<int>, std::vector<int>>> shapes;
  for (int c = 0; c < count; ++c) {
    const int rank = rank_of(rng);
    std::vector<int> d1, d2;
    for (int i = 0; i < rank; ++i) {
      const int size = size_of(rng);
      const int choice =
          pick(rng);  // 0: equal, 1: x1 is 1, 2: x2 is 1, 3: both
      d1.push_back(choice == 1 || choice == 3 ? 1 : size);
      d2.push_back(choice == 2 || choice == 3 ? 1 : size);
    }
    if (rank > 1 && c % 4 == 0) d2 = {d1.back()};  // a row
    if (rank > 1 && c % 4 == 1) d2 = {1};          // a single value
    if (rank > 1 && c % 8 == 2) d1 = {d2.back()};  // a row on the left
    shapes.emplace_back(d1, d2);
  }
  return shapes;
}

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_OPS_BROADCAST_FOR_TEST_H_
