/*
 * Builds a two-network graph from known weights and compares the model's output with a reference
 * computed from the same weights. A probe node in each network reports to a log when it is planned
 * and evaluated, which shows what a call does to the network it was not asked for. Tests with
 * probes declare the log before the model, so the log is destroyed last and can take callbacks for
 * the model's whole life. Further tests load graphs with a node missing or of the wrong kind and
 * match the message the process ends with.
 */
#include "nimra/api/spss_model.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nimra/api/model_files_for_test.h"
#include "nimra/api/pooled_model_for_test.h"
#include "nimra/api/probe_op_for_test.h"

namespace zelvar {
namespace nimra {
namespace {

// Each network: input placeholder -> probe (passes its input through) ->
// Dense named "<net>/denorm".
constexpr int kSpssDurIn = 3, kSpssDurOut = 2;
// The networks differ in input width, output width and declared rows, so running the wrong one
// would show in the sizes and not just in the values.
constexpr int kSpssAcIn = 5, kSpssAcOut = 3;
const std::vector<int> kSpssDurDeclared = {2, kSpssDurIn};
const std::vector<int> kSpssAcDeclared = {4, kSpssAcIn};
const char kSpssPhones[] = "sil a e i o u";

// What the probes saw, by node name: the input dims at every Prepare and
// the number of evaluations. Interpreters of several threads write to it.
class SpssProbeLog {
 public:
  // The callbacks capture this, so the log has to stay at one address; its mutex member already
  // rules out copies.
  SpssProbeLog()
      : probes_(
            [this](const std::string& node, const std::vector<int>& dims) {
              std::lock_guard<std::mutex> lock(mutex_);
              prepared_[node].push_back(dims);
            },
            [this](const std::string& node) {
              std::lock_guard<std::mutex> lock(mutex_);
              ++evaluated_[node];
            }) {}

  // Returns a copy, which the caller can read after the lock is released. A node that was never
  // prepared gets an empty list, as operator[] inserts one.
  std::vector<std::vector<int>> prepared(const std::string& node) {
    std::lock_guard<std::mutex> lock(mutex_);
    return prepared_[node];
  }
  // Zero for a node that was never evaluated, again through operator[].
  int evaluated(const std::string& node) {
    std::lock_guard<std::mutex> lock(mutex_);
    return evaluated_[node];
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<std::vector<int>>> prepared_;
  std::map<std::string, int> evaluated_;
  // Declared last, so the mutex and the maps exist before a callback can run and outlive the
  // probes.
  ProbeOps probes_;
};

// The weights stay as members beside the serialised graph, so that Duration and Acoustic can work
// out the expected output from the numbers the graph was built with.
struct SpssNet {
  SpssNet() {
    dur_w = PooledTestValues(kSpssDurOut * kSpssDurIn, 1, 0.5f);
    dur_b = PooledTestValues(kSpssDurOut, 2, 0.2f);
    ac_w = PooledTestValues(kSpssAcOut * kSpssAcIn, 3, 0.5f);
    ac_b = PooledTestValues(kSpssAcOut, 4, 0.2f);
    PooledTestGraph g;
    AddNetwork(&g, "duration", kSpssDurDeclared, dur_w, dur_b);
    AddNetwork(&g, "acoustic", kSpssAcDeclared, ac_w, ac_b);
    const std::string phones = kSpssPhones;
    // The constant holds the 13 characters of the list without a terminating zero, since its size
    // comes from the std::string.
    g.Add(ops::ConstOf<char>("phone_list", DataType::kChar,
                             {static_cast<int>(phones.size())},
                             std::vector<char>(phones.begin(), phones.end())));
    bytes = g.Bytes();
  }

  // The output width is the length of b and the input width the last of dims. For the duration
  // network that makes w a {2, 3} matrix of six values and b a vector of two.
  static void AddNetwork(PooledTestGraph* g, const std::string& net,
                         const std::vector<int>& dims,
                         const std::vector<float>& w,
                         const std::vector<float>& b) {
    Edge* x = g->Add(std::make_unique<ops::Placeholder>(
        net + "/inputs", DataType::kFloat32, dims));
    Edge* probe = g->Add(ProbeOps::Make(net + "/probe", x));
    const int out = static_cast<int>(b.size());
    Edge* ew = g->AddConst(net + "/w", {out, dims.back()}, w);
    Edge* eb = g->AddConst(net + "/b", {out}, b);
    g->Add(std::make_unique<ops::Dense>(net + "/denorm", probe, ew, eb));
  }

  // The number of rows is not passed on: 15 values at width 3 stand for five rows.
  std::vector<double> Duration(const std::vector<float>& x) const {
    return DenseReference({x.begin(), x.end()}, kSpssDurIn, kSpssDurOut, dur_w,
                          dur_b);
  }
  std::vector<double> Acoustic(const std::vector<float>& x) const {
    return DenseReference({x.begin(), x.end()}, kSpssAcIn, kSpssAcOut, ac_w,
                          ac_b);
  }

  std::vector<float> dur_w, dur_b, ac_w, ac_b;
  std::string bytes;
};

const SpssNet& SpssTestNet() {
  static const SpssNet net;
  return net;
}

// A file per test: a death test's child removes the files of its objects
// when it exits.
class SpssModelFile {
 public:
  SpssModelFile() : file_(SpssTestNet().bytes) {}
  const std::string& path() const { return file_.path(); }

 private:
  TempModelFile file_;
};

TEST(SPSSModelTest, ConstantsAndDeclaredDims) {
  SpssProbeLog probes;
  SpssModelFile file;
  SPSSModel model(file.path(), 1);
  EXPECT_EQ(model.phone_list(), kSpssPhones);
  EXPECT_EQ(model.GetInputDims(true), kSpssDurDeclared);
  EXPECT_EQ(model.GetInputDims(false), kSpssAcDeclared);
  // Nothing is prepared at construction.
  EXPECT_TRUE(probes.prepared("duration/probe").empty());
  EXPECT_TRUE(probes.prepared("acoustic/probe").empty());
}

TEST(SPSSModelTest, EachCallRunsOnlyItsNetworkOnTheWholePlan) {
  SpssProbeLog probes;
  SpssModelFile file;
  // With a pool of one, the second call meets the dims that the first left on the interpreter.
  SPSSModel model(file.path(), 1);
  // Five rows where the graph declares two, and seven below where it declares four, so the results
  // depend on the caller's dims being taken.
  const std::vector<float> d = PooledTestValues(5 * kSpssDurIn, 5, 1.0f);
  ExpectNearReference(model.Inference({5, kSpssDurIn}, d, true),
                      SpssTestNet().Duration(d), "duration");
  const std::vector<float> a = PooledTestValues(7 * kSpssAcIn, 6, 1.0f);
  ExpectNearReference(model.Inference({7, kSpssAcIn}, a, false),
                      SpssTestNet().Acoustic(a), "acoustic");
  // Both calls prepared the whole graph; the second kept the duration
  // input at the first call's dims.
  const std::vector<std::vector<int>> duration_prepared = {{5, kSpssDurIn},
                                                           {5, kSpssDurIn}};
  // The first call planned the acoustic network at its declared dims, because no call had resized
  // that input yet.
  const std::vector<std::vector<int>> acoustic_prepared = {kSpssAcDeclared,
                                                           {7, kSpssAcIn}};
  EXPECT_EQ(probes.prepared("duration/probe"), duration_prepared);
  EXPECT_EQ(probes.prepared("acoustic/probe"), acoustic_prepared);
  // Each probe was planned twice but evaluated once, by the call for its own network.
  EXPECT_EQ(probes.evaluated("duration/probe"), 1);
  EXPECT_EQ(probes.evaluated("acoustic/probe"), 1);
}

TEST(SPSSModelTest, CallsRepeatAndKeepTheDeclaredDims) {
  SpssProbeLog probes;
  SpssModelFile file;
  SPSSModel model(file.path(), 2);
  const std::vector<float> a = PooledTestValues(3 * kSpssAcIn, 7, 1.0f);
  const std::vector<float> first = model.Inference({3, kSpssAcIn}, a, false);
  // Between the repeats the duration network runs at one, two and three rows, so the acoustic
  // result has to stay the same whatever dims the other input was left with.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(model.Inference({3, kSpssAcIn}, a, false), first) << i;
    model.Inference({i + 1, kSpssDurIn},
                    PooledTestValues((i + 1) * kSpssDurIn, i, 1.0f), true);
  }
  // A longer input is read only as far as the dims go.
  std::vector<float> longer = a;
  // Now 16 values for dims that need 15.
  longer.push_back(9.f);
  EXPECT_EQ(model.Inference({3, kSpssAcIn}, longer, false), first);
  // The calls resized interpreter tensors; the declared dims belong to the graph and must not
  // follow.
  EXPECT_EQ(model.GetInputDims(true), kSpssDurDeclared);
  EXPECT_EQ(model.GetInputDims(false), kSpssAcDeclared);
}

TEST(SPSSModelTest, ThreadsGetTheirSingleThreadResults) {
  SpssProbeLog probes;
  SpssModelFile file;
  SPSSModel model(file.path(), 3);
  std::vector<std::vector<float>> inputs;
  for (int i = 0; i < 6; ++i) {
    inputs.push_back(PooledTestValues((i + 1) * kSpssAcIn, 20 + i, 1.0f));
  }
  const auto run = [&model](const std::vector<float>& x) {
    // The row count comes back from the length: 10 values at width 5 give dims {2, 5}.
    return model.Inference({static_cast<int>(x.size()) / kSpssAcIn, kSpssAcIn},
                           x, false);
  };
  // Eight entries are expected although six inputs go in, so an entry does not stand for an input.
  EXPECT_EQ(ThreadedMismatches(inputs, run), std::vector<int>(8, 0));
}

TEST(SPSSModelDeathTest, ShortInputEndsTheProcess) {
  SpssProbeLog probes;
  SpssModelFile file;
  SPSSModel model(file.path(), 1);
  // Dims {2, 3} need six values and the vector has five.
  EXPECT_EXIT(model.Inference({2, kSpssDurIn},
                              std::vector<float>(2 * kSpssDurIn - 1), true),
              ::testing::ExitedWithCode(1),
              "Check failed at nimra/api/tensor_io:[0-9]+ Input "
              "duration/inputs holds 5 values, its tensor needs 6\\.");
}

// A graph with the given node standing for one of the model's nodes.
std::string SpssGraphWith(const std::string& replaced) {
  PooledTestGraph g;
  const auto placeholder = [&g](const std::string& name) {
    return g.Add(std::make_unique<ops::Placeholder>(name, DataType::kFloat32,
                                                    std::vector<int>{1, 2}));
  };
  for (const char* net : {"duration", "acoustic"}) {
    const std::string input = std::string(net) + "/inputs";
    // A constant can feed the output node just as a placeholder does, so the graph is still
    // complete and only the model's own kind check can object.
    Edge* x = input == replaced ? g.AddConst(input, {1, 2}, {1.f, 2.f})
                                : placeholder(input);
    // An output node is enough here: construction looks up nodes by name and evaluates none of
    // them.
    g.Add(std::make_unique<ops::Output>(std::string(net) + "/denorm", x));
  }
  // The swap goes the other way for this node: a placeholder where a constant is expected.
  if (replaced == "phone_list") {
    placeholder("phone_list");
  } else {
    g.Add(ops::ConstOf<char>("phone_list", DataType::kChar, {1}, {'a'}));
  }
  return g.Bytes();
}

TEST(SPSSModelDeathTest, NodesOfAnotherKindEndTheProcess) {
  const struct {
    const char* node;
    const char* message;
  } cases[] = {
      {"phone_list", "Node phone_list is a kPlaceholder node, not a constant"},
      {"duration/inputs",
       "Node duration/inputs is a kConst node, not a placeholder"},
      {"acoustic/inputs",
       "Node acoustic/inputs is a kConst node, not a placeholder"},
  };
  for (const auto& c : cases) {
    TempModelFile file(SpssGraphWith(c.node));
    EXPECT_EXIT(SPSSModel(file.path(), 1), ::testing::ExitedWithCode(1),
                std::string("Check failed at nimra/api/single_interpreter:"
                            "[0-9]+ ") +
                    c.message)
        << c.node;
  }
  // The same helper also makes a graph that loads, so the exits above come from the swapped node
  // and not from the rest of the graph.
  TempModelFile good(SpssGraphWith(""));
  SPSSModel model(good.path(), 1);
  EXPECT_EQ(model.phone_list(), "a");
}

TEST(SPSSModelDeathTest, MissingNodeEndsTheProcess) {
  // This graph has none of the model's nodes. The duration network is looked up first and starts
  // with its input, so that is the name in the message.
  TempModelFile file(DenseStackNet(1, 2, 1).bytes);
  EXPECT_EXIT(SPSSModel(file.path(), 1), ::testing::ExitedWithCode(1),
              "Can not find duration/inputs node in Graph\\.");
}

}  // namespace
}  // namespace nimra
}  // namespace zelvar
