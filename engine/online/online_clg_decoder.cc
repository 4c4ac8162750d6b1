#include "engine/online/online_clg_decoder.h"

#include <algorithm>
#include <deque>
#include <map>
#include <tuple>
#include <utility>

#include "base/log_lite.h"
#include "base/string_util.h"
#include "engine/decoder/clg_decoder.h"
#include "engine/decoder/keyword_table.h"
#include "engine/decoder/search_options.h"
#include "engine/frontend/frontend.h"
#include "engine/fstext/fstext-utils.h"
#include "engine/fstext/lattice-utils.h"
#include "engine/interface/decodable_interface.h"
#include "engine/lattice/determinize-lattice-pruned.h"
#include "engine/lattice/lattice-functions.h"
#include "engine/online/graph_manager/clg_manager.h"
#include "engine/online/result/decoder_result.h"
#include "engine/util/engine_util.h"
#include "engine/vad/combined_endpointer.h"
#include "engine/vad/kaldi_endpointer.h"
#include "util/utf8/rune.h"

namespace zelvar {

namespace {

// The mark with which a hotword grammar opens (and closes) its words.
const char kHotwordMark[] = "<hotword>";

// Calls f(state, arc) for the first arc of each state along a best path,
// from its start to the first state without arcs. A path that comes back
// to a state is walked at most once around (the search writes linear
// paths; this only keeps a malformed one from looping).
template <class F>
void WalkPath(const OnlineClgDecoder::BestPath& path, F f) {
  int s = path.Start();
  if (s == fst::kNoStateId) return;
  for (int steps = 0; steps < path.NumStates() && path.NumArcs(s) > 0;
       ++steps) {
    fst::ArcIterator<OnlineClgDecoder::BestPath> it(path, s);
    const fst::StatsArc& arc = it.Value();
    f(s, arc);
    s = arc.nextstate;
  }
}

// Finds a key's words in a stream of words, one word at a time. After a
// word that breaks a partial match it falls back to the longest start of
// the key that the words so far still end with (not only to the key's
// first word), so a key whose start comes back inside it ("a a b" in
// "a a a b", "a b a c" in "a b a b a c") is found.
class KeyWordMatcher {
 public:
  explicit KeyWordMatcher(const std::vector<std::string>& key)
      : key_(key), border_(key.size(), 0) {
    // border_[i]: the longest proper start of key[0..i] that also ends it.
    for (size_t i = 1, k = 0; i < key_.size(); ++i) {
      while (k > 0 && key_[i] != key_[k]) k = border_[k - 1];
      if (key_[i] == key_[k]) ++k;
      border_[i] = k;
    }
  }

  // Takes the next word; returns how many of the key's words the stream
  // now ends with (the key's size once the whole key is found).
  size_t Next(const std::string& word) {
    if (key_.empty()) return 0;
    if (matched_ == key_.size()) matched_ = border_[matched_ - 1];
    while (matched_ > 0 && word != key_[matched_]) {
      matched_ = border_[matched_ - 1];
    }
    if (word == key_[matched_]) ++matched_;
    return matched_;
  }

 private:
  const std::vector<std::string>& key_;
  std::vector<size_t> border_;
  size_t matched_ = 0;
};

// Whether a best-path arc carries a word label (not a context mark).
bool IsWordArc(const fst::StatsArc& arc) {
  return arc.olabel != 0 && arc.olabel != OnlineClgDecoder::kContextOpen &&
         arc.olabel != OnlineClgDecoder::kContextClose;
}

// The number of phones of a pronunciation: its units between spaces.
size_t CountPhones(const std::string& pronunciation) {
  size_t count = 0;
  bool inside = false;
  for (const char c : pronunciation) {
    if (c != ' ' && !inside) ++count;
    inside = c != ' ';
  }
  return count;
}

// The arcs of a best path in walk order; their source states into `states`
// when it is given.
std::vector<fst::StatsArc> PathArcs(const OnlineClgDecoder::BestPath& path,
                                    std::vector<int>* states = nullptr) {
  std::vector<fst::StatsArc> arcs;
  WalkPath(path, [&](int s, const fst::StatsArc& arc) {
    arcs.push_back(arc);
    if (states != nullptr) states->push_back(s);
  });
  return arcs;
}

void DropTrailingComma(std::string* phones) {
  if (!phones->empty() && phones->back() == ',') phones->pop_back();
}

}  // namespace

OnlineClgDecoder::OnlineClgDecoder(
    const ClgDecoderResource& manager, const fst::SymbolTable& word_symbols,
    const dcd::SearchOptions& options, const RecognizerFrontend& frontend,
    kaldi::DecodableInterface* decodable, SegmenterConfig* segmenter_config,
    const ConfidencePredictorInterface* confidence_predictor,
    dcd::Lattice* lattice)
    : hmm_model_(manager.hmm_model_.get()),
      word_symbols_(&word_symbols),
      options_(&options),
      decodable_(decodable),
      has_hotword_graph_(manager.has_hotword_),
      nbest_(options.cnbest),
      confidence_predictor_(confidence_predictor) {
  if (options.use_rescoring) CHECK_NOTNULL(manager.GetRescorer());
  std::shared_ptr<const dcd::ClgDecoder::Graph> graph = manager.graph_;
  if (manager.graph_mode_ != 1 && graph != nullptr) {
    // The lazy composition caches what it expands: a copy of our own keeps
    // those caches private to this session.
    graph.reset(manager.graph_->Copy(true));
  }
  decoder_ = std::make_unique<dcd::ClgDecoder>(
      *hmm_model_, options, std::move(graph), manager.GetRescorer(), lattice);
  Init(frontend, nullptr, new std::vector<uint16_t>, decodable,
       segmenter_config, options.segmenter_switch, options.silence_detection);
}

OnlineClgDecoder::~OnlineClgDecoder() = default;

void OnlineClgDecoder::Reset(const RecognizerFrontend& frontend,
                             const std::vector<uint16_t>* app_context,
                             std::vector<uint16_t>* query_context,
                             kaldi::DecodableInterface* decodable,
                             SegmenterConfig* segmenter_config,
                             bool segmenter_switch, bool silence_detection,
                             int32_t nbest) {
  decoder_->CleanUp();
  decodable_ = decodable;
  if (nbest > 0) nbest_ = nbest;
  Init(frontend, app_context, query_context, decodable, segmenter_config,
       segmenter_switch, silence_detection);
}

void OnlineClgDecoder::Init(const RecognizerFrontend& frontend,
                            const std::vector<uint16_t>* app_context,
                            std::vector<uint16_t>* query_context,
                            kaldi::DecodableInterface* decodable,
                            SegmenterConfig* segmenter_config,
                            bool segmenter_switch, bool silence_detection) {
  decodable_ = decodable;
  decoder_->SetDecodable(decodable);
  decoder_->SetContext(app_context, query_context);
  decoder_->BeginDecode();
  decoder_->final_mode_ = has_hotword_graph_ ? 3 : 1;
  const VadConfig& vad_config = *frontend.vad_config_;
  SetupEndpointer(vad_config.vad_type, frontend,
                  frontend.config_->frame_opts.frame_shift_ms / 1000.0f);
  // Without an endpointer of its own (a frontend that runs no voice
  // detector) only the end of the input ends the utterance.
  if (endpointer_ != nullptr) {
    if (segmenter_config != nullptr) {
      endpointer_->SetSegmenterConfig(*segmenter_config);
    }
    if (segmenter_switch) {
      endpointer_->SetSegmenterConfig(vad_config.long_silence_segmenter_config);
    }
    if (!silence_detection) endpointer_->DisableSilenceDetection();
  }
  hypothesis_frames_ = 0;
  hypothesis_.clear();
  phone_sequence_.clear();
  best_path_.reset();
  hotword_state_ = 1;
  keyword_key_.clear();
  if (options_->keywords_mode) WidenBeamForGreetings();
}

void OnlineClgDecoder::WidenBeamForGreetings() {
  static const char kHello[] = "\xe4\xbd\xa0\xe5\xa5\xbd";  // "你好"
  const std::map<std::string, std::string>& keywords = options_->keyword_map;
  for (auto it = keywords.rbegin(); it != keywords.rend(); ++it) {
    const std::string& keyword = it->second;
    if (keyword.compare(0, sizeof(kHello) - 1, kHello) == 0 &&
        keyword != wake_phrase_) {
      decoder_->beam_ = options_->cbeam + 1.0f;
      return;
    }
  }
}

void OnlineClgDecoder::SetupEndpointer(const VadType& vad_type,
                                       const RecognizerFrontend& frontend,
                                       float frame_shift_seconds) {
  if (vad_type == kDNNBasedVad) {
    endpointer_ = frontend.endpointer_;
    return;
  }
  if (vad_type != kDecoderBasedVad &&
      vad_type != kCombineDNNAndDecoderBasedVad) {
    LOG("FATAL") << "VAD type " << static_cast<int32_t>(vad_type)
                 << "  is not supported!";
  }
  // The rules read this decoder's frame counts, which are in the
  // decodable's output frames.
  auto kaldi_endpointer = std::make_shared<KaldiEndpointer>(
      this, frontend.vad_config_->kaldi_endpointer_config, frame_shift_seconds,
      decodable_->GetFrameSubsamplingFactor());
  if (vad_type == kCombineDNNAndDecoderBasedVad) {
    endpointer_ = std::make_shared<CombinedEndpointer>(
        std::vector<std::shared_ptr<EndpointerInterface>>{
            kaldi_endpointer, frontend.endpointer_});
  } else {
    endpointer_ = std::move(kaldi_endpointer);
  }
}

int32_t OnlineClgDecoder::Decode() {
  decoder_->AdvanceDecoding(options_->clg_silence_detection_interval);
  const int32_t n = NumFramesDecoded();
  const int32_t input_frame = decodable_->GetFrameSubsamplingFactor() * n - 1;
  const int32_t index = endpointer_ != nullptr
                            ? endpointer_->GetFrameIndex(input_frame)
                            : input_frame;
  int32_t status = kContinue;
  if (decodable_->IsLastFrame(n)) {
    status = kInputEnded;
    if (!options_->keywords_mode) return status;
  } else if (endpointer_ != nullptr && endpointer_->EndpointDetected(index)) {
    status = kEndpoint;
    if (!options_->keywords_mode) return status;
  } else if (endpointer_ != nullptr && endpointer_->ShortPauseDetected(index)) {
    status = kShortPause;
  }
  const std::string hypothesis = GetBestHypothesis();
  UpdateHotwordState(hypothesis);
  if (options_->keywords_mode && !hypothesis.empty()) {
    SpotKeyword(hypothesis, status != kContinue);
  }
  return status;
}

const std::unordered_map<std::string, float>& OnlineClgDecoder::KeywordTable(
    size_t i) const {
  return dcd::KeywordTable(*options_, i);
}

void OnlineClgDecoder::SpotKeyword(const std::string& hypothesis, bool pause) {
  const std::pair<std::string, std::string> match = EngineUtil::MatchKeyword(
      options_->keyword_map, hypothesis, options_->keyword_edit_distances);
  const std::string& key = match.first;
  const std::string& keyword = match.second;
  keyword_key_ = key;
  if (key.empty()) {
    match_count_ = 0;
    repeat_count_ = hypothesis == last_hypothesis_ ? repeat_count_ + 1 : 0;
    // A search stuck on the same words restarts from the graph start.
    if (repeat_count_ > options_->live_decoding_interval) {
      decoder_->ForceToGraphStart();
      repeat_count_ = 0;
    }
    last_hypothesis_ = hypothesis;
    hypothesis_.clear();
    return;
  }
  if (match_count_ >= 1) {
    // The keyword is still on the path: the step right after a detection
    // stays quiet unless it ends in a pause.
    ++match_count_;
    hypothesis_ = match_count_ == 2 && !pause ? std::string() : keyword;
    return;
  }
  const bool single_bytes =
      util::utflen(hypothesis.c_str()) ==
      static_cast<int32_t>(hypothesis.size());
  BestPath acoustic_path;
  decoder_->GetBestPath(&acoustic_path, single_bytes);
  const std::tuple<int32_t, int32_t, float> aligned =
      GetAlignedWeight(best_path_ != nullptr ? *best_path_ : BestPath(), key);
  const int32_t end = std::get<0>(aligned);
  const int32_t start = std::get<1>(aligned);
  const float with_context = std::get<2>(aligned);
  const int32_t duration = end - start;
  if (!EngineUtil::CheckDuration(keyword, duration, KeywordTable(1), 0.14f,
                                 0.4f, 0.14f, 0.45f)) {
    VLOG(2) << "Filtered:\t" << keyword << "\tduration:\t" << duration;
    hypothesis_.clear();
    return;
  }
  const float plain = GetWeightFromFrame(acoustic_path, start, end);
  const float ratio = with_context / (plain == 0.0f ? -1.0f : plain);
  if (!EngineUtil::CheckDiffAndAbsScore(keyword, ratio, with_context,
                                        options_->keyword_diff_threshold,
                                        KeywordTable(0), KeywordTable(2))) {
    VLOG(2) << "Filtered: WITHOUT CONTEXT AM WEIGHT: " << plain
            << "\tWITH CONTEXT AM WEIGHT: " << with_context << "\t" << keyword
            << "\t" << ratio << "\t" << duration;
    hypothesis_.clear();
    return;
  }
  VLOG(2) << "WITHOUT CONTEXT AM WEIGHT: " << plain
          << "\tWITH CONTEXT AM WEIGHT: " << with_context << "\t" << keyword
          << "\t" << ratio << "\t" << duration;
  ++match_count_;
  // A greeting keyword is reported only once the speaker pauses.
  static const char kGreetingKey[] = "n i3 h a3 W";
  if (key.compare(0, sizeof(kGreetingKey) - 1, kGreetingKey) == 0 && !pause) {
    hypothesis_.clear();
  } else {
    hypothesis_ = keyword;
  }
}

void OnlineClgDecoder::UpdateHotwordState(const std::string& hypothesis) {
  if (hypothesis.compare(0, sizeof(kHotwordMark) - 1, kHotwordMark) != 0) {
    return;
  }
  if (hotword_state_ == 1) hotword_state_ = 2;
  if (hotword_state_ != 2) return;
  // Passed: the mark opens the text, a later one closes it, and at least
  // sixteen bytes follow the start of the closing mark.
  const int64_t p = static_cast<int64_t>(hypothesis.rfind(kHotwordMark));
  if (p >= 10 && p < static_cast<int64_t>(hypothesis.size()) - 15) {
    hotword_state_ = 3;
    decoder_->final_mode_ = 1;
  }
}

std::string OnlineClgDecoder::GetBestHypothesis() const {
  const int32_t n = NumFramesDecoded();
  if (n == hypothesis_frames_) return hypothesis_;
  auto path = std::make_unique<BestPath>();
  const bool found = options_->use_rescoring
                         ? decoder_->GetBestRescoringPath(path.get())
                         : decoder_->GetBestPath(path.get(), false);
  hypothesis_frames_ = n;
  if (!found) return hypothesis_;
  std::string phones;
  std::string text = GetWordSequence(*path, &phones);
  if (FLAGS_v >= 2) PrintBestPathStats(*path);
  hypothesis_ = text;
  best_path_ = std::move(path);
  phone_sequence_ = std::move(phones);
  return text;
}

std::string OnlineClgDecoder::GetCurrentBestPhoneSequence() const {
  return phone_sequence_;
}

void OnlineClgDecoder::GetDecoderResult(DecoderResult* result) const {
  if (FLAGS_v >= 2) decoder_->PrintSearchStatistics();
  result->symbols = *word_symbols_;
  result->results.clear();
  std::string best = GetBestHypothesis();
  const std::string phones = GetCurrentBestPhoneSequence();
  const fst::LatticeWeightTpl<float> kNoWeight(0.0f, 0.0f);
  if (options_->output_time_stamp != 0 && best_path_ != nullptr) {
    const std::string text =
        GetTimestampForWords(*best_path_, &result->alignments);
    result->results.emplace_back(text, best, phones, 0.0, kNoWeight);
    return;
  }
  bool one_best_added = false;
  if (nbest_ == 1) {
    FilterFalseTrigging(&best);
    result->results.emplace_back(best, best, phones, 0.0, kNoWeight);
    if (!options_->append_lattice_nbest) return;
    one_best_added = true;
  }
  kaldi::Lattice lattice;
  kaldi::CompactLattice clat;
  GetLattice(&lattice, &clat);
  std::vector<kaldi::Lattice> paths;
  fst::NbestAsFsts(lattice, static_cast<size_t>(std::max(nbest_, 0)), &paths);
  if (paths.empty()) {
    // No lattice (none is built without rescoring) or no path through it:
    // the result keeps the 1-best text.
    if (!one_best_added) {
      result->results.emplace_back(best, best, phones, 0.0, kNoWeight);
    }
    return;
  }
  AddLatticeEntries(&clat, paths, result);
}

void OnlineClgDecoder::GetLattice(kaldi::Lattice* lattice,
                                  kaldi::CompactLattice* clat) const {
  if (!options_->use_rescoring) {
    decoder_->GetRawLattice(lattice);
  } else if (nbest_ == 1) {
    decoder_->GetBestRescoringPath(lattice);
  } else {
    decoder_->GetRescoringLattice(lattice);
  }
  if (!options_->determinize_lattice_for_clg) return;
  fst::Invert(lattice);
  fst::TopSort(lattice);
  fst::ArcSort(lattice, fst::ILabelCompare<kaldi::LatticeArc>());
  fst::DeterminizeLatticePrunedOptions opts;
  opts.delta = 0.0009765625f;
  opts.max_mem = -1;
  opts.max_loop = -1;
  opts.max_states = -1;
  opts.max_arcs = -1;
  opts.retry_cutoff = 0.5f;
  opts.timeout = -1.0f;
  fst::DeterminizeLatticePruned(*lattice, options_->clattice_beam, clat, opts);
  fst::Connect(clat);
  fst::ConvertLattice(*clat, lattice, true);
}

void OnlineClgDecoder::AddLatticeEntries(
    kaldi::CompactLattice* clat, const std::vector<kaldi::Lattice>& paths,
    DecoderResult* result) const {
  // Entry i of the list gets the confidence of path i: after a 1-best
  // entry, path 0's lands on that entry.
  for (const kaldi::Lattice& path : paths) {
    kaldi::Lattice copy;
    fst::ConvertLattice(path, &copy);
    fst::LatticeWeightTpl<float> weight;
    std::string pron;
    const std::string text = GetWordSequence(copy, &weight, &pron);
    result->results.emplace_back(text, text, pron, 0.0, weight);
  }
  fst::VectorFst<fst::StdArc> confidence_fst;
  kaldi::ComputeConfidenceFst(0.01, clat, &confidence_fst);
  for (size_t i = 0; i < paths.size(); ++i) {
    std::vector<int32_t> words;
    std::vector<float> confidences;
    if (!fst::GetLinearSymbolSequence<kaldi::LatticeArc, int32_t>(
            paths[i], nullptr, &words, nullptr) ||
        !kaldi::GetLinearConfidenceByInput(confidence_fst, words,
                                           &confidences) ||
        confidences.empty()) {
      // Hosts compare confidences with thresholds: an unknown one stays 0.
      continue;
    }
    double sum = 0.0;
    for (float c : confidences) sum += c;
    result->results[i].confidence =
        static_cast<float>(sum / static_cast<double>(confidences.size()));
  }
}

void OnlineClgDecoder::GetPhoneLevelLattice(
    fst::VectorFst<CompactLatticeArc>* /*lattice*/) const {}

int32_t OnlineClgDecoder::NumFramesDecoded() const {
  return decoder_->NumFramesDecoded();
}

int32_t OnlineClgDecoder::NumFramesDecodedFromForceStart() const {
  return decoder_->NumFramesDecodedFromForceStart();
}

float OnlineClgDecoder::FinalRelativeCost() const {
  return decoder_->FinalRelativeCost();
}

bool OnlineClgDecoder::CarriesSpeech(const fst::StatsArc& arc) const {
  return hmm_model_->CarriesSpeech(arc.ilabel);
}

int32_t OnlineClgDecoder::TrailingSilenceLength() const {
  CHECK_NOTNULL(decoder_.get());
  int32_t last = decoder_->force_start_frame_;
  BestPath path;
  decoder_->GetBestPath(&path, true);
  bool ends_in_speech = false;
  WalkPath(path, [&](int, const fst::StatsArc& arc) {
    ends_in_speech = CarriesSpeech(arc);
    if (ends_in_speech) last = arc.weight.Value3();
  });
  return ends_in_speech ? 0 : NumFramesDecoded() - last;
}

int32_t OnlineClgDecoder::SpeechStartFrame() const {
  if (NumFramesDecodedFromForceStart() <= 0) return 0;
  BestPath path;
  decoder_->GetBestPath(&path, true);
  // An arc's frame is the last one it takes: speech after a pause begins in
  // the frame after the pause's last arc. A path that opens with speech
  // keeps its first speech arc's frame, as 0 would read as no speech yet.
  int32_t start = -1;
  int32_t pause = -1;
  WalkPath(path, [&](int, const fst::StatsArc& arc) {
    if (start != -1) return;
    if (CarriesSpeech(arc)) {
      start = pause != -1 ? pause + 1 : arc.weight.Value3();
    } else if (IsPauseArc(arc, false)) {
      pause = arc.weight.Value3();
    }
  });
  return start == -1 ? 0 : start;
}

bool OnlineClgDecoder::IsPhoneArc(const fst::StatsArc& arc,
                                  bool rescored) const {
  if (arc.olabel == kContextOpen || arc.olabel == kContextClose ||
      arc.weight.Value3() == kNoFrame) {
    return false;
  }
  return rescored || CarriesSpeech(arc);
}

bool OnlineClgDecoder::PronouncedWords(const std::vector<fst::StatsArc>& arcs,
                                       bool rescored,
                                       std::vector<PathWord>* words) const {
  words->clear();
  std::vector<size_t> phones;  // the speech arcs, in order
  for (size_t i = 0; i < arcs.size(); ++i) {
    if (IsPhoneArc(arcs[i], rescored)) phones.push_back(i);
  }
  // The arc of the phone before the `count` first phones (the path's start
  // before the first one).
  auto phone_before = [&phones](size_t count) -> size_t {
    return count == 0 ? 0 : phones[std::min(count, phones.size()) - 1];
  };
  bool fits = true;
  size_t next = 0;  // the next word's first phone, counted in `phones`
  size_t last_begin = 0;
  for (size_t i = 0; i < arcs.size(); ++i) {
    if (!IsWordArc(arcs[i])) continue;
    const size_t count = CountPhones(Pronunciation(arcs[i].olabel));
    if (count == 0) {
      words->clear();
      return false;
    }
    // A word before this one whose phones the path does not hold all: the
    // pronunciations ask for more speech than the path has.
    if (!words->empty() && !words->back().whole) fits = false;
    PathWord word{arcs[i].olabel, i, PathWord::kNone, PathWord::kNone,
                  next + count <= phones.size()};
    if (next < phones.size()) {
      word.first = phones[next];
      word.last = phones[std::min(next + count, phones.size()) - 1];
    }
    // The compiler puts a word's label next to its speech: on the arc
    // before it (the silence before, the last phone of the word before), on
    // one of its phones, or on the arc after it. A label farther from the
    // phones counted out for its word shows that the counts are not the
    // path's.
    const size_t end = std::min(next + count, phones.size());
    const size_t upper =
        word.first != PathWord::kNone && end < phones.size()
            ? phones[end]
            : arcs.size() - 1;
    if (i < phone_before(next) || i > upper) fits = false;
    last_begin = next;
    next += count;
    words->push_back(word);
  }
  // Speech past the phones of the path's words, or a last word cut short,
  // fits while the path still ends in that speech (a word whose label comes
  // later, a word not finished yet); not once a pause has followed it.
  if (!phones.empty() &&
      (next < phones.size() ||
       (next > phones.size() && last_begin < phones.size())) &&
      PausedAfter(arcs, phones.back(), rescored)) {
    fits = false;
  }
  if (!fits) {
    ReportUnfitTable();
    words->clear();
    return false;
  }
  return true;
}

bool OnlineClgDecoder::IsPauseArc(const fst::StatsArc& arc,
                                  bool rescored) const {
  if (arc.olabel == kContextOpen || arc.olabel == kContextClose ||
      IsPhoneArc(arc, rescored)) {
    return false;
  }
  // The rescoring lattice's arcs without speech have no frame: a pause
  // shows in its acoustic cost, which an arc that takes no frame lacks.
  if (rescored) return arc.weight.Value1() != 0.0f;
  return hmm_model_->IsValidILabel(arc.ilabel) &&
         !hmm_model_->IsNonEmitting(arc.ilabel);
}

bool OnlineClgDecoder::PausedAfter(const std::vector<fst::StatsArc>& arcs,
                                   size_t phone, bool rescored) const {
  for (size_t i = phone + 1; i < arcs.size(); ++i) {
    if (IsPauseArc(arcs[i], rescored)) return true;
  }
  return false;
}

void OnlineClgDecoder::ReportUnfitTable() const {
  if (unfit_table_reported_) return;
  unfit_table_reported_ = true;
  const std::string& table = options_->word_prons_path;
  LOG("WARNING") << "The phone-sequence table "
                 << (table.empty() ? std::string("of the model")
                                   : "\"" + table + "\"")
                 << " does not fit the graph: a best path holds more or fewer "
                    "speech arcs than the pronunciations of its words have "
                    "phones; word times and keyword ends of such paths are "
                    "read from the word labels";
}

int32_t OnlineClgDecoder::KeywordEndFrame(std::string* keyword) const {
  if (keyword_key_.empty()) return 0;
  std::vector<std::string> tokens;
  SplitStringToVector(keyword_key_, " ", /*omit_empty=*/true, &tokens);
  BestPath path;
  decoder_->GetBestPath(&path, true);
  const std::vector<fst::StatsArc> arcs = PathArcs(path);
  // The arc of the key's last word, where the key first occurs in order.
  KeyWordMatcher matcher(tokens);
  size_t last = arcs.size();
  for (size_t i = 0; i < arcs.size() && last == arcs.size() && !tokens.empty();
       ++i) {
    if (!IsWordArc(arcs[i])) continue;
    if (matcher.Next(WordText(arcs[i].olabel)) == tokens.size()) last = i;
  }
  if (last == arcs.size()) return DecoderInterface::KeywordEndFrame(keyword);
  std::vector<PathWord> words;
  if (PronouncedWords(arcs, /*rescored=*/false, &words)) {
    // The word has ended once its last phone is on the path and some arc
    // (silence or the next word's speech) follows it.
    for (const PathWord& word : words) {
      if (word.label != last) continue;
      if (!word.whole || word.last + 1 >= arcs.size()) return 0;
      *keyword = hypothesis_;
      return arcs[word.last].weight.Value3() + 1;
    }
  }
  // Without pronunciations the word goes on over the speech arcs after its
  // label, up to the next word or the first arc without speech. A label on
  // an arc without speech (the silence the compiler put before the word)
  // comes before the word's speech: the word starts at the first speech arc
  // after it.
  while (last + 1 < arcs.size() && !CarriesSpeech(arcs[last]) &&
         !CarriesSpeech(arcs[last + 1]) && !IsWordArc(arcs[last + 1])) {
    ++last;
  }
  // Where some label on the path comes on an arc without speech right
  // before speech, the graph puts each word's label on the arc before the
  // word (context composition with a phone of right context does so):
  // inside a phrase the next word's label is then on the last phone of the
  // word before it, which still belongs to the keyword.
  bool labels_lead = false;
  for (size_t i = 0; i + 1 < arcs.size() && !labels_lead; ++i) {
    labels_lead = IsWordArc(arcs[i]) && !CarriesSpeech(arcs[i]) &&
                  CarriesSpeech(arcs[i + 1]);
  }
  int32_t end = -1;
  for (size_t i = last; i < arcs.size(); ++i) {
    const fst::StatsArc& arc = arcs[i];
    if (i > last && (IsWordArc(arc) || !CarriesSpeech(arc))) {
      if (labels_lead && IsWordArc(arc) && CarriesSpeech(arc) &&
          arc.weight.Value3() != kNoFrame) {
        end = arc.weight.Value3();
      }
      if (end < 0) return 0;
      *keyword = hypothesis_;
      return end + 1;
    }
    if (CarriesSpeech(arc) && arc.weight.Value3() != kNoFrame) {
      end = arc.weight.Value3();
    }
  }
  return 0;
}

void OnlineClgDecoder::SetContinuousDecoding() {
  if (endpointer_ != nullptr) endpointer_->SetContinuousDecoding();
}

void OnlineClgDecoder::ResetEndpointStatus() {
  if (endpointer_ != nullptr) endpointer_->ResetEndpointStatus();
}

void OnlineClgDecoder::SetDynamicSilenceThreshold(int32_t threshold) {
  if (endpointer_ != nullptr) endpointer_->SetDynamicSilenceThreshold(threshold);
}

void OnlineClgDecoder::ForceToGraphStart() { decoder_->ForceToGraphStart(); }

OnlineClgDecoder::BestPath OnlineClgDecoder::NewBestPath() const {
  const bool single_bytes = util::utflen(hypothesis_.c_str()) ==
                            static_cast<int32_t>(hypothesis_.size());
  BestPath path;
  decoder_->GetBestPath(&path, single_bytes);
  return path;
}

bool OnlineClgDecoder::GetFirstPassQueryAlignment(Alignment* alignment) {
  return GetQueryAlignment(NewBestPath(), alignment);
}

bool OnlineClgDecoder::GetSecondPassQueryAlignment(Alignment* alignment) {
  if (best_path_ == nullptr) return false;
  return GetQueryAlignment(*best_path_, alignment);
}

void OnlineClgDecoder::GetFirstPassWordAlignment(
    std::vector<Alignment>* alignments) {
  WordTimes(NewBestPath(), /*rescored=*/false, alignments);
}

void OnlineClgDecoder::GetSecondPassWordAlignment(
    std::vector<Alignment>* alignments) {
  if (best_path_ == nullptr) return;
  GetTimestampForWords(*best_path_, alignments);
}

bool OnlineClgDecoder::GetQueryAlignment(const BestPath& path,
                                         Alignment* alignment) const {
  if (alignment == nullptr) return false;
  *alignment = Alignment();
  alignment->am_weight = 0.0f;
  alignment->lm_weight = 0.0f;
  int32_t first = -1;
  int32_t last = -1;
  WalkPath(path, [&](int, const fst::StatsArc& arc) {
    alignment->am_weight += arc.weight.Value1();
    alignment->lm_weight += arc.weight.Value2();
    const int32_t frame = arc.weight.Value3();
    if (frame == kNoFrame) return;
    if (first == -1) first = frame;
    last = frame;
  });
  alignment->start_frame = first;
  alignment->duration = last;
  if (first < 0 || last < 0) {
    LOG("ERROR") << "query frame info error, start:" << first
                 << ", end:" << last;
    return false;
  }
  const int32_t f = decodable_->GetFrameSubsamplingFactor();
  alignment->start_frame = first * f;
  alignment->duration = (last - first) * f;
  return true;
}

std::string OnlineClgDecoder::GetTimestampForWords(
    const BestPath& path, std::vector<Alignment>* alignments) const {
  return WordTimes(path, options_->use_rescoring, alignments);
}

std::string OnlineClgDecoder::WordTimes(
    const BestPath& path, bool rescored,
    std::vector<Alignment>* alignments) const {
  alignments->clear();
  const std::vector<fst::StatsArc> arcs = PathArcs(path);
  std::vector<PathWord> words;
  if (PronouncedWords(arcs, rescored, &words)) {
    // The rescored path's pause arcs have no frame: the pauses are read once
    // from the search's own path, which shares the lattice's frames.
    std::vector<int32_t> search_pauses;
    if (rescored) search_pauses = SearchPathPauseFrames();
    for (const PathWord& word : words) {
      // A word whose speech has not begun on the path has no time yet.
      if (word.first != PathWord::kNone) {
        alignments->push_back(
            PronouncedWordTime(path, arcs, word, rescored, search_pauses));
      }
    }
  } else {
    LabelledWordTimes(path, alignments);
  }
  if (FLAGS_v >= 2) {
    for (const Alignment& a : *alignments) {
      LOG("INFO") << "begin  is : " << a.start_frame << "\n"
                  << "length is : " << a.duration << "\n"
                  << "word   is : " << a.word << "\n"
                  << "am_weight is : " << a.am_weight << "\n"
                  << "lm_weight is : " << a.lm_weight << "\n";
    }
  }
  return hypothesis_;
}

Alignment OnlineClgDecoder::PronouncedWordTime(
    const BestPath& path, const std::vector<fst::StatsArc>& arcs,
    const PathWord& word, bool rescored,
    const std::vector<int32_t>& search_pauses) const {
  // As with labels, a word right after another opens where that one ends
  // (arcs that take no frame may lie between); a word after a pause, or at
  // the path's start, at the frame after the pause (its first phone's arc
  // holds the frame where that phone ends).
  size_t before = word.first;
  while (before > 0 && !IsPhoneArc(arcs[before - 1], rescored) &&
         !IsPauseArc(arcs[before - 1], rescored)) {
    --before;
  }
  fst::StatsArc start = arcs[word.first];
  if (before > 0 && IsPhoneArc(arcs[before - 1], rescored)) {
    start = arcs[before - 1];
    start.weight = fst::StatsWeight(0.0f, 0.0f, start.weight.Value3());
  } else {
    start.weight =
        fst::StatsWeight(0.0f, 0.0f,
                         SpeechAfterPause(arcs, word, rescored, search_pauses));
  }
  Alignment alignment = GenerateTimestamp(path, start, arcs[word.last],
                                          word.word);
  // The costs of the word's own arcs, the LM cost of a label going to the
  // word it names wherever the label sits.
  float am = 0.0f;
  float lm = arcs[word.label].weight.Value2();
  for (size_t i = word.first; i <= word.last; ++i) {
    am += arcs[i].weight.Value1();
    if (!IsWordArc(arcs[i])) lm += arcs[i].weight.Value2();
  }
  alignment.am_weight = am;
  alignment.lm_weight = lm;
  return alignment;
}

std::vector<int32_t> OnlineClgDecoder::SearchPathPauseFrames() const {
  BestPath search;
  decoder_->GetBestPath(&search, false);
  std::vector<int32_t> frames;
  WalkPath(search, [&](int, const fst::StatsArc& arc) {
    if (IsPauseArc(arc, false)) frames.push_back(arc.weight.Value3());
  });
  return frames;
}

int32_t OnlineClgDecoder::SpeechAfterPause(
    const std::vector<fst::StatsArc>& arcs, const PathWord& word,
    bool rescored, const std::vector<int32_t>& search_pauses) const {
  // The frame before the word's speech can begin: on the search's path that
  // of the pause's last arc, on the rescored path (whose pause arcs have no
  // frame) that of the phone before the pause; before the path's first
  // frame when the path holds neither.
  int32_t before = decoder_->force_start_frame_ - 1;
  for (size_t i = word.first; i-- > 0;) {
    if (IsPhoneArc(arcs[i], rescored) ||
        (!rescored && IsPauseArc(arcs[i], rescored))) {
      before = arcs[i].weight.Value3();
      break;
    }
  }
  if (!rescored) return before + 1;
  // The rescored path and the search's own share the lattice's frames: the
  // pause ends after the search path's last pause arc between that phone
  // and the word's first phone.
  const int32_t first = arcs[word.first].weight.Value3();
  int32_t pause = before;
  for (const int32_t frame : search_pauses) {
    if (frame > pause && frame < first) pause = frame;
  }
  return pause + 1;
}

void OnlineClgDecoder::LabelledWordTimes(
    const BestPath& path, std::vector<Alignment>* alignments) const {
  const fst::StatsArc kNone(0, 0, fst::StatsWeight(0.0f, 0.0f, 0), 0);
  fst::StatsArc start = kNone;
  fst::StatsArc end = kNone;
  bool open = false;
  int32_t word = 0;
  // The LM cost of a label that came on an arc that does not extend a word,
  // given to the word when it opens.
  float label_lm = 0.0f;
  WalkPath(path, [&](int, const fst::StatsArc& arc) {
    const int32_t frame = arc.weight.Value3();
    if (arc.olabel == kContextOpen || arc.olabel == kContextClose ||
        frame == -1) {
      return;
    }
    const bool extends = options_->use_rescoring ? frame != kNoFrame
                                                 : arc.ilabel != 0;
    if (arc.olabel != 0) {
      if (word != 0 && open) {
        // A new word while one is open: the open word ends at the last
        // arc, where the new one begins.
        alignments->push_back(GenerateTimestamp(path, start, end, word));
        start = end;
        start.weight = fst::StatsWeight(0.0f, 0.0f, end.weight.Value3());
        end = arc;
      }
      word = arc.olabel;
      if (!extends) {
        // A label on an arc that does not extend a word (on the rescored
        // path the silence that the compiler put before the word): the word
        // opens at the next arc that does.
        open = false;
        label_lm = arc.weight.Value2();
        return;
      }
    }
    if (extends) {
      end = arc;
      if (!open) {
        start = arc;
        start.weight = fst::StatsWeight(arc.weight.Value1(),
                                        arc.weight.Value2() + label_lm, frame);
        label_lm = 0.0f;
        open = true;
      }
      return;
    }
    if (word != 0 && !open) return;  // the named word has not begun yet
    if (word != 0) {
      fst::StatsArc closing = arc;
      const int32_t end_frame = end.weight.Value3() == kNoFrame
                                    ? start.weight.Value3()
                                    : end.weight.Value3();
      closing.weight = fst::StatsWeight(arc.weight.Value1(),
                                        arc.weight.Value2(), end_frame);
      alignments->push_back(GenerateTimestamp(path, start, closing, word));
    }
    open = false;
    word = 0;
  });
  if (word != 0 && open) {
    alignments->push_back(GenerateTimestamp(path, start, end, word));
  }
}

Alignment OnlineClgDecoder::GenerateTimestamp(const BestPath& path,
                                              const fst::StatsArc& start,
                                              const fst::StatsArc& end,
                                              int32_t word) const {
  const int32_t f = decodable_->GetFrameSubsamplingFactor();
  const int32_t start_frame = start.weight.Value3();
  const int32_t end_frame = end.weight.Value3();
  Alignment alignment;
  alignment.start_frame = start_frame * f;
  alignment.duration = (end_frame - start_frame) * f;
  alignment.peak = -1;
  alignment.word = word_symbols_->Find(word);
  alignment.pron = Pronunciation(word);
  float am = start.weight.Value1();
  float lm = start.weight.Value2();
  int s = start.nextstate;
  for (int steps = 0; steps < path.NumStates() && s < path.NumStates() &&
                      path.NumArcs(s) > 0 && s != end.nextstate;
       ++steps) {
    const fst::StatsArc arc = fst::ArcIterator<BestPath>(path, s).Value();
    am += arc.weight.Value1();
    lm += arc.weight.Value2();
    s = arc.nextstate;
  }
  alignment.am_weight = am;
  alignment.lm_weight = lm;
  if (alignment.duration < 0) {
    LOG("ERROR") << "word:" << alignment.word << " duration error"
                 << ", start_frame:" << start_frame
                 << ", end_frame:" << end_frame;
  }
  return alignment;
}

void OnlineClgDecoder::SetDynamicBeam(float beam) { decoder_->beam_ = beam; }

std::string OnlineClgDecoder::GetWordSequence(const BestPath& path,
                                              std::string* phones) const {
  std::string text;
  WalkPath(path, [&](int, const fst::StatsArc& arc) {
    const int32_t label = arc.olabel;
    if (label == 0) return;
    if (label == kContextOpen) {
      text += " <context>";
      return;
    }
    if (label == kContextClose) {
      text += " </context> ";
      return;
    }
    std::string word = word_symbols_->Find(label);
    if (word.empty()) {
      LOG("WARNING") << "Missing word sym : " << label;
      text += "MISSING_WORD_SYM ";
      return;
    }
    AppendPronunciation(label, phones);
    RemoveMultipronSuffix(&word);
    text += word + " ";
  });
  if (phones != nullptr) DropTrailingComma(phones);
  return TrimSpaces(text);
}

std::string OnlineClgDecoder::GetWordSequence(
    const fst::VectorFst<kaldi::LatticeArc>& path,
    fst::LatticeWeightTpl<float>* weight, std::string* phones) const {
  std::vector<int32_t> words;
  fst::LatticeWeightTpl<float> total;
  fst::GetLinearSymbolSequence<kaldi::LatticeArc, int32_t>(path, nullptr,
                                                           &words, &total);
  if (weight != nullptr) *weight = total;
  VLOG(2) << "am weight: " << total.Value1()
          << "\tlm weight: " << total.Value2();
  std::string text;
  for (int32_t label : words) {
    if (label == kContextOpen) text += " <context>";
    if (label == kContextClose) text += " </context>";
    std::string word = word_symbols_->Find(label);
    AppendPronunciation(label, phones);
    RemoveMultipronSuffix(&word);
    text += " " + word;
  }
  if (phones != nullptr) DropTrailingComma(phones);
  return TrimSpaces(text);
}

std::string OnlineClgDecoder::Pronunciation(int32_t word) const {
  if (options_->word_prons == nullptr) return "";
  auto it = options_->word_prons->find(static_cast<uint16_t>(word));
  return it == options_->word_prons->end() ? "" : it->second;
}

void OnlineClgDecoder::AppendPronunciation(int32_t word,
                                           std::string* phones) const {
  if (phones == nullptr) return;
  const std::string pron = Pronunciation(word);
  if (!pron.empty()) *phones += pron + ",";
}

void OnlineClgDecoder::RemoveMultipronSuffix(std::string* word) const {
  // "DDDD" followed by exactly one byte closes a variant's spelling.
  const size_t n = word->size();
  if (n >= 5 && word->compare(n - 5, 4, "DDDD") == 0) word->resize(n - 5);
}

void OnlineClgDecoder::PrintBestPathStats(const BestPath& path) const {
  WalkPath(path, [&](int state, const fst::StatsArc& arc) {
    LOG("INFO") << "state: " << state
                << "\tolabel: " << word_symbols_->Find(arc.olabel)
                << "\tilabel: " << arc.ilabel
                << "\tam weight: " << arc.weight.Value1()
                << "\tlm weight: " << arc.weight.Value2()
                << "\tframe: " << arc.weight.Value3();
  });
}

void OnlineClgDecoder::FilterFalseTrigging(std::string* /*text*/) const {}

std::string OnlineClgDecoder::WordText(int32_t word) const {
  std::string text = word_symbols_->Find(word);
  RemoveMultipronSuffix(&text);
  return text;
}

std::tuple<int32_t, int32_t, float> OnlineClgDecoder::GetAlignedWeight(
    const BestPath& path, const std::string& key) const {
  std::vector<std::string> tokens;
  for (size_t begin = 0; !key.empty() && begin <= key.size();) {
    size_t space = key.find(' ', begin);
    if (space == std::string::npos) space = key.size();
    tokens.push_back(key.substr(begin, space - begin));
    begin = space + 1;
  }
  // The arcs that bound a word: those of no frame (the rescoring lattice
  // gives every arc without speech no frame) and, on the search's own path,
  // whose arcs all keep their frames, those without speech.
  auto is_gap = [this](const fst::StatsArc& arc) {
    return arc.weight.Value3() == kNoFrame ||
           (!options_->use_rescoring && !CarriesSpeech(arc));
  };
  // Find the key's words; the span opens at the last gap arc before its
  // first word (state 0 counts as none). `words` holds, for the words that
  // the current partial match is made of, the state of each and of the gap
  // before it.
  KeyWordMatcher matcher(tokens);
  std::deque<std::pair<int, int>> words;  // (word state, span start)
  int span_start = -1;
  int first_word = -1;
  int last_gap = 0;
  int end = -1;
  WalkPath(path, [&](int s, const fst::StatsArc& arc) {
    if (end != -1 || tokens.empty()) return;
    if (arc.olabel != 0) {
      const size_t matched = matcher.Next(WordText(arc.olabel));
      words.emplace_back(s, last_gap != 0 ? last_gap : s);
      while (words.size() > matched) words.pop_front();
      if (matched == tokens.size()) {
        first_word = words.front().first;
        span_start = words.front().second;
        end = s;
        return;
      }
    }
    if (is_gap(arc)) last_gap = s;
  });
  if (end == -1) {
    LOG("WARNING") << "Something is wrong in GetAlignedWeight: " << key
                   << " !";
    return std::make_tuple(-1, -1, 0.0f);
  }
  std::vector<int> states;
  const std::vector<fst::StatsArc> arcs = PathArcs(path, &states);
  std::vector<PathWord> pronounced;
  if (PronouncedWords(arcs, options_->use_rescoring, &pronounced)) {
    if (FLAGS_v >= 2) {
      LOG("INFO")
          << "=========================================================";
      PrintBestPathStats(path);
    }
    return PronouncedSpan(arcs, states, pronounced, first_word, end,
                          options_->use_rescoring);
  }
  auto first_arc = [&path](int s) {
    return fst::ArcIterator<BestPath>(path, s).Value();
  };
  // Without pronunciations a word's bounds come from the labels. A word
  // label on a gap arc (the silence or other arc without speech that
  // the compiler put before the word, as context composition does) names
  // the speech after it: the span opens at the first speech arc after the
  // key's first label, and covers the speech after its last. While that
  // speech is not on the path yet, the key has no span.
  auto speech_from = [&](int s) {
    for (int steps = 0; steps < path.NumStates() && path.NumArcs(s) > 0;
         ++steps) {
      if (!is_gap(first_arc(s))) return s;
      s = first_arc(s).nextstate;
    }
    return -1;
  };
  if (is_gap(first_arc(first_word))) span_start = speech_from(first_word);
  if (is_gap(first_arc(end))) end = speech_from(end);
  if (span_start == -1 || end == -1) return std::make_tuple(-1, -1, 0.0f);
  // The span closes at the next gap arc, or at the end of the path.
  if (!is_gap(first_arc(end))) {
    int s = first_arc(end).nextstate;
    for (int steps = 0; steps < path.NumStates(); ++steps) {
      end = s;
      if (path.NumArcs(s) == 0 || is_gap(first_arc(s))) break;
      s = first_arc(s).nextstate;
    }
  }
  float cost = 0.0f;
  int32_t first = -1;
  int32_t last = -1;
  int s = span_start;
  for (int steps = 0; steps < path.NumStates() && path.NumArcs(s) > 0;
       ++steps) {
    const fst::StatsArc arc = first_arc(s);
    const int32_t frame = arc.weight.Value3();
    if (is_gap(arc)) {
      // The gaps that bound the span count only when they carry a word.
      if (arc.olabel != 0 || (s != span_start && s != end)) {
        cost += arc.weight.Value1();
      }
    } else {
      cost += arc.weight.Value1();
      if (first == -1) {
        first = frame;
        if (frame != -1) last = frame;
      } else {
        last = frame;
      }
    }
    if (s == end) break;
    s = arc.nextstate;
  }
  if (FLAGS_v >= 2) {
    LOG("INFO")
        << "=========================================================";
    PrintBestPathStats(path);
  }
  return std::make_tuple(last, first, cost);
}

std::tuple<int32_t, int32_t, float> OnlineClgDecoder::PronouncedSpan(
    const std::vector<fst::StatsArc>& arcs, const std::vector<int>& states,
    const std::vector<PathWord>& words, int first_word, int last_word,
    bool rescored) const {
  size_t first = PathWord::kNone;
  size_t last = PathWord::kNone;
  for (const PathWord& word : words) {
    if (states[word.label] == first_word) first = word.first;
    if (states[word.label] == last_word) last = word.last;
  }
  // While the key's first or last word has no speech on the path yet, the
  // key has no span.
  if (first == PathWord::kNone || last == PathWord::kNone) {
    return std::make_tuple(-1, -1, 0.0f);
  }
  // The cost is weighed against the acoustic path's from its last arc
  // without speech before the key's frames (GetWeightFromFrame): it runs
  // over the speech before the key back to the arc without speech before
  // it too, up to the key's last phone.
  size_t from = first;
  while (from > 0 && (IsPhoneArc(arcs[from - 1], rescored) ||
                      arcs[from - 1].olabel == kContextOpen ||
                      arcs[from - 1].olabel == kContextClose)) {
    --from;
  }
  float cost = 0.0f;
  for (size_t i = from; i <= last; ++i) cost += arcs[i].weight.Value1();
  return std::make_tuple(arcs[last].weight.Value3(),
                         arcs[first].weight.Value3(), cost);
}

float OnlineClgDecoder::GetWeightFromFrame(const BestPath& path,
                                           int32_t start, int32_t end) const {
  float cost = 0.0f;
  bool inside = false;
  WalkPath(path, [&](int, const fst::StatsArc& arc) {
    const int32_t frame = arc.weight.Value3();
    if (frame >= start && frame <= end) {
      inside = true;
      cost += arc.weight.Value1();
    } else if (!inside) {
      // Silence before the span is not the keyword's: the cost with
      // context that this is weighed against leaves it out too.
      cost = CarriesSpeech(arc) ? cost + arc.weight.Value1() : 0.0f;
    }
  });
  if (FLAGS_v >= 2) {
    LOG("INFO") << "start frame: " << start << "\tend frame: " << end;
    LOG("INFO") << " =========================FIRSTPASS=========================";
    PrintBestPathStats(path);
  }
  return cost;
}

bool OnlineClgDecoder::CheckDuration(
    const std::string& word, int32_t duration,
    const std::unordered_map<std::string, float>& table, float keyword_low,
    float keyword_high, float count_low, float count_high) const {
  return EngineUtil::CheckDuration(word, duration, table, keyword_low,
                                   keyword_high, count_low, count_high);
}

}  // namespace zelvar
