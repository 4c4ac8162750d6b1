#include "pron/g2p_pron_generator_impl.h"

#include <fst/test-properties.h>

#include <cctype>
#include <utility>

#include "base/log_lite.h"
#include "base/string_util.h"
#include "engine/fstext/epsilon_cycle.h"
#include "engine/fstext/fst_io.h"
#include "engine/fstext/std_algorithms.h"
#include "util/kaldi-error.h"

namespace zelvar {

const std::string G2pPronGeneratorImpl::kSILGRAPHEME = "!";
const std::string G2pPronGeneratorImpl::kSILPRON = "SIL";

namespace {

// A symbol's label in the acceptor: its id cut to 16 bits, so a missing
// symbol (-1) becomes 65535 and matches no model arc.
int Label(const fst::SymbolTable& symbols, const std::string& symbol) {
  return static_cast<uint16_t>(symbols.Find(symbol));
}

// The symbol of a label, or "" when the table has none.
std::string SymbolOf(const fst::SymbolTable& symbols, int64_t label) {
  return symbols.Member(label) ? symbols.Find(label) : std::string();
}

}  // namespace

// --- FstPathFinder ----------------------------------------------------------

FstPathFinder::FstPathFinder(const std::unordered_set<std::string>& skip)
    : skip_(skip) {}

void FstPathFinder::FindAllStrings(const fst::StdFst& graph) {
  input_symbols_ = graph.InputSymbols();
  output_symbols_ = graph.OutputSymbols();
  if (input_symbols_ == nullptr || output_symbols_ == nullptr) return;
  if (graph.Start() == fst::kNoStateId) return;
  std::vector<std::string> input, output;
  FindAllStringsHelper(graph, graph.Start(), &input, &output,
                       fst::TropicalWeight::One());
}

void FstPathFinder::FindAllStringsHelper(
    const fst::StdFst& graph, fst::StdArc::StateId state,
    std::vector<std::string>* input_symbols,
    std::vector<std::string>* output_symbols, fst::TropicalWeight cost) {
  const fst::TropicalWeight final_weight = graph.Final(state);
  if (final_weight != fst::TropicalWeight::Zero()) {
    AddOrDiscardPath(PathData{*input_symbols, *output_symbols,
                              fst::Times(cost, final_weight)});
    input_symbols->clear();
    output_symbols->clear();
    return;
  }
  for (fst::ArcIterator<fst::StdFst> arcs(graph, state); !arcs.Done();
       arcs.Next()) {
    const fst::StdArc& arc = arcs.Value();
    std::string input = SymbolOf(*input_symbols_, arc.ilabel);
    std::string output = SymbolOf(*output_symbols_, arc.olabel);
    if (skip_.count(input) == 0) input_symbols->push_back(std::move(input));
    if (skip_.count(output) == 0) output_symbols->push_back(std::move(output));
    FindAllStringsHelper(graph, arc.nextstate, input_symbols, output_symbols,
                         fst::Times(cost, arc.weight));
  }
}

void FstPathFinder::AddOrDiscardPath(const PathData& path) {
  if (!recorded_.insert(path.input_symbols).second) return;
  paths_.push_back(path);
}

// --- G2pPronGeneratorImpl ---------------------------------------------------

G2pPronGeneratorImpl::G2pPronGeneratorImpl(const std::string& model_path)
    : begin_symbol_("<s>"),
      end_symbol_("</s>"),
      skip_({"eps", "<s>", "</s>", "_", "-", "<eps>"}) {
  model_ = ReadFst<fst::StdArc>(model_path);
  if (model_ == nullptr) {
    KALDI_ERR << "Could not read the G2P model " << model_path;
  }
  // First: it may replace the model, which owns the symbol tables.
  CheckStructure(model_path);
  input_symbols_ = model_->InputSymbols();
  if (input_symbols_ == nullptr) {
    KALDI_ERR << "The G2P model " << model_path << " has no input symbols";
  }
  separator_ = SymbolOf(*input_symbols_, 1);
  LoadClusters();
}

// The lookups compose a word with the model, which finds the model's arcs by
// input label, and take the best path of the result, whose search order
// follows the acyclicity the result's properties claim. Those properties
// come from the model's stored bits, so the bits that matter are computed
// from the arcs here, and a stored bit that contradicts them is replaced.
void G2pPronGeneratorImpl::CheckStructure(const std::string& model_path) {
  const uint64_t mask = fst::kILabelSorted | fst::kNotILabelSorted |
                        fst::kAcyclic | fst::kCyclic | fst::kInitialAcyclic |
                        fst::kInitialCyclic | fst::kTopSorted |
                        fst::kNotTopSorted;
  uint64_t known = 0;
  const uint64_t computed = fst::internal::ComputeProperties(*model_, mask, &known);
  // Sorting would change the model's arcs: a model must be stored sorted.
  if ((computed & fst::kILabelSorted) == 0) {
    KALDI_ERR << "The G2P model " << model_path
              << " is not sorted by input label";
  }
  // A word consumes one letter per arc of its own; only a cycle of input
  // epsilons in the model makes the composition cyclic, and a best path
  // over a cycle of negative cost never settles.
  const std::vector<int> cycle = FindInputEpsilonCycle(*model_);
  if (!cycle.empty()) {
    KALDI_ERR << "The G2P model " << model_path
              << " has a cycle of input-epsilon arcs through "
              << CycleText(cycle);
  }
  // Only a stored claim that the arcs contradict is replaced: a sound model
  // keeps its bits, and so the search order it has always had.
  const uint64_t stored = model_->Properties(mask, false);
  if ((stored & known & ~computed) != 0) {
    auto corrected = std::make_unique<fst::StdVectorFst>(*model_);
    corrected->SetProperties(computed, known);
    model_ = std::move(corrected);
  }
}

G2pPronGeneratorImpl::~G2pPronGeneratorImpl() = default;

void G2pPronGeneratorImpl::LoadClusters() {
  std::vector<std::string> letters;
  for (int64_t id = 2; id < static_cast<int64_t>(input_symbols_->NumSymbols());
       ++id) {
    const std::string symbol = SymbolOf(*input_symbols_, id);
    if (separator_.empty() || symbol.find(separator_) == std::string::npos) {
      continue;
    }
    SplitStringToVector(symbol, separator_.c_str(), true, &letters);
    clusters_[letters] = static_cast<int32_t>(id);
  }
}

bool G2pPronGeneratorImpl::WordToFSA(const std::string& word,
                                     fst::StdVectorFst* fsa) const {
  std::vector<std::string> characters;
  if (!SplitUTF8String(word, &characters)) {
    LOG("WARNING") << "Failed to split: " << word;
  }
  std::vector<std::string> kept;
  std::vector<int> labels;
  for (const std::string& character : characters) {
    const int64_t id = input_symbols_->Find(character);
    if (id == fst::kNoSymbol || id == 1) {
      VLOG(1) << "Symbol: '" << character
              << "' not found in input symbols table.\n";
      continue;
    }
    kept.push_back(character);
    labels.push_back(static_cast<uint16_t>(id));
  }
  if (kept.empty()) return false;

  const int n = static_cast<int>(kept.size());
  for (int s = 0; s < n + 3; ++s) fsa->AddState();
  fsa->SetStart(0);
  const int begin = Label(*input_symbols_, begin_symbol_);
  const int end = Label(*input_symbols_, end_symbol_);
  fsa->AddArc(0, fst::StdArc(begin, begin, fst::TropicalWeight::One(), 1));
  for (int i = 0; i < n; ++i) {
    fsa->AddArc(i + 1, fst::StdArc(labels[i], labels[i],
                                   fst::TropicalWeight::One(), i + 2));
  }
  fsa->AddArc(n + 1, fst::StdArc(end, end, fst::TropicalWeight::One(), n + 2));
  fsa->SetFinal(n + 2, fst::TropicalWeight::One());

  // A cluster's arc spans its letters, at every non-overlapping occurrence.
  for (const auto& [letters, id] : clusters_) {
    const int length = static_cast<int>(letters.size());
    if (length == 0) continue;
    const int label = static_cast<uint16_t>(id);
    for (int p = 0; p + length <= n;) {
      if (std::equal(letters.begin(), letters.end(), kept.begin() + p)) {
        fsa->AddArc(p + 1, fst::StdArc(label, label, fst::TropicalWeight::One(),
                                       p + 1 + length));
        p += length;
      } else {
        ++p;
      }
    }
  }
  fsa->SetInputSymbols(input_symbols_);
  fsa->SetOutputSymbols(input_symbols_);
  return true;
}

bool G2pPronGeneratorImpl::Phoneticize(const std::string& word,
                                       std::vector<PathData>* paths,
                                       int count) const {
  CHECK(paths != nullptr);
  paths->clear();
  fst::StdVectorFst fsa;
  if (!WordToFSA(word, &fsa)) return false;
  fst::StdVectorFst composed;
  fst::ComposeStd(fsa, *model_, &composed);
  fst::StdVectorFst best;
  fst::ShortestPath(composed, &best, 1);
  FstPathFinder finder(skip_);
  finder.FindAllStrings(best);
  *paths = finder.paths();
  return true;
}

void G2pPronGeneratorImpl::GetPron(
    const std::string& word,
    std::vector<std::vector<std::string>>* prons) const {
  CHECK_NOTNULL(prons);
  prons->clear();
  std::string upper = word;
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  std::vector<PathData> paths;
  Phoneticize(upper, &paths, 500);
  if (paths.empty()) {
    LOG("WARNING") << "No paths found in g2p for word: " << word;
    return;
  }
  CHECK(paths.size() == 1) << " " << paths.size() << " best paths for " << word;
  std::vector<std::string> phones, pieces;
  for (const std::string& symbol : paths[0].output_symbols) {
    SplitStringToVector(symbol, separator_.c_str(), true, &pieces);
    phones.insert(phones.end(), pieces.begin(), pieces.end());
  }
  prons->push_back(std::move(phones));
}

// --- G2pPronGenerator -------------------------------------------------------

G2pPronGenerator::G2pPronGenerator(const std::string& model_path)
    : impl_(std::make_unique<G2pPronGeneratorImpl>(model_path)) {}

G2pPronGenerator::~G2pPronGenerator() = default;

void G2pPronGenerator::GetPron(
    const std::string& word,
    std::vector<std::vector<std::string>>* prons) const {
  impl_->GetPron(word, prons);
}

std::string G2pPronGenerator::GetPron(const std::string& word,
                                      const std::string& separator) const {
  std::vector<std::string> phones;
  static_cast<const PronGenerator&>(*impl_).GetPron(word, &phones);
  return JoinVectorToString(phones, separator);
}

}  // namespace zelvar
