// Test helper: small acoustic-side models over the committed test
// transition model for compilations down to HCLG and static CLG graphs
// (managers with hand-made trees), transition-id strings that walk phone
// HMMs, and the words an HCLG writes for such a string. Test programs only.
#ifndef GRAMMAR_HCLG_MODELS_FOR_TEST_H_
#define GRAMMAR_HCLG_MODELS_FOR_TEST_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/file/file.h"
#include "base/openfst.h"
#include "engine/fstext/std_algorithms.h"
#include "engine/hmm/transition-model.h"
#include "grammar/compiler_resource_manager.h"
#include "grammar/compiler_resources_for_test.h"
#include "grammar/grammar_compiler_for_test.h"
#include "grammar/proto/grammar_compiler_params.pb.h"

namespace zelvar {
namespace grammar_test {

// Phone ids follow the committed transition model: SIL (1) and A (2) have
// three emitting states (pdfs 0-2 and 3-5), B (3) one (pdf 6).
inline const std::vector<std::string>& ComposePhones() {
  static const std::vector<std::string> phones = {"<eps>", "SIL", "A", "B"};
  return phones;
}

// Trees over the committed model whose pdf depends on the central phone
// and the pdf class, for windows of three (P = 1) or two (P = 1) phones.
inline std::string CentralPhoneTree(int width) {
  return "ContextDependency " + std::to_string(width) +
         " 1 ToPdf TE 1 4 ( NULL TE -1 3 ( CE 0 CE 1 CE 2 ) "
         "TE -1 3 ( CE 3 CE 4 CE 5 ) CE 6 ) EndContextDependency ";
}

// Every phone with one emitting state (pdf = phone - 1) that loops and
// leaves with 0.5 each.
inline constexpr char kOneStateModel[] =
    "<TransitionModel> <Topology> <TopologyEntry> <ForPhones> 1 2 3 "
    "</ForPhones> <State> 0 <PdfClass> 0 <Transition> 0 0.5 <Transition> 1 "
    "0.5 </State> <State> 1 </State> </TopologyEntry> </Topology> "
    "<Triples> 3 1 0 0 2 0 1 3 0 2 </Triples> <LogProbs> [ 0 -0.6931472 "
    "-0.6931472 -0.6931472 -0.6931472 -0.6931472 -0.6931472 ] </LogProbs> "
    "</TransitionModel>\n";
inline constexpr char kOneStateTree[] =
    "ContextDependency 3 1 ToPdf TE 1 4 ( NULL CE 0 CE 1 CE 2 ) "
    "EndContextDependency ";

// The manager of a model: the default test files (with `dictionary` and
// `phones`) and the given tree, transition model file and context width
// (P = 1).
inline std::shared_ptr<GrammarCompilerManager> ComposeManager(
    const std::string& prefix, const std::string& tree,
    const std::string& model_path, int width,
    const PronunciationDict& dictionary = DefaultTestDict(),
    const std::vector<std::string>& phones = ComposePhones()) {
  const std::string tree_path = TempPath(prefix + "compose-tree.txt");
  EXPECT_TRUE(File::WriteStringToFile(tree, tree_path, false));
  std::string text = ModelParamsText(prefix, dictionary, phones);
  text = std::regex_replace(text, std::regex("tree: [^\n]*"),
                            "tree: \"" + tree_path + "\"");
  text = std::regex_replace(text, std::regex("transition_model: [^\n]*"),
                            "transition_model: \"" + model_path + "\"");
  text = std::regex_replace(text, std::regex("context_width: [^\n]*"),
                            "context_width: " + std::to_string(width));
  return std::make_shared<GrammarCompilerManager>(
      ParamsFromTextFile<GrammarCompilerParams>(text, prefix + "model.params"));
}

inline std::shared_ptr<GrammarCompilerManager> TriphoneManager() {
  static const auto manager =
      ComposeManager("compose3-", CentralPhoneTree(3),
                     TransitionModelPath(), 3);
  return manager;
}

inline std::shared_ptr<GrammarCompilerManager> LeftContextManager() {
  static const auto manager =
      ComposeManager("compose2-", CentralPhoneTree(2),
                     TransitionModelPath(), 2);
  return manager;
}

inline std::shared_ptr<GrammarCompilerManager> OneStateManager() {
  static const auto manager = [] {
    const std::string model = TempPath("compose1-model.txt");
    EXPECT_TRUE(File::WriteStringToFile(kOneStateModel, model, false));
    return ComposeManager("compose1-", kOneStateTree, model, 3);
  }();
  return manager;
}

inline int PhoneId(const std::string& phone) {
  const auto& phones = ComposePhones();
  return static_cast<int>(std::find(phones.begin(), phones.end(), phone) -
                          phones.begin());
}

// A transition-id string through the HMMs of `phones`, read from the
// model's tuples: each state's forward transition once, then its self-loop
// `loops` times (`extra_loop` more on the first state of the second phone),
// the order in which the HCLG's self-loops follow the arc into their state.
inline std::vector<int> TransitionIds(const kaldi::TransitionModel& model,
                               const std::vector<std::string>& phones,
                               int loops, int extra_loop = 0) {
  std::vector<int> tids;
  for (size_t i = 0; i < phones.size(); ++i) {
    const int phone = PhoneId(phones[i]);
    bool first_state = true;
    for (int ts = 1; ts <= model.NumTransitionStates(); ++ts) {
      if (model.TransitionStateToPhone(ts) != phone) continue;
      for (int k = 0; k < model.NumTransitionIndices(ts); ++k) {
        const int tid = model.PairToTransitionId(ts, k);
        if (!model.IsSelfLoop(tid)) tids.push_back(tid);
      }
      int times = loops + (i == 1 && first_state ? extra_loop : 0);
      for (; times > 0; --times) tids.push_back(model.SelfLoopOf(ts));
      first_state = false;
    }
  }
  return tids;
}

// The distinct word strings that the HCLG writes for an input string.
inline std::set<std::string> WordsFor(const fst::StdVectorFst& hclg, const std::vector<int>& tids,
                               const fst::SymbolTable& words) {
  fst::StdVectorFst input;
  int s = input.AddState();
  input.SetStart(s);
  for (const int tid : tids) {
    const int next = input.AddState();
    input.AddArc(s, fst::StdArc(tid, tid, 0.0f, next));
    s = next;
  }
  input.SetFinal(s, 0.0f);
  fst::StdVectorFst sorted = hclg;
  fst::ArcSort(&sorted, fst::ILabelCompare<fst::StdArc>());
  fst::StdVectorFst composed;
  fst::ComposeStd(input, sorted, &composed);
  return Outputs(composed, words);
}

}  // namespace grammar_test
}  // namespace zelvar

#endif  // GRAMMAR_HCLG_MODELS_FOR_TEST_H_
