// The RNN-T search's own costs: the hypothesis pool's child lookup and merge
// (a walk over the parent's children), its collection of a nearly full pool,
// the beam queue's insert and pop at capacity 10, and whole search steps at
// "rnnt-beam" 10 over 256 output units with a scripted joint network (flat,
// or peaked on a few labels), which leaves out the networks' own cost; the
// bytes one decoder holds; and whole utterances through Decode over the
// scripted model (reading, padding, encoder echo and search: the decoder's
// own share of the real-time factor, without the networks).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "engine/decoder/search_options.h"
#include "engine/frontend/queue_source_for_test.h"
#include "engine/rnnt/fake_rnnt_model_for_test.h"
#include "engine/rnnt/online_rnnt_decoder.h"
#include "engine/rnnt/rnnt_decoder_util.h"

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
  int64_t chunks = 0;
  for (auto _ : state) {
    state.PauseTiming();
    script->encoder_inputs.clear();
    script->decoder_frames.clear();
    script->decoder_labels.clear();
    script->temperatures.clear();
    decoder.Reset(std::make_shared<test_support::QueueSource>(kDim, rows),
                  nullptr, nullptr, nullptr);
    state.ResumeTiming();
    while (decoder.Decode() != DecoderInterface::kInputEnded) ++chunks;
    ++chunks;
  }
  const double seconds_of_audio = kRows / 100.0;
  // Seconds of decoding per second of audio (printed with a time unit).
  state.counters["rtf"] = benchmark::Counter(
      state.iterations() * seconds_of_audio,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // Seconds per chunk (printed with a time unit).
  state.counters["per_chunk"] = benchmark::Counter(
      static_cast<double>(chunks),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DecodeUtterance)->Arg(3)->Arg(12)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zelvar
