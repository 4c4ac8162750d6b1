#include "util/string_composer.h"

#include <deque>
#include <utility>

#include "base/file/file.h"
#include "base/flags_lite.h"
#include "base/openfst.h"
#include "base/string_util.h"
#include "engine/fstext/fst_io.h"
#include "engine/fstext/fstext-utils.h"
#include "engine/fstext/std_algorithms.h"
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

// The output labels of the search states of one round, stored once each:
// entry i is a label and the index of the entry before it.
struct OutputTable {
  std::vector<uint16_t> labels;
  std::vector<int64_t> previous;

  int64_t Append(int64_t before, uint16_t label) {
    labels.push_back(label);
    previous.push_back(before);
    return static_cast<int64_t>(labels.size()) - 1;
  }

  // The labels that end at `last`, first label first.
  std::vector<uint16_t> Collect(int64_t last) const {
    std::vector<uint16_t> out;
    for (int64_t i = last; i != StringComposer::kNoOutput; i = previous[i]) {
      out.push_back(labels[i]);
    }
    return std::vector<uint16_t>(out.rbegin(), out.rend());
  }

  void Clear() {
    labels.clear();
    previous.clear();
  }
};

// Queues the successors of one search state over the arcs with the given
// input label, which the matcher was asked for. False as soon as the states
// taken plus the states queued reach `limit`: every queued state is taken
// before the round ends, so the cap is then certain to be hit.
bool PushMatches(fst::Matcher<fst::StdFst>* matcher, int label,
                 uint64_t position, const StringComposer::SearchState& from,
                 int64_t visits, int64_t limit, OutputTable* outputs,
                 std::deque<StringComposer::SearchState>* queue) {
  if (!matcher->Find(label)) return true;
  for (; !matcher->Done(); matcher->Next()) {
    const fst::StdArc& arc = matcher->Value();
    // The matcher's implicit epsilon self-loop carries no label: skipped.
    if (arc.ilabel != label) continue;
    const int64_t output =
        arc.olabel == 0
            ? from.output
            : outputs->Append(from.output, static_cast<uint16_t>(arc.olabel));
    queue->push_back({position, arc.nextstate, output});
    if (visits + static_cast<int64_t>(queue->size()) >= limit) return false;
  }
  return true;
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
  const int64_t limit = FLAGS_max_itn_visit;
  fst::Matcher<fst::StdFst> matcher(*fst_, fst::MATCH_INPUT);
  std::deque<SearchState> queue;
  OutputTable outputs;
  uint64_t restart = 0;
  uint64_t best_position = 0;
  int64_t best_output = kNoOutput;
  queue.push_back({restart, start, kNoOutput});
  int64_t visits = 0;
  while (best_position < input.size()) {
    while (!queue.empty()) {
      const SearchState current = queue.front();
      queue.pop_front();
      if (fst_->Final(current.state) == fst::TropicalWeight::One() &&
          current.position > best_position) {
        best_position = current.position;
        best_output = current.output;
      }
      if (++visits >= limit) {
        output->assign(input.begin(), input.end());
        return;
      }
      const int label =
          current.position < input.size() ? input[current.position] : 0;
      matcher.SetState(current.state);
      bool within = PushMatches(&matcher, 0, current.position, current, visits,
                                limit, &outputs, &queue);
      if (within && label != 0) {
        within = PushMatches(&matcher, label, current.position + 1, current,
                             visits, limit, &outputs, &queue);
      }
      if (!within) {
        output->assign(input.begin(), input.end());
        return;
      }
    }
    if (best_output != kNoOutput) {
      const std::vector<uint16_t> best = outputs.Collect(best_output);
      output->insert(output->end(), best.begin(), best.end());
      restart = best_position;
      best_output = kNoOutput;
    } else {
      output->push_back(input[restart]);
      ++restart;
      best_position = restart;
    }
    // The queue is empty: no state refers to the round's outputs any more.
    outputs.Clear();
    queue.push_back({restart, start, kNoOutput});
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
