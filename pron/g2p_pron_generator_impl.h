// The grapheme-to-phoneme generator: pronounces words no dictionary holds
// with a weighted transducer from letters and letter clusters to phones and
// phone clusters. A word becomes a linear acceptor over the model's input
// symbols (plus an arc for every known letter cluster), is composed with
// the model, and the output symbols of the best path, clusters split apart,
// are its pronunciation.
//
//   zelvar::G2pPronGenerator g2p(model_path);
//   std::string phones = g2p.GetPron("hello", " ");   // "" when none
#ifndef PRON_G2P_PRON_GENERATOR_IMPL_H_
#define PRON_G2P_PRON_GENERATOR_IMPL_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/openfst.h"
#include "engine/seq2seq/context_graph.h"
#include "pron/pron_generator.h"

namespace zelvar {

// One path read from a graph.
struct PathData {
  std::vector<std::string> input_symbols;
  std::vector<std::string> output_symbols;
  fst::TropicalWeight cost;
};

// Reads the symbol strings of a graph's paths, leaving out the symbols of a
// skip set. Built for single-path graphs (a shortest path): the symbol
// sequences are shared by the whole walk and emptied only at final states.
class FstPathFinder {
 public:
  // `skip` must outlive the finder.
  explicit FstPathFinder(const std::unordered_set<std::string>& skip);

  // Reads the paths from the start state. Nothing without a start state or
  // without both symbol tables.
  void FindAllStrings(const fst::StdFst& graph);
  // The walk at one state: a final state records a path (its arcs are not
  // followed); otherwise every arc appends its symbols and goes on.
  void FindAllStringsHelper(const fst::StdFst& graph, fst::StdArc::StateId state,
                            std::vector<std::string>* input_symbols,
                            std::vector<std::string>* output_symbols,
                            fst::TropicalWeight cost);
  // Records the path unless its input symbols were recorded before.
  void AddOrDiscardPath(const PathData& path);

  const std::vector<PathData>& paths() const { return paths_; }

 private:
  std::vector<PathData> paths_;
  const std::unordered_set<std::string>& skip_;
  std::unordered_set<std::vector<std::string>, StringVectorHasher> recorded_;
  const fst::SymbolTable* input_symbols_ = nullptr;
  const fst::SymbolTable* output_symbols_ = nullptr;
};

class G2pPronGeneratorImpl : public PronGenerator {
 public:
  // The grapheme and the pronunciation of silence.
  static const std::string kSILGRAPHEME;
  static const std::string kSILPRON;

  // Reads the model (a graph file of any registered type, with an input
  // symbol table, its arcs sorted by input label and no cycle of input
  // epsilons). A file that is no such graph throws the toolkit error naming
  // the path. The properties the lookups rely on are computed from the
  // arcs, whatever the file's stored bits say.
  explicit G2pPronGeneratorImpl(const std::string& model_path);
  ~G2pPronGeneratorImpl() override;

  using PronGenerator::GetPron;
  // Replaces *prons with at most one pronunciation: the word is upper-cased
  // (ASCII) and transduced; a word without a path is a warning.
  void GetPron(const std::string& word,
               std::vector<std::vector<std::string>>* prons) const override;

  // Fills the cluster map: every input symbol (ids 2 and up) that holds the
  // separator, cut into its letters, maps to its id.
  void LoadClusters();
  // Refuses a model the lookups cannot search and replaces stored property
  // bits that contradict its arcs (see the constructor).
  void CheckStructure(const std::string& model_path);
  // Builds the word's acceptor into the empty *fsa; false when no character
  // of the word is an input symbol.
  bool WordToFSA(const std::string& word, fst::StdVectorFst* fsa) const;
  // Replaces *paths with the paths of the word's best transduction (one
  // best path is taken whatever `count` says); false when the word has no
  // acceptor.
  bool Phoneticize(const std::string& word, std::vector<PathData>* paths,
                   int count) const;

 private:
  std::string separator_;
  std::string begin_symbol_;
  std::string end_symbol_;
  std::unordered_set<std::string> skip_;
  std::map<std::vector<std::string>, int32_t> clusters_;
  std::unique_ptr<fst::StdFst> model_;
  const fst::SymbolTable* input_symbols_ = nullptr;  // the model's
};

class G2pPronGenerator : public PronGenerator {
 public:
  explicit G2pPronGenerator(const std::string& model_path);
  ~G2pPronGenerator() override;

  using PronGenerator::GetPron;
  void GetPron(const std::string& word,
               std::vector<std::vector<std::string>>* prons) const override;
  // The word's first pronunciation with its phones joined by `separator`;
  // "" when there is none.
  std::string GetPron(const std::string& word,
                      const std::string& separator) const;

 private:
  std::unique_ptr<G2pPronGeneratorImpl> impl_;
};

}  // namespace zelvar

#endif  // PRON_G2P_PRON_GENERATOR_IMPL_H_
