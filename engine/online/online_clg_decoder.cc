#include "engine/online/online_clg_decoder.h"

#include <utility>

#include "base/log_lite.h"
#include "engine/decoder/clg_decoder.h"
#include "engine/decoder/search_options.h"
#include "engine/fstext/fstext-utils.h"
#include "engine/frontend/frontend.h"
#include "engine/interface/decodable_interface.h"
#include "engine/online/graph_manager/clg_manager.h"
#include "engine/online/result/decoder_result.h"
#include "engine/vad/combined_endpointer.h"
#include "engine/vad/kaldi_endpointer.h"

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

// The text without spaces at either end.
std::string TrimSpaces(const std::string& text) {
  const size_t begin = text.find_first_not_of(' ');
  if (begin == std::string::npos) return "";
  const size_t end = text.find_last_not_of(' ');
  return text.substr(begin, end - begin + 1);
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
  auto kaldi_endpointer = std::make_shared<KaldiEndpointer>(
      this, frontend.vad_config_->kaldi_endpointer_config, frame_shift_seconds,
      3);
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
  return status;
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
  result->symbols = *word_symbols_;
  result->results.clear();
  const std::string best = GetBestHypothesis();
  result->results.emplace_back(best, best, GetCurrentBestPhoneSequence(), 0.0,
                               fst::LatticeWeightTpl<float>::One());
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

int32_t OnlineClgDecoder::TrailingSilenceLength() const {
  CHECK_NOTNULL(decoder_.get());
  int32_t last = decoder_->force_start_frame_;
  BestPath path;
  decoder_->GetBestPath(&path, true);
  bool ends_in_speech = false;
  WalkPath(path, [&](int, const fst::StatsArc& arc) {
    ends_in_speech = arc.ilabel > 1;
    if (ends_in_speech) last = arc.weight.Value3();
  });
  return ends_in_speech ? 0 : NumFramesDecoded() - last;
}

int32_t OnlineClgDecoder::SpeechStartFrame() const {
  if (NumFramesDecodedFromForceStart() <= 0) return 0;
  BestPath path;
  decoder_->GetBestPath(&path, true);
  int32_t start = -1;
  WalkPath(path, [&](int, const fst::StatsArc& arc) {
    if (start == -1 && arc.ilabel > 1) start = arc.weight.Value3();
  });
  return start == -1 ? 0 : start;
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

}  // namespace zelvar
