// Helpers for the graph-file tests only: random FSTs, byte builders for
// hand-made files, an input buffer that behaves like a pipe, temporary
// paths, and runners of commands (the library's command-line tools, Python)
// for independent checks of written files.
#ifndef ENGINE_FSTEXT_FST_FOR_TEST_H_
#define ENGINE_FSTEXT_FST_FOR_TEST_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "base/openfst.h"
#include "engine/fstext/fst_io.h"

namespace zelvar {
namespace fst_test {

// One arc as a table row, for building small graphs and reading them back.
struct ArcRow {
  int from, ilabel, olabel;
  float weight;
  int to;
};

// A tropical graph of `num_states` states (state 0 the start) with the given
// arcs and final weights.
inline fst::StdVectorFst Make(int num_states, const std::vector<ArcRow>& arcs,
                              const std::vector<std::pair<int, float>>& finals) {
  fst::StdVectorFst f;
  for (int s = 0; s < num_states; ++s) f.AddState();
  if (num_states > 0) f.SetStart(0);
  for (const ArcRow& a : arcs) {
    f.AddArc(a.from, fst::StdArc(a.ilabel, a.olabel, a.weight, a.to));
  }
  for (const auto& [state, weight] : finals) f.SetFinal(state, weight);
  return f;
}

// Every arc of a graph, state by state in arc order.
inline std::vector<ArcRow> ArcsOf(const fst::StdFst& f) {
  std::vector<ArcRow> rows;
  for (fst::StateIterator<fst::StdFst> siter(f); !siter.Done(); siter.Next()) {
    for (fst::ArcIterator<fst::StdFst> aiter(f, siter.Value()); !aiter.Done();
         aiter.Next()) {
      const fst::StdArc& a = aiter.Value();
      rows.push_back({siter.Value(), a.ilabel, a.olabel, a.weight.Value(),
                      a.nextstate});
    }
  }
  return rows;
}

// Expects the graph's arcs, state by state in arc order, to be `rows`, the
// weights within `tolerance`.
inline void ExpectArcs(const fst::StdFst& f, const std::vector<ArcRow>& rows,
                       float tolerance = 1e-6f) {
  const std::vector<ArcRow> arcs = ArcsOf(f);
  ASSERT_EQ(arcs.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(arcs[i].from, rows[i].from) << "arc " << i;
    EXPECT_EQ(arcs[i].ilabel, rows[i].ilabel) << "arc " << i;
    EXPECT_EQ(arcs[i].olabel, rows[i].olabel) << "arc " << i;
    EXPECT_NEAR(arcs[i].weight, rows[i].weight, tolerance) << "arc " << i;
    EXPECT_EQ(arcs[i].to, rows[i].to) << "arc " << i;
  }
}

// A random FST: `num_states` states, up to `max_arcs` arcs per state with
// labels in 0..max_label (epsilons included), weights that are quarters in
// [0, 8) and some states final.
template <class Arc>
fst::VectorFst<Arc> RandomFst(std::mt19937* rng, int num_states, int max_arcs,
                              int max_label) {
  using Weight = typename Arc::Weight;
  std::uniform_int_distribution<int> state(0, num_states - 1);
  std::uniform_int_distribution<int> arcs(0, max_arcs);
  std::uniform_int_distribution<int> label(0, max_label);
  std::uniform_int_distribution<int> quarter(0, 31);
  fst::VectorFst<Arc> result;
  for (int s = 0; s < num_states; ++s) result.AddState();
  if (num_states > 0) result.SetStart(state(*rng));
  for (int s = 0; s < num_states; ++s) {
    if (quarter(*rng) % 3 == 0) result.SetFinal(s, Weight(quarter(*rng) / 4.0));
    for (int n = arcs(*rng); n > 0; --n) {
      result.AddArc(s, Arc(label(*rng), label(*rng),
                           Weight(quarter(*rng) / 4.0), state(*rng)));
    }
  }
  return result;
}

// Composition as the library's Compose does it for graphs without
// look-ahead matchers (the sequence filter), connected.
template <class Arc>
fst::VectorFst<Arc> ComposeVectors(const fst::Fst<Arc>& a,
                                   const fst::Fst<Arc>& b) {
  fst::CacheOptions cache;
  cache.gc_limit = 0;
  fst::VectorFst<Arc> out(
      fst::ComposeFst<Arc>(a, b, fst::ComposeFstOptions<Arc>(cache)));
  fst::Connect(&out);
  return out;
}

// The library's RandEquivalent(fst1, fst2, npath, delta, seed, max_length),
// step for step and with the same random paths: each of `npath` paths
// (uniform arc choice, at most `max_length` arcs) drawn from one of the two
// graphs must weigh the same in both, within `delta`. The library's
// version composes through Compose, which generates every composition
// filter in each test program that calls it; the vector copies composed
// here have no look-ahead matchers, so ComposeVectors gives the same
// graphs.
template <class Arc>
bool RandEquivalent(const fst::Fst<Arc>& fst1, const fst::Fst<Arc>& fst2,
                    int npath, float delta, uint64_t seed,
                    int max_length = std::numeric_limits<int32_t>::max()) {
  using Weight = typename Arc::Weight;
  if (!fst::CompatSymbols(fst1.InputSymbols(), fst2.InputSymbols()) ||
      !fst::CompatSymbols(fst1.OutputSymbols(), fst2.OutputSymbols())) {
    return false;
  }
  fst::VectorFst<Arc> sfst1(fst1);
  fst::VectorFst<Arc> sfst2(fst2);
  fst::Connect(&sfst1);
  fst::Connect(&sfst2);
  fst::ArcSort(&sfst1, fst::ILabelCompare<Arc>());
  fst::ArcSort(&sfst2, fst::ILabelCompare<Arc>());
  const fst::UniformArcSelector<Arc> selector(seed);
  const fst::RandGenOptions<fst::UniformArcSelector<Arc>> options(selector,
                                                                  max_length);
  std::mt19937 rand(seed);
  std::bernoulli_distribution coin(.5);
  for (int n = 0; n < npath; ++n) {
    fst::VectorFst<Arc> path;
    fst::RandGen(coin(rand) ? sfst1 : sfst2, &path, options);
    fst::VectorFst<Arc> ipath(path);
    fst::VectorFst<Arc> opath(path);
    fst::Project(&ipath, fst::ProjectType::INPUT);
    fst::Project(&opath, fst::ProjectType::OUTPUT);
    Weight sums[2];
    bool cyclic = false;
    for (int k = 0; k < 2 && !cyclic; ++k) {
      fst::VectorFst<Arc> left = ComposeVectors<Arc>(ipath, k ? sfst2 : sfst1);
      fst::ArcSort(&left, fst::OLabelCompare<Arc>());
      const fst::VectorFst<Arc> both = ComposeVectors<Arc>(left, opath);
      // Epsilon cycles in a semiring that is not idempotent: no sum.
      cyclic = !(Weight::Properties() & fst::kIdempotent) &&
               both.Properties(fst::kCyclic, true);
      if (!cyclic) sums[k] = fst::ShortestDistance(both);
    }
    if (!cyclic && !fst::ApproxEqual(sums[0], sums[1], delta)) return false;
  }
  return !fst1.Properties(fst::kError, false) &&
         !fst2.Properties(fst::kError, false);
}

// Appends the little-endian bytes of a value.
template <typename T>
void Put(std::string* out, T value) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out->append(bytes, sizeof(T));
}

// The little-endian value at a byte offset.
template <typename T>
T GetAt(const std::string& bytes, size_t at) {
  T value;
  std::memcpy(&value, bytes.data() + at, sizeof(T));
  return value;
}

inline void PutString(std::string* out, const std::string& text) {
  Put<int32_t>(out, static_cast<int32_t>(text.size()));
  out->append(text);
}

// The library's FST header as bytes.
inline std::string HeaderBytes(const std::string& fst_type,
                               const std::string& arc_type, int32_t version,
                               int32_t flags, uint64_t properties,
                               int64_t start, int64_t numstates,
                               int64_t numarcs) {
  std::string out;
  Put<int32_t>(&out, 2125659606);
  PutString(&out, fst_type);
  PutString(&out, arc_type);
  Put<int32_t>(&out, version);
  Put<int32_t>(&out, flags);
  Put<uint64_t>(&out, properties);
  Put<int64_t>(&out, start);
  Put<int64_t>(&out, numstates);
  Put<int64_t>(&out, numarcs);
  return out;
}

// An input buffer that cannot seek or tell its position, like a pipe.
class PipeBuf : public std::streambuf {
 public:
  explicit PipeBuf(std::string data) : data_(std::move(data)) {
    setg(&data_[0], &data_[0], &data_[0] + data_.size());
  }

 private:
  std::string data_;
};

// Reads an FST from the bytes, either from a seekable stream or from a pipe,
// and keeps what was logged.
template <class Arc = fst::StdArc>
std::unique_ptr<fst::Fst<Arc>> ReadBytes(const std::string& bytes, bool pipe,
                                         std::string* log = nullptr) {
  testing::internal::CaptureStderr();
  std::unique_ptr<fst::Fst<Arc>> result;
  if (pipe) {
    PipeBuf buf(bytes);
    std::istream in(&buf);
    result = ReadFst<Arc>(in, fst::FstReadOptions("src"));
  } else {
    std::istringstream in(bytes);
    result = ReadFst<Arc>(in, fst::FstReadOptions("src"));
  }
  const std::string err = testing::internal::GetCapturedStderr();
  if (log != nullptr) *log = err;
  return result;
}

// A fresh path in the test's temporary directory.
inline std::string TempPath(const std::string& name) {
  static int counter = 0;
  return testing::TempDir() + "/fstext-" + std::to_string(getpid()) + "-" +
         std::to_string(++counter) + "-" + name;
}

inline std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs a shell command and returns what it printed; the test fails when it
// exits with a failure.
inline std::string RunCommand(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr) << command;
  if (pipe == nullptr) return "";
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  EXPECT_EQ(pclose(pipe), 0) << command << "\n" << out;
  return out;
}

// Runs a Python 3 program with the given arguments and returns what it
// printed; the test fails when it exits with a failure.
inline std::string RunPython(const std::string& program,
                             const std::string& args) {
  const std::string script = TempPath("script.py");
  WriteFileBytes(script, program);
  return RunCommand("python3 " + script + " " + args);
}

}  // namespace fst_test
}  // namespace zelvar

#endif  // ENGINE_FSTEXT_FST_FOR_TEST_H_
