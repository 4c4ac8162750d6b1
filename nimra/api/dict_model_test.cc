/*
 * Exercises DictModel on a small LSTM network with known weights, comparing its output with the
 * network's own double-precision reference. DictNet is built once and shared, DictFrom loads its
 * bytes into a fresh model, and RunDict makes one call through the vector form. Many tests use a
 * pool of one on purpose: the second call must then get the interpreter the first one used, so
 * leftover shapes, inputs or state would show.
 */
#include "nimra/api/dict_model.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "nimra/api/pooled_model_for_test.h"

namespace zelvar {
namespace nimra {
namespace {

constexpr int kDictT = 50, kDictD = 8, kDictH = 4, kDictO = 3;

// A function-local static is built on first use and kept, so the tests share one network. It is
// const, and each test loads its own model from its bytes.
const LstmDenseNet& DictNet() {
  static const LstmDenseNet net(kDictT, kDictD, kDictH, kDictO);
  return net;
}

// The stream dies when this function returns, so the model has to finish reading in its
// constructor. Tests can then drop or reuse the bytes at will.
std::unique_ptr<DictModel> DictFrom(const std::string& bytes, int pool) {
  std::istringstream in(bytes);
  return std::make_unique<DictModel>(in, pool);
}

// Uses an absolute tolerance of 0.0001. A size mismatch returns from this helper only, not from
// the calling test, but it keeps the loop from indexing past the shorter vector.
void ExpectNearDict(const std::vector<float>& got,
                    const std::vector<double>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i], want[i], 1e-4) << what << " at " << i;
  }
}

// Runs x of T rows through the vector form and returns the fetch "y".
std::vector<float> RunDict(DictModel* model, const std::vector<float>& x,
                           int T) {
  std::vector<float> y;
  // The map stores the address of y, so y must be declared first and stay in place until Inference
  // has returned.
  DictModel::FetchDict fetches{{"y", &y}};
  model->Inference(DictModel::VectorFeedDict{{"x", {{T, 1, kDictD}, &x}}},
                   &fetches);
  return y;
}

// With one interpreter, the 50-row, 20-row and 50-row calls all reuse the same tensors. The first
// two are compared with the reference, the third with the first result exactly.
TEST(DictModelTest, EachCallRunsAtItsOwnLengthFromAZeroState) {
  auto model = DictFrom(DictNet().bytes, 1);
  const std::vector<float> x50 = PooledTestValues(50 * kDictD, 7, 1.0f);
  const std::vector<float> x20 = PooledTestValues(20 * kDictD, 8, 1.0f);
  const std::vector<float> first = RunDict(model.get(), x50, 50);
  ExpectNearDict(first, DictNet().Reference(x50), "T=50");
  ExpectNearDict(RunDict(model.get(), x20, 20), DictNet().Reference(x20),
                 "T=20");
  // The same interpreter again: the state does not carry over.
  EXPECT_EQ(RunDict(model.get(), x50, 50), first);
}

TEST(DictModelTest, RawFeedsCopyThePlaceholdersBytes) {
  auto model = DictFrom(DictNet().bytes, 2);
  const std::vector<float> x = PooledTestValues(10 * kDictD, 9, 1.0f);
  std::vector<float> y;
  DictModel::FetchDict fetches{{"y", &y}};
  // The raw form takes no element count, so the caller answers for the size: dims {10, 1, 8} need
  // 80 floats, just what x holds.
  model->Inference(DictModel::FeedDict{{"x", {{10, 1, kDictD}, x.data()}}},
                   &fetches);
  ExpectNearDict(y, DictNet().Reference(x), "raw");
}

TEST(DictModelTest, NullDataOnlyResizes) {
  auto model = DictFrom(DictNet().bytes, 1);
  const std::vector<float> x = PooledTestValues(kDictT * kDictD, 3, 1.0f);
  // Leaves 50 rows of real input in the only interpreter; without this call, a null feed that kept
  // old data would go unnoticed.
  RunDict(model.get(), x, kDictT);
  std::vector<float> y;
  DictModel::FetchDict fetches{{"y", &y}};
  model->Inference(DictModel::FeedDict{{"x", {{20, 1, kDictD}, nullptr}}},
                   &fetches);
  // Twenty rows of the zeroed placeholder, not the earlier input.
  ExpectNearDict(y, DictNet().Reference(std::vector<float>(20 * kDictD, 0.f)),
                 "null feed");
}

TEST(DictModelTest, FetchVectorHoldsExactlyTheOutput) {
  auto model = DictFrom(DictNet().bytes, 1);
  // Starts with more elements and far more capacity than needed. Afterwards both must be 50 * 3 =
  // 150, which shows that the storage itself was replaced and not merely resized.
  std::vector<float> y(500, 9.f);
  y.reserve(1000);
  const std::vector<float> x = PooledTestValues(kDictT * kDictD, 4, 1.0f);
  DictModel::FetchDict fetches{{"y", &y}};
  model->Inference(DictModel::VectorFeedDict{{"x", {{kDictT, 1, kDictD}, &x}}},
                   &fetches);
  EXPECT_EQ(y.size(), static_cast<size_t>(kDictT * kDictO));
  EXPECT_EQ(y.capacity(), static_cast<size_t>(kDictT * kDictO));
  ExpectNearDict(y, DictNet().Reference(x), "fetch");
}

TEST(DictModelTest, ZeroDimKeepsTheAxisOfTheLastCall) {
  auto model = DictFrom(DictNet().bytes, 1);
  const std::vector<float> x = PooledTestValues(kDictT * kDictD, 5, 1.0f);
  // The first call fixes the axis at 50 rows with other data. The second passes 0 for it, so the
  // tensor still needs 50 * 8 = 400 floats, all supplied by x, and the old input must not show
  // through.
  RunDict(model.get(), PooledTestValues(kDictT * kDictD, 6, 1.0f), kDictT);
  ExpectNearDict(RunDict(model.get(), x, 0), DictNet().Reference(x),
                 "dims {0, 1, 8}");
}

TEST(DictModelTest, Int32OutputArrivesAsItsBytes) {
  auto model = DictFrom(CastModel({4}), 1);
  const std::vector<float> x = {1.7f, -2.9f, 3.0f, 100.4f};
  std::vector<float> y;
  DictModel::FetchDict fetches{{"y", &y}};
  model->Inference(DictModel::VectorFeedDict{{"x", {{4}, &x}}}, &fetches);
  ASSERT_EQ(y.size(), 4u);
  int32_t got[4];
  // The floats in y carry int32 bit patterns: the integer 1 would read as a tiny denormal number.
  // Copying the bytes recovers the integers, which the cast truncated toward zero, so -2.9 became
  // -2.
  std::memcpy(got, y.data(), sizeof(got));
  EXPECT_EQ(std::vector<int32_t>(got, got + 4),
            (std::vector<int32_t>{1, -2, 3, 100}));
}

TEST(DictModelTest, EmptyMapsRunOnTheCurrentShapes) {
  auto model = DictFrom(DictNet().bytes, 1);
  DictModel::FetchDict none;
  // A run with neither feeds nor fetches is legal and works on the declared shapes, as no call has
  // resized this interpreter yet.
  model->Inference(DictModel::VectorFeedDict{}, &none);
  EXPECT_TRUE(none.empty());
  RunDict(model.get(), PooledTestValues(20 * kDictD, 1, 1.0f), 20);
  // No feed: twenty rows as last time, on the zeroed placeholder.
  std::vector<float> y;
  DictModel::FetchDict fetches{{"y", &y}};
  model->Inference(DictModel::FeedDict{}, &fetches);
  ExpectNearDict(y, DictNet().Reference(std::vector<float>(20 * kDictD, 0.f)),
                 "no feed");
}

TEST(DictModelTest, DefaultFeedDictListsThePlaceholders) {
  EXPECT_TRUE(DictFrom(NoPlaceholderModel(), 1)->GetDefaultFeedDict().empty());
  const DictModel::VectorFeedDict feeds =
      DictFrom(DictNet().bytes, 1)->GetDefaultFeedDict();
  ASSERT_EQ(feeds.size(), 3u);
  // The state inputs "h" and "c" are placeholders like "x" and so are listed as well. The map has
  // no fixed order, hence the lookup by name.
  const std::vector<std::pair<std::string, std::vector<int>>> want = {
      {"x", {kDictT, 1, kDictD}}, {"h", {1, kDictH}}, {"c", {1, kDictH}}};
  for (const auto& w : want) {
    ASSERT_EQ(feeds.count(w.first), 1u) << w.first;
    EXPECT_EQ(feeds.at(w.first).first, w.second) << w.first;
    EXPECT_EQ(feeds.at(w.first).second, nullptr) << w.first;
  }
}

TEST(DictModelTest, FeatDimIsTheLastDimOfTheOutput) {
  const std::string path = ::testing::TempDir() + "/dict_model.nimra";
  {
    std::ofstream out(path, std::ios::binary);
    out << DictNet().bytes;
  }
  DictModel model(path, 1);
  // No Inference has run, so these come from the declared shapes. The name may be an inner node or
  // a placeholder as well as the output.
  EXPECT_EQ(model.GetFeatDim("y"), kDictO);
  EXPECT_EQ(model.GetFeatDim("lstm"), kDictH);
  EXPECT_EQ(model.GetFeatDim("x"), kDictD);
}

TEST(DictModelTest, PoolOfOnePerProcessorRuns) {
  auto model = DictFrom(DictNet().bytes, -1);
  const std::vector<float> x = PooledTestValues(5 * kDictD, 2, 1.0f);
  ExpectNearDict(RunDict(model.get(), x, 5), DictNet().Reference(x), "-1");
}

// Eight threads, each with its own inputs and lengths, get the results the
// model gives them one at a time (ThreadSanitizer build for the races).
TEST(DictModelTest, ThreadsGetTheirSingleThreadResults) {
  // A pool of one makes eight threads take turns on a single interpreter, while two lets calls
  // overlap. Lengths run from 3 to 38 rows in steps of five, so each handover between threads also
  // changes the shape.
  for (int pool : {1, 2}) {
    auto model = DictFrom(DictNet().bytes, pool);
    std::vector<std::vector<float>> inputs;
    for (int t = 0; t < 8; ++t) {
      inputs.push_back(PooledTestValues((3 + 5 * t) * kDictD, 30 + t, 1.0f));
    }
    const auto run = [&model](const std::vector<float>& x) {
      // Recovers the row count from the data: 24 floats at 8 per row are 3 rows.
      return RunDict(model.get(), x, static_cast<int>(x.size()) / kDictD);
    };
    EXPECT_EQ(ThreadedMismatches(inputs, run), std::vector<int>(8, 0))
        << "pool " << pool;
  }
}

TEST(DictModelDeathTest, BadSizesAndNamesEndTheProcess) {
  // EXPECT_EXIT runs its statement in a child process, so the failed check ends the child and the
  // test goes on with its own model intact.
  EXPECT_EXIT(DictFrom(DictNet().bytes, 0), ::testing::ExitedWithCode(1),
              "Check failed at nimra/core/model_session:[0-9]+ Pool size 0 "
              "is neither -1 nor 1 or more\\.");
  auto model = DictFrom(DictNet().bytes, 1);
  // One value short: ten rows of 8 need 80 and the vector holds 79. This is noticed only in the
  // vector form, where the size is known.
  const std::vector<float> short_x(10 * kDictD - 1, 0.5f);
  EXPECT_EXIT(RunDict(model.get(), short_x, 10), ::testing::ExitedWithCode(1),
              "Check failed at nimra/api/tensor_io:[0-9]+ Input x holds 79 "
              "values, its tensor needs 80\\.");
  DictModel::FetchDict null_fetch{{"y", nullptr}};
  EXPECT_EXIT(model->Inference(DictModel::FeedDict{}, &null_fetch),
              ::testing::ExitedWithCode(1),
              "Check failed at nimra/api/dict_model:[0-9]+ Fetch y has no "
              "vector\\.");
  std::vector<float> y;
  // The vector is valid this time, so the call gets past the null check and fails on the name
  // lookup.
  DictModel::FetchDict unknown{{"nope", &y}};
  EXPECT_EXIT(model->Inference(DictModel::FeedDict{}, &unknown),
              ::testing::ExitedWithCode(1),
              "Can not find nope node in Graph\\.");
  auto scalar = DictFrom(CastModel({}), 1);
  EXPECT_EXIT(scalar->GetFeatDim("y"), ::testing::ExitedWithCode(1),
              "Check failed at nimra/api/dict_model:[0-9]+ Output of y has no "
              "dimensions\\.");
}

}  // namespace
}  // namespace nimra
}  // namespace zelvar
