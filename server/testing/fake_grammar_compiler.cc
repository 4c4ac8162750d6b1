/*
 * Turns slot maps into small graphs and keeps a copy of each slot map in one process-wide record,
 * which a mutex guards and a test can empty. Base words go from a fixed list into a manager's
 * symbol table and from there, keys unchanged, into the output table whose keys label the arcs.
 */
#include "server/testing/fake_grammar_compiler.h"

#include <memory>

#include "base/mutex.h"
#include "base/openfst.h"
#include "grammar/compiler_resource_manager.h"
#include "grammar/grammar_compiler_impl.h"

namespace zelvar {
namespace testing {
namespace {

Mutex& RecordMutex() {
  static Mutex* mutex = new Mutex();
  return *mutex;
}

// Callers must hold RecordMutex() while they use the reference. The vector is never freed, so it
// outlasts threads that still run at exit.
std::vector<SlotMap>& Record() {
  static std::vector<SlotMap>* record = new std::vector<SlotMap>();
  return *record;
}

}  // namespace

const std::vector<std::string>& FakeBaseWords() {
  static const std::vector<std::string> words = {"<eps>", "!SIL", "hello",
                                                 "world"};
  return words;
}

std::vector<SlotMap> TakeFakeCompilations() {
  MutexLock lock(&RecordMutex());
  std::vector<SlotMap> taken;
  taken.swap(Record());
  return taken;
}

}  // namespace testing

CompilerResourceManager::CompilerResourceManager(
    const CompilerResourceParams& params)
    : word_symbols_(std::make_shared<fst::SymbolTable>("fake-base")) {
  const std::vector<std::string>& words = testing::FakeBaseWords();
  for (size_t i = 0; i < words.size(); ++i) {
    word_symbols_->AddSymbol(words[i], static_cast<int64_t>(i));
  }
}

CompilerResourceManager::~CompilerResourceManager() = default;

GrammarCompiler::GrammarCompiler(
    std::shared_ptr<GrammarCompilerManager> manager) {}

GrammarCompiler::~GrammarCompiler() = default;

bool GrammarCompiler::Compile(
    const std::map<std::string, std::vector<std::string>>& slots,
    const CompilerResourceManager& resources,
    fst::VectorFst<fst::StdArc>* graph, fst::SymbolTable* words) {
  {
    MutexLock lock(&testing::RecordMutex());
    testing::Record().push_back(slots);
  }
  const fst::SymbolTable& base = *resources.word_symbols();
  for (int64_t i = 0; i < static_cast<int64_t>(base.NumSymbols()); ++i) {
    const int64_t key = base.GetNthKey(i);
    words->AddSymbol(base.Find(key), key);
  }
  // Clears a graph that is passed in again, so no old states or arcs remain.
  graph->DeleteStates();
  const int start = graph->AddState();
  const int end = graph->AddState();
  graph->SetStart(start);
  graph->SetFinal(end, fst::TropicalWeight::One());
  for (const auto& slot : slots) {
    for (const std::string& word : slot.second) {
      // A word already in the table keeps its key, so a repeated word adds a parallel arc with the
      // same label. If the output table came in empty, the base words hold keys 0 to 3 and the
      // first new word gets 4.
      const int label = static_cast<int>(words->AddSymbol(word));
      graph->AddArc(start, fst::StdArc(label, label,
                                       fst::TropicalWeight::One(), end));
    }
  }
  return true;
}

}  // namespace zelvar
