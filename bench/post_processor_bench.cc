// Blank removal, which runs on every partial and final text of a session:
// nanoseconds per call on a 60-character text that mixes Chinese, Latin
// words, digits and context tags.
#include <benchmark/benchmark.h>

#include <string>

#include "engine/post_processor/blank_processor.h"

namespace {

// 60 characters (multi-byte ones counted once).
const char kText[] =
    "打电话给 <context>张三</context> 吧 call tom at 3 点 15 分 ok 谢谢你 hi!";

void BM_DelBlankInQuery(benchmark::State& state) {
  const zelvar::BlankProcessor blanks;
  for (auto _ : state) {
    std::string text = kText;
    blanks.DelBlankInQuery(&text);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_DelBlankInQuery);

}  // namespace
