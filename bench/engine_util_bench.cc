// Loading the noise filter's remapped embedding table, which every model
// load with noise filtering pays: a generated table of 7,000 keys with 768
// values each (the default embedding_dim), in the writer's "%f" text form.
// Reports seconds per load and MB/s of table text.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "base/file/file.h"
#include "base/flags_lite.h"
#include "base/string_util.h"
#include "engine/util/remapped_embedding.h"

DECLARE_int32(embedding_dim);

namespace {

// Writes the table once per process and removes it at exit.
class TableFile {
 public:
  TableFile(int32_t keys, int32_t dim)
      : path_("/tmp/engine_util_bench_" + std::to_string(getpid())) {
    std::string text;
    uint32_t state = 2024;
    for (int32_t k = 0; k < keys; ++k) {
      text += "k" + std::to_string(k);
      for (int32_t d = 0; d < dim; ++d) {
        state = state * 1664525u + 1013904223u;
        const float value = static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
        text += StringPrintf(" %f", value);
      }
      text += '\n';
    }
    size_ = text.size();
    zelvar::File::WriteStringToFile(text, path_, false);
  }
  ~TableFile() { std::remove(path_.c_str()); }

  const std::string& path() const { return path_; }
  size_t size() const { return size_; }

 private:
  std::string path_;
  size_t size_ = 0;
};

void BM_LoadRemappedEmbedding(benchmark::State& state) {
  const int32_t keys = 7000;
  FLAGS_embedding_dim = 768;
  static const TableFile file(keys, FLAGS_embedding_dim);
  for (auto _ : state) {
    zelvar::EmbeddingTable table;
    if (!zelvar::load_remapped_embedding(file.path(), &table) ||
        table.size() != static_cast<size_t>(keys)) {
      state.SkipWithError("load failed");
      break;
    }
    benchmark::DoNotOptimize(table);
  }
  state.SetBytesProcessed(state.iterations() * file.size());
}
BENCHMARK(BM_LoadRemappedEmbedding)->Unit(benchmark::kMillisecond);

}  // namespace
