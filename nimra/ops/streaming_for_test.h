// Test helpers of the streaming operators that keep a ring of sequence
// positions (TdnnfCache, SSSeq2Col): a model of what such a ring shows for
// each position of the whole stream, and a loaded network Placeholder "in"
// -> op -> one Output "out<j>" per output of the op, run chunk by chunk on
// any interpreter of its graph.
#ifndef NIMRA_OPS_STREAMING_FOR_TEST_H_
#define NIMRA_OPS_STREAMING_FOR_TEST_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "nimra/core/interpreter.h"
#include "nimra/core/interpreter_for_test.h"
#include "nimra/core/tensor.h"
#include "nimra/ops/output.h"
#include "nimra/ops/placeholder.h"

namespace zelvar {
namespace nimra {
namespace ops {

// The rows of a stream's positions as a ring of `ring_rows` rows shows them:
// position s takes the next input row when flags[s mod S] is set; an
// unflagged position shows what its ring row last held, which is position
// s - ring_rows; positions before the stream's start are rows of zeros.
class RingSequenceForTest {
 public:
  RingSequenceForTest(std::vector<bool> flags, int64_t ring_rows, int d)
      : flags_(std::move(flags)), ring_rows_(ring_rows), d_(d) {}

  // Appends `positions` positions, taking rows from `rows` in order.
  void Append(const std::vector<float>& rows, int64_t positions) {
    size_t next = 0;
    for (int64_t i = 0; i < positions; ++i) {
      const int64_t s = static_cast<int64_t>(rows_.size());
      if (flags_[s % flags_.size()]) {
        rows_.emplace_back(rows.begin() + next, rows.begin() + next + d_);
        next += d_;
      } else {
        rows_.push_back(Row(s - ring_rows_));
      }
    }
  }
  std::vector<float> Row(int64_t s) const {
    return s < 0 ? std::vector<float>(d_, 0.0f) : rows_[s];
  }
  int64_t size() const { return static_cast<int64_t>(rows_.size()); }

 private:
  std::vector<bool> flags_;
  int64_t ring_rows_;
  int d_;
  std::vector<std::vector<float>> rows_;
};

// Builds the operator under test over its input edge.
using StreamingOpFactory = std::function<std::unique_ptr<Node>(Edge*)>;

class StreamingNetForTest {
 public:
  StreamingNetForTest(const std::vector<int>& in_dims,
                      const StreamingOpFactory& make)
      : in_("in", DataType::kFloat32, in_dims), op_(make(Out(&in_))) {
    std::vector<const Node*> nodes = {&in_, op_.get()};
    for (size_t j = 0; j < op_->outputs().size(); ++j) {
      outs_.push_back(std::make_unique<Output>("out" + std::to_string(j),
                                               op_->outputs()[j]));
      nodes.push_back(outs_.back().get());
    }
    t_ = std::make_unique<InterpreterForTest>(nodes);
    t_->PrepareAndReset();
  }

  InterpreterForTest& t() { return *t_; }
  // One more interpreter of the same graph, prepared and reset.
  std::unique_ptr<Interpreter> NewInterpreter() {
    auto interpreter = std::make_unique<Interpreter>(t_->graph());
    interpreter->Prepare();
    interpreter->Reset();
    return interpreter;
  }
  // The loaded operator's internal tensor i (0 the ring, 1 the position).
  Tensor* State(int i) {
    return t_->interpreter()->context()->GetTensor(
        t_->graph()->FindNode(op_->name())->internal_edges()[i]);
  }
  // Runs one chunk and returns every output's values.
  std::vector<std::vector<float>> Run(const std::vector<float>& x) {
    return Run(t_->interpreter(), x);
  }
  std::vector<std::vector<float>> Run(Interpreter* interpreter,
                                      const std::vector<float>& x) {
    Tensor* in = interpreter->GetTensor("in");
    EXPECT_EQ(static_cast<size_t>(in->NumBytes()), x.size() * sizeof(float));
    in->CopyFrom(x.data(), 0);
    interpreter->Run();
    std::vector<std::vector<float>> outputs;
    for (size_t j = 0; j < outs_.size(); ++j) {
      const Tensor* y = interpreter->GetTensor("out" + std::to_string(j));
      outputs.emplace_back(y->NumBytes() / sizeof(float));
      y->CopyTo(outputs.back().data(), 0);
    }
    return outputs;
  }

 private:
  Placeholder in_;
  std::unique_ptr<Node> op_;
  std::vector<std::unique_ptr<Output>> outs_;
  std::unique_ptr<InterpreterForTest> t_;
};

// n values, small integers (exact in float) from a seeded generator.
inline std::vector<float> StreamingRows(size_t n, std::mt19937* gen) {
  std::uniform_int_distribution<int> value(-99, 99);
  std::vector<float> v(n);
  for (float& f : v) f = static_cast<float>(value(*gen));
  return v;
}

}  // namespace ops
}  // namespace nimra
}  // namespace zelvar

#endif  // NIMRA_OPS_STREAMING_FOR_TEST_H_
