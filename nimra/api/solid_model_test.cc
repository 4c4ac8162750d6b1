/*
 * Runs small graphs, loaded mostly from memory and once from a file, through the model and
 * compares the results with reference values in double precision. A stateless dense graph serves
 * the tests of sizes, dims, threads and repeated calls, while a recurrent graph shows which state
 * an interpreter keeps between calls. The graphs are built once and shared; each test makes its
 * own model, because the pool size and the calls made so far decide what a recurrent model
 * returns.
 */
#include "nimra/api/solid_model.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "nimra/api/pooled_model_for_test.h"

namespace zelvar {
namespace nimra {
namespace {

constexpr int kSolidRows = 2, kSolidWidth = 8, kSolidLayers = 3;
constexpr int kSolidT = 6, kSolidD = 5, kSolidH = 4, kSolidO = 3;

// Built on the first call and kept for the rest of the run, so the tests share one serialised
// graph.
const DenseStackNet& SolidDenseNet() {
  static const DenseStackNet net(kSolidRows, kSolidWidth, kSolidLayers);
  return net;
}

const LstmDenseNet& SolidLstmNet() {
  static const LstmDenseNet net(kSolidT, kSolidD, kSolidH, kSolidO);
  return net;
}

// The stream ends with this function, so the model has to read all it needs from it while it is
// being constructed.
std::unique_ptr<SolidModel> SolidFrom(const std::string& bytes, int pool,
                                      const std::string& output = "y") {
  std::istringstream in(bytes);
  return std::make_unique<SolidModel>(in, "x", output, pool);
}

// A size mismatch leaves this helper before the loop can index past the shorter vector; the
// calling test still goes on.
void ExpectNearSolid(const std::vector<float>& got,
                     const std::vector<double>& want,
                     const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i], want[i], 1e-4) << what << " at " << i;
  }
}

constexpr int kSolidIn = kSolidRows * kSolidWidth;

TEST(SolidModelTest, VectorAndPointerFormsMatchTheReference) {
  auto model = SolidFrom(SolidDenseNet().bytes, 2);
  const std::vector<float> x = PooledTestValues(kSolidIn, 1, 1.0f);
  const std::vector<float> y = model->Inference(x);
  // Exactly the output's element count, for every call.
  ExpectNearSolid(y, SolidDenseNet().Reference(x), "vector");
  // One spare float sits behind the output: 2 * 8 = 16 values are due and the vector holds 17.
  std::vector<float> out(kSolidIn + 1, -7.f);
  model->Inference(x.data(), out.data());
  EXPECT_EQ(std::vector<float>(out.begin(), out.end() - 1), y);
  EXPECT_EQ(out.back(), -7.f);  // nothing written past the output
}

TEST(SolidModelTest, LongerInputIsCutToTheTensor) {
  auto model = SolidFrom(SolidDenseNet().bytes, 1);
  const std::vector<float> x = PooledTestValues(kSolidIn, 2, 1.0f);
  std::vector<float> longer = x;
  // The model gets 19 values and reads the first 16.
  longer.insert(longer.end(), {5.f, 6.f, 7.f});
  EXPECT_EQ(model->Inference(longer), model->Inference(x));
}

TEST(SolidModelTest, DimsStayTheSameOverTheModelsLife) {
  const std::string path = ::testing::TempDir() + "/solid_model.nimra";
  {
    // The inner scope closes the stream, which flushes the file before the model opens it.
    std::ofstream out(path, std::ios::binary);
    out << SolidDenseNet().bytes;
  }
  SolidModel model(path, "x", "y", 2);
  const std::vector<int> dims = {kSolidRows, kSolidWidth};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(model.GetInputDims(), dims);
    EXPECT_EQ(model.GetOutputDims(), dims);
    model.Inference(PooledTestValues(kSolidIn, i, 1.0f));
  }
}

TEST(SolidModelTest, StatelessGraphRepeatsItself) {
  auto model = SolidFrom(SolidDenseNet().bytes, 1);
  const std::vector<float> x = PooledTestValues(kSolidIn, 3, 1.0f);
  EXPECT_EQ(model->Inference(x), model->Inference(x));
}

TEST(SolidModelTest, RecurrentStateCarriesFromCallToCall) {
  auto model = SolidFrom(SolidLstmNet().bytes, 1);
  // The reference updates h and c in place, so they follow the state that the single interpreter
  // keeps. Both start at zero, as the interpreter does after the reset at construction.
  std::vector<double> h(kSolidH, 0.0), c(kSolidH, 0.0);
  for (int call = 0; call < 3; ++call) {
    const std::vector<float> x =
        PooledTestValues(kSolidT * kSolidD, 10 + call, 1.0f);
    ExpectNearSolid(model->Inference(x), SolidLstmNet().Reference(x, &h, &c),
                    "call " + std::to_string(call));
  }
}

// With one interpreter per processor, P calls each start from a zero state
// on a fresh interpreter; call P + 1 meets the first one again.
TEST(SolidModelTest, PoolOfOnePerProcessorHasThatManyInterpreters) {
  const int P = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  auto model = SolidFrom(SolidLstmNet().bytes, -1);
  const std::vector<float> x = PooledTestValues(kSolidT * kSolidD, 4, 1.0f);
  const std::vector<float> fresh = model->Inference(x);
  // The calls run one after another, so equal results mean that each met an interpreter still in
  // its zero state. A reused one would start from the state of an earlier call.
  for (int i = 1; i < P; ++i) EXPECT_EQ(model->Inference(x), fresh) << i;
  std::vector<double> h(kSolidH, 0.0), c(kSolidH, 0.0);
  // Called only for its effect on h and c, which then hold the state the first interpreter was
  // left with.
  SolidLstmNet().Reference(x, &h, &c);
  ExpectNearSolid(model->Inference(x), SolidLstmNet().Reference(x, &h, &c),
                  "second call on the first interpreter");
}

// Stateless graph: which interpreter serves a call does not matter.
TEST(SolidModelTest, ThreadsGetTheirSingleThreadResults) {
  for (int pool : {1, 2}) {
    auto model = SolidFrom(SolidDenseNet().bytes, pool);
    std::vector<std::vector<float>> inputs;
    for (int t = 0; t < 8; ++t) {
      inputs.push_back(PooledTestValues(kSolidIn, 40 + t, 1.0f));
    }
    const auto run = [&model](const std::vector<float>& x) {
      return model->Inference(x);
    };
    EXPECT_EQ(ThreadedMismatches(inputs, run), std::vector<int>(8, 0))
        << "pool " << pool;
  }
}

TEST(SolidModelDeathTest, WrongNamesShowAtTheirFirstUse) {
  auto model = SolidFrom(SolidDenseNet().bytes, 1, "nope");
  const std::vector<float> x(kSolidIn, 0.f);
  // The statement runs in a child process, so the parent goes on after the exit.
  EXPECT_EXIT(model->Inference(x), ::testing::ExitedWithCode(1),
              "Can not find nope node in Graph\\.");
  std::istringstream in(SolidDenseNet().bytes);
  // "y" exists in the graph, so the lookup succeeds and the kind check is what ends the process.
  SolidModel from_output(in, "y", "y", 1);
  EXPECT_EXIT(from_output.GetInputDims(), ::testing::ExitedWithCode(1),
              "Check failed at nimra/api/solid_model:[0-9]+ Input y is no "
              "placeholder\\.");
}

TEST(SolidModelDeathTest, BadSizesEndTheProcess) {
  // A bad pool size shows at construction, a bad input size only at the call.
  EXPECT_EXIT(SolidFrom(SolidDenseNet().bytes, 0),
              ::testing::ExitedWithCode(1),
              "Check failed at nimra/core/model_session:[0-9]+ Pool size 0 "
              "is neither -1 nor 1 or more\\.");
  auto model = SolidFrom(SolidDenseNet().bytes, 1);
  EXPECT_EXIT(model->Inference(std::vector<float>(kSolidIn - 1, 0.f)),
              ::testing::ExitedWithCode(1),
              "Check failed at nimra/api/tensor_io:[0-9]+ Input x holds 15 "
              "values, its tensor needs 16\\.");
}

}  // namespace
}  // namespace nimra
}  // namespace zelvar
