#include "engine/online/online-faster-decoder.h"

#include <time.h>

#include <algorithm>
#include <vector>

#include "base/log_lite.h"
#include "engine/fstext/fstext-utils.h"
#include "engine/fstext/lattice-utils.h"
#include "engine/frontend/frontend.h"
#include "engine/hmm/transition-model.h"
#include "engine/interface/decodable_interface.h"
#include "engine/lattice/determinize-lattice-pruned.h"
#include "engine/lattice/lattice-functions.h"
#include "engine/online/result/decoder_result.h"
#include "engine/vad/combined_endpointer.h"
#include "engine/vad/kaldi_endpointer.h"
#include "util/text-utils.h"

namespace zelvar {

namespace {

// Utterances are ended after this many decoded frames.
constexpr int32_t kMaxUtteranceFrames = 10000000;

// CPU time of the calling thread in milliseconds. Time spent blocked (a
// decodable waiting for live audio) does not count, so the real-time factor
// measures decoding work only.
double ThreadCpuMilliseconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 +
         static_cast<double>(ts.tv_nsec) / 1000000.0;
}

}  // namespace

// The session's decodable as a search that started at decoder frame
// `offset` sees it: its frame t is the session's frame offset + t. A fresh
// search over the view reads the same frames, in the same order, as the
// session's stream delivers them.
class OnlineFasterDecoder::ShiftedDecodable : public kaldi::DecodableInterface {
 public:
  explicit ShiftedDecodable(kaldi::DecodableInterface* inner) : inner_(inner) {}
  void set_offset(int offset) { offset_ = offset; }

  float LogLikelihood(int frame, int index) override {
    return inner_->LogLikelihood(frame + offset_, index);
  }
  bool IsLastFrame(int frame) override {
    return inner_->IsLastFrame(frame + offset_);
  }
  int NumIndices() const override { return inner_->NumIndices(); }
  void Terminate() override { inner_->Terminate(); }
  int GetFrameSubsamplingFactor() const override {
    return inner_->GetFrameSubsamplingFactor();
  }

 private:
  kaldi::DecodableInterface* inner_;
  int offset_ = 0;
};

void OnlineFasterDecoderOpts::Register(kaldi::OptionsItf* opts) {
  kaldi::LatticeFasterDecoderConfig::Register(opts);
  opts->Register("rt-min", &rt_min,
                 "Approximate minimum decoding run time factor");
  opts->Register("rt-max", &rt_max,
                 "Approximate maximum decoding run time factor");
  opts->Register("update-interval", &update_interval,
                 "Beam update interval in frames");
  opts->Register("beam-update", &beam_update, "Beam update rate");
  opts->Register("max-beam-update", &max_beam_update, "Max beam update rate");
  opts->Register("inter-utt-sil", &inter_utt_sil,
                 "Maximum # of silence frames to trigger new utterance");
  opts->Register("max-utt-length", &max_utt_length,
                 "If the utterance becomes longer than this number of frames, "
                 "shorter silence is acceptable as an utterance separator");
  opts->Register("silence-detection-interval", &silence_detection_interval,
                 "Detect silence after each #frames");
  opts->Register("require-final", &require_final,
                 "trace back from final states when detecting end of "
                 "utterance");
  opts->Register("output-partial", &output_partial,
                 "output partial result during decoding");
  opts->Register("nbest", &nbest, "return #nbest results when needed");
  opts->Register("output-time-stamp", &output_time_stamp,
                 "output time stamp  during decoding");
}

OnlineFasterDecoder::OnlineFasterDecoder(
    const fst::Fst<fst::StdArc>& graph, const OnlineFasterDecoderOpts& options,
    const std::shared_ptr<kaldi::DecodableInterface>& decodable,
    const kaldi::TransitionModel& transition_model,
    const fst::SymbolTable& word_symbols, const RecognizerFrontend& frontend,
    const ConfidencePredictorInterface* /*confidence_predictor*/,
    SegmenterConfig* segmenter_config, bool confidence_enabled, bool dictation,
    bool silence_detection, int32_t nbest)
    : options_(options),
      frame_options_(frontend.config_->frame_opts),
      word_symbols_(&word_symbols),
      transition_model_(&transition_model),
      decodable_(decodable),
      confidence_enabled_(confidence_enabled),
      nbest_(nbest) {
  if (options_.silence_detection_interval < 1) {
    LOG("WARNING") << "silence-detection-interval "
                   << options_.silence_detection_interval
                   << " decodes no frame per call; using 1";
    options_.silence_detection_interval = 1;
  }
  search_decodable_ = std::make_unique<ShiftedDecodable>(decodable_.get());
  decoder_ = std::make_unique<kaldi::LatticeFasterOnlineDecoder>(graph, options_);
  decoder_->InitDecoding();
  const VadConfig& vad_config = *frontend.vad_config_;
  SetupEndpointer(vad_config.vad_type, frontend,
                  frame_options_.frame_shift_ms / 1000.0f);
  // Without a frontend endpointer (VAD type 2 and no VAD branch) the
  // utterance ends at its last frame.
  if (endpointer_ == nullptr) return;
  if (segmenter_config != nullptr) {
    endpointer_->SetSegmenterConfig(*segmenter_config);
  }
  if (dictation) {
    endpointer_->SetSegmenterConfig(vad_config.long_silence_segmenter_config);
  }
  if (!silence_detection) endpointer_->DisableSilenceDetection();
}

OnlineFasterDecoder::~OnlineFasterDecoder() = default;

void OnlineFasterDecoder::SetupEndpointer(const VadType& vad_type,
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
  const int32_t subsampling = decodable_->GetFrameSubsamplingFactor();
  const KaldiEndpointerConfig& config =
      frontend.vad_config_->kaldi_endpointer_config;
  auto kaldi_endpointer = std::make_shared<KaldiEndpointer>(
      this, config, frame_shift_seconds, subsampling);
  std::vector<int32_t> phones;
  if (!kaldi::SplitStringToIntegers(config.silence_phones, ":", false,
                                    &phones)) {
    LOG("ERROR") << "Bad --silence-phones option in endpointing config: "
                 << config.silence_phones;
    phones.clear();
  }
  CHECK(!phones.empty())
      << "Endpointing requires nonempty --endpoint.silence-phones option";
  std::sort(phones.begin(), phones.end());
  CHECK(std::adjacent_find(phones.begin(), phones.end()) == phones.end())
      << "Duplicates in --silence-phones option in endpointing config";
  silence_phones_ = kaldi::ConstIntegerSet<int32_t>(phones);
  if (vad_type == kCombineDNNAndDecoderBasedVad) {
    endpointer_ = std::make_shared<CombinedEndpointer>(
        std::vector<std::shared_ptr<EndpointerInterface>>{
            kaldi_endpointer, frontend.endpointer_});
  } else {
    endpointer_ = kaldi_endpointer;
  }
}

int32_t OnlineFasterDecoder::Decode() {
  CHECK(status_ != kInputEnded);
  const double start_ms = ThreadCpuMilliseconds();
  const int32_t n = options_.silence_detection_interval;
  VLOG(3) << "silence_detection_interval : " << n;
  const int32_t frames_before = NumFramesDecoded();
  if (!decoder_->AdvanceDecoding(search_decodable_.get(), n)) {
    return kInputEnded;
  }
  const int32_t frames = NumFramesDecoded();

  // The real-time factor of this call: decoding work over the audio it
  // decoded. A call that decoded nothing leaves the beam alone.
  const int32_t decoded = frames - frames_before;
  if (decoded > 0) {
    const float elapsed_ms =
        static_cast<float>(ThreadCpuMilliseconds() - start_ms);
    const float audio_ms = static_cast<float>(decoded) *
                           decodable_->GetFrameSubsamplingFactor() *
                           frame_options_.frame_shift_ms;
    decoder_->SetBeam(
        UpdateBeam(decoder_->GetOptions().beam, elapsed_ms / audio_ms));
  }

  if (decodable_->IsLastFrame(frames - 1)) return Finish();
  if (endpointer_ != nullptr && endpointer_->EndpointDetected(frames)) {
    if (!continuous_) return Finish();
    // The segment ends; the session restarts the search and goes on.
    status_ = kEndpoint;
    return status_;
  }
  status_ = endpointer_ != nullptr && endpointer_->ShortPauseDetected(frames)
                ? kShortPause
                : kContinue;
  if (frames > kMaxUtteranceFrames) {
    LOG("INFO") << "frame is too long, we dont support long utterance, exit";
    return Finish();
  }
  return status_;
}

int32_t OnlineFasterDecoder::Finish() {
  decoder_->FinalizeDecoding();
  status_ = kInputEnded;
  return status_;
}

float OnlineFasterDecoder::UpdateBeam(float beam,
                                      float real_time_factor) const {
  const float ratio = real_time_factor / options_.rt_max;
  float factor = 1.0f;
  if (real_time_factor > options_.rt_max) {
    factor = 1.0f - std::min(options_.max_beam_update,
                             options_.beam_update * ratio);
  }
  if (real_time_factor < options_.rt_min) {
    factor = 1.0f + std::min(options_.max_beam_update,
                             options_.beam_update / ratio);
  }
  const float floor = options_.beam / 2.0f;
  return std::max(floor, std::min(options_.beam, beam * factor));
}

int32_t OnlineFasterDecoder::NumFramesDecoded() const {
  return force_start_frame_ + decoder_->NumFramesDecoded();
}

int32_t OnlineFasterDecoder::NumFramesDecodedFromForceStart() const {
  return decoder_->NumFramesDecoded();
}

float OnlineFasterDecoder::FinalRelativeCost() const {
  return decoder_->FinalRelativeCost();
}

// Counts the silence frames at the end of the best path, latest first. A
// single speech frame right after the first silence frame counted (and any
// further ones while the count is still 1) is passed over; otherwise the
// first speech frame ends the count.
int32_t OnlineFasterDecoder::TrailingSilenceLength() const {
  auto iter = decoder_->BestPathEnd(false, nullptr);
  int32_t count = 0;
  while (!iter.Done()) {
    kaldi::LatticeArc arc;
    iter = decoder_->TraceBackBestPath(iter, &arc);
    if (arc.ilabel == 0) continue;
    const int32_t phone = transition_model_->TransitionIdToPhone(arc.ilabel);
    if (silence_phones_.count(phone)) {
      ++count;
    } else if (count != 1) {
      break;
    }
  }
  return count;
}

int32_t OnlineFasterDecoder::SpeechStartFrame() const {
  // A finished utterance's search only answers with final costs.
  auto iter = decoder_->BestPathEnd(status_ == kInputEnded, nullptr);
  int32_t first = -1;
  while (!iter.Done()) {
    const int32_t frame = iter.frame;
    kaldi::LatticeArc arc;
    iter = decoder_->TraceBackBestPath(iter, &arc);
    if (arc.ilabel == 0) continue;
    const int32_t phone = transition_model_->TransitionIdToPhone(arc.ilabel);
    if (!silence_phones_.count(phone)) first = frame;
  }
  // Counted like NumFramesDecoded: the frames decoded up to and including
  // that frame, so speech in the utterance's first frame still answers 1.
  return first < 0 ? 0 : force_start_frame_ + first + 1;
}

int32_t OnlineFasterDecoder::KeywordEndFrame(std::string* keyword) const {
  std::vector<int32_t> named;
  if (!decoder_->GetBestPathWords(true, &named) || named.empty()) return 0;
  // The best path as it stands (not completed to a final state), in time
  // order: each arc with the frame it was read on.
  struct Step {
    int32_t frame;
    kaldi::LatticeArc arc;
  };
  std::vector<Step> path;
  for (auto iter = decoder_->BestPathEnd(status_ == kInputEnded, nullptr);
       !iter.Done();) {
    Step step;
    step.frame = iter.frame;
    iter = decoder_->TraceBackBestPath(iter, &step.arc);
    path.push_back(step);
  }
  std::reverse(path.begin(), path.end());
  size_t first = 0;
  while (first < path.size() && path[first].arc.olabel == 0) ++first;
  if (first == path.size() || path[first].arc.olabel != named[0]) {
    // The path does not name the hypothesis' first word (yet): its end is
    // unknown until the path ends in silence.
    return DecoderInterface::KeywordEndFrame(keyword);
  }
  int32_t end = -1;
  const int32_t label_input = path[first].arc.ilabel;
  if (label_input != 0 && transition_model_->IsFinal(label_input)) {
    // Named where it ends: passed once the path reads a frame after it.
    for (size_t i = first + 1; i < path.size() && end < 0; ++i) {
      if (path[i].arc.ilabel != 0) end = path[first].frame;
    }
  } else {
    // Named where it begins: it goes on over the frames up to silence or
    // the next named word.
    int32_t last = -1;
    for (size_t i = first; i < path.size() && end < 0; ++i) {
      const kaldi::LatticeArc& arc = path[i].arc;
      const bool silence =
          arc.ilabel != 0 && silence_phones_.count(
                                 transition_model_->TransitionIdToPhone(arc.ilabel));
      if (i > first && (silence || arc.olabel != 0)) {
        if (last < 0) return 0;
        end = last;
      } else if (arc.ilabel != 0) {
        last = path[i].frame;
      }
    }
  }
  if (end < 0) return 0;
  *keyword = " " + word_symbols_->Find(named[0]);
  return force_start_frame_ + end + 1;
}

void OnlineFasterDecoder::SetContinuousDecoding() {
  continuous_ = true;
  if (endpointer_ != nullptr) endpointer_->SetContinuousDecoding();
}

void OnlineFasterDecoder::ResetEndpointStatus() {
  if (endpointer_ != nullptr) endpointer_->ResetEndpointStatus();
}

void OnlineFasterDecoder::SetDynamicSilenceThreshold(int32_t /*threshold*/) {
  LOG("WARNING") << "Not implemented!";
}

void OnlineFasterDecoder::ForceToGraphStart() {
  force_start_frame_ = NumFramesDecoded();
  search_decodable_->set_offset(force_start_frame_);
  // The pools and the adapted beam are kept; the tokens start afresh.
  decoder_->InitDecoding();
  // Texts cached before the restart belong to the old search.
  hypothesis_cache_.clear();
  if (status_ == kEndpoint) status_ = kContinue;
}

std::string OnlineFasterDecoder::GetWordSequence(
    const kaldi::Lattice& path, fst::LatticeWeightTpl<float>* weight) const {
  std::vector<int32_t> words;
  fst::GetLinearSymbolSequence<kaldi::LatticeArc, int32_t>(path, nullptr,
                                                           &words, weight);
  std::string text;
  for (int32_t word : words) {
    text += " ";
    text += word_symbols_->Find(word);
  }
  if (status_ == kInputEnded && weight != nullptr) {
    LOG("INFO") << "am weight: " << weight->Value1()
                << "\tlm weight: " << weight->Value2();
    LOG("INFO") << "word sequence : " << text;
  }
  return text;
}

std::string OnlineFasterDecoder::GetBestHypothesis() const {
  const int32_t frame = NumFramesDecoded();
  VLOG(2) << "GetBestHypothesis called for frame : " << frame;
  const auto cached = hypothesis_cache_.find(frame);
  if (cached != hypothesis_cache_.end()) return cached->second;
  // The words of the best path, traced back without building the path.
  std::vector<int32_t> words;
  std::string text;
  if (decoder_->GetBestPathWords(true, &words)) {
    for (int32_t word : words) {
      text += " ";
      text += word_symbols_->Find(word);
    }
  }
  hypothesis_cache_[frame] = text;
  return text;
}

void OnlineFasterDecoder::GetDecoderResult(DecoderResult* result) const {
  const fst::LatticeWeightTpl<float> no_weight(0.0f, 0.0f);
  result->symbols = *word_symbols_;
  result->results.clear();
  const std::string best = GetBestHypothesis();
  if (nbest_ == 1 && !confidence_enabled_) {
    result->results.emplace_back(best, "", "", 1.0, no_weight);
    return;
  }
  kaldi::Lattice raw;
  if (!decoder_->GetRawLattice(&raw, true)) {
    result->results.emplace_back("", "", "", 0.0, no_weight);
    return;
  }
  // Words on the input side for word-level determinisation.
  fst::Invert(&raw);
  fst::TopSort(&raw);
  fst::ArcSort(&raw, fst::ILabelCompare<kaldi::LatticeArc>());

  kaldi::Lattice best_path;
  fst::LatticeWeightTpl<float> best_weight;
  decoder_->GetBestPath(&best_path, true);
  const std::string best_text = GetWordSequence(best_path, &best_weight);

  // Texts with a place name ("POI" followed by a word) get a wider beam and
  // a fixed arc limit; others three arcs per frame of the longest path.
  float beam = 0.8f;
  fst::DeterminizeLatticePrunedOptions opts;
  opts.delta = 1.0f / 1024.0f;
  opts.max_mem = 50000000;
  opts.max_loop = 0;
  opts.max_states = -1;
  opts.retry_cutoff = 0.5f;
  opts.timeout = -1.0f;
  if (best_text.find("POI ") != std::string::npos) {
    beam = 3.0f;
    opts.max_arcs = 500;
  } else {
    opts.max_arcs = 3 * kaldi::LongestSentenceLength(raw) + 4;
  }
  kaldi::CompactLattice clat;
  fst::DeterminizeLatticePruned(raw, beam, &clat, opts);
  fst::Connect(&clat);
  kaldi::Lattice lat;
  fst::ConvertLattice(clat, &lat, true);
  std::vector<kaldi::Lattice> paths;
  fst::NbestAsFsts(lat, static_cast<size_t>(std::max(nbest_, 0)), &paths);
  if (paths.empty()) {
    result->results.emplace_back("", "", "", 0.0, no_weight);
    return;
  }
  for (const kaldi::Lattice& path : paths) {
    fst::LatticeWeightTpl<float> weight;
    const std::string text = GetWordSequence(path, &weight);
    result->results.emplace_back(text, "", "", 0.0, weight);
  }
}

void OnlineFasterDecoder::GetPhoneLevelLattice(
    fst::VectorFst<CompactLatticeArc>* clat) const {
  kaldi::Lattice raw;
  decoder_->GetRawLattice(&raw, true);
  fst::DeterminizeLatticePhonePrunedWrapper(*transition_model_, &raw,
                                            options_.lattice_beam, clat,
                                            options_.determinize_options);
}

bool OnlineFasterDecoder::GetProximateTimeFrame(
    std::vector<int32_t>* words, std::vector<int32_t>* start_frames,
    std::vector<int32_t>* durations) const {
  words->clear();
  start_frames->clear();
  durations->clear();
  float final_cost = 0.0f;
  auto iter = decoder_->BestPathEnd(true, &final_cost);
  if (iter.Done()) return false;
  int32_t boundary = force_start_frame_ + iter.frame;
  while (!iter.Done()) {
    const int32_t cur = force_start_frame_ + iter.frame;
    kaldi::LatticeArc arc;
    iter = decoder_->TraceBackBestPath(iter, &arc);
    if (arc.olabel != 0) {
      start_frames->push_back(cur);
      words->push_back(arc.olabel);
      durations->push_back(boundary - cur);
      boundary = cur;
    }
    if (arc.ilabel != 0 &&
        silence_phones_.count(
            transition_model_->TransitionIdToPhone(arc.ilabel))) {
      boundary = cur;
      // Silence before a word belongs to that word.
      if (!words->empty()) {
        durations->back() += start_frames->back() - cur;
        start_frames->back() = cur;
      }
    }
  }
  std::reverse(words->begin(), words->end());
  std::reverse(start_frames->begin(), start_frames->end());
  std::reverse(durations->begin(), durations->end());
  return true;
}

void OnlineFasterDecoder::GetTimeStamp(const std::vector<int32_t>& words,
                                       const std::vector<int32_t>& start_frames,
                                       const std::vector<int32_t>& durations,
                                       std::vector<Alignment>* alignments,
                                       int32_t offset, int32_t scale) const {
  alignments->clear();
  if (words.size() != start_frames.size() || words.size() != durations.size()) {
    LOG("ERROR") << "Alignment expects times, lengths, and words in same size";
  }
  if (words.empty()) {
    LOG("ERROR") << "Alignment expect non empty words";
  }
  const size_t n =
      std::min({words.size(), start_frames.size(), durations.size()});
  for (size_t i = 0; i < n; ++i) {
    Alignment alignment;
    alignment.start_frame = offset + scale * start_frames[i];
    alignment.duration = scale * durations[i];
    alignment.word = word_symbols_->Find(words[i]);
    alignment.am_weight = 0.0f;
    alignment.lm_weight = 0.0f;
    alignments->push_back(alignment);
  }
}

}  // namespace zelvar
