// Test and benchmark helper: small grapheme-to-phoneme models. A model is a
// one-state transducer (start and final) with one loop per rule and the
// "<s>" and "</s>" loops that frame every word.
#ifndef PRON_G2P_MODEL_FOR_TEST_H_
#define PRON_G2P_MODEL_FOR_TEST_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/openfst.h"
#include "engine/fstext/fst_io.h"

namespace zelvar {
namespace g2p_test {

// Letters (or a cluster such as "A|B") to phones (or "K|S", "<eps>", ...).
struct G2pRule {
  std::string input;
  std::string output;
  float weight;
};

struct G2pModelOptions {
  bool sorted = true;        // arcs sorted by input label (else reversed)
  bool frame_symbols = true;  // "<s>" and "</s>" in the symbol tables
};

// Input symbols: "<eps>" 0, the cluster separator "|" 1, then the rules'
// inputs in order of first appearance, then "<s>" and "</s>". Output
// symbols: "<eps>" 0, then the outputs likewise, "<s>" and "</s>".
inline fst::StdVectorFst MakeG2pModel(const std::vector<G2pRule>& rules,
                                      const G2pModelOptions& options = {}) {
  fst::SymbolTable input("letters"), output("phones");
  input.AddSymbol("<eps>");
  input.AddSymbol("|");
  output.AddSymbol("<eps>");
  std::vector<G2pRule> loops = rules;
  if (options.frame_symbols) {
    loops.push_back({"<s>", "<s>", 0});
    loops.push_back({"</s>", "</s>", 0});
  }
  std::vector<fst::StdArc> arcs;
  for (const G2pRule& rule : loops) {
    arcs.emplace_back(input.AddSymbol(rule.input),
                      output.AddSymbol(rule.output), rule.weight, 0);
  }
  std::sort(arcs.begin(), arcs.end(),
            [&](const fst::StdArc& a, const fst::StdArc& b) {
              return options.sorted ? a.ilabel < b.ilabel : a.ilabel > b.ilabel;
            });
  fst::StdVectorFst model;
  model.AddState();
  model.SetStart(0);
  model.SetFinal(0, fst::TropicalWeight::One());
  for (const fst::StdArc& arc : arcs) model.AddArc(0, arc);
  model.SetInputSymbols(&input);
  model.SetOutputSymbols(&output);
  return model;
}

// The tiny model of the tests: the cluster A|B is cheaper than A then B,
// X reads as the phone cluster K|S, H, E and D are silent ("<eps>", "_",
// "-"). Z is no input symbol.
inline std::vector<G2pRule> TinyRules() {
  return {{"A", "AH", 1.0f},   {"B", "B", 1.0f},  {"A|B", "AE", 1.5f},
          {"X", "K|S", 1.0f},  {"C", "K", 1.0f},  {"H", "<eps>", 0.5f},
          {"E", "_", 0.5f},    {"D", "-", 0.5f},  {"O", "OW", 1.25f}};
}

// Writes the model through the system's 16-bit graph writer.
inline bool WriteG2pModel(const fst::StdVectorFst& model,
                          const std::string& path) {
  return WriteFst<fst::StdArc>(model, path);
}

// What `run` writes to standard error (the log).
template <typename Run>
std::string Logged(Run run) {
  ::testing::internal::CaptureStderr();
  run();
  return ::testing::internal::GetCapturedStderr();
}

}  // namespace g2p_test
}  // namespace zelvar

#endif  // PRON_G2P_MODEL_FOR_TEST_H_
