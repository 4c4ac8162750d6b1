/*
 * Checks SimpleModel against two nets: a recurrent one, whose output shows which interpreter
 * served a call and whether its state was kept, and a stateless dense one for sizes and threads.
 * SimpleFrom loads a model from a net's bytes, SimpleForms lets one test go through the three
 * Inference overloads, and SimpleLstmTracker replays the expected state of each interpreter. The
 * tracker is right only if it sees the same calls in the same order as the pool hands out
 * interpreters.
 */
#include "nimra/api/simple_model.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nimra/api/model_files_for_test.h"
#include "nimra/api/pooled_model_for_test.h"

namespace zelvar {
namespace nimra {
namespace {

constexpr int kSimpleT = 6, kSimpleD = 5, kSimpleH = 4, kSimpleO = 3;
constexpr int kSimpleRows = 2, kSimpleWidth = 8;

const LstmDenseNet& SimpleLstmNet() {
  static const LstmDenseNet net(kSimpleT, kSimpleD, kSimpleH, kSimpleO);
  return net;
}

const DenseStackNet& SimpleDenseNet() {
  static const DenseStackNet net(kSimpleRows, kSimpleWidth, 2);
  return net;
}

std::unique_ptr<SimpleModel> SimpleFrom(const std::string& bytes, int pool,
                                        const std::string& input = "x",
                                        const std::string& output = "y") {
  std::istringstream in(bytes);
  return std::make_unique<SimpleModel>(in, input, output, pool);
}

std::vector<int> SimpleLstmDims(int T) { return {T, 1, kSimpleD}; }

// One of the three Inference forms, returning `count` output values.
struct SimpleForm {
  const char* name;
  // The input comes by value because the two-pointer overload takes a non-const float*. The last
  // argument is the expected number of output values, which the pointer forms do not report.
  std::function<std::vector<float>(SimpleModel*, const std::vector<int>&,
                                   std::vector<float>, size_t)>
      run;
};

const std::vector<SimpleForm>& SimpleForms() {
  static const std::vector<SimpleForm> forms = {
      {"vector",
       [](SimpleModel* m, const std::vector<int>& dims, std::vector<float> x,
          size_t) { return m->Inference(dims, x); }},
      {"pointer",
       [](SimpleModel* m, const std::vector<int>& dims, std::vector<float> x,
          size_t count) {
         const float* y =
             m->Inference(dims, static_cast<const float*>(x.data()));
         return std::vector<float>(y, y + count);
       }},
      {"two pointers",
       [](SimpleModel* m, const std::vector<int>& dims, std::vector<float> x,
          size_t count) {
         // One extra element holds -7 as a guard: for 18 outputs the buffer has 19, and an overrun
         // by one shows as a changed last value.
         std::vector<float> y(count + 1, -7.f);
         m->Inference(dims, x.data(), y.data());
         EXPECT_EQ(y.back(), -7.f) << "written past the output";
         y.pop_back();
         return y;
       }},
  };
  return forms;
}

// Follows the recurrent state of each interpreter of a stateful model as
// the calls reach it: a call with the dims the interpreter last ran with
// continues its state, a call with other dims starts from zeros.
class SimpleLstmTracker {
 public:
  // Starts at the declared 6 steps with zero state, as the model's constructor leaves each
  // interpreter, so a first call with 6 steps counts as a continuation.
  explicit SimpleLstmTracker(int interpreters)
      : T_(interpreters, kSimpleT),
        h_(interpreters, std::vector<double>(kSimpleH, 0.0)),
        c_(interpreters, std::vector<double>(kSimpleH, 0.0)) {}

  // Call this once for each model call, since it hands Reference the stored states by pointer to
  // be carried on. The step count comes from the input: 20 values / 5 = 4 steps.
  std::vector<double> Expect(int interpreter, const std::vector<float>& x) {
    const int T = static_cast<int>(x.size()) / kSimpleD;
    if (T != T_[interpreter]) {
      T_[interpreter] = T;
      h_[interpreter].assign(kSimpleH, 0.0);
      c_[interpreter].assign(kSimpleH, 0.0);
    }
    return SimpleLstmNet().Reference(x, &h_[interpreter], &c_[interpreter]);
  }

 private:
  std::vector<int> T_;
  std::vector<std::vector<double>> h_, c_;
};

TEST(SimpleModelTest, SameDimsCarryTheStateOtherDimsStartFromZero) {
  for (const SimpleForm& form : SimpleForms()) {
    auto model = SimpleFrom(SimpleLstmNet().bytes, 1);
    SimpleLstmTracker tracker(1);
    int seed = 0;
    // The second and fourth calls continue a state. The third, fifth and sixth start from zero;
    // the fifth shows that going back to 6 steps does not bring the old state back.
    for (int T : {kSimpleT, kSimpleT, 4, 4, kSimpleT, 9}) {
      const std::vector<float> x = PooledTestValues(T * kSimpleD, ++seed, 1.0f);
      const std::vector<double> want = tracker.Expect(0, x);
      ExpectNearReference(
          form.run(model.get(), SimpleLstmDims(T), x, want.size()), want,
          std::string(form.name) + " T=" + std::to_string(T));
    }
  }
}

TEST(SimpleModelTest, EachInterpreterKeepsThePlanOfItsLastShape) {
  auto model = SimpleFrom(SimpleLstmNet().bytes, 2);
  SimpleLstmTracker tracker(2);
  // The pool hands out the interpreter idle for longest: 0, 1, 0, 1, ...
  const std::vector<float> x4 = PooledTestValues(4 * kSimpleD, 1, 1.0f);
  const std::vector<float> x7 = PooledTestValues(7 * kSimpleD, 2, 1.0f);
  ExpectNearReference(model->Inference(SimpleLstmDims(4), x4),
                      tracker.Expect(0, x4), "T=4 on the first");
  ExpectNearReference(model->Inference(SimpleLstmDims(7), x7),
                      tracker.Expect(1, x7), "T=7 on the second");
  // Reading the output dims also takes an interpreter from the pool. The two calls move the turn
  // on by two, so the next Inference meets the first interpreter again.
  EXPECT_EQ(model->GetOutputDims(), (std::vector<int>{4, 1, kSimpleO}));
  EXPECT_EQ(model->GetOutputDims(), (std::vector<int>{7, 1, kSimpleO}));
  // Each shape meets its own interpreter again and continues its state.
  ExpectNearReference(model->Inference(SimpleLstmDims(4), x4),
                      tracker.Expect(0, x4), "T=4 again");
  ExpectNearReference(model->Inference(SimpleLstmDims(7), x7),
                      tracker.Expect(1, x7), "T=7 again");
  // Still the declared 6 steps, though the interpreters last ran with 4 and 7: these dims come
  // from the placeholder, not from a tensor.
  EXPECT_EQ(model->GetInputDims(), SimpleLstmDims(kSimpleT));
}

// The warm-up prepared both interpreters for the declared dims: calls with
// those dims never reset them, so each continues its own state from zero.
TEST(SimpleModelTest, DeclaredDimsCauseNoReplanning) {
  TempModelFile file(SimpleLstmNet().bytes);
  SimpleModel model(file.path(), "x", "y", 2);
  EXPECT_EQ(model.GetInputDims(), SimpleLstmDims(kSimpleT));
  // This call uses up the first interpreter's turn, so call 0 below runs on the second. The
  // tracker's index is then only a label: both start from zero and alternate, which is all that
  // call % 2 needs.
  EXPECT_EQ(model.GetOutputDims(), (std::vector<int>{kSimpleT, 1, kSimpleO}));
  SimpleLstmTracker tracker(2);
  for (int call = 0; call < 6; ++call) {
    const std::vector<float> x =
        PooledTestValues(kSimpleT * kSimpleD, 10 + call, 1.0f);
    ExpectNearReference(model.Inference(SimpleLstmDims(kSimpleT), x),
                        tracker.Expect(call % 2, x),
                        "call " + std::to_string(call));
  }
}

// With one interpreter per processor, P calls each start from a zero state
// on a warmed interpreter; call P + 1 meets the first one again.
TEST(SimpleModelTest, PoolOfOnePerProcessorIsWarmedWhole) {
  // The same count that pool size -1 stands for. On a single processor the loop below does nothing
  // and the second call already continues the state.
  const int P = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  auto model = SimpleFrom(SimpleLstmNet().bytes, -1);
  const std::vector<float> x = PooledTestValues(kSimpleT * kSimpleD, 4, 1.0f);
  const std::vector<int> dims = SimpleLstmDims(kSimpleT);
  const std::vector<float> fresh = model->Inference(dims, x);
  ExpectNearReference(fresh, SimpleLstmNet().Reference(x), "first call");
  // Exact equality holds only while each call lands on an interpreter that has not run yet, which
  // is why the loop stops at P calls in all.
  for (int i = 1; i < P; ++i) EXPECT_EQ(model->Inference(dims, x), fresh) << i;
  SimpleLstmTracker tracker(1);
  tracker.Expect(0, x);
  ExpectNearReference(model->Inference(dims, x), tracker.Expect(0, x),
                      "second call on the first interpreter");
}

TEST(SimpleModelTest, LongerInputIsCutToTheDims) {
  auto model = SimpleFrom(SimpleDenseNet().bytes, 1);
  const std::vector<float> x = PooledTestValues(3 * kSimpleWidth, 5, 1.0f);
  std::vector<float> longer = x;
  // That makes 27 values for 3 * 8 = 24 places; the last three must have no effect on the output.
  longer.insert(longer.end(), {5.f, 6.f, 7.f});
  const std::vector<float> y = model->Inference({3, kSimpleWidth}, longer);
  ExpectNearReference(y, SimpleDenseNet().Reference(x), "3 rows");
  EXPECT_EQ(model->GetOutputDims(), (std::vector<int>{3, kSimpleWidth}));
}

// The pointer form's data belongs to the calling thread: other threads'
// calls, on the interpreter that served it too, leave it as it was.
TEST(SimpleModelTest, PointerKeepsItsValuesWhileOtherThreadsCall) {
  auto model = SimpleFrom(SimpleDenseNet().bytes, 1);
  const std::vector<int> dims = {kSimpleRows, kSimpleWidth};
  const std::vector<float> x =
      PooledTestValues(kSimpleRows * kSimpleWidth, 6, 1.0f);
  // y points into this thread's buffer, so the test must not call the pointer form here again
  // before the final comparison.
  const float* y = model->Inference(dims, x.data());
  const std::vector<double> want = SimpleDenseNet().Reference(x);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run; model and
    // dims outlive the threads, which are joined below.
    threads.emplace_back([&model, &dims, t] {
      for (int i = 0; i < 50; ++i) {
        const std::vector<float> other =
            PooledTestValues(kSimpleRows * kSimpleWidth, 100 + t * 50 + i, 2.f);
        if (i % 2 == 0) {
          model->Inference(dims, other.data());
        } else {
          model->Inference(dims, other);
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  ExpectNearReference(std::vector<float>(y, y + want.size()), want,
                      "after the other threads");
}

// Stateless graph: which interpreter serves a call does not matter, whatever
// the shapes of the calls before it.
TEST(SimpleModelTest, ThreadsGetTheirSingleThreadResults) {
  for (int pool : {1, 2}) {
    auto model = SimpleFrom(SimpleDenseNet().bytes, pool);
    std::vector<std::vector<float>> inputs;
    for (int t = 0; t < 8; ++t) {
      // The row counts run 1, 2, 3, 4, 1, 2, 3, 4, so a thread can meet an interpreter last
      // planned for another shape.
      inputs.push_back(
          PooledTestValues((1 + t % 4) * kSimpleWidth, 40 + t, 1.f));
    }
    auto dims = [](const std::vector<float>& x) {
      return std::vector<int>{static_cast<int>(x.size()) / kSimpleWidth,
                              kSimpleWidth};
    };
    const auto by_vector = [&](const std::vector<float>& x) {
      return model->Inference(dims(x), x);
    };
    const auto by_pointer = [&](const std::vector<float>& x) {
      const float* y = model->Inference(dims(x), x.data());
      // Output and input have the same size in this net, so x.size() also counts the outputs.
      return std::vector<float>(y, y + x.size());
    };
    EXPECT_EQ(ThreadedMismatches(inputs, by_vector), std::vector<int>(8, 0))
        << "vector form, pool " << pool;
    EXPECT_EQ(ThreadedMismatches(inputs, by_pointer), std::vector<int>(8, 0))
        << "pointer form, pool " << pool;
  }
}

TEST(SimpleModelDeathTest, WrongNamesShowAtTheirFirstUse) {
  // The constructor stores the names without looking them up, so this model loads; the call fails
  // when it fetches the output tensor after the run.
  auto model = SimpleFrom(SimpleDenseNet().bytes, 1, "x", "nope");
  const std::vector<float> x(kSimpleRows * kSimpleWidth, 0.f);
  EXPECT_EXIT(model->Inference({kSimpleRows, kSimpleWidth}, x),
              ::testing::ExitedWithCode(1),
              "Can not find nope node in Graph\\.");
  // The node y exists, so the lookup succeeds and it is the type check that fails.
  auto from_output = SimpleFrom(SimpleDenseNet().bytes, 1, "y", "y");
  EXPECT_EXIT(from_output->GetInputDims(), ::testing::ExitedWithCode(1),
              "Check failed at nimra/api/simple_model:[0-9]+ Input y is a "
              "kOutput node, not a placeholder\\.");
}

TEST(SimpleModelDeathTest, BadSizesEndTheProcess) {
  EXPECT_EXIT(SimpleFrom(SimpleDenseNet().bytes, 0),
              ::testing::ExitedWithCode(1),
              "Check failed at nimra/core/model_session:[0-9]+ Pool size 0 "
              "is neither -1 nor 1 or more\\.");
  auto model = SimpleFrom(SimpleDenseNet().bytes, 1);
  // The input tensor is resized to the call's 3 rows first, so the check counts 3 * 8 = 24 needed
  // values against the 16 given.
  EXPECT_EXIT(model->Inference({3, kSimpleWidth},
                               std::vector<float>(2 * kSimpleWidth, 0.f)),
              ::testing::ExitedWithCode(1),
              "Check failed at nimra/api/tensor_io:[0-9]+ Input x holds 16 "
              "values, its tensor needs 24\\.");
}

}  // namespace
}  // namespace nimra
}  // namespace zelvar
