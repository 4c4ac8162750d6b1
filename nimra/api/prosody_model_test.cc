#include "nimra/api/prosody_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nimra/api/model_files_for_test.h"
#include "nimra/api/pooled_model_for_test.h"
#include "nimra/ops/argminmax.h"
#include "nimra/ops/embedding.h"
#include "nimra/ops/reshape.h"

namespace zelvar {
namespace nimra {
namespace {

constexpr int kProsodyVocab = 12, kProsodyE = 4, kProsodyH = 4;
constexpr int kProsodyClasses = 4;

// Deterministic values in [-scale, scale) from a linear congruential
// sequence: weights without the smooth pattern of sine values, so that the
// best class changes from token to token.
std::vector<float> ProsodyValues(size_t n, uint32_t seed, float scale) {
  std::vector<float> v(n);
  uint32_t s = seed * 2654435761u + 1u;
  for (float& x : v) {
    s = s * 1664525u + 1013904223u;
    x = scale * (static_cast<float>(s >> 8) / 8388608.0f - 1.0f);
  }
  return v;
}

double ProsodySigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }

// One direction of an LSTM over rows x [T, in] from a zero state: gate
// blocks input, candidate, forget, output; b holds the 4H biases. Returns
// the hidden rows [T, H] in time order.
std::vector<double> ProsodyLstmReference(const std::vector<double>& x, int in,
                                         const std::vector<float>& xw,
                                         const std::vector<float>& hw,
                                         const float* b, bool forward) {
  const int H = kProsodyH;
  const int T = static_cast<int>(x.size()) / in;
  std::vector<double> h(H, 0.0), c(H, 0.0), y(T * H);
  for (int step = 0; step < T; ++step) {
    const int t = forward ? step : T - 1 - step;
    std::vector<double> a(4 * H);
    for (int u = 0; u < 4 * H; ++u) {
      double sum = b[u];
      for (int i = 0; i < in; ++i)
        sum += double(xw[u * in + i]) * x[t * in + i];
      for (int k = 0; k < H; ++k) sum += double(hw[u * H + k]) * h[k];
      a[u] = sum;
    }
    for (int u = 0; u < H; ++u) {
      const double i = ProsodySigmoid(a[u]), g = std::tanh(a[H + u]);
      const double f = ProsodySigmoid(a[2 * H + u]);
      const double o = ProsodySigmoid(a[3 * H + u]);
      c[u] = i * g + f * c[u];
      h[u] = o * std::tanh(c[u]);
      y[t * H + u] = h[u];
    }
  }
  return y;
}

// The weights of one boundary level: a BLSTM over the embeddings, an LSTM
// "fw" over its output and an LSTM "bw" over that, a dense layer to the
// class scores.
struct ProsodyLevel {
  ProsodyLevel(const std::string& level, int seed) : level(level) {
    const int H = kProsodyH, E = kProsodyE;
    auto values = [&seed](size_t n, float scale) {
      return ProsodyValues(n, ++seed, scale);
    };
    fxw = values(4 * H * E, 1.5f);
    fhw = values(4 * H * H, 0.3f);
    bxw = values(4 * H * E, 1.5f);
    bhw = values(4 * H * H, 0.3f);
    bb = values(8 * H, 0.3f);
    fw_xw = values(4 * H * 2 * H, 1.5f);
    fw_hw = values(4 * H * H, 0.3f);
    fw_b = values(4 * H, 0.3f);
    bw_xw = values(4 * H * H, 1.5f);
    bw_hw = values(4 * H * H, 0.3f);
    bw_b = values(4 * H, 0.3f);
    dw = values(kProsodyClasses * H, 3.0f);
    db = values(kProsodyClasses, 0.1f);
  }

  // Adds the level's nodes after x [T, 1, E]; returns the class scores
  // [T, 1, C].
  Edge* Build(PooledTestGraph* g, Edge* x) const {
    const int H = kProsodyH, E = kProsodyE;
    const std::string p = "en_lstm_" + level + "/bmlstm/";
    auto state = [g](const std::string& name, std::vector<int> dims) {
      return g->Add(
          std::make_unique<ops::Placeholder>(name, DataType::kFloat32, dims));
    };
    Edge* y = g->Add(std::make_unique<ops::BLSTM>(
        p + "blstm", x, state(p + "blstm/h", {2, 1, H}),
        state(p + "blstm/c", {2, 1, H}), g->AddConst(p + "fxw", {4, H, E}, fxw),
        g->AddConst(p + "fhw", {4, H, H}, fhw),
        g->AddConst(p + "bxw", {4, H, E}, bxw),
        g->AddConst(p + "bhw", {4, H, H}, bhw),
        g->AddConst(p + "b", {2, 4, H}, bb)));
    y = g->Add(std::make_unique<ops::LSTM>(
        p + "fw/lstm", y, state(p + "fw/h", {1, H}), state(p + "fw/c", {1, H}),
        g->AddConst(p + "fw/xw", {4, H, 2 * H}, fw_xw),
        g->AddConst(p + "fw/hw", {4, H, H}, fw_hw),
        g->AddConst(p + "fw/b", {4, H}, fw_b)));
    y = g->Add(std::make_unique<ops::LSTM>(
        p + "bw/lstm", y, state(p + "bw/h", {1, H}), state(p + "bw/c", {1, H}),
        g->AddConst(p + "bw/xw", {4, H, H}, bw_xw),
        g->AddConst(p + "bw/hw", {4, H, H}, bw_hw),
        g->AddConst(p + "bw/b", {4, H}, bw_b)));
    return g->Add(std::make_unique<ops::Dense>(
        level + "/scores", y,
        g->AddConst(level + "/w", {kProsodyClasses, H}, dw),
        g->AddConst(level + "/b", {kProsodyClasses}, db)));
  }

  // The class scores [T, C] for the embedding rows x [T, E].
  std::vector<double> Scores(const std::vector<double>& x) const {
    const int H = kProsodyH;
    const std::vector<double> fwd =
        ProsodyLstmReference(x, kProsodyE, fxw, fhw, bb.data(), true);
    const std::vector<double> bwd =
        ProsodyLstmReference(x, kProsodyE, bxw, bhw, bb.data() + 4 * H, false);
    std::vector<double> both(2 * fwd.size());
    for (size_t t = 0; t < fwd.size() / H; ++t) {
      for (int u = 0; u < H; ++u) {
        both[t * 2 * H + u] = fwd[t * H + u];
        both[t * 2 * H + H + u] = bwd[t * H + u];
      }
    }
    const std::vector<double> y1 =
        ProsodyLstmReference(both, 2 * H, fw_xw, fw_hw, fw_b.data(), true);
    const std::vector<double> y2 =
        ProsodyLstmReference(y1, H, bw_xw, bw_hw, bw_b.data(), true);
    return DenseReference(y2, H, kProsodyClasses, dw, db);
  }

  std::string level;
  std::vector<float> fxw, fhw, bxw, bhw, bb, fw_xw, fw_hw, fw_b, bw_xw, bw_hw,
      bw_b, dw, db;
};

// The position of the largest of n values at stride apart; fails the test
// on a near tie, where float and double could disagree.
int ProsodyArgMax(const double* v, int n, int stride) {
  int best = 0;
  for (int i = 1; i < n; ++i) {
    if (v[i * stride] > v[best * stride]) best = i;
  }
  for (int i = 0; i < n; ++i) {
    if (i != best) {
      EXPECT_GT(v[best * stride] - v[i * stride], 1e-4) << "near tie";
    }
  }
  return best;
}

// "input" int32 [n] -> Embedding -> [n, 1, E] -> one level each: "pw" and
// "pph" the best class per token ([n, 1]), "iph" the token with the best
// score per class ([1, C]).
struct ProsodyTestNet {
  ProsodyTestNet() {
    table = ProsodyValues(kProsodyVocab * kProsodyE, 1, 2.0f);
    PooledTestGraph g;
    Edge* ids = g.Add(std::make_unique<ops::Placeholder>(
        "input", DataType::kInt32, std::vector<int>{3}));
    Edge* rows = g.Add(std::make_unique<ops::Embedding>(
        "embedding", ids,
        g.AddConst("table", {kProsodyVocab, kProsodyE}, table)));
    Edge* x = g.Add(std::make_unique<ops::Reshape>(
        "embedding/time_major", rows, std::vector<int>{-1, 1, kProsodyE}));
    for (size_t k = 0; k < levels.size(); ++k) {
      Edge* scores = levels[k].Build(&g, x);
      Edge* best = g.Add(std::make_unique<ops::ArgMinMax>(
          levels[k].level + "/argmax", scores, k < 2 ? -1 : 0, true));
      g.Add(std::make_unique<ops::Output>(levels[k].level, best));
    }
    bytes = g.Bytes();
  }

  std::vector<std::vector<int>> Reference(const std::vector<int>& ids) const {
    const int n = static_cast<int>(ids.size());
    std::vector<double> x(n * kProsodyE);
    for (int t = 0; t < n; ++t) {
      for (int k = 0; k < kProsodyE; ++k) {
        x[t * kProsodyE + k] = table[ids[t] * kProsodyE + k];
      }
    }
    std::vector<std::vector<int>> result;
    for (size_t k = 0; k < levels.size(); ++k) {
      const std::vector<double> s = levels[k].Scores(x);
      std::vector<int> best;
      if (k < 2) {
        for (int t = 0; t < n; ++t) {
          best.push_back(
              ProsodyArgMax(&s[t * kProsodyClasses], kProsodyClasses, 1));
        }
      } else {
        for (int c = 0; c < kProsodyClasses; ++c) {
          best.push_back(ProsodyArgMax(&s[c], n, kProsodyClasses));
        }
      }
      result.push_back(best);
    }
    return result;
  }

  std::vector<float> table;
  const std::vector<ProsodyLevel> levels = {
      ProsodyLevel("pw", 10), ProsodyLevel("pph", 40), ProsodyLevel("iph", 70)};
  std::string bytes;
};

const ProsodyTestNet& ProsodyNet() {
  static const ProsodyTestNet net;
  return net;
}

std::vector<int> ProsodyIds(int n, int seed) {
  std::vector<int> ids(n);
  for (int t = 0; t < n; ++t)
    ids[t] = (5 * t + 3 * seed + t * t) % kProsodyVocab;
  return ids;
}

TEST(ProsodyModelTest, ResultHoldsExactlyTheThreeOutputs) {
  TempModelFile file(ProsodyNet().bytes);
  ProsodyModel model(file.path(), 1);
  std::vector<std::vector<int>> out = {{1, 2}, {3}, {4}, {5}, {6}};
  for (int n : {7, 2, 11}) {
    const std::vector<int> ids = ProsodyIds(n, n);
    model.Inference(ids, &out);
    ASSERT_EQ(out.size(), 3u) << n;
    // "pw" and "pph" hold one value per token, "iph" one per class.
    EXPECT_EQ(out[0].size(), static_cast<size_t>(n));
    EXPECT_EQ(out[1].size(), static_cast<size_t>(n));
    EXPECT_EQ(out[2].size(), static_cast<size_t>(kProsodyClasses));
    EXPECT_EQ(out, ProsodyNet().Reference(ids)) << "n = " << n;
  }
}

TEST(ProsodyModelTest, NoStateSurvivesFromAnEarlierCall) {
  TempModelFile file(ProsodyNet().bytes);
  ProsodyModel model(file.path(), 2);
  const std::vector<int> a = ProsodyIds(6, 1), b = ProsodyIds(9, 2);
  const std::vector<std::vector<int>> want = ProsodyNet().Reference(a);
  std::vector<std::vector<int>> out;
  // The pool hands out its two interpreters in turn: a on the first, b on
  // the second, then a on each of them after a call with other ids.
  model.Inference(a, &out);
  EXPECT_EQ(out, want);
  model.Inference(b, &out);
  EXPECT_EQ(out, ProsodyNet().Reference(b));
  for (int call = 0; call < 2; ++call) {
    model.Inference(a, &out);
    EXPECT_EQ(out, want) << "call " << call;
  }
}

TEST(ProsodyModelTest, ThreadsGetTheirSingleThreadResults) {
  TempModelFile file(ProsodyNet().bytes);
  ProsodyModel model(file.path(), 2);
  std::vector<std::vector<float>> inputs;
  for (int t = 0; t < 8; ++t) {
    const std::vector<int> ids = ProsodyIds(3 + t, t);
    inputs.emplace_back(ids.begin(), ids.end());
  }
  const auto run = [&model](const std::vector<float>& x) {
    std::vector<std::vector<int>> out;
    model.Inference(std::vector<int>(x.begin(), x.end()), &out);
    std::vector<float> flat;
    for (const std::vector<int>& level : out) {
      flat.insert(flat.end(), level.begin(), level.end());
      flat.push_back(-1.f);
    }
    return flat;
  };
  EXPECT_EQ(ThreadedMismatches(inputs, run), std::vector<int>(8, 0));
}

// A graph "input" -> Embedding `first` -> Output "pw".
std::string ProsodyGraphWithFirstNode(const std::string& first) {
  PooledTestGraph g;
  Edge* ids = g.Add(std::make_unique<ops::Placeholder>(
      "input", DataType::kInt32, std::vector<int>{3}));
  Edge* rows = g.Add(std::make_unique<ops::Embedding>(
      first, ids, g.AddConst("table", {4, 2}, PooledTestValues(8, 1, 1.0f))));
  g.Add(std::make_unique<ops::Output>("pw", rows));
  return g.Bytes();
}

TEST(ProsodyModelDeathTest, RecurrentNodesMustBeThereAndRecurrent) {
  const struct {
    std::string first;
    std::string message;
  } cases[] = {
      {"en_lstm_iph/bmlstm/blstm",
       "Check failed at nimra/api/recurrent_node:[0-9]+ Node "
       "en_lstm_iph/bmlstm/blstm is a kEmbedding node, not a recurrent "
       "operator\\."},
      {"embedding", "Can not find en_lstm_iph/bmlstm/blstm node in Graph\\."},
  };
  for (const auto& c : cases) {
    TempModelFile file(ProsodyGraphWithFirstNode(c.first));
    ProsodyModel model(file.path(), 1);
    std::vector<std::vector<int>> out;
    EXPECT_EXIT(model.Inference({1, 2, 3}, &out), ::testing::ExitedWithCode(1),
                c.message)
        << c.first;
  }
}

}  // namespace
}  // namespace nimra
}  // namespace zelvar
