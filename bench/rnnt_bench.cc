// The RNN-T search's own costs: the hypothesis pool's child lookup and merge
// (a walk over the parent's children), its collection of a nearly full pool,
// the beam queue's insert and pop at capacity 10, and whole search steps at
// "rnnt-beam" 10 over 256 output units with a scripted joint network (flat,
// or peaked on a few labels), which leaves out the networks' own cost; the
// bytes one decoder holds; and whole utterances through Decode over the
// scripted model (reading, padding, encoder echo and search: the decoder's
// own share of the real-time factor, without the networks). Then the engine
// networks at realistic sizes (an encoder of three 512-wide LSTM layers and
// a 320 projection over chunks of 3 frames of 80 features; a 320-wide GRU
// prediction network with 256 output units), float and int8 weights: µs
// per DoEncoder chunk and per expansion, the landed float and row-scaled
// int8 affine transforms over the joint network's product (1 x 640 by
// 256 x 640) as a floor, and the heap bytes one Copy of the model adds.
// Last, whole decodes over those networks with "rnnt-lstm-encoder" true,
// "rnnt-batch-size" 3 and 12 and "rnnt-beam" 10: real-time factor, ms per
// chunk and the heap bytes of one decoder with its model copy, beside the
// same second of audio's products on the landed kernels.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <utility>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "engine/decoder/search_options.h"
#include "engine/frontend/queue_source_for_test.h"
#include "engine/rnnt/fake_rnnt_model_for_test.h"
#include "engine/rnnt/online_rnnt_decoder.h"
#include "engine/rnnt/rnnt_acoustic_model.h"
#include "engine/rnnt/rnnt_decoder_util.h"
#include "engine/rnnt/rnnt_networks_for_test.h"
#include "matrix/fast_matrix.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace zelvar {
namespace {

// ns per lookup of the last child of a parent with range(0) children: the
// sibling walk and the log-sum merge.
void BM_GetWithEpsilonDedupe(benchmark::State& state) {
  const int children = static_cast<int>(state.range(0));
  HypPool pool(0.1f);
  const uint16_t parent = pool.GetAvailable();
  for (int k = 1; k <= children; ++k) {
    pool.GetWithEpsilonDedupe(parent, static_cast<uint8_t>(k), -5.0f);
  }
  const uint8_t last = static_cast<uint8_t>(children);
  for (auto _ : state) {
    benchmark::DoNotOptimize(pool.GetWithEpsilonDedupe(parent, last, -5.0f));
  }
}
BENCHMARK(BM_GetWithEpsilonDedupe)->Arg(1)->Arg(16)->Arg(255);

// µs per collection of a pool of 40000 nodes: 10 hypotheses of 4000 labels
// each, all kept (the mark pass and the sweep over every index).
void BM_GCFortyThousandNodes(benchmark::State& state) {
  HypPool pool;
  std::vector<HypIndex> entries(10);
  for (HypIndex& e : entries) {
    uint16_t node = pool.GetAvailable();
    for (int depth = 1; depth < 4000; ++depth) {
      node = pool.GetWithEpsilonDedupe(node, static_cast<uint8_t>(depth % 255 + 1),
                                       -0.1f);
    }
    e.hyp_index = node;
  }
  for (auto _ : state) {
    pool.GC(entries.data(), static_cast<int32_t>(entries.size()), 65535);
  }
  state.counters["nodes"] = pool.NumUsed();
}
BENCHMARK(BM_GCFortyThousandNodes)->Unit(benchmark::kMicrosecond);

// A full queue of capacity 10 over nodes of random scores, and the entries
// that are offered to it in turn.
struct QueueFixture {
  HypPool pool;
  std::vector<HypIndex> entries;
  HypPrioQueue queue{10, &pool};
  size_t next = 10;
  QueueFixture() {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> score(-20.0f, 0.0f);
    for (int i = 0; i < 1024; ++i) {
      const uint16_t n = pool.GetAvailable();
      pool.Update(n, score(rng));
      HypIndex e;
      e.hyp_index = n;
      entries.push_back(e);
    }
    for (int i = 0; i < 10; ++i) queue.Insert(entries[i]);
  }
  const HypIndex& Next() {
    next = (next + 1) & 1023;
    return entries[next];
  }
};

// ns per Insert into a full queue of capacity 10 (the leaf scan, the
// comparison and, when the entry ranks higher, the rise).
void BM_QueueInsertFull(benchmark::State& state) {
  QueueFixture f;
  for (auto _ : state) benchmark::DoNotOptimize(f.queue.Insert(f.Next()));
}
BENCHMARK(BM_QueueInsertFull);

// ns per Pop from a full queue of capacity 10 followed by the Insert that
// fills it again; subtract the Insert above for the Pop alone.
void BM_QueuePopThenInsert(benchmark::State& state) {
  QueueFixture f;
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.queue.Pop().hyp_index);
    f.queue.Insert(f.Next());
  }
}
BENCHMARK(BM_QueuePopThenInsert);

class StepDecoder : public OnlineRnntDecoder {
 public:
  using OnlineRnntDecoder::OnlineRnntDecoder;
  using OnlineRnntDecoder::DecodeStep;
};

// A scripted model of 256 output units whose joint network answers the same
// row for every frame and label: flat (every label alike) or peaked (blank
// and three labels carry almost all the mass).
std::shared_ptr<FakeRnntScript> StepScript(bool peaked) {
  auto script = std::make_shared<FakeRnntScript>();
  script->feat_dim = 4;
  script->encoder_rows = 3;
  script->hidden_dim = 640;
  script->vocab = 256;
  std::vector<float> row(256, std::log(1.0f / 256));
  if (peaked) {
    std::fill(row.begin(), row.end(), -12.0f);
    row[0] = std::log(0.6f);
    row[5] = std::log(0.25f);
    row[9] = std::log(0.1f);
    row[17] = std::log(0.05f);
  }
  for (int frame = 0; frame < 4; ++frame) script->joint[{frame, -1}] = row;
  return script;
}

// µs per search step (one encoder frame) at "rnnt-beam" 10.
void BM_DecodeStep(benchmark::State& state) {
  auto script = StepScript(state.range(0) != 0);
  FakeRnntModel model(script);
  dcd::SearchOptions options;
  options.rnnt_beam = 10;
  options.cbeam = 8.0f;
  StepDecoder decoder(options, std::make_shared<test_support::QueueSource>(4),
                      nullptr, &model, nullptr, nullptr, nullptr);
  std::vector<float> frame(4, 0.0f);
  int t = 0;
  for (auto _ : state) {
    frame[0] = static_cast<float>(t++ & 3);
    decoder.DecodeStep(frame.data());
  }
  state.SetLabel(state.range(0) != 0 ? "peaked" : "flat");
  state.counters["joint_calls_per_step"] = benchmark::Counter(
      static_cast<double>(script->decoder_calls) / state.iterations());
}
BENCHMARK(BM_DecodeStep)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The storage one decoder holds at "rnnt-beam" 10 with a hidden state of
// 640 floats: the object, the node records, the hidden states and the two
// queues' entries (the model copy and the wrapper come on top).
void BM_DecoderBytes(benchmark::State& state) {
  const double node_bytes = sizeof(Hyp) * HypPool::kCapacity;
  const double hidden_bytes = 4.0 * 640 * HiddenStatePool::kCapacity;
  const double queue_bytes = 2.0 * 10 * sizeof(HypIndex);
  const double total =
      sizeof(OnlineRnntDecoder) + node_bytes + hidden_bytes + queue_bytes;
  for (auto _ : state) benchmark::DoNotOptimize(total);
  state.counters["object_bytes"] = sizeof(OnlineRnntDecoder);
  state.counters["node_bytes"] = node_bytes;
  state.counters["hidden_bytes"] = hidden_bytes;
  state.counters["queue_bytes"] = queue_bytes;
  state.counters["total_bytes"] = total;
}
BENCHMARK(BM_DecoderBytes)->Iterations(1);

// Decodes the rows as one utterance per iteration, after `prepare` and the
// decoder's Reset (both untimed): seconds of decoding per second of audio
// ("rtf") and per chunk ("per_chunk"), printed with a time unit.
void TimeWholeDecodes(benchmark::State& state, OnlineRnntDecoder* decoder,
                      int dim, const std::vector<std::vector<float>>& rows,
                      const std::function<void()>& prepare) {
  int64_t chunks = 0;
  for (auto _ : state) {
    state.PauseTiming();
    prepare();
    decoder->Reset(std::make_shared<test_support::QueueSource>(dim, rows),
                   nullptr, nullptr, nullptr);
    state.ResumeTiming();
    while (decoder->Decode() != DecoderInterface::kInputEnded) ++chunks;
    ++chunks;
  }
  const double seconds_of_audio = rows.size() / 100.0;
  state.counters["rtf"] = benchmark::Counter(
      state.iterations() * seconds_of_audio,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["per_chunk"] = benchmark::Counter(
      static_cast<double>(chunks),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// A 10-second utterance (1000 feature rows of 80 values) decoded chunk by
// chunk with the LSTM encoder geometry, "rnnt-batch-size" range(0), beam 10
// and 256 units: real-time factor and ms per chunk of the decoder alone.
void BM_DecodeUtterance(benchmark::State& state) {
  constexpr int kRows = 1000;
  constexpr int kDim = 80;
  const int batch = static_cast<int>(state.range(0));
  auto script = StepScript(true);
  script->feat_dim = kDim;
  script->encoder_stride = 3;
  script->encoder_rows = (batch + 2) / 3 * 3 + 46;
  FakeRnntModel model(script);
  dcd::SearchOptions options;
  options.rnnt_beam = 10;
  options.cbeam = 8.0f;
  options.rnnt_lstm_encoder = true;
  options.rnnt_batch_size = batch;
  const std::vector<std::vector<float>> rows(kRows,
                                             std::vector<float>(kDim, 0.5f));
  auto stream = std::make_shared<test_support::QueueSource>(kDim, rows);
  StepDecoder decoder(options, stream, nullptr, &model, nullptr, nullptr,
                      nullptr);
  TimeWholeDecodes(state, &decoder, kDim, rows, [&script] {
    script->encoder_inputs.clear();
    script->decoder_frames.clear();
    script->decoder_labels.clear();
    script->temperatures.clear();
  });
}
BENCHMARK(BM_DecodeUtterance)->Arg(3)->Arg(12)->Unit(benchmark::kMillisecond);

// ---- The engine networks at realistic sizes ----

rnnt_test::RnntNetSizes RealisticSizes(bool int8) {
  rnnt_test::RnntNetSizes s;
  s.chunk = 3;
  s.feat_dim = 80;
  s.lstm_layers = 3;
  s.lstm_dim = 512;
  s.subsampling = 3;
  s.encoder_dim = 320;
  s.labels = 256;
  s.hidden = 320;
  s.int8 = int8;
  return s;
}

// The loaded model (encoder and decoder, no attention decoder), written
// once per weight type.
struct RealisticRnnt {
  explicit RealisticRnnt(bool int8) : RealisticRnnt(RealisticSizes(int8)) {}
  explicit RealisticRnnt(const rnnt_test::RnntNetSizes& sizes)
      : files(sizes) {
    model.Read(files.Paths(false));
  }
  rnnt_test::RnntModelFiles files;
  RnntNimraAcousticModel model;
};

RealisticRnnt& Realistic(bool int8) {
  static RealisticRnnt* models[2] = {nullptr, nullptr};
  if (models[int8] == nullptr) models[int8] = new RealisticRnnt(int8);
  return *models[int8];
}

const char* WeightLabel(bool int8) { return int8 ? "int8" : "float"; }

// µs per DoEncoder over one chunk of 3 feature frames (one encoder frame).
void BM_RnntEncoderChunk(benchmark::State& state) {
  const bool int8 = state.range(0) != 0;
  auto copy = Realistic(int8).model.Copy();
  const int n =
      copy->GetEncoderInputChunkSize() * copy->GetEncoderInputFeatDim();
  const std::vector<float> chunk = nimra::PooledTestValues(n, 3, 1.0f);
  for (auto _ : state) {
    std::memcpy(copy->GetEncoderInputDataPointer(), chunk.data(),
                n * sizeof(float));
    benchmark::DoNotOptimize(copy->DoEncoder());
  }
  state.SetLabel(WeightLabel(int8));
}
BENCHMARK(BM_RnntEncoderChunk)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// µs per expansion: the one-hot label, SetDecoderHiddenData, DoDecoder and
// GetDecoderHiddenData, with the encoder frame and temperature set once.
void BM_RnntExpansion(benchmark::State& state) {
  const bool int8 = state.range(0) != 0;
  auto copy = Realistic(int8).model.Copy();
  const int V = copy->GetDecoderOutputDim();
  const std::vector<float> frame =
      nimra::PooledTestValues(copy->GetEncoderOutputDim(), 4, 1.0f);
  std::memcpy(copy->GetDecoderInputDataPointerFromEncoder(), frame.data(),
              frame.size() * sizeof(float));
  copy->SetTemperatureScale(1.0f);
  std::vector<float> hidden =
      nimra::PooledTestValues(copy->GetDecoderHiddenDim(), 5, 0.5f);
  float* one_hot = copy->GetDecoderInputDataPointerFromDecoder();
  int label = 0;
  for (auto _ : state) {
    std::fill(one_hot, one_hot + V, 0.0f);
    one_hot[label] = 1.0f;
    label = (label + 7) % V;
    copy->SetDecoderHiddenData(hidden.data());
    benchmark::DoNotOptimize(copy->DoDecoder());
    hidden = copy->GetDecoderHiddenData();
  }
  state.SetLabel(WeightLabel(int8));
}
BENCHMARK(BM_RnntExpansion)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The joint network's product alone on the landed kernels: one row of
// 640 (GRU output and encoder frame) by 256 x 640 weights, float or int8
// codes with one scale per output unit.
constexpr int kJointIn = 640;
constexpr int kJointOut = 256;

void BM_RnntJointProductFloat(benchmark::State& state) {
  kaldi::Matrix<float> in(1, kJointIn), w(kJointOut, kJointIn), out;
  in.SetRandn();
  w.SetRandn();
  kaldi::Vector<float> bias(kJointOut);
  for (auto _ : state) {
    FastMatrix::ApplyAffineTransform(in, w, bias, &out);
    benchmark::DoNotOptimize(out.Data());
  }
}
BENCHMARK(BM_RnntJointProductFloat)->Unit(benchmark::kMicrosecond);

void BM_RnntJointProductInt8(benchmark::State& state) {
  kaldi::Matrix<int8_t> in(1, kJointIn), w(kJointOut, kJointIn);
  for (int c = 0; c < kJointIn; ++c) {
    in(0, c) = static_cast<int8_t>(c % 255 - 127);
  }
  for (int r = 0; r < kJointOut; ++r) {
    for (int c = 0; c < kJointIn; ++c) {
      w(r, c) = static_cast<int8_t>((r * 31 + c * 7) % 255 - 127);
    }
  }
  kaldi::Vector<float> bias(kJointOut), scales(kJointOut);
  scales.Set(1.0f / (127.0f * 127.0f));
  kaldi::Matrix<float> out(1, kJointOut);
  for (auto _ : state) {
    FastMatrix::ApplyAffineTransform(in, w, bias, scales, &out, nullptr);
    benchmark::DoNotOptimize(out.Data());
  }
}
BENCHMARK(BM_RnntJointProductInt8)->Unit(benchmark::kMicrosecond);

// Heap bytes one Copy of the loaded model adds (two interpreters over the
// shared graphs), and µs per Copy.
void BM_RnntModelCopy(benchmark::State& state) {
  const bool int8 = state.range(0) != 0;
  const RnntNimraAcousticModel& loaded = Realistic(int8).model;
  for (auto _ : state) benchmark::DoNotOptimize(loaded.Copy());
  const size_t before = mallinfo2().uordblks;
  auto copy = loaded.Copy();
  state.counters["heap_bytes_per_copy"] =
      static_cast<double>(mallinfo2().uordblks - before);
  state.SetLabel(WeightLabel(int8));
}
BENCHMARK(BM_RnntModelCopy)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// ---- Whole decodes over the engine networks ----

// The realistic networks with the LSTM encoder's input of "rnnt-batch-size"
// `batch`: 46 context rows and the chunk.
RealisticRnnt& RealisticForBatch(int batch, bool int8) {
  static std::map<std::pair<int, bool>, RealisticRnnt*> models;
  RealisticRnnt*& m = models[{batch, int8}];
  if (m == nullptr) {
    rnnt_test::RnntNetSizes sizes = RealisticSizes(int8);
    sizes.chunk = 46 + (batch + 2) / 3 * 3;
    m = new RealisticRnnt(sizes);
  }
  return *m;
}

constexpr int kDecodeRows = 200;  // 2 s of 10 ms feature frames

dcd::SearchOptions RealisticOptions(int batch) {
  dcd::SearchOptions options;
  options.rnnt_beam = 10;
  options.rnnt_lstm_encoder = true;
  options.rnnt_batch_size = batch;
  return options;
}

// Arguments: "rnnt-batch-size", int8 (0 or 1).
void BM_RnntEngineDecode(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  const bool int8 = state.range(1) != 0;
  const RnntNimraAcousticModel& model = RealisticForBatch(batch, int8).model;
  const dcd::SearchOptions options = RealisticOptions(batch);
  std::vector<std::vector<float>> rows;
  for (int r = 0; r < kDecodeRows; ++r) {
    rows.push_back(nimra::PooledTestValues(80, r, 1.5f));
  }
  const size_t before = mallinfo2().uordblks;
  OnlineRnntDecoder decoder(options,
                            std::make_shared<test_support::QueueSource>(80),
                            nullptr, &model, nullptr, nullptr, nullptr);
  const double session_bytes =
      static_cast<double>(mallinfo2().uordblks - before);
  TimeWholeDecodes(state, &decoder, 80, rows, [] {});
  state.counters["session_bytes"] = session_bytes;
  state.SetLabel(WeightLabel(int8));
}
BENCHMARK(BM_RnntEngineDecode)
    ->Args({3, 0})
    ->Args({3, 1})
    ->Args({12, 0})
    ->Args({12, 1})
    ->Unit(benchmark::kMillisecond);

// One second of audio's products on the landed kernels, as a floor of the
// decode above: per chunk, for each LSTM layer its input product over the
// encoder's input rows and one recurrent product per row, and the
// projection over the encoder frames; per searched encoder frame 10
// expansions, each the GRU's two products and the joint product.
struct AffineProduct {
  int rows, in, out, count;  // `count` products of rows x in by out x in
};

std::vector<AffineProduct> SecondOfAudio(int batch) {
  const int chunk = (batch + 2) / 3 * 3;
  const int rows = 46 + chunk;
  const int chunks = (100 + chunk - 1) / chunk;
  const int frames = chunk / 3;
  return {
      {rows, 80, 2048, chunks},
      {rows, 512, 2048, 2 * chunks},
      {1, 512, 2048, 3 * rows * chunks},
      {rows / 3, 512, 320, chunks},
      {1, 256, 960, 10 * frames * chunks},
      {1, 320, 960, 10 * frames * chunks},
      {1, 640, 256, 10 * frames * chunks},
  };
}

// Arguments: "rnnt-batch-size", int8 (0 or 1); seconds per second of audio.
void BM_RnntAffineFloorPerSecond(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  const bool int8 = state.range(1) != 0;
  const std::vector<AffineProduct> products = SecondOfAudio(batch);
  std::vector<kaldi::Matrix<float>> fin, fw, fout(products.size());
  std::vector<kaldi::Matrix<int8_t>> qin, qw;
  std::vector<kaldi::Matrix<float>> qout;
  std::vector<kaldi::Vector<float>> bias, scales;
  for (const AffineProduct& p : products) {
    fin.emplace_back(p.rows, p.in);
    fin.back().SetRandn();
    fw.emplace_back(p.out, p.in);
    fw.back().SetRandn();
    qin.emplace_back(p.rows, p.in);
    qw.emplace_back(p.out, p.in);
    for (int r = 0; r < p.out; ++r) {
      for (int c = 0; c < p.in; ++c) {
        qw.back()(r, c) = static_cast<int8_t>((r * 31 + c * 7) % 255 - 127);
      }
    }
    qout.emplace_back(p.rows, p.out);
    bias.emplace_back(p.out);
    scales.emplace_back(p.out);
    scales.back().Set(1.0f / (127.0f * 127.0f));
  }
  for (auto _ : state) {
    for (size_t i = 0; i < products.size(); ++i) {
      for (int k = 0; k < products[i].count; ++k) {
        if (int8) {
          FastMatrix::ApplyAffineTransform(qin[i], qw[i], bias[i], scales[i],
                                           &qout[i], nullptr);
        } else {
          FastMatrix::ApplyAffineTransform(fin[i], fw[i], bias[i], &fout[i]);
        }
      }
    }
  }
  state.counters["rtf"] = benchmark::Counter(
      static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetLabel(WeightLabel(int8));
}
BENCHMARK(BM_RnntAffineFloorPerSecond)
    ->Args({3, 0})
    ->Args({3, 1})
    ->Args({12, 0})
    ->Args({12, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zelvar
