#include "util/string_composer.h"

#include <deque>
#include <utility>

#include "base/file/file.h"
#include "base/flags_lite.h"
#include "base/openfst.h"
#include "base/string_util.h"
#include "engine/fstext/fst_io.h"
#include "engine/fstext/fstext-utils.h"
#include "util/kaldi-error.h"
#include "util/utf8/rune.h"

DECLARE_int32(max_itn_visit);

namespace zelvar {

StringComposer::StringComposer(const std::string& path) {
  if (!File::Exists(path)) {
    LOG("WARNING") << "rule_fst not found.";
    return;
  }
  std::unique_ptr<fst::StdFst> graph = ReadFst<fst::StdArc>(path);
  if (graph == nullptr) KALDI_ERR << "Could not read the rule graph " << path;
  // Only the stored bits count: the longest-match search needs a matcher
  // that finds arcs by input label, which needs sorted arcs.
  if (graph->Properties(fst::kILabelSorted, false) == 0) {
    auto sorted = std::make_unique<fst::StdVectorFst>(*graph);
    fst::ArcSort(sorted.get(), fst::ILabelCompare<fst::StdArc>());
    graph = std::move(sorted);
  }
  fst_ = std::move(graph);
}

StringComposer::~StringComposer() = default;

void StringComposer::String2ByteLabels(const std::string& text,
                                       std::vector<uint16_t>* labels) const {
  labels->reserve(labels->size() + text.size());
  for (char c : text) labels->push_back(static_cast<unsigned char>(c));
}

void StringComposer::ByteLabels2String(const std::vector<uint16_t>& labels,
                                       std::string* text) const {
  text->reserve(text->size() + labels.size());
  for (uint16_t label : labels) text->push_back(static_cast<char>(label & 0xff));
}

namespace {

// Queues the successors of one search state over the arcs with the given
// input label, which the matcher was asked for.
void PushMatches(fst::Matcher<fst::StdFst>* matcher, int label,
                 uint64_t position,
                 const StringComposer::SearchState& from,
                 std::deque<StringComposer::SearchState>* queue) {
  if (!matcher->Find(label)) return;
  for (; !matcher->Done(); matcher->Next()) {
    const fst::StdArc& arc = matcher->Value();
    // The matcher's implicit epsilon self-loop carries no label: skipped.
    if (arc.ilabel != label) continue;
    StringComposer::SearchState next{position, arc.nextstate, from.output};
    if (arc.olabel != 0) next.output.push_back(static_cast<uint16_t>(arc.olabel));
    queue->push_back(std::move(next));
  }
}

}  // namespace

// Breadth-first search without merging of states, one round per match: the
// furthest position at which a final state (weight exactly One) is reached
// wins, the first one queued among equals. Its output replaces the matched
// input; a round without output copies one label and starts one later.
void StringComposer::LongestMatch(const std::vector<uint16_t>& input,
                                  std::vector<uint16_t>* output) const {
  const int start = fst_ == nullptr ? fst::kNoStateId : fst_->Start();
  if (start == fst::kNoStateId) {
    output->insert(output->end(), input.begin(), input.end());
    return;
  }
  fst::Matcher<fst::StdFst> matcher(*fst_, fst::MATCH_INPUT);
  std::deque<SearchState> queue;
  uint64_t restart = 0;
  uint64_t best_position = 0;
  std::vector<uint16_t> best_output;
  queue.push_back({restart, start, {}});
  int64_t visits = 0;
  while (best_position < input.size()) {
    while (!queue.empty()) {
      const SearchState current = std::move(queue.front());
      queue.pop_front();
      if (fst_->Final(current.state) == fst::TropicalWeight::One() &&
          current.position > best_position) {
        best_position = current.position;
        best_output = current.output;
      }
      if (++visits >= FLAGS_max_itn_visit) {
        output->assign(input.begin(), input.end());
        return;
      }
      const int label =
          current.position < input.size() ? input[current.position] : 0;
      matcher.SetState(current.state);
      PushMatches(&matcher, 0, current.position, current, &queue);
      if (label != 0) {
        PushMatches(&matcher, label, current.position + 1, current, &queue);
      }
    }
    if (!best_output.empty()) {
      output->insert(output->end(), best_output.begin(), best_output.end());
      restart = best_position;
      best_output.clear();
    } else {
      output->push_back(input[restart]);
      ++restart;
      best_position = restart;
    }
    queue.push_back({restart, start, {}});
  }
}

bool StringComposer::ReWrite(const std::vector<uint16_t>& input,
                             std::vector<uint16_t>* output,
                             float* weight) const {
  if (fst_ == nullptr) return false;
  output->clear();
  fst::StdVectorFst acceptor;
  acceptor.AddState();
  acceptor.SetStart(0);
  for (size_t i = 0; i < input.size(); ++i) {
    acceptor.AddState();
    acceptor.AddArc(i, fst::StdArc(input[i], input[i],
                                   fst::TropicalWeight::One(), i + 1));
  }
  acceptor.SetFinal(input.size(), fst::TropicalWeight::One());
  const fst::StdComposeFst composed(acceptor, *fst_);
  fst::StdVectorFst best;
  fst::ShortestPath(composed, &best, 1);
  GetLinearOutSymbolSequence(best, output);
  return true;
}

bool StringComposer::GetLinearOutSymbolSequence(
    const RuleFst& path, std::vector<uint16_t>* output) const {
  return fst::GetLinearSymbolSequence<fst::StdArc, uint16_t>(path, nullptr,
                                                             output, nullptr);
}

void StringComposer::String2Labels(const fst::SymbolTable& symbols,
                                   const std::vector<std::string>& words,
                                   std::vector<uint16_t>* labels) const {
  labels->clear();
  for (const std::string& word : words) {
    labels->push_back(static_cast<uint16_t>(symbols.Find(word)));
  }
}

void StringComposer::Labels2String(const fst::SymbolTable& symbols,
                                   const std::vector<uint16_t>& labels,
                                   std::string* text) const {
  std::vector<std::string> pieces;
  pieces.reserve(labels.size());
  for (uint16_t label : labels) pieces.push_back(symbols.Find(label));
  *text = JoinVectorToString(pieces, "");
}

void SplitChineseWord(const std::string& text,
                      std::vector<std::string>* characters) {
  std::vector<util::Rune> runes;
  util::Utf8ToUnicode(text, &runes);
  characters->reserve(characters->size() + runes.size());
  for (auto rune = runes.cbegin(); rune != runes.cend(); ++rune) {
    std::string character;
    util::UnicodeToUtf8(rune, rune + 1, &character);
    characters->push_back(std::move(character));
  }
}

}  // namespace zelvar
