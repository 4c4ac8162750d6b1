// Test support: a generated acoustic-side model for the grammar compiler's
// benchmarks, written into a directory: a phone table of "SIL" and phones
// "p1" ... "p39", a three-state topology for every phone, a triphone tree
// (per phone one pdf for the middle state and three each for the first and
// last states, split by the left and the right phone; "SIL" context-free)
// and the transition model over its pdfs, plus a dictionary of generated
// words and of the digits (keyed in upper case, as the pronunciation cache
// looks letter words up). Deterministic for a seed. Test and benchmark
// programs only.
//
//   const auto model = grammar_test::WriteGeneratedModel(dir, 1000, 7);
//   auto manager = std::make_shared<GrammarCompilerManager>(model.params);
#ifndef GRAMMAR_GENERATED_MODEL_FOR_TEST_H_
#define GRAMMAR_GENERATED_MODEL_FOR_TEST_H_

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/openfst.h"
#include "grammar/grammar_compiler_impl.h"
#include "grammar/grammar_util.h"
#include "grammar/proto/grammar_compiler_params.pb.h"

namespace zelvar {
namespace grammar_test {

constexpr int kGeneratedPhones = 40;  // "SIL" is phone 1

struct GeneratedModel {
  // Names every file below; the manager reads them.
  GrammarCompilerParams params;
  // Word -> its phones, in word order ("w00000", "w00001", ...).
  std::vector<std::pair<std::string, std::vector<std::string>>> words;
  int num_pdfs = 0;
};

namespace internal {

inline std::string GeneratedPhone(int id) {
  return id == 1 ? "SIL" : "p" + std::to_string(id - 1);
}

// "SE key [ set ] { CE a SE key [ set2 ] { CE b CE c } }": three pdfs told
// apart by the phone at window position `key`.
inline std::string ContextSplit(int key, std::mt19937* rng, int* next_pdf) {
  std::set<int> first;
  std::set<int> second;
  for (int p = 1; p <= kGeneratedPhones; ++p) {
    const unsigned draw = (*rng)() % 3;
    if (draw == 0) first.insert(p);
    if (draw == 1) second.insert(p);
  }
  auto set_text = [](const std::set<int>& set) {
    std::string text = "[ ";
    for (const int p : set) text += std::to_string(p) + " ";
    return text + "]";
  };
  const int a = (*next_pdf)++;
  const int b = (*next_pdf)++;
  const int c = (*next_pdf)++;
  return "SE " + std::to_string(key) + " " + set_text(first) + " { CE " +
         std::to_string(a) + " SE " + std::to_string(key) + " " +
         set_text(second) + " { CE " + std::to_string(b) + " CE " +
         std::to_string(c) + " } } ";
}

// The tree text and, per phone and HMM state, the pdfs it can give.
inline std::string GeneratedTree(std::mt19937* rng,
                                 std::vector<std::vector<std::vector<int>>>* pdfs,
                                 int* num_pdfs) {
  int next = 0;
  pdfs->assign(kGeneratedPhones + 1, std::vector<std::vector<int>>(3));
  std::string text = "ContextDependency 3 1 ToPdf TE 1 " +
                     std::to_string(kGeneratedPhones + 1) + " ( NULL ";
  for (int p = 1; p <= kGeneratedPhones; ++p) {
    text += "TE -1 3 ( ";
    for (int state = 0; state < 3; ++state) {
      const int first = next;
      if (p == 1 || state == 1) {
        text += "CE " + std::to_string(next++) + " ";
      } else {
        text += ContextSplit(state == 0 ? 0 : 2, rng, &next);
      }
      for (int pdf = first; pdf < next; ++pdf) (*pdfs)[p][state].push_back(pdf);
    }
    text += ") ";
  }
  *num_pdfs = next;
  return text + ") EndContextDependency ";
}

// Every emitting state loops with 0.75 and moves on with 0.25.
inline std::string GeneratedTransitionModel(
    const std::vector<std::vector<std::vector<int>>>& pdfs) {
  std::ostringstream text;
  text << "<TransitionModel> <Topology> <TopologyEntry> <ForPhones> ";
  for (int p = 1; p <= kGeneratedPhones; ++p) text << p << " ";
  text << "</ForPhones> ";
  for (int state = 0; state < 3; ++state) {
    text << "<State> " << state << " <PdfClass> " << state << " <Transition> "
         << state << " 0.75 <Transition> " << state + 1 << " 0.25 </State> ";
  }
  text << "<State> 3 </State> </TopologyEntry> </Topology> ";
  std::ostringstream triples;
  int count = 0;
  for (int p = 1; p <= kGeneratedPhones; ++p) {
    for (int state = 0; state < 3; ++state) {
      for (const int pdf : pdfs[p][state]) {
        triples << p << " " << state << " " << pdf << " ";
        ++count;
      }
    }
  }
  text << "<Triples> " << count << " " << triples.str() << "</Triples> ";
  text << "<LogProbs> [ 0 ";
  for (int i = 0; i < count; ++i) text << "-0.2876821 -1.386294 ";
  text << "] </LogProbs> </TransitionModel>\n";
  return text.str();
}

inline bool WriteText(const std::string& text, const std::string& path) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace internal

// Writes the model and a dictionary of `num_words` words (two to six phones
// each, "SIL" never among them) into `dir`, which must exist. The
// parameters name no grapheme-to-phoneme model: only dictionary words have
// pronunciations.
inline GeneratedModel WriteGeneratedModel(const std::string& dir, int num_words,
                                          unsigned seed) {
  std::mt19937 rng(seed);
  GeneratedModel model;
  fst::SymbolTable phones("phones");
  phones.AddSymbol("<eps>", 0);
  for (int p = 1; p <= kGeneratedPhones; ++p) {
    phones.AddSymbol(internal::GeneratedPhone(p), p);
  }
  GrammarUtil::SaveEncodedSymbolTable(phones, dir + "/phones.bin", -1);
  std::vector<std::vector<std::vector<int>>> pdfs;
  const std::string tree =
      internal::GeneratedTree(&rng, &pdfs, &model.num_pdfs);
  internal::WriteText(tree, dir + "/tree.txt");
  internal::WriteText(internal::GeneratedTransitionModel(pdfs),
                      dir + "/model.txt");
  PronunciationDict dict;
  auto reading = [&rng](int phones, std::vector<std::string>* pron) {
    std::string text;
    for (int n = phones; n > 0; --n) {
      pron->push_back(internal::GeneratedPhone(2 + rng() % (kGeneratedPhones - 1)));
      text += (text.empty() ? "" : " ") + pron->back();
    }
    return text;
  };
  for (int w = 0; w < num_words; ++w) {
    char name[16];
    snprintf(name, sizeof(name), "w%05d", w);
    std::vector<std::string> pron;
    const std::string text = reading(2 + rng() % 5, &pron);
    std::string key = name;
    key[0] = 'W';
    dict[key].insert(text);
    model.words.emplace_back(name, pron);
  }
  for (char digit = '0'; digit <= '9'; ++digit) {
    std::vector<std::string> pron;
    dict[std::string(1, digit)].insert(reading(2 + rng() % 2, &pron));
  }
  GrammarUtil::SaveDict(dir + "/dict", dict, true);
  GrammarCompilerParams& params = model.params;
  params.mutable_pron_cache_params()->set_dict_file(dir + "/dict");
  params.mutable_pron_cache_params()->set_g2p_fst(dir + "/no-g2p");
  params.set_phone_symbol_table(dir + "/phones.bin");
  params.set_tree(dir + "/tree.txt");
  params.set_transition_model(dir + "/model.txt");
  params.set_self_loop_scale(0.1f);
  params.set_context_width(3);
  params.set_center_position(1);
  return model;
}

// The lexicon entries of the first `count` generated words.
inline LexiconMap GeneratedLexicon(const GeneratedModel& model, int count) {
  LexiconMap lexicon;
  for (int w = 0; w < count && w < static_cast<int>(model.words.size()); ++w) {
    std::string key;
    for (const std::string& phone : model.words[w].second) {
      key += (key.empty() ? "" : GrammarCompilerImpl::kSeparateStr) + phone;
    }
    lexicon.emplace(key, model.words[w].first);
  }
  return lexicon;
}

}  // namespace grammar_test
}  // namespace zelvar

#endif  // GRAMMAR_GENERATED_MODEL_FOR_TEST_H_
