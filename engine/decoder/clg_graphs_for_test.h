// Test helpers of the CLG search: HMM models built in memory and small CLG
// graphs whose input labels are HMM identifiers.
#ifndef ENGINE_DECODER_CLG_GRAPHS_FOR_TEST_H_
#define ENGINE_DECODER_CLG_GRAPHS_FOR_TEST_H_

#include <memory>
#include <vector>

#include "base/openfst.h"
#include "engine/hmm/hmm_transition_model.h"

namespace zelvar {
namespace clg_test {

// The search's infinite cost.
constexpr float kInf = 2147483648.0f;

// An HMM model whose label 0 is the epsilon HMM and whose labels 1 ..
// num_emitting are left-to-right chains of `positions` (3 or 4) token
// positions; the chain of label h scores decodable index
// (h - 1) * (positions - 1) + 1 + k in its position k + 1, with weight
// `weight` on each arc. `epsilon_labels` more epsilon HMMs follow. The
// label list names the labels of the HMMs `silence_hmms`: they are the
// silence phone's.
inline std::unique_ptr<dcd::HMMTransitionModel> MakeHmmModel(
    int num_emitting, int positions = 3, float weight = 0.0f,
    int epsilon_labels = 0, const std::vector<int>& silence_hmms = {1}) {
  std::vector<fst::StdVectorFst*> fsts;
  auto epsilon = [] {
    auto* f = new fst::StdVectorFst;
    f->AddState();
    f->AddState();
    f->SetStart(0);
    f->SetFinal(1, 0.0f);
    f->AddArc(0, fst::StdArc(0, 0, 0.0f, 1));
    return f;
  };
  fsts.push_back(epsilon());
  for (int h = 1; h <= num_emitting; ++h) {
    auto* f = new fst::StdVectorFst;
    for (int s = 0; s < positions; ++s) f->AddState();
    f->SetStart(0);
    f->SetFinal(positions - 1, 0.0f);
    for (int k = 0; k + 1 < positions; ++k) {
      const int index = (h - 1) * (positions - 1) + 1 + k;
      f->AddArc(k, fst::StdArc(index, index, weight, k + 1));
    }
    fsts.push_back(f);
  }
  for (int e = 0; e < epsilon_labels; ++e) fsts.push_back(epsilon());
  auto* list = new fst::StdVectorFst;
  list->AddState();
  for (int h : silence_hmms) {
    if (h < 1 || h > num_emitting) continue;
    for (int k = 0; k + 1 < positions; ++k) {
      const int index = (h - 1) * (positions - 1) + 1 + k;
      list->AddArc(0, fst::StdArc(0, index, 0.0f, list->AddState()));
    }
  }
  fsts.push_back(list);
  return std::unique_ptr<dcd::HMMTransitionModel>(
      dcd::HMMTransitionModel::FromFsts(fsts));
}

}  // namespace clg_test
}  // namespace zelvar

#endif  // ENGINE_DECODER_CLG_GRAPHS_FOR_TEST_H_
