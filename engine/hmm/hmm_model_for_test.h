// Test support: the committed test transition model (phones 1 and 2 with
// three emitting states, pdfs 0-2 and 3-5; phone 3 with one emitting state,
// pdf 6) and a hand-made context-dependency tree that matches it.
#ifndef ENGINE_HMM_HMM_MODEL_FOR_TEST_H_
#define ENGINE_HMM_HMM_MODEL_FOR_TEST_H_

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/hmm/transition-model.h"
#include "engine/tree/context-dep.h"

namespace kaldi {
namespace hmm_test {

inline std::string TestModelPath() {
  const char* dir = std::getenv("ZELVAR_TESTDATA");
  return std::string(dir == nullptr ? "../../testdata" : dir) +
         "/transition-model.txt";
}

inline TransitionModel ReadModelText(const std::string& text) {
  std::istringstream is(text);
  TransitionModel model;
  model.Read(is, false);
  return model;
}

inline TransitionModel CommittedModel() {
  std::ifstream in(TestModelPath());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ReadModelText(ss.str());
}

// Phone 1: a non-emitting start state that enters one of two emitting
// states (each with a self-loop) with 0.3 or 0.7.
inline constexpr char kNonEmittingModel[] =
    "<TransitionModel> <Topology> <TopologyEntry> <ForPhones> 1 </ForPhones> "
    "<State> 0 <Transition> 1 0.3 <Transition> 2 0.7 </State> "
    "<State> 1 <PdfClass> 0 <Transition> 1 0.5 <Transition> 3 0.5 </State> "
    "<State> 2 <PdfClass> 1 <Transition> 2 0.5 <Transition> 3 0.5 </State> "
    "<State> 3 </State> </TopologyEntry> </Topology> "
    "<Triples> 2 1 1 0 1 2 1 </Triples> "
    "<LogProbs> [ 0 -0.6931472 -0.6931472 -0.6931472 -0.6931472 ] "
    "</LogProbs> </TransitionModel>\n";

// A hand-made tree for windows of 3 phones with the phone in the middle:
// the pdf depends on the central phone and the pdf class only, as in the
// committed model (phones 1, 2: pdfs 0-2 and 3-5; phone 3: pdf 6). A left
// context of 99 has no answer.
class CentralPhoneTree : public ContextDependencyInterface {
 public:
  int32_t ContextWidth() const override { return 3; }
  int32_t CentralPosition() const override { return 1; }
  bool Compute(const std::vector<int32_t>& window, int32_t pdf_class,
               int32_t* pdf) const override {
    if (window.size() != 3 || window[0] == 99) return false;
    const std::map<int32_t, int32_t> first = {{1, 0}, {2, 3}, {3, 6}};
    const auto it = first.find(window[1]);
    if (it == first.end()) return false;
    *pdf = it->second + pdf_class;
    return true;
  }
  int32_t NumPdfs() const override { return 7; }
  ContextDependencyInterface* Copy() const override {
    return new CentralPhoneTree;
  }
  void GetPdfInfo(
      const std::vector<int32_t>&,
      const std::vector<std::vector<std::pair<int32_t, int32_t>>>&,
      std::vector<std::vector<std::vector<std::pair<int32_t, int32_t>>>>*)
      const override {}
};

}  // namespace hmm_test
}  // namespace kaldi

#endif  // ENGINE_HMM_HMM_MODEL_FOR_TEST_H_
