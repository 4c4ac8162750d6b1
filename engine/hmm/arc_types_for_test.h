// Test support: HMM arc-type files written as the grammar compiler writes
// them (a raw int32 count, the HMM FSTs, then the label-list FST whose state
// 0 has no start mark and one arc per label), and simple HMM FSTs.
#ifndef ENGINE_HMM_ARC_TYPES_FOR_TEST_H_
#define ENGINE_HMM_ARC_TYPES_FOR_TEST_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "base/openfst.h"
#include "engine/fstext/fst_for_test.h"
#include "engine/fstext/fst_io.h"

namespace zelvar {
namespace hmm_test {

// Writes the arc-type file to a fresh temporary path and returns the path.
inline std::string WriteArcTypeFile(const std::vector<fst::StdVectorFst>& hmms,
                                    const std::vector<int>& labels,
                                    const std::string& name) {
  const std::string path = fst_test::TempPath(name);
  std::ofstream out(path, std::ios::binary);
  const int32_t count = static_cast<int32_t>(hmms.size());
  out.write(reinterpret_cast<const char*>(&count), sizeof(count));
  fst::FstWriteOptions opts(path, true, true, true, false);
  for (const fst::StdVectorFst& f : hmms) {
    EXPECT_TRUE(WriteVectorFst<fst::StdArc>(f, out, opts));
  }
  fst::StdVectorFst list;
  list.AddState();
  for (int label : labels) {
    const int s = list.AddState();
    list.AddArc(0, fst::StdArc(0, label, 0.0f, s));
  }
  EXPECT_TRUE(WriteVectorFst<fst::StdArc>(list, out, opts));
  return path;
}

// The epsilon HMM: two states, one arc.
inline fst::StdVectorFst EpsilonHmm(int label = 0) {
  return fst_test::Make(2, {{0, label, label, 0.0f, 1}}, {{1, 0.0f}});
}

// A one-emitting-state topology as the grammar compiler writes it: a
// self-loop and a forward arc out of state 0, both scoring index `pdf`.
inline fst::StdVectorFst OneStateHmm(int pdf, float loop, float forward) {
  return fst_test::Make(2, {{0, pdf, pdf, loop, 0}, {0, pdf, pdf, forward, 1}},
                        {{1, 0.0f}});
}

// A chain of pdfs.size() + 1 states, one arc out of each non-exit state.
inline fst::StdVectorFst ChainHmm(const std::vector<int>& pdfs,
                                  const std::vector<float>& weights) {
  std::vector<fst_test::ArcRow> arcs;
  for (size_t i = 0; i < pdfs.size(); ++i) {
    arcs.push_back({static_cast<int>(i), pdfs[i], pdfs[i], weights[i],
                    static_cast<int>(i) + 1});
  }
  const int n = static_cast<int>(pdfs.size()) + 1;
  return fst_test::Make(n, arcs, {{n - 1, 0.0f}});
}

}  // namespace hmm_test
}  // namespace zelvar

#endif  // ENGINE_HMM_ARC_TYPES_FOR_TEST_H_
