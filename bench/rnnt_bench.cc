// The RNN-T search's own costs: the hypothesis pool's child lookup and merge
// (a walk over the parent's children), its collection of a nearly full pool,
// and the beam queue's insert and pop at capacity 10. They bound the search
// overhead of one expansion.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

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

// Nodes of random scores to order the queue entries by.
struct QueueFixture {
  HypPool pool;
  std::vector<HypIndex> entries;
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
  }
};

// ns per Insert into a full queue of capacity 10 (the leaf scan, the
// comparison and, when the entry ranks higher, the rise).
void BM_QueueInsertFull(benchmark::State& state) {
  QueueFixture f;
  HypPrioQueue queue(10, &f.pool);
  for (int i = 0; i < 10; ++i) queue.Insert(f.entries[i]);
  size_t i = 10;
  for (auto _ : state) {
    benchmark::DoNotOptimize(queue.Insert(f.entries[i]));
    i = (i + 1) & 1023;
  }
}
BENCHMARK(BM_QueueInsertFull);

// ns per Pop from a full queue of capacity 10 followed by the Insert that
// fills it again; subtract the Insert above for the Pop alone.
void BM_QueuePopThenInsert(benchmark::State& state) {
  QueueFixture f;
  HypPrioQueue queue(10, &f.pool);
  for (int i = 0; i < 10; ++i) queue.Insert(f.entries[i]);
  size_t i = 10;
  for (auto _ : state) {
    benchmark::DoNotOptimize(queue.Pop().hyp_index);
    queue.Insert(f.entries[i]);
    i = (i + 1) & 1023;
  }
}
BENCHMARK(BM_QueuePopThenInsert);

}  // namespace
}  // namespace zelvar
