#include "grammar/grammar_compiler_impl.h"

#include <cstdio>
#include <utility>

#include "base/log_lite.h"
#include "grammar/compiler_resource_manager.h"
#include "pron/pron_cache.h"
#include "util/kaldi-error.h"

namespace zelvar {
namespace {

const char* const kNonTerminalNames[] = {
    "INVALID_NON_TERMINAL_CODE", "ROOT", "CONTACT", "APP", "VOICE_ACTION",
    "SYSCMD"};

// A private copy of the manager's phone table, so that the symbols a
// compilation adds never reach the shared one.
std::unique_ptr<fst::SymbolTable> CopyPhoneTable(
    const GrammarCompilerManager& manager) {
  if (manager.phone_symbols() == nullptr) return nullptr;
  return std::unique_ptr<fst::SymbolTable>(manager.phone_symbols()->Copy());
}

std::string MapBytes(const std::string& word, int (*map)(int)) {
  std::string out = word;
  for (char& c : out) c = static_cast<char>(map(static_cast<unsigned char>(c)));
  return out;
}

// The byte mappings of the C locale: only ASCII letters change.
int AsciiUpper(int c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }
int AsciiLower(int c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

// The compile flows come later: until then every Compile raises the toolkit
// error, so that no host takes a compiler that cannot compile for one that
// failed.
bool CompileNotBuilt() {
  KALDI_ERR << "GrammarCompiler::Compile is not built yet";
  return false;
}

}  // namespace

std::string NonTerminalName(NonTerminalCode code) {
  const int32_t value = static_cast<int32_t>(code);
  if (value < 0 || value > static_cast<int32_t>(NonTerminalCode::SYSCMD)) return "";
  return kNonTerminalNames[value];
}

GrammarCompiler::GrammarCompiler(const GrammarCompilerParams& params)
    : impl_(new GrammarCompilerImpl(params)) {}

GrammarCompiler::GrammarCompiler(std::shared_ptr<GrammarCompilerManager> manager)
    : impl_(new GrammarCompilerImpl(std::move(manager))) {}

GrammarCompiler::~GrammarCompiler() { delete impl_; }

void GrammarCompiler::SetVlogLevel(int level) { impl_->SetVlogLevel(level); }

bool GrammarCompiler::Compile(const CodeWordLists& slots,
                              const CompilerResourceParams& params) {
  return impl_->Compile(slots, params);
}

bool GrammarCompiler::Compile(const SlotWordLists& slots,
                              const CompilerResourceParams& params) {
  return impl_->Compile(slots, params);
}

bool GrammarCompiler::Compile(const SlotWordLists& slots,
                              const CompilerResourceManager& resources) {
  return impl_->Compile(slots, resources);
}

bool GrammarCompiler::Compile(const GraphWordLists& graphs,
                              const CompilerResourceParams& params) {
  return impl_->Compile(graphs, params);
}

bool GrammarCompiler::Compile(
    const std::map<std::string, std::vector<std::string>>& slots,
    const CompilerResourceManager& resources,
    fst::VectorFst<fst::StdArc>* graph, fst::SymbolTable* words) {
  return impl_->Compile(slots, resources, graph, words);
}

const char* const GrammarCompilerImpl::kSilWord = "!SIL";
const char* const GrammarCompilerImpl::kSilPhone = "SIL";
const char* const GrammarCompilerImpl::kEpsWord = "<eps>";
const char* const GrammarCompilerImpl::kGarbageWord = "$garbage";
const char* const GrammarCompilerImpl::kSeparateStr = "\x0B";
const char GrammarCompilerImpl::kSeparateChar = '\x0B';
const char* const GrammarCompilerImpl::kOptionKey = "OPTION";
const char* const GrammarCompilerImpl::kKeywordKey = "KEYWORD";

GrammarCompilerImpl::GrammarCompilerImpl(const GrammarCompilerParams& params)
    : manager_(std::make_shared<GrammarCompilerManager>(params)),
      pron_cache_(manager_->pron_cache()),
      phone_table_(CopyPhoneTable(*manager_)) {}

GrammarCompilerImpl::GrammarCompilerImpl(
    std::shared_ptr<GrammarCompilerManager> manager)
    : manager_(std::move(manager)),
      pron_cache_(manager_->pron_cache() == nullptr
                      ? nullptr
                      : std::make_shared<PronCache>(*manager_->pron_cache())),
      phone_table_(CopyPhoneTable(*manager_)) {}

GrammarCompilerImpl::~GrammarCompilerImpl() = default;

void GrammarCompilerImpl::SetVlogLevel(int level) { FLAGS_v = level; }

bool GrammarCompilerImpl::Compile(const CodeWordLists& slots,
                                  const CompilerResourceParams& params) {
  return CompileNotBuilt();
}

bool GrammarCompilerImpl::Compile(const SlotWordLists& slots,
                                  const CompilerResourceParams& params) {
  return CompileNotBuilt();
}

bool GrammarCompilerImpl::Compile(const SlotWordLists& slots,
                                  const CompilerResourceManager& resources) {
  return CompileNotBuilt();
}

bool GrammarCompilerImpl::Compile(const GraphWordLists& graphs,
                                  const CompilerResourceParams& params) {
  return CompileNotBuilt();
}

bool GrammarCompilerImpl::Compile(const SlotWordLists& slots,
                                  const CompilerResourceManager& resources,
                                  fst::VectorFst<fst::StdArc>* graph,
                                  fst::SymbolTable* words) {
  return CompileNotBuilt();
}

int64_t GrammarCompilerImpl::FindOrInsertWordId(const std::string& word,
                                                fst::SymbolTable* table) const {
  const int64_t key = table->Find(word);
  if (key != fst::kNoSymbol) return key;
  return table->AddSymbol(word, table->AvailableKey());
}

bool GrammarCompilerImpl::FindPolyphoneIds(const fst::SymbolTable& table,
                                           const std::string& word,
                                           std::vector<int>* ids) const {
  char name[256];
  for (int i = 1;; ++i) {
    // A cut name no longer names variant i (and would name the same symbol
    // for every later i).
    const int length = snprintf(name, sizeof(name), "%sDDDD%d", word.c_str(), i);
    if (length < 0 || length >= static_cast<int>(sizeof(name))) break;
    const int64_t key = table.Find(name);
    if (key == fst::kNoSymbol) break;
    ids->push_back(static_cast<int>(key));
  }
  return true;
}

bool GrammarCompilerImpl::FindEnglishPronIds(const fst::SymbolTable& table,
                                             const std::string& word,
                                             std::vector<int>* ids) const {
  const int64_t key = table.Find(word);
  if (key != fst::kNoSymbol) {
    ids->push_back(static_cast<int>(key));
    FindPolyphoneIds(table, word, ids);
  }
  return !ids->empty();
}

bool GrammarCompilerImpl::FindCaseInsensitiveSymbolId(
    const fst::SymbolTable& table, const std::string& word,
    std::vector<int>* ids) const {
  if (word.empty()) return false;
  std::string capitalised = MapBytes(word, AsciiLower);
  capitalised[0] = static_cast<char>(AsciiUpper(static_cast<unsigned char>(capitalised[0])));
  for (const std::string& form :
       {MapBytes(word, AsciiUpper), MapBytes(word, AsciiLower), capitalised}) {
    if (FindEnglishPronIds(table, form, ids)) return true;
  }
  return false;
}

}  // namespace zelvar
