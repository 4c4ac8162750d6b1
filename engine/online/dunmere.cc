/*
 * Runs one speech recognition session over a model configuration that other sessions may share.
 * The host thread pushes audio into a frontend; on a pool thread a decoder searches what the
 * frontend yields, and a loop chosen by the session's mode turns the search state into events and
 * a final result. An utterance goes through a start or a Reset, then audio calls, then a Finish
 * that waits for the loop, or a cancel. Some loops swap the frontend in mid-utterance through
 * Restart, so session_mutex_ guards that swap against incoming audio, while finish_mutex_ and its
 * condition carry the end of the loop back to the host.
 */
#include "engine/online/dunmere.h"

// eos_silence_duration, eos_silence_short_duration and
// use_shorter_end_silence_queries are accepted for compatibility with
// existing flag files; nothing reads them.
DEFINE_int32(eos_silence_duration, 30, "int: [0, 60]");
DEFINE_int32(eos_silence_short_duration, 10, "int: [0, 60]");
// Counted in characters, not bytes, and applied to the first piece of a phrase that holds "##":
// with 3, a first piece of two characters is not reported and the search goes on.
DEFINE_int32(psm_min_length, 3, "minimum word length for psm output");
DEFINE_bool(use_large_end_silence_threshold, false,
            "Note, this will override the user defined threshold");
DEFINE_double(decoder_based_end_silence_ratio, 2.0,
              "Ratio of decoder based end silence and vad end silence");
// Multiplies the start silence threshold, and the product is cut to a whole frame: 100 frames with
// 1.2 give a limit of 120, and frame 121 is the first to exceed it.
DEFINE_double(decoder_based_start_silence_ratio, 1.2,
              "Ratio of decoder based start silence and vad start silence");
DEFINE_string(use_shorter_end_silence_queries, "cancel,confirm", "");
// The constructor splits this list into a set. A partial made of one multi-byte character can be
// ended by the decoder-based end silence if it is in the set; other single characters of that kind
// keep the utterance open.
DEFINE_string(start_silence_cutoff_queries, "冷,热,饿",
              "single cn char in short duration wouldn't be cut off,result in "
              "waiting start silence");
// Read by the continuous loop: with it on, the text of every finished segment that is not empty is
// kept, and the result of the last segment begins with the kept texts. Otherwise the final result
// holds the last segment alone.
DEFINE_bool(dump_all_result, false,
            "Dump all result in final result in live decoding mode, set it to "
            "true if you want to get all decoding result by harvik");
// The session tests whether this is empty and does not use the path: a non-empty value makes
// FinalStep and PartialStep append the query features to the result, provided that
// output_query_feature is on too.
DEFINE_string(asr_feature_file, "", "dump asr feature to file if not empty");
DEFINE_bool(output_query_feature, false, "return query asr feature or not.");
// Takes effect at a short-pause commit of a live session that is always on; PartialStep then lets
// the post-processing chain decide whether the text is kept.
DEFINE_bool(enable_partial_post_processor, false,
            "enable post processor when live decoding");
DEFINE_bool(use_query_alignments, false,
            "use query ailnments feature when filt noise");
// Has the lowest rank in ConvertToTradChinese: the session's own switches and enable_hk_trad are
// tested before it.
DEFINE_bool(enable_tw_trad, false, "Output TW traditional Chinese format.");
DEFINE_bool(enable_hk_trad, false, "Output HK traditional Chinese format.");

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <thread>
#include <utility>

#include <json/json.h>

#include "base/cpu_util.h"
#include "base/log_lite.h"
#include "base/string_util.h"
#include "engine/decoder/search_options.h"
#include "engine/frontend/feature_interface.h"
#include "engine/frontend/filter_stream.h"
#include "engine/frontend/frontend.h"
#include "engine/frontend/input_stream.h"
#include "engine/frontend/frontend_config.h"
#include "engine/interface/acoustic_model_interface.h"
#include "engine/interface/decodable_interface.h"
#include "engine/nimra/nimra_acoustic_model.h"
#include "engine/nimra/nimra_decodable.h"
#include "engine/online/graph_manager/clg_manager.h"
#include "engine/online/graph_manager/graph_resource_manager.h"
#include "engine/online/graph_manager/hclg_manager.h"
#include "engine/online/graph_manager/rnnt_manager.h"
#include "engine/online/morwick_config.h"
#include "engine/online/online-faster-decoder.h"
#include "engine/online/online_clg_decoder.h"
#include "engine/rescorer/lm_rescorer.h"
#include "engine/rescorer/tessaly.h"
#include "engine/rnnt/online_rnnt_decoder.h"
#include "engine/rnnt/rnnt_acoustic_model.h"
#include "engine/rnnt/rnnt_decodable.h"
#include "engine/util/engine_util.h"
#include "grammar/compiler_resource_manager.h"
#include "grammar/grammar_compiler_impl.h"
#include "engine/interface/post_processor.h"
#include "engine/nnet3/am-nnet-simple.h"
#include "engine/nnet3/nnet3-decodable.h"
#include "engine/post_processor/blank_processor.h"
#include "engine/post_processor/chinese_converter_helper.h"
#include "engine/vad/segmenter.h"
#include "grammar/text_normalizer_impl.h"
#include "server/query_corrector/poi_corrector.h"
#include "util/kaldi-error.h"
#include "util/utf8/rune.h"

namespace zelvar {

namespace {

// Registry names of the graph resources; the session picks its decoder by
// them.
const char kClgResourceName[] = "ClgDecoderResource";
const char kHclgResourceName[] = "HclgDecoderResource";
const char kRnntResourceName[] = "RnntDecoderResource";

// A null resource matches no name, so callers need no null check of their own. The stored name is
// compared, not the object's type, which is why users of a match still check their dynamic_cast.
bool Named(const GraphResourceManager* resource, const char* name) {
  return resource != nullptr && resource->name_ == name;
}

// Created before main, so every session constructed later finds it.
DefaultRecognizerEventHandler* const kStartupHandler =
    GetDefaultRecognizerEventHandler();

// Cuts the text at commas and drops empty items and duplicates: "a,,b,a" gives {a, b}, and an
// empty text gives an empty set. A missing comma at the end is treated as if it stood at
// text.size(), so the last item needs no special case, and begin then moves past the size and ends
// the loop.
std::set<std::string> SplitQueries(const std::string& text) {
  std::set<std::string> items;
  size_t begin = 0;
  while (begin <= text.size()) {
    size_t end = text.find(',', begin);
    if (end == std::string::npos) end = text.size();
    if (end > begin) items.insert(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return items;
}

}  // namespace

// The local static is built by the first call, exactly once even if threads race for it. That lets
// the initializer of kStartupHandler call this before main without depending on the order of other
// static objects.
DefaultRecognizerEventHandler* GetDefaultRecognizerEventHandler() {
  // Never destroyed: sessions may outlive static destruction order.
  static DefaultRecognizerEventHandler* const handler =
      new DefaultRecognizerEventHandler();
  return handler;
}

// Prepares what lasts for the whole session: option copies, the private graph resource and the
// frame size in samples. Frontend, decodable and decoder belong to an utterance and are built by a
// start or Reset. The configuration is kept by pointer and must outlive the session. Without
// search options the session asks for one hypothesis and takes the default live interval.
Dunmere::Dunmere(const MorwickConfig* config)
    : config_(config),
      resource_(config->graph_resource),
      word_symbols_(config->word_symbols),
      event_handler_(GetDefaultRecognizerEventHandler()),
      confidence_threshold_(config->confidence_threshold),
      nbest_(config->search_opts != nullptr ? config->search_opts->cnbest : 1),
      live_interval_(config->search_opts != nullptr
                         ? config->search_opts->live_decoding_interval
                         : dcd::SearchOptions().live_decoding_interval),
      confidence_enabled_(config->confidence_predictor != nullptr),
      reset_freq_(config->reset_freq),
      dynamic_beam_(config->search_opts != nullptr &&
                    config->search_opts->use_dynamic_beam) {
  (void)kStartupHandler;
  // A copy for this session, because SetBatchSize writes into it; writing into the model's
  // configuration would change the batch size of other sessions. Without a model configuration the
  // defaults are used.
  decodable_config_ =
      config_->nnet3_decodable_config != nullptr
          ? std::make_unique<Nnet3DecodableConfig>(
                *config_->nnet3_decodable_config)
          : std::make_unique<Nnet3DecodableConfig>();
  blank_processor_ = std::make_unique<BlankProcessor>();
  search_opts_ = std::make_unique<dcd::SearchOptions>();
  RefreshSearchOptions();
  // Must run before SetupPrivateResource: afterwards resource_ may point to the session's own
  // copy, whose rescorer is the clone, and the check would fail for a correct model.
  CHECK(resource_ == nullptr || resource_->GetRescorer() == nullptr)
      << " the model's graph resource must hold no rescorer: sessions "
         "clone their own from the prototype";
  SetupPrivateResource();
  start_silence_cutoff_queries_ = SplitQueries(FLAGS_start_silence_cutoff_queries);
  if (config_->frontend_config != nullptr) {
    const FrameOptions& frame = config_->frontend_config->frame_opts;
    // Samples in one frame shift, used to turn sample counts into frames and back: a shift of 10
    // ms at 16000 Hz gives 10 * 16 = 160 samples.
    samples_per_frame_ = static_cast<int32_t>(
        static_cast<double>(frame.frame_shift_ms) *
        (0.001 * static_cast<double>(frame.samp_freq)));
  }
}

// The task holds a plain pointer to the session, so it has to end before any member goes. The
// decoder is released before the graph because an OnlineFasterDecoder searches that graph by
// reference.
Dunmere::~Dunmere() {
  EndTaskBeforeDeletion();
  decoder_.reset();
  decoder_graph_.reset();
}

// Gives the session its own copy of a CLG or RNN-T resource, so that setting a rescorer or a
// grammar graph does not reach other sessions. own_resource_ keeps the copy alive and resource_ is
// a plain pointer into it; both have to change together. A null prototype leaves the copy with a
// null rescorer.
void Dunmere::SetupPrivateResource() {
  std::unique_ptr<LMRescorer> rescorer;
  if (config_->rescorer_prototype != nullptr) {
    rescorer = config_->rescorer_prototype->Clone();
    // Class tags (contacts, hotwords) are scored with the class parameters.
    if (rescorer != nullptr && config_->search_opts != nullptr) {
      for (const auto& tag : config_->search_opts->word_map) {
        rescorer->AddClassWord(tag.second);
      }
    }
  }
  if (Named(resource_, kClgResourceName)) {
    auto* model = dynamic_cast<ClgDecoderResource*>(resource_);
    CHECK(model != nullptr) << " resource named " << kClgResourceName
                            << " is not one";
    // The copy shares the model's graphs and rebuilds its own search graph
    // when its cascade needs one.
    auto own = std::make_shared<ClgDecoderResource>(*model);
    own->SetRescorer(std::move(rescorer));
    // Taken before the move in the next statement, after which own would be empty.
    resource_ = own.get();
    own_resource_ = std::move(own);
  } else if (Named(resource_, kRnntResourceName)) {
    auto* model = dynamic_cast<RnntDecoderResource*>(resource_);
    CHECK(model != nullptr) << " resource named " << kRnntResourceName
                            << " is not one";
    auto own = std::make_shared<RnntDecoderResource>(*model);
    own->SetRescorer(std::move(rescorer));
    resource_ = own.get();
    own_resource_ = std::move(own);
  }
  // An HCLG resource keeps the model's; the clone is not needed.
}

// Assigns just the SearchSettings part of the options, so members that SearchOptions adds itself
// keep their values. SetupDecoder and ResetDecoder call this before WriteDecoderSettings; in the
// other order the model's settings could overwrite what the session has just written.
void Dunmere::RefreshSearchOptions() {
  if (config_->search_opts == nullptr) return;
  static_cast<dcd::SearchSettings&>(*search_opts_) = *config_->search_opts;
}

// Returns null for a session without a CLG resource, and callers use that as the test for whether
// grammar graphs can be updated in place. A resource that bears the CLG name but has another type
// stops the process instead of passing as "not CLG".
ClgDecoderResource* Dunmere::ClgResource() const {
  if (!Named(resource_, kClgResourceName)) return nullptr;
  auto* clg = dynamic_cast<ClgDecoderResource*>(resource_);
  CHECK(clg != nullptr) << " resource named " << kClgResourceName
                        << " is not one";
  return clg;
}

const VadConfig* Dunmere::vad_config() const {
  return own_vad_config_ != nullptr ? own_vad_config_.get()
                                    : config_->vad_config;
}

// Starts an empty audio stream: the flags and counts that belong to one frontend go back to zero
// with it. The callers hold session_mutex_, because ReceiveAudio reads the same members from the
// host thread. A missing configuration raises an exception, and the previous frontend is then
// still in place.
void Dunmere::SetupFrontend() {
  // Counts what the present frontend was given, whereas frames_received_ runs on through restarts.
  // CalculateKeywordsBoundary takes their difference as the offset of this frontend in the
  // utterance.
  frames_in_frontend_ = 0;
  keyword_audio_.clear();
  speech_detected_ = false;
  no_speech_reported_ = false;
  if (config_->frontend_config == nullptr || vad_config() == nullptr) {
    KALDI_ERR << "The model has no frontend or VAD configuration; "
              << "a session cannot build its frontend";
  }
  frontend_ = std::make_shared<RecognizerFrontend>(*config_->frontend_config,
                                                   *vad_config());
}

// Builds the decodable that fits the type of the acoustic model, unless a test supplies one. Nnet3
// and Nimra decodables are bound to frontend_, so SetupFrontend has to run first; an RnntDecodable
// takes nothing from the session. An unknown type is fatal.
void Dunmere::SetupDecodable(const MorwickConfig& config) {
  if (parts_for_test_.decodable) {
    decodable_ = parts_for_test_.decodable();
    return;
  }
  CHECK(config.acoustic_model != nullptr);
  const int type = config.acoustic_model->GetAcousticModelType();
  // The iOS penalty replaces the general one and is not added to it, and zero counts as not set:
  // with a general penalty of 1.5, an iOS value of 0.5 gives 0.5 and an iOS value of 0 leaves 1.5.
  float silence_bias = config.silence_phone_penalty;
  if (ios_silence_penalty_ && config.ios_silence_phone_penalty != 0.0f) {
    silence_bias = config.ios_silence_phone_penalty;
  }
  switch (type) {
    case kAcousticModelNnet:
      KALDI_ERR << "nnet1 acoustic models have no decodable for recognition "
                << "sessions; use an nnet3 model";
      break;
    case kAcousticModelNnet3:
    {
      VLOG(1) << "Using Nnet3Decodable";
      const auto* am =
          dynamic_cast<const kaldi::nnet3::AmNnetSimple*>(config.acoustic_model);
      CHECK(am != nullptr) << " an nnet3 model must be an AmNnetSimple";
      CHECK(config.transition_model != nullptr);
      CHECK(frontend_ != nullptr) << " the decodable reads the frontend";
      auto decodable = std::make_shared<Nnet3Decodable>(
          *am, *config.transition_model, *decodable_config_, frontend_,
          silence_bias, config.silence_phone_str);
      // The record's matrix cache is never filled: an empty set.
      decodable->SetMatrixCacheData(&matrix_cache_);
      decodable_ = std::move(decodable);
      break;
    }
    case kAcousticModelNimra:
    {
      const auto* am =
          dynamic_cast<const NimraAcousticModel*>(config.acoustic_model);
      CHECK(am != nullptr) << " a kNimra model must be a NimraAcousticModel";
      CHECK(config.transition_model != nullptr);
      CHECK(config.nimra_acoustic_scale != nullptr);
      CHECK(frontend_ != nullptr) << " the decodable reads the frontend";
      decodable_ = std::make_shared<NimraDecodable>(
          *am, *config.transition_model, *config.nimra_acoustic_scale,
          frontend_);
      break;
    }
    case kAcousticModelRnnt:
      decodable_ = std::make_shared<RnntDecodable>();
      break;
    default:
      LOG("FATAL") << "Acoustic model format [" << type << "] not supported.";
  }
}

// Writes the session's choices over the model's settings, so it has to follow
// RefreshSearchOptions. The lattice and final-state switches are for CLG decoders; for RNN-T the
// method stops before them.
void Dunmere::WriteDecoderSettings(bool clg) {
  dcd::SearchOptions& options = *search_opts_;
  options.cnbest = nbest_;
  // Dictation reaches the CLG endpointer's long-silence switch.
  options.segmenter_switch = dictation_;
  options.silence_detection = silence_detection_;
  if (!clg) return;
  // A lattice is asked for when several hypotheses are wanted and rescoring is off: nbest_ 5
  // without rescoring gives true, while nbest_ 1, or 5 with rescoring, gives false.
  options.gen_lattice = nbest_ > 1 && !options.use_rescoring;
  // Sets the switch and does not clear it, so a model that allows non-final results itself keeps
  // doing so in the other modes.
  if (endless_ || psm_) options.allow_non_final = true;
}

// Replaces the decoder by one that fits the name of the graph resource. CLG and RNN-T decoders get
// the session's choices through search_opts_, so these are written first, also when a test
// supplies the decoder; the HCLG decoder gets them as constructor arguments. A resource with none
// of the three names leaves decoder_ as it was.
void Dunmere::SetupDecoder() {
  const bool clg = Named(resource_, kClgResourceName);
  const bool rnnt = Named(resource_, kRnntResourceName);
  if (clg || rnnt) {
    RefreshSearchOptions();
    WriteDecoderSettings(clg);
  }
  if (parts_for_test_.decoder) {
    std::unique_ptr<DecoderInterface> decoder = parts_for_test_.decoder();
    decoder_ = std::move(decoder);
    return;
  }
  if (clg) {
    ClgDecoderResource* resource = ClgResource();
    resource->Refresh();
    CHECK(word_symbols_ != nullptr);
    CHECK(frontend_ != nullptr) << " a decoder needs the utterance's frontend";
    // The old decoder goes before the new one is built over the resource.
    decoder_.reset();
    decoder_graph_.reset();
    decoder_ = std::make_unique<OnlineClgDecoder>(
        *resource, *word_symbols_, *search_opts_, *frontend_, decodable_.get(),
        DecoderSegmenterConfig(), config_->confidence_predictor, nullptr);
    return;
  }
  if (rnnt) {
    auto* resource = dynamic_cast<RnntDecoderResource*>(resource_);
    CHECK(resource != nullptr) << " resource named " << kRnntResourceName
                               << " is not one";
    CHECK(frontend_ != nullptr) << " a decoder needs the utterance's frontend";
    const auto* model =
        dynamic_cast<const RnntAcousticModelInterface*>(config_->acoustic_model);
    // The new decoder is complete before the old one is released, so an exception from its
    // constructor leaves decoder_ unchanged.
    std::unique_ptr<DecoderInterface> decoder =
        std::make_unique<OnlineRnntDecoder>(
            *search_opts_, frontend_, frontend_->endpointer_, model,
            resource->graph().get(), resource->GetRescorer(),
            config_->post_processor);
    std::swap(decoder_, decoder);
    decoder.reset();
    decoder_graph_.reset();
    return;
  }
  if (Named(resource_, kHclgResourceName)) {
    auto* hclg = dynamic_cast<HclgDecoderResource*>(resource_);
    CHECK(hclg != nullptr) << " resource named HclgDecoderResource is not one";
    // The decoder is given the graph by reference and does not share in its ownership here, so
    // this pointer is later kept in decoder_graph_ for as long as the decoder may search.
    std::shared_ptr<const fst::Fst<fst::StdArc>> graph = hclg->GetGraph();
    if (graph == nullptr) {
      KALDI_ERR << "The HCLG resource holds no graph";
    }
    CHECK(config_->online_decoder_opts != nullptr);
    CHECK(config_->transition_model != nullptr);
    CHECK(word_symbols_ != nullptr);
    CHECK(frontend_ != nullptr) << " a decoder needs the utterance's frontend";
    CHECK(decodable_ != nullptr) << " a decoder needs a decodable";
    std::unique_ptr<DecoderInterface> decoder =
        std::make_unique<OnlineFasterDecoder>(
            *graph, *config_->online_decoder_opts, decodable_,
            *config_->transition_model, *word_symbols_, *frontend_,
            config_->confidence_predictor, DecoderSegmenterConfig(),
            confidence_enabled_, dictation_, silence_detection_, nbest_);
    // The previous decoder goes first, then the graph it searched.
    std::swap(decoder_, decoder);
    decoder.reset();
    decoder_graph_ = std::move(graph);
  }
}

// The clone was made in the constructor, possibly long before this utterance. A start and a Reset
// both call this, so that the clone is synchronised with its prototype before decoding begins.
void Dunmere::UpdateRescorerIfOutmoded() {
  // Only CLG and RNN-T resources carry a private rescorer.
  if (resource_ == nullptr || config_->rescorer_prototype == nullptr) return;
  LMRescorer* rescorer = resource_->GetRescorer();
  if (rescorer != nullptr) config_->rescorer_prototype->SyncConfig(rescorer);
}

// The value goes to two places: the session's configuration copy, from which a later
// Nnet3Decodable is built, and the decodable in use, which would otherwise keep its old batch size
// until it is rebuilt.
void Dunmere::SetBatchSize(int batch_size) {
  VLOG(1) << "Set batch size to " << batch_size;
  decodable_config_->batch_size = batch_size;
  if (decodable_ != nullptr) {
    decodable_->UpdateBatchSize(static_cast<unsigned int>(batch_size));
  }
}

int Dunmere::GetBatchSize() const { return decodable_config_->batch_size; }

// The value is stored before the flag is raised. The decoding thread takes the flag first and
// reads the value after it, so the opposite order could hand the decoder the previous threshold.
void Dunmere::SetDynamicSilenceThreshold(int frames) {
  dynamic_silence_frames_ = frames;
  dynamic_silence_pending_ = true;
}

// The first call copies the model's VAD configuration, since other sessions use that object;
// vad_config() returns the copy from then on, and SetupFrontend passes it to the next frontend.
// Zero or a negative value switches the speech threshold off instead of storing it.
void Dunmere::SetVadSensitivity(float sensitivity) {
  if (own_vad_config_ == nullptr) {
    CHECK(config_->vad_config != nullptr);
    own_vad_config_ = std::make_unique<VadConfig>(*config_->vad_config);
  }
  DNNVoiceDetectorConfig& detector = own_vad_config_->dnn_voice_detector_config;
  if (sensitivity > 0.0f) {
    detector.use_speech_threshold = true;
    detector.speech_threshold = sensitivity;
  } else {
    detector.use_speech_threshold = false;
  }
}

// Goes back to the model's values on every call, so custom thresholds do not add up: whatever an
// earlier SetCustomVadConfig or InitVadThresholds had set is gone after a later one. An existing
// object is overwritten in place, so a pointer to it that a decoder was given stays valid.
SegmenterConfig* Dunmere::ResetSegmenterConfig() {
  CHECK(config_->vad_config != nullptr &&
        config_->vad_config->segmenter_config != nullptr);
  if (segmenter_config_ == nullptr) {
    segmenter_config_ =
        std::make_unique<SegmenterConfig>(*config_->vad_config->segmenter_config);
  } else {
    *segmenter_config_ = *config_->vad_config->segmenter_config;
  }
  return segmenter_config_.get();
}

// Custom thresholds apply in every mode. Without them the continuous loop gets the model's
// segmenter configuration, and the other loops get null. The mode test must follow the order in
// RunDecodingTask: a session that is both continuous and PSM runs the endless loop and so counts
// as not continuous.
SegmenterConfig* Dunmere::DecoderSegmenterConfig() const {
  // The loops are chosen in this order (RunDecodingTask).
  const bool continuous_loop =
      continuous_ && !psm_ && !endless_ && !KeywordsMode();
  if (segmenter_config_ != nullptr || !continuous_loop) {
    return segmenter_config_.get();
  }
  return config_->vad_config != nullptr ? config_->vad_config->segmenter_config
                                        : nullptr;
}

namespace {

// Sets *field to value unless the segmenter refuses the result, in which
// case the model's value stays and a WARNING names the threshold.
void SetThreshold(SegmenterConfig* segmenter, int32_t* field, int32_t value,
                  const char* name) {
  // Remembered because Validate looks at the whole object: the new value has to be in its field
  // before the check, and on refusal the old one is put back. Thresholds set earlier in the same
  // call stay, so one bad value does not undo the others.
  const int32_t kept = *field;
  *field = value;
  std::string error;
  if (!segmenter->Validate(&error)) {
    LOG("WARNING") << "Ignoring custom " << name << " " << value << " ("
                   << error << "); keeping " << kept;
    *field = kept;
  }
}

}  // namespace

// Takes silences in seconds and sets them in frames. Zero or a negative value keeps the model's
// threshold, except for the energy threshold, where 0 is a real setting and only negative values
// mean "keep".
void Dunmere::SetCustomVadConfig(float start_silence_s, float end_silence_s,
                                 int energy_threshold, int speech_threshold,
                                 float short_pause_s) {
  SegmenterConfig* segmenter = ResetSegmenterConfig();
  const float shift = GetFrameShift();
  auto frames = [shift](float seconds) {
    // Fractions of a frame are cut off, not rounded: with a 10 ms shift 0.5 s gives 50 frames, and
    // 0.125 s gives 12.5 and so 12.
    return static_cast<int32_t>(std::trunc(seconds * 1000.0f / shift));
  };
  if (start_silence_s > 0.0f) {
    SetThreshold(segmenter, &segmenter->start_silence_threshold,
                 frames(start_silence_s), "start silence threshold");
  }
  if (end_silence_s > 0.0f) {
    SetThreshold(segmenter, &segmenter->end_silence_threshold,
                 frames(end_silence_s), "end silence threshold");
  }
  if (short_pause_s > 0.0f) {
    SetThreshold(segmenter, &segmenter->short_pause_threshold,
                 frames(short_pause_s), "short pause threshold");
  }
  if (energy_threshold >= 0) {
    SetThreshold(segmenter, &segmenter->energy_threshold, energy_threshold,
                 "energy threshold");
  }
  if (speech_threshold > 0) {
    SetThreshold(segmenter, &segmenter->speech_threshold, speech_threshold,
                 "speech threshold");
  }
  VLOG(1) << "energy_threshold: " << segmenter->energy_threshold;
  VLOG(1) << "speech_threshold: " << segmenter->speech_threshold;
  VLOG(1) << "start_silence_threshold: " << segmenter->start_silence_threshold;
  VLOG(1) << "end_silence_threshold: " << segmenter->end_silence_threshold;
}

// Takes frames, not seconds, so nothing is converted. The energy threshold has no argument here
// and returns to the model's value, because the configuration is reloaded first.
void Dunmere::InitVadThresholds(int speech, int start_silence, int end_silence,
                                int short_pause) {
  SegmenterConfig* segmenter = ResetSegmenterConfig();
  if (speech > 0) {
    SetThreshold(segmenter, &segmenter->speech_threshold, speech,
                 "speech threshold");
  }
  if (start_silence > 0) {
    SetThreshold(segmenter, &segmenter->start_silence_threshold, start_silence,
                 "start silence threshold");
  }
  if (end_silence > 0) {
    SetThreshold(segmenter, &segmenter->end_silence_threshold, end_silence,
                 "end silence threshold");
  }
  if (short_pause > 0) {
    SetThreshold(segmenter, &segmenter->short_pause_threshold, short_pause,
                 "short pause threshold");
  }
}

float Dunmere::GetFrameShift() const {
  if (config_->frontend_config == nullptr) return 0.0f;
  return config_->frontend_config->frame_opts.frame_shift_ms;
}

// With the segmenter on, the position comes from the filter stream. Otherwise it is derived from
// the decoder, whose frames are coarser than input frames: 40 decoded frames with a subsampling
// factor of 3 give 120.
int Dunmere::GetCurrentFrameIndex() const {
  if (config_->enable_segmenter) {
    if (frontend_ == nullptr || frontend_->filter_stream_ == nullptr) return 0;
    return frontend_->filter_stream_->GetCurrentFrameIndex();
  }
  if (decoder_ == nullptr || decodable_ == nullptr) return 0;
  return decoder_->NumFramesDecoded() *
         decodable_->GetFrameSubsamplingFactor();
}

std::string Dunmere::GetCurrentBestResult() const {
  if (decoder_ == nullptr) return "";
  return decoder_->GetBestHypothesis();
}

namespace {

// Goes on searching at the place of the erased mark, so that marks standing side by side are all
// removed: erasing " " from "a  b" gives "ab". The mark must not be empty, because an empty string
// is found at the same place again and again and the loop would not end.
void RemoveAll(const std::string& mark, std::string* text) {
  for (size_t at = text->find(mark); at != std::string::npos;
       at = text->find(mark, at)) {
    text->erase(at, mark.size());
  }
}

}  // namespace

// Takes the decoder's hypotheses and, unless told otherwise, puts the text and phones committed at
// earlier pauses in front of the first one: committed "hello, " and a new "world" give "hello,
// world". The result then counts as not normalised, so WaitFinalResult will still process it. The
// continuous loop passes false, because its segments are reported one by one.
void Dunmere::GetFinalResult(bool with_committed_text) {
  CHECK(decoder_ != nullptr) << " no decoder to take the result from";
  result_.results.clear();
  result_normalized_ = false;
  decoder_->GetDecoderResult(&result_);
  if (!with_committed_text) return;
  const std::string fixed = fixed_partial_.str();
  if (fixed.empty()) return;
  // The decoder may have nothing after the last commit; without this entry the committed text
  // would have no hypothesis to go into and would be lost.
  if (result_.results.empty()) result_.results.emplace_back();
  RecognizerResult& first = result_.results[0];
  // PartialStep leaves this lone character out of a commit in the same way, so it is not left
  // hanging behind the committed text either.
  if (live_decoding_ && TrimSpaces(first.text) == "二") first.text.clear();
  first.text = fixed + first.text;
  first.phones = fixed_phones_.str() + first.phones;
}

// Finishes the first hypothesis: context marks go before post-processing, so that the processors
// do not see them, and blanks go after it. The flag set at the end keeps a second Finish, or a
// Finish after the continuous loop, from processing the text twice. An empty result returns early
// and leaves the flag as it is.
void Dunmere::NormalizeFinalResult() {
  if (result_.results.empty()) return;
  RecognizerResult& first = result_.results[0];
  first.text = TrimSpaces(first.text);
  first.raw_text = TrimSpaces(first.raw_text);
  RemoveAll("<context>", &first.text);
  RemoveAll("</context>", &first.text);
  PostProcess();
  const bool keep_spaces = config_->search_opts != nullptr &&
                           config_->search_opts->output_with_space;
  // Tested again because the post-processing chain works on the whole result and may leave it
  // without hypotheses.
  if (!keep_spaces && !result_.results.empty()) {
    blank_processor_->DelBlankInQuery(&result_.results[0].text);
  }
  result_normalized_ = true;
}

void Dunmere::PostProcess() {
  result_.enable_itn = itn_;
  result_.always_on = always_on_;
  const bool partial_post_processor =
      config_->search_opts != nullptr &&
      config_->search_opts->partial_post_processor;
  // When neither live nor continuous decoding is on and partial_post_processor is set, FinalStep
  // has already put the text through PartialITN and ConvertToTradChinese, so chain and conversion
  // are not repeated.
  if (live_decoding_ || continuous_ || !partial_post_processor) {
    if (config_->post_processor != nullptr) {
      config_->post_processor->RunChain(&result_);
    }
    if (!result_.results.empty()) {
      ConvertToTradChinese(&result_.results[0].text);
    }
  }
  const bool poi = config_->search_opts != nullptr &&
                   config_->search_opts->enable_poi_corrector;
  // The model builds a corrector whenever it turns the switch on.
  if (poi && !result_.results.empty() && config_->poi_corrector != nullptr) {
    // Works on the text as the chain and the Chinese conversion left it. If the corrector reports
    // failure, that text stays and the failure is just logged.
    std::string& text = result_.results[0].text;
    Query query;
    query.set_type("poi");
    query.set_lang(config_->poi_corrector->language());
    query.mutable_poi()->set_query(text);
    CorrectedResult corrected;
    if (config_->poi_corrector->CorrectQuery(query, &corrected)) {
      LOG("INFO") << "Correct poi successfully, from : " << text
                  << " to : " << corrected.corrected_query();
      text = corrected.corrected_query();
    } else {
      LOG("INFO") << "Correct poi failed, query : " << text
                  << " status : " << corrected.status();
    }
  }
}

// The text is named as the result walk names its result, so both walks
// fail a null check with the same text.
void Dunmere::PartialITN(std::string* result) {
  CHECK_NOTNULL(result);
  const bool partial_post_processor =
      config_->search_opts != nullptr &&
      config_->search_opts->partial_post_processor;
  // Needs the model's switch, a chain and the session's itn_ all at once; otherwise the text is
  // left as it is.
  if (!partial_post_processor || config_->post_processor == nullptr || !itn_) {
    return;
  }
  // Walks the chain by hand, since RunChain takes a whole result and a partial is a bare string.
  // The first processor that returns false ends the walk, and the text keeps the changes made up
  // to then.
  for (PostProcessor* p = config_->post_processor; p != nullptr;
       p = p->next_.get()) {
    if (!p->Process(result)) return;
  }
}

// At most one conversion is made. The session's switches beat the process-wide flags, and within
// each pair the Hong Kong form is tested before the Taiwan form, so with both flags set the text
// becomes Hong Kong Chinese. The input is copied because the converter writes to the string that
// the text comes from.
void Dunmere::ConvertToTradChinese(std::string* text) {
  const ChineseConverterHelper* converter = config_->chinese_converter;
  if (converter == nullptr) return;
  const std::string input = *text;
  if (s2th_) {
    converter->SimpToHKTrad(input, text);
  } else if (s2tw_) {
    converter->SimpToTWTrad(input, text);
  } else if (FLAGS_enable_hk_trad) {
    converter->SimpToHKTrad(input, text);
  } else if (FLAGS_enable_tw_trad) {
    converter->SimpToTWTrad(input, text);
  }
}

// Without a normalizer the text is appended unchanged and an error is logged, so the caller still
// has an entry to work with.
void Dunmere::TextNormalize(const std::string& text,
                            std::vector<std::string>* out) {
  if (config_->text_normalizer == nullptr) {
    LOG("ERROR") << "recognizer_config_->text_normalizer_ is nullptr";
    out->push_back(text);
    return;
  }
  config_->text_normalizer->Process(text, out);
}

namespace {

// 16-bit little-endian PCM appended as samples; an odd last byte is left
// out.
void AppendPcmBytes(const char* data, int size_in_bytes,
                    std::vector<float>* samples) {
  for (int i = 0; i + 1 < size_in_bytes; i += 2) {
    samples->push_back(PcmSampleFromBytes(data + i));
  }
}

}  // namespace

// Gives a running utterance a new frontend, on the decoding thread and between two Decode calls.
// With rebuild, decodable and decoder are built anew; without it they are pointed at the new
// stream. The input is closed first, so that audio arriving meanwhile goes into the keyword queue,
// or is dropped outside keywords mode. A resume_frame of 0 or more names the audio frame at which
// the search continues; a negative one means "after the last decoded frame". A cancelled or
// finished utterance is left alone.
void Dunmere::Restart(bool rebuild, int32_t resume_frame) {
  if (cancelled_) return;
  accepting_input_ = false;
  {
    MutexLock lock(&finish_mutex_);
    if (finished_) return;
  }
  if (parts_for_test_.restart_input_closed) {
    parts_for_test_.restart_input_closed();
  }
  const bool keywords = KeywordsLoop();
  // Taken while the old decoder still stands where it stopped.
  int32_t first_undecoded = 0;
  if (keywords) {
    first_undecoded =
        resume_frame >= 0 ? resume_frame : FirstUndecodedAudioFrame();
  }
  if (frontend_ != nullptr) frontend_->Terminate();
  if (decodable_ != nullptr) decodable_->Terminate();
  {
    // One locked stretch: audio the host pushes meanwhile lands after the
    // carried audio, in the new frontend.
    MutexLock lock(&session_mutex_);
    std::vector<float> old_audio;
    // Moved out before SetupFrontend, which clears keyword_audio_; CarryKeywordAudio then refills
    // it with the part that the new frontend still needs.
    old_audio.swap(keyword_audio_);
    SetupFrontend();
    if (rebuild) {
      SetupDecodable(*config_);
      SetupDecoder();
    } else if (auto* nnet3 = dynamic_cast<Nnet3Decodable*>(decodable_.get())) {
      // A light restart keeps the decodable and binds it to the new frontend. An RnntDecodable
      // matches neither cast and is kept as it is.
      nnet3->Reset(frontend_);
    } else if (auto* nimra = dynamic_cast<NimraDecodable*>(decodable_.get())) {
      nimra->Reset(frontend_);
    }
    // The keywords loop loses no audio, whichever parts were rebuilt.
    CarryKeywordAudio(old_audio, first_undecoded, !rebuild || keywords);
    // WaitFinalResult told the old frontend that the input is over, and it will not call again.
    // The new frontend has to hear it too, or the loop would find no end of input on this stream.
    if (keywords && input_ended_) frontend_->InputFinished();
    // Opened in the same locked stretch, so that no push falls between the
    // replayed queue and the open input. Once the host has ended the input,
    // nothing more belongs to it.
    if (!input_ended_) accepting_input_ = true;
  }
  dynamic_silence_frames_ = 0;
  same_partial_count_ = 0;
  if (KeywordsMode()) ResetKeywordDecoder(rebuild);
  LOG("INFO") << "RESTART at frame:" << frames_received_;
  std::vector<float> dropped;
  // Whatever CarryKeywordAudio did not replay is thrown away, so that a later restart cannot
  // insert old audio behind newer audio.
  while (keyword_audio_queue_.TryPop(dropped)) {
  }
}

int32_t Dunmere::FirstUndecodedAudioFrame() const {
  if (decoder_ == nullptr || decodable_ == nullptr) return 0;
  return AudioFrameAfter(decoder_->NumFramesDecoded());
}

int32_t Dunmere::AudioFrameAfter(int32_t decoder_frames) const {
  if (decodable_ == nullptr) return 0;
  // Converts a count of decoder frames into the index of the last input frame they cover, which is
  // then mapped to audio and increased by one: 10 frames at a factor of 3 cover input frames 0 to
  // 29, so without a filter stream audio frame 30 comes next. If the filter maps 29 to 45, it is
  // 46. With nothing decoded the index is -1, and the lower bound keeps the answer from going
  // below 0.
  const int32_t last_input =
      decoder_frames * decodable_->GetFrameSubsamplingFactor() - 1;
  return std::max(0, AudioFrame(last_input) + 1);
}

void Dunmere::ResetKeywordDecoder(bool rebuilt) {
  if (Named(resource_, kClgResourceName) || Named(resource_, kRnntResourceName)) {
    // Keyword spotting goes on with the utterance's keyword ids, one
    // hypothesis at a time. A rebuilt decoder without ids is ready as it is.
    if (context_ids_ != nullptr || !rebuilt) {
      ResetDecoderWith(context_ids_, nullptr, 1);
    }
  } else if (!rebuilt && Named(resource_, kHclgResourceName)) {
    // An HCLG decoder has no reset: kept, it would ask the reset decodable
    // for frames of the old stream.
    SetupDecoder();
  }
}

// Refills the new frontend with audio that the old one had received but the search had not used,
// followed by the queued chunks, which arrived later. The caller holds session_mutex_ and has
// built the new frontend. With 160 samples per frame, first frame 46 and 8000 old samples, 7360
// are skipped and 640 carried. A first frame beyond the end skips everything.
void Dunmere::CarryKeywordAudio(const std::vector<float>& old_audio,
                                int32_t first_frame, bool replay_queue) {
  const size_t skip = std::min(
      old_audio.size(),
      static_cast<size_t>(std::max(first_frame, 0)) * samples_per_frame_);
  keyword_audio_.assign(old_audio.begin() + skip, old_audio.end());
  if (replay_queue) {
    std::vector<float> chunk;
    while (keyword_audio_queue_.TryPop(chunk)) {
      keyword_audio_.insert(keyword_audio_.end(), chunk.begin(), chunk.end());
    }
  }
  if (keyword_audio_.empty()) return;
  // These samples were added to frames_received_ when they arrived, so only the count of the
  // present frontend grows; adding them to both would shift every later keyword position.
  frames_in_frontend_ +=
      static_cast<int32_t>(keyword_audio_.size() / samples_per_frame_);
  kaldi::Vector<float> wave(static_cast<int>(keyword_audio_.size()),
                            kaldi::kUndefined);
  std::copy(keyword_audio_.begin(), keyword_audio_.end(), wave.Data());
  frontend_->output_->AcceptWaveform(wave);
}

const std::string Dunmere::kGarbagePartialResult = "GARBAGE";
const std::string Dunmere::kHotwordMark = "<hotword>";
// Computed from the mark, so it must stay below it: objects in one source file are initialised in
// the order of their definitions.
const size_t Dunmere::kHotwordMarkLength = Dunmere::kHotwordMark.size();

// Position in the audio of the last frame that was decoded. Both decoder and decodable must exist;
// loops and events can rely on that once setup has succeeded.
int Dunmere::CurrentFrameNumber() const {
  CHECK(decoder_ != nullptr && decodable_ != nullptr);
  return AudioFrame(LastDecodedInputFrame());
}

// Turns a count into an index: 10 decoder frames at a factor of 3 end at input frame 29. The
// result is -1 while nothing has been decoded.
int Dunmere::LastDecodedInputFrame() const {
  return decoder_->NumFramesDecoded() * decodable_->GetFrameSubsamplingFactor() -
         1;
}

// The committed text and phones are added to every event, so a host can show the lasting part of
// the transcript beside the part that may still change. Callers pass a frame that is already
// mapped to audio.
Json::Value Dunmere::MakePartialEvent(const std::string& partial,
                                      const std::string& raw,
                                      const std::string& phones,
                                      int frame) const {
  Json::Value event;
  event["partial"] = partial;
  event["raw_partial"] = raw;
  event["phone_sequence"] = phones;
  event["fixed_partial"] = fixed_partial_.str();
  event["fixed_phone_result"] = fixed_phones_.str();
  event["frame"] = Json::Int(frame);
  return event;
}

namespace {

bool OutputWithSpace(const MorwickConfig& config) {
  return config.search_opts != nullptr && config.search_opts->output_with_space;
}

void ReplaceAll(char from, char to, std::string* text) {
  for (char& c : *text) {
    if (c == from) c = to;
  }
}

}  // namespace

std::string Dunmere::GetPartialResult(bool clean) const {
  CHECK(decoder_ != nullptr);
  return PartialText(decoder_->GetBestHypothesis(), clean);
}

// A cleaned text loses its '@' and '_' separators and its blanks, unless the model outputs spaces.
// Words in front of the first hotword mark are cut in both forms: "ab<hotword>hi<hotword>play"
// becomes "<hotword>hi<hotword>play". TrimHotwordTags looks for the mark at the very start and
// depends on this.
std::string Dunmere::PartialText(std::string text, bool clean) const {
  if (clean && !OutputWithSpace(*config_)) {
    TrimIllegalChars(&text);
    blank_processor_->DelBlankInQuery(&text);
  }
  const size_t mark = text.find(kHotwordMark);
  if (mark != std::string::npos && mark != 0) text.erase(0, mark);
  return text;
}

void Dunmere::TrimIllegalChars(std::string* text) const {
  ReplaceAll('@', ' ', text);
  ReplaceAll('_', ' ', text);
}

void Dunmere::TrimContactTags(std::string* text) {
  RemoveAll("<contact>", text);
}

// Removes a leading hotword together with its two marks: "<hotword>hi<hotword>play" becomes
// "play". While the second mark is still missing the hotword is not complete, so the whole text is
// cleared. A text that does not start with the mark stays as it is.
void Dunmere::TrimHotwordTags(std::string* text) {
  if (text->compare(0, kHotwordMarkLength, kHotwordMark) != 0) return;
  const size_t close = text->find(kHotwordMark, kHotwordMarkLength);
  if (close == std::string::npos) {
    text->clear();
  } else {
    text->erase(0, close + kHotwordMarkLength);
  }
}

// Returns true when a phrase was reported, and has then restarted the session already, so that the
// same phrase is not found again; callers must not restart a second time. The limit of 5 counts
// bytes: two Chinese characters take 6 bytes in UTF-8 and pass, while "hello" does not.
bool Dunmere::ProcessPartialResult() {
  const std::string text = TrimSpaces(GetCurrentBestResult());
  if (text.size() <= 5 || text == kGarbagePartialResult ||
      !ProcessPartialResultInternal(text)) {
    return false;
  }
  Restart(true);
  return true;
}

// Picks the phrase to report out of the best hypothesis and sends it; false means that nothing was
// sent and the search should go on. In PSM mode '#' characters mark the phrase, otherwise the last
// word that is not garbage is taken.
bool Dunmere::ProcessPartialResultInternal(const std::string& text) {
  const std::string phones = decoder_->GetCurrentBestPhoneSequence();
  std::string phrase;
  if (psm_) {
    phrase = text;
    RemoveAll(kGarbagePartialResult, &phrase);
    RemoveAll(" ", &phrase);
    if (phrase.find("##") != std::string::npos) {
      std::vector<std::string> pieces;
      // Splits at every '#', and the first piece is the phrase: "turn##on" gives "turn" and "on",
      // and "turn" with 4 characters passes a minimum length of 3.
      SplitStringToVector(phrase, "#", /*omit_empty=*/true, &pieces);
      // Only "#" characters: no piece, nothing to report.
      if (pieces.empty()) return false;
      if (util::utflen(pieces[0].c_str()) < FLAGS_psm_min_length) return false;
      phrase = pieces[0];
    } else if (phrase.find('#') != std::string::npos) {
      ReplaceAll('#', ' ', &phrase);
      if (!OutputWithSpace(*config_)) blank_processor_->DelBlankInQuery(&phrase);
    } else {
      return false;
    }
  } else {
    if (confidence_enabled_) {
      decoder_->GetDecoderResult(&result_);
      if (result_.results.empty()) return false;
      confidence_ = static_cast<float>(result_.results[0].confidence);
      // Below the threshold nothing is reported and no restart follows, so the same hypothesis can
      // still pass in a later round when more audio has been decoded.
      if (confidence_ < confidence_threshold_) return false;
    }
    std::vector<std::string> words;
    SplitStringToVector(text, " ", /*omit_empty=*/true, &words);
    // Keeps the last match and not the first: "one GARBAGE two GARBAGE" reports "two". A
    // hypothesis made of garbage alone reports nothing.
    const std::string* last = nullptr;
    for (const std::string& word : words) {
      if (word != kGarbagePartialResult) last = &word;
    }
    if (last == nullptr) return false;
    const std::string& word = *last;
    for (size_t i = 0; i < word.size(); ++i) {
      if (word[i] != '#') {
        phrase += word[i];
        continue;
      }
      // Inside a word '#' becomes a space before an ASCII letter and disappears elsewhere:
      // "play#music" gives "play music", and "你#好" gives "你好". The cast to unsigned char is needed
      // because isalpha is undefined for negative values, which bytes of multi-byte characters can
      // have.
      const bool letter_follows =
          i + 1 < word.size() &&
          std::isalpha(static_cast<unsigned char>(word[i + 1])) != 0 &&
          static_cast<unsigned char>(word[i + 1]) < 0x80;
      if (letter_follows) phrase += ' ';
    }
  }
  ConvertToTradChinese(&phrase);
  event_handler_->OnPartialResult(
      MakePartialEvent(phrase, text, phones, CurrentFrameNumber()));
  return true;
}

// Returns the keyword position twice, first within the present frontend and then from the start of
// the utterance. If 500 frames were received and 200 of them went into this frontend, 300 lie
// before it, so a local frame of 45 gives {45, 345}.
std::pair<int32_t, int32_t> Dunmere::CalculateKeywordsBoundary() const {
  const int frame = LastDecodedInputFrame();
  const int with_silence = AudioFrame(frame);
  int32_t before_frontend = 0;
  {
    // The host moves both counts in one locked stretch.
    MutexLock lock(&session_mutex_);
    before_frontend = frames_received_ - frames_in_frontend_;
  }
  const int total = with_silence + before_frontend;
  if (FLAGS_v >= 2) {
    LOG("INFO") << "partial result : " << last_partial_
                << ", phone sequence result : " << last_phones_
                << ", frame id : " << frame
                << ", frame_id_with_silence : " << with_silence
                << ", total_frame_id_with_silence : " << total;
  }
  return {with_silence, total};
}

// Has to be called before Restart: the position is read from the decoder and the frontend that
// found the keyword. For the boundary {45, 345} frame_info is "45", a tab and "345".
void Dunmere::KeywordsCallback(const std::string& keyword) {
  const std::pair<int32_t, int32_t> boundary = CalculateKeywordsBoundary();
  Json::Value event;
  event["partial"] = keyword;
  event["frame_info"] = std::to_string(boundary.first) + "\t" +
                        std::to_string(boundary.second);
  event_handler_->OnPartialResult(event);
}

// The way out of a loop after an exception. The last partial text becomes the only hypothesis, so
// that a waiting Finish returns what was recognised so far. RunDecodingTask still marks the task
// finished afterwards.
void Dunmere::StopAndClearResult() {
  result_.noise_features.clear();
  result_.results.clear();
  result_normalized_ = false;
  result_.token_embeddings.clear();
  result_.results.emplace_back(last_partial_, last_partial_, last_phones_, 0.0,
                               fst::LatticeWeightTpl<float>(0.0f, 0.0f));
  if (frontend_ != nullptr) frontend_->Terminate();
  if (decodable_ != nullptr) decodable_->Terminate();
}

// Reports a pause once, however many rounds it lasts: the flag stays set until the loop sees
// another status. The raw text is copied before normalisation and the removal of tags, so the
// event carries both forms.
void Dunmere::TriggerShortPause(bool* paused) {
  if (*paused) return;
  const int frame = CurrentFrameNumber();
  std::string text = GetPartialResult(true);
  const std::string raw = text;
  PartialITN(&text);
  TrimHotwordTags(&text);
  TrimContactTags(&text);
  ConvertToTradChinese(&text);
  event_handler_->OnShortPauseDetected(MakePartialEvent(
      text, raw, decoder_->GetCurrentBestPhoneSequence(), frame));
  *paused = true;
}

// Uses the earlier of the last decoded frame and the frontend's end of speech, so silence decoded
// after the speech does not count. With 299 decoded last and speech ending at 270, frame 270 is
// taken. The filter stream then maps it to the audio; the comparison comes first because the
// mapping changes the numbering.
void Dunmere::ComputeEosFrame() {
  int frame =
      decoder_->NumFramesDecoded() * decodable_->GetFrameSubsamplingFactor() -
      1;
  if (frontend_ != nullptr && frontend_->filter_stream_ != nullptr) {
    const FilterStream& filter = *frontend_->filter_stream_;
    frame = std::min(frame, filter.GetEndOfSpeechFrame());
    frame = filter.GetFrameIndex(frame);
  }
  eos_frame_ = frame;
}

// Ends an utterance from the state of the search when the VAD has not ended it. Before any text it
// watches the start silence, and after that how long the partial text has stayed the same. It
// works on last_partial_, which PartialStep of the previous round has set. It needs a segmenter
// configuration, with custom thresholds preferred over the model's.
bool Dunmere::MeetDecoderBasedSilence() const {
  if (!silence_detection_) return false;
  const SegmenterConfig* segmenter =
      segmenter_config_ != nullptr
          ? segmenter_config_.get()
          : (config_->vad_config != nullptr
                 ? config_->vad_config->segmenter_config
                 : nullptr);
  CHECK(segmenter != nullptr) << " no segmenter configuration";
  if (!live_decoding_ && last_partial_.empty()) {
    const int limit = static_cast<int>(
        segmenter->start_silence_threshold *
        FLAGS_decoder_based_start_silence_ratio);
    const int index = GetCurrentFrameIndex();
    if (index > limit) {
      LOG("INFO") << "Meet decoder base silence at frame " << index
                  << " , type : start silence.";
      return true;
    }
    return false;
  }
  const std::string text = TrimSpaces(last_partial_);
  const size_t chars = static_cast<size_t>(util::utflen(text.c_str()));
  // Equal character and byte counts mean a text of single-byte characters. One such word may be
  // the beginning of a longer query, so it does not end the utterance unless the white list holds
  // it; two or more words go on to the silence test.
  if (chars == text.size()) {
    std::vector<std::string> words;
    SplitStringToVector(text, " ", /*omit_empty=*/true, &words);
    if (words.size() < 2) {
      const std::set<std::string>* white = config_->query_white_list;
      if (white == nullptr || white->count(text) == 0) return false;
    }
  } else if (chars < 2 && start_silence_cutoff_queries_.count(text) == 0) {
    return false;
  }
  const int32_t interval =
      config_->search_opts != nullptr
          ? config_->search_opts->clg_silence_detection_interval
          : dcd::SearchOptions().clg_silence_detection_interval;
  // Each unchanged partial stands for one detection interval, scaled to input frames: an interval
  // of 10, 4 repeats and a factor of 3 make 120 frames. Against a threshold of 50 and a ratio of
  // 2.0 that is more than 100, so the utterance ends.
  const int32_t silence = interval * same_partial_count_ *
                          decodable_->GetFrameSubsamplingFactor();
  // A threshold set by the host takes the place of the configured one. Zero means that none is
  // set; Restart puts it back to zero.
  const int32_t dynamic = dynamic_silence_frames_;
  const int32_t limit =
      dynamic != 0 ? dynamic : segmenter->end_silence_threshold;
  if (static_cast<double>(silence) >
      limit * FLAGS_decoder_based_end_silence_ratio) {
    LOG("INFO") << "Meet decoder base silence, type : end silence.";
    return true;
  }
  return false;
}

// Narrows the search when decoding falls behind the audio. From 3000 ms on it cancels the
// utterance; the loop sees the flag at its next test, and FinishDecodingAndGetResult then returns
// the last partial text.
void Dunmere::UpdateBeam() {
  const int frame = CurrentFrameNumber();
  const float latency = frontend_->output_->GetLatency(frame);
  if (latency >= 3000.0f) {
    cancelled_ = true;
    LOG("ERROR") << "Dynamic latency exceeds " << latency << " ms,"
                 << "at frame " << frame << " ,stop offline recognizer.";
    return;
  }
  float factor = 1.0f;
  if (frame >= 200 && latency >= 1000.0f) {
    factor = latency >= 1500.0f ? 0.5f : 0.75f;
    LOG("INFO") << "Dynamic latency exceeds " << latency << " ms,"
                << "at frame " << frame << ".";
  }
  // The beam can shrink within an utterance but not widen again: 1600 ms at frame 250 gives 0.5,
  // and a later 1100 ms would give 0.75 but stays at 0.5. With a configured beam of 16 the search
  // then uses 8. Reset sets the factor back to 1.
  factor = std::min(factor, beam_factor_);
  beam_factor_ = factor;
  CHECK(config_->online_decoder_opts != nullptr);
  decoder_->SetDynamicBeam(factor * config_->online_decoder_opts->beam);
}

// ---------------------------------------------------------------------------
// Audio intake.

void Dunmere::ReceiveAudio(AudioForm form, int samples,
                           const std::function<void(FeatureInterface*)>& push,
                           const std::function<void(std::vector<float>*)>& keep) {
  // Counts whole frames: 400 samples at 160 per frame add 2, although all 400 are passed on.
  const int32_t frames = samples / samples_per_frame_;
  {
    // Under the lock: a restart swaps the frontend, the kept audio and the
    // queue in one locked stretch, and the received and pushed counts move
    // together for the keyword frame.
    MutexLock lock(&session_mutex_);
    // Counted even while the input is closed, so the position in the utterance stays right for
    // audio that a restart replays later.
    frames_received_ += frames;
    if (!accepting_input_) {
      // In keywords mode a closed input is usually a restart in progress, so the chunk is queued
      // for CarryKeywordAudio. In other modes the chunk is dropped.
      if (KeywordsMode() && samples > 0) {
        std::vector<float> queued;
        keep(&queued);
        keyword_audio_queue_.Push(queued);
      }
      return;
    }
    // No utterance has started yet: nothing to push into.
    if (frontend_ == nullptr) return;
    frames_in_frontend_ += frames;
    push(frontend_->output_.get());
    // Kept after the push as well, because a restart moves the search back to the end of a keyword
    // and has to feed the audio behind it to a new frontend.
    if (KeywordsLoop()) keep(&keyword_audio_);
    const FilterStream* filter = frontend_->filter_stream_.get();
    // Reported once per frontend, since SetupFrontend clears the flag. The handler gets the flag's
    // address, and one that clears it is called again with the next chunk that finds speech. It
    // runs with session_mutex_ held, so a slow handler holds up a restart.
    if (!speech_detected_ && filter != nullptr && filter->SpeechDetected()) {
      speech_detected_ = true;
      Json::Value info;
      info["frame"] = Json::Int(frames_received_);
      info["confidence"] = static_cast<double>(
          filter->GetSegmenter()->max_speech_confidence_.load(
              std::memory_order_relaxed));
      event_handler_->OnSpeechDetected(info, &speech_detected_);
      LOG("INFO") << "Speech detected when receive " << frames_received_
                  << " frames";
    }
    // Applies to audio that arrives as bytes. A bound of 0 switches the report off, and its own
    // flag limits it to one report per frontend.
    if (form == AudioForm::kBytes && !speech_detected_ &&
        no_speech_frames_bound_ > 0 && !no_speech_reported_ &&
        frames_received_ >= no_speech_frames_bound_) {
      no_speech_reported_ = true;
      const int32_t received = frames_received_;
      event_handler_->OnNoSpeechWithinFrames(received);
      LOG("INFO") << "Still No speech detected when receive " << received
                  << " frames (bound " << no_speech_frames_bound_ << ", diff "
                  << received - no_speech_frames_bound_ << ")";
    }
  }
  if (form == AudioForm::kBytes && frames > 50) {
    LOG("INFO") << "ReceiveFrames size exceeds " << frames
                << " frames at a time.";
  }
}

// ReceiveAudio runs both callbacks before it returns and stores neither, so capturing the raw
// pointer is enough. One feeds the frontend in its native form and the other makes the float copy
// for keyword audio; both must cover the same samples, or a replay would not match what was
// decoded.
void Dunmere::ReceiveFrames(const char* data, int size_in_bytes) {
  ReceiveAudio(AudioForm::kBytes, size_in_bytes / 2,
               [data, size_in_bytes](FeatureInterface* stream) {
                 stream->AcceptWaveformInBytes(data, size_in_bytes);
               },
               [data, size_in_bytes](std::vector<float>* kept) {
                 AppendPcmBytes(data, size_in_bytes, kept);
               });
}

void Dunmere::ReceiveFramesAsShort(const short* samples, int count) {
  ReceiveAudio(AudioForm::kShorts, count,
               [samples, count](FeatureInterface* stream) {
                 stream->AcceptWaveformInShorts(samples, count);
               },
               [samples, count](std::vector<float>* kept) {
                 kept->insert(kept->end(), samples, samples + count);
               });
}

void Dunmere::ReceiveFrames(const kaldi::Vector<float>& samples) {
  ReceiveAudio(AudioForm::kFloats, samples.Dim(),
               [&samples](FeatureInterface* stream) {
                 stream->AcceptWaveform(samples);
               },
               [&samples](std::vector<float>* kept) {
                 kept->insert(kept->end(), samples.Data(),
                              samples.Data() + samples.Dim());
               });
}

// ---------------------------------------------------------------------------
// Utterance life cycle.

void Dunmere::TerminateParts() {
  // Takes no lock: it is called from the decoding thread, which is also the one that replaces
  // these parts in Restart, or from Reset while no task runs. A host that stops a running task
  // uses TerminateTaskParts instead.
  if (frontend_ != nullptr) frontend_->Terminate();
  if (decodable_ != nullptr) decodable_->Terminate();
}

bool Dunmere::KeywordsMode() const {
  return config_->search_opts != nullptr && config_->search_opts->keywords_mode;
}

bool Dunmere::EndlessTestMode() const {
  return config_->search_opts != nullptr &&
         config_->search_opts->endless_test_mode;
}

// Must agree with the order in RunDecodingTask. It decides whether audio is copied for replay, so
// a wrong true would collect audio that no loop uses, and a wrong false would lose audio at each
// restart.
bool Dunmere::KeywordsLoop() const {
  // The endless and PSM loops are chosen before the keywords loop.
  return KeywordsMode() && !psm_ && !endless_;
}

// Raised during setup, where the host gets the exception directly. Found in the decoding thread,
// the same mistake would show as no more than an empty result.
void Dunmere::RefuseUnrunnableMode() const {
  if (KeywordsLoop() && !live_decoding_) {
    KALDI_ERR << "Keywords mode needs live decoding: the model's option "
              << "\"keywords-mode\" is on and this session's live decoding "
              << "is off, so the utterance is not started";
  }
}

// Runs the building steps of an utterance. On any exception the utterance is marked finished with
// an empty result before the exception goes on to the host, so a Finish or a cancel made
// afterwards does not wait for a task that was not scheduled.
void Dunmere::GuardSetup(const std::function<void()>& setup) {
  try {
    setup();
  } catch (...) {
    // The utterance ends before it began: nothing to wait for, nothing to
    // normalise, input closed until the next start.
    accepting_input_ = false;
    result_.results.clear();
    result_.noise_features.clear();
    result_.token_embeddings.clear();
    setup_failed_ = true;
    {
      MutexLock lock(&finish_mutex_);
      finished_ = true;
      finish_cond_.SignalAll();
    }
    throw;
  }
}

// The worker may take the task at once, so everything it depends on has to be in place: callers
// clear finished_ before this, because the task sets it, and task_ is stored before the hand-over
// so that the deletion of the session can name the task to the pool.
void Dunmere::ScheduleDecodingTask() {
  CHECK(config_->thread_pool != nullptr) << " the model has no decoding pool";
  started_ = true;
  auto* task = new RecognitionTask(this, cpu_ids_);
  task_ = task;
  config_->thread_pool->ScheduleTask(task);
}

// Comes before any change in a Reset. The form with graphs calls it before it updates the
// resource, because a running decoder would otherwise search a graph that changes beneath it.
void Dunmere::RefuseResetWhileDecoding() {
  MutexLock lock(&finish_mutex_);
  if (!started_ || finished_) return;
  if (end_of_utterance_) {
    // The loop has ended the utterance by itself and needs no more input:
    // its last steps are waited for, as a host that saw IsEndOfUtterance
    // may expect.
    while (!finished_) finish_cond_.Wait(&finish_mutex_);
    return;
  }
  // A new frontend, decodable and decoder would be built under the running
  // loop, and a second task would share the session with it.
  KALDI_ERR << "Reset while the session's utterance is still decoding: end "
            << "it first with FinishDecodingAndGetResult, FinishDecoding, "
            << "or NeedCancelDecoding and CancelDecoding; nothing was changed";
}

void Dunmere::EndTaskBeforeDeletion() {
  {
    MutexLock lock(&finish_mutex_);
    if (!started_ || finished_) return;
    LOG("WARNING") << "A session is deleted while its utterance decodes: "
                   << "the utterance is cancelled first";
    cancelled_ = true;
    accepting_input_ = false;
    // Under the finish mutex the task has not returned, so its address
    // names it alone. Taken out of the queue, it never runs.
    if (config_->thread_pool->RemoveTask(task_)) {
      finished_ = true;
      return;
    }
  }
  // It runs (or a worker has just taken it): stopped as CancelDecoding
  // stops it, and waited for.
  TerminateTaskParts();
  // The mutex was given up during the termination above, and Wait gives it up while it sleeps; the
  // task needs it to set finished_.
  MutexLock lock(&finish_mutex_);
  while (!finished_) finish_cond_.Wait(&finish_mutex_);
}

// Copies the shared pointers under the lock and terminates outside it, so the parts stay alive
// even if a restart replaces them in between. Returns false when either part is missing.
bool Dunmere::TerminateTaskParts() {
  // Taken under the session mutex, which a restart holds while it replaces
  // them.
  std::shared_ptr<RecognizerFrontend> frontend;
  std::shared_ptr<kaldi::DecodableInterface> decodable;
  {
    MutexLock lock(&session_mutex_);
    frontend = frontend_;
    decodable = decodable_;
  }
  if (frontend != nullptr) frontend->Terminate();
  if (decodable != nullptr) decodable->Terminate();
  return frontend != nullptr && decodable != nullptr;
}

bool Dunmere::RefuseSecondStart() const {
  if (!started_) return false;
  // A second start would leave the finished flag of the last utterance set
  // and run a second task over the parts the first one may still use.
  LOG("ERROR") << "StartDecoding starts the first utterance of a new session "
               << "only, and this session has already decoded: use a new "
               << "session for other slots, or Reset for the same slots; "
               << "nothing was started";
  return true;
}

// Builds in order of dependence: the frontend, the decodable that may read it, then the decoder
// that uses both. The task is scheduled last. The two grammar forms prepare graph and words first
// and then end in this method, so its steps hold for them as well.
void Dunmere::StartDecoding() {
  if (RefuseSecondStart()) return;
  // Calls made before this first start (a cancel, an interrupt, a Finish of
  // nothing, a failed start) leave nothing to the utterance.
  cancelled_ = false;
  interrupted_ = false;
  accepting_input_ = true;
  setup_failed_ = false;
  {
    MutexLock lock(&finish_mutex_);
    finished_ = false;
  }
  GuardSetup([this] {
    RefuseUnrunnableMode();
    {
      MutexLock lock(&session_mutex_);
      input_ended_ = false;
      SetupFrontend();
    }
    SetupDecodable(*config_);
    SetupDecoder();
    UpdateRescorerIfOutmoded();
  });
  ScheduleDecodingTask();
}

// Hands the new utterance to the decoder in use. The segmented list belongs to this call until a
// CLG decoder takes it; in every other case it is freed on return. nbest is meaningful for CLG
// alone, and a test hook receives 0 for other resources.
void Dunmere::ResetDecoderWith(const std::vector<uint16_t>* context_ids,
                               std::unique_ptr<std::vector<uint16_t>> segmented,
                               int32_t nbest) {
  const bool clg = Named(resource_, kClgResourceName);
  if (parts_for_test_.decoder_reset) {
    parts_for_test_.decoder_reset(context_ids, std::move(segmented),
                                  clg ? nbest : 0);
    return;
  }
  if (auto* decoder = dynamic_cast<OnlineClgDecoder*>(decoder_.get())) {
    // The decoder owns the segmented list from here on.
    decoder->Reset(*frontend_, context_ids, segmented.release(),
                   decodable_.get(), DecoderSegmenterConfig(), dictation_,
                   silence_detection_, nbest);
  } else if (auto* decoder = dynamic_cast<OnlineRnntDecoder*>(decoder_.get())) {
    // This reset neither reads nor keeps the list: it is freed here.
    decoder->Reset(frontend_, frontend_->endpointer_, context_ids,
                   segmented.get());
  }
}

// Refreshes the options as SetupDecoder does, because settings may have changed since the last
// utterance. An empty context is passed on as an empty list, not as null, while context_ids_ goes
// along as the caller's pointer.
void Dunmere::ResetDecoder(const std::vector<std::string>& context) {
  const bool clg = Named(resource_, kClgResourceName);
  const bool rnnt = Named(resource_, kRnntResourceName);
  // Other decoders have no reset with context: the utterance gets a fresh
  // decoder.
  if (!clg && !rnnt) {
    SetupDecoder();
    return;
  }
  RefreshSearchOptions();
  WriteDecoderSettings(clg);
  auto segmented = std::make_unique<std::vector<uint16_t>>();
  if (!context.empty()) {
    EngineUtil::SegmentContext(config_->word_symbols, context,
                               config_->word_segmenter,
                               config_->text_normalizer,
                               config_->chinese_converter,
                               config_->pinyin_segmenter, nullptr,
                               segmented.get(), nullptr, nullptr);
  }
  ResetDecoderWith(context_ids_, std::move(segmented), nbest_);
}

// Compiles into a fresh graph and a fresh symbol table, and writes *symbols after success alone,
// so caller and session keep their old pair when compilation fails. The two belong together, since
// the graph's labels are ids in this table.
std::shared_ptr<fst::StdVectorFst> Dunmere::CompileGrammar(
    const std::map<std::string, std::vector<std::string>>& slots,
    const CompilerResourceManager& resources, GrammarCompiler* compiler,
    std::shared_ptr<fst::SymbolTable>* symbols) {
  CHECK(compiler != nullptr) << " a grammar form needs a compiler";
  auto graph = std::make_shared<fst::StdVectorFst>();
  auto words = std::make_shared<fst::SymbolTable>("<unspecified>");
  if (!compiler->Compile(slots, resources, graph.get(), words.get())) {
    // A half-built graph must not replace the session's graph or words.
    KALDI_ERR << "Grammar compilation failed; the session's graph and word "
              << "symbols stay as they were";
  }
  *symbols = std::move(words);
  return graph;
}

// Starts with a grammar made from slots. The compiler resources are built by the first call and
// reused if a failed start is tried again with other slots. A CLG resource takes the graph into
// its "Psm" place; any other resource is replaced by an HCLG resource around the new graph, and
// SetupDecoder then builds the HCLG decoder.
void Dunmere::StartDecoding(
    const CompilerResourceParams& params,
    const std::map<std::string, std::vector<std::string>>& slots,
    GrammarCompiler* compiler) {
  if (RefuseSecondStart()) return;
  GuardSetup([&] {
    if (compiler_resources_ == nullptr) {
      compiler_resources_ = std::make_unique<CompilerResourceManager>(params);
    }
    std::shared_ptr<fst::SymbolTable> symbols;
    std::shared_ptr<fst::StdVectorFst> graph =
        CompileGrammar(slots, *compiler_resources_, compiler, &symbols);
    // grammar_symbols_ owns the table, and word_symbols_ is a plain pointer to it that the decoder
    // is built with; they have to be changed together.
    grammar_symbols_ = std::move(symbols);
    word_symbols_ = grammar_symbols_.get();
    if (ClgDecoderResource* clg = ClgResource()) {
      clg->Update(graph, "Psm");
      clg->Refresh();
    } else {
      auto own = std::make_shared<HclgDecoderResource>(graph);
      resource_ = own.get();
      own_resource_ = std::move(own);
    }
  });
  StartDecoding();
}

// Compiles the hotwords as the single slot "HOTWORD" and, with a CLG resource, puts the graph in
// the "WakeupWord" place. Unlike the form with slots, it makes no HCLG resource of its own:
// without CLG the utterance starts without the hotwords.
void Dunmere::StartDecoding(const CompilerResourceManager& resources,
                            const std::vector<std::string>& hotwords,
                            GrammarCompiler* compiler) {
  if (RefuseSecondStart()) return;
  GuardSetup([&] {
    std::shared_ptr<fst::SymbolTable> symbols;
    std::shared_ptr<fst::StdVectorFst> graph =
        CompileGrammar({{"HOTWORD", hotwords}}, resources, compiler, &symbols);
    if (ClgDecoderResource* clg = ClgResource()) {
      grammar_symbols_ = std::move(symbols);
      word_symbols_ = grammar_symbols_.get();
      clg->Update(graph, "WakeupWord");
      clg->Refresh();
    } else {
      // The compiled words belong to the compiled graph: with the model's
      // graph they would name the wrong words.
      LOG("WARNING") << "A hotword grammar needs a CLG graph resource; "
                     << "resource \""
                     << (resource_ != nullptr ? resource_->name_ : "")
                     << "\" decodes with the model's graph and words";
    }
  });
  StartDecoding();
}

namespace {

// A grammar graph counts as given when there is one with states: hosts
// that have none pass null or an empty graph.
bool GraphGiven(const std::shared_ptr<fst::StdVectorFst>& graph) {
  return graph != nullptr && graph->NumStates() > 0;
}

}  // namespace

// Puts new grammar graphs into a CLG resource and then asks for a rebuilt decoder, because the
// present one was built over the old graphs. Other resources, or two graphs that are null or
// empty, lead to an ordinary Reset that ignores the graphs and the symbols. Null symbols keep the
// present word table.
void Dunmere::Reset(const std::shared_ptr<fst::StdVectorFst>& hotword_fst,
                    const std::shared_ptr<fst::StdVectorFst>& contact_fst,
                    const std::shared_ptr<fst::SymbolTable>& symbols,
                    const std::vector<std::string>& context,
                    const std::vector<uint16_t>* context_ids) {
  RefuseResetWhileDecoding();
  ClgDecoderResource* clg = ClgResource();
  const bool hotword = GraphGiven(hotword_fst);
  const bool contact = GraphGiven(contact_fst);
  if (clg == nullptr || (!hotword && !contact)) {
    Reset(context, context_ids, false);
    return;
  }
  if (hotword) clg->Update(hotword_fst, "WakeupWord");
  if (contact) clg->Update(contact_fst, "Contact");
  clg->Refresh();
  if (symbols != nullptr) {
    grammar_symbols_ = symbols;
    word_symbols_ = grammar_symbols_.get();
  }
  Reset(context, context_ids, true);
}

// Prepares the session for its next utterance and schedules it. Parts that can be reset are kept,
// which saves building them again. The state of the last utterance is cleared after the setup,
// once it is certain that no exception will leave the method halfway.
void Dunmere::Reset(const std::vector<std::string>& context,
                    const std::vector<uint16_t>* context_ids,
                    bool rebuild_decoder) {
  RefuseResetWhileDecoding();
  accepting_input_ = false;
  ++restart_count_;
  TerminateParts();
  GuardSetup([&] {
    RefuseUnrunnableMode();
    {
      MutexLock lock(&session_mutex_);
      input_ended_ = false;
      SetupFrontend();
    }
    UpdateRescorerIfOutmoded();
    LOG("INFO") << (resource_ != nullptr ? resource_->name_ : std::string());
    const int type = config_->acoustic_model != nullptr
                         ? config_->acoustic_model->GetAcousticModelType()
                         : -1;
    auto* nnet3 = dynamic_cast<Nnet3Decodable*>(decodable_.get());
    auto* nimra = dynamic_cast<NimraDecodable*>(decodable_.get());
    // A decodable is kept if it fits the type of the model, and bound to the new frontend.
    // Otherwise, also when there is none yet, a new one is built.
    if (type == kAcousticModelNnet3 && nnet3 != nullptr) {
      nnet3->Reset(frontend_);
    } else if (type == kAcousticModelNimra && nimra != nullptr) {
      nimra->Reset(frontend_);
    } else if (type == kAcousticModelRnnt && decodable_ != nullptr) {
      // Kept as it is.
    } else {
      SetupDecodable(*config_);
    }
    // The list is not copied. Restart in keywords mode passes the same pointer to the decoder
    // again, so the caller has to keep the list alive until the next Reset.
    context_ids_ = context_ids;
    const bool has_context =
        !context.empty() || (context_ids != nullptr && !context_ids->empty());
    if (has_context) {
      if (decoder_ != nullptr && !rebuild_decoder) {
        ResetDecoder(context);
      } else {
        // SetupDecoder takes no context, so a decoder that was just built still needs ResetDecoder
        // to receive it.
        SetupDecoder();
        if (decoder_ != nullptr) {
          ResetDecoder(context);
        } else {
          SetupDecoder();
        }
      }
    } else {
      if (rebuild_decoder) SetupDecoder();
      // Rebuilds the decoder from time to time instead of resetting it: with a frequency of 10,
      // counts 10, 20 and so on build a new one. Restarts of the keywords loop advance the same
      // count. The frequency must not be zero, since it is a divisor.
      if (restart_count_ % reset_freq_ == 0) {
        SetupDecoder();
      } else if (decoder_ != nullptr) {
        ResetDecoder(context);
      } else {
        SetupDecoder();
      }
    }
  });
  dynamic_silence_pending_ = false;
  {
    // Cleared after the setup and before the task is scheduled. A failed setup leaves it true, so
    // nobody waits; cleared later, it could wipe out the mark of a task that had already ended.
    MutexLock lock(&finish_mutex_);
    finished_ = false;
  }
  setup_failed_ = false;
  process_time_ms_ = 0.0;
  confidence_ = 0.0f;
  eos_frame_ = 0;
  live_interval_ = config_->search_opts != nullptr
                       ? config_->search_opts->live_decoding_interval
                       : dcd::SearchOptions().live_decoding_interval;
  fixed_partial_.str("");
  fixed_partial_.clear();
  end_of_utterance_ = false;
  interrupted_ = false;
  cancelled_ = false;
  frames_received_ = 0;
  frames_in_frontend_ = 0;
  last_partial_.clear();
  last_phones_.clear();
  audio_cache_.str("");
  audio_cache_.clear();
  beam_factor_ = 1.0f;
  // Audio that arrived after the previous utterance's input was closed
  // belongs to no utterance: a light restart must not replay it.
  std::vector<float> dropped;
  while (keyword_audio_queue_.TryPop(dropped)) {
  }
  result_.features = Json::Value();
  result_.noise_features.clear();
  result_.results.clear();
  result_normalized_ = false;
  result_.token_embeddings.clear();
  result_.context_size = static_cast<int32_t>(context.size());
  result_.enable_itn = itn_;
  result_.always_on = always_on_;
  // Opened after the counts are zeroed and the queue is emptied, so that the first chunk of the
  // new utterance is neither lost nor counted with the old one.
  accepting_input_ = true;
  ScheduleDecodingTask();
}

// Runs on the host thread: it marks the end of the input, waits for the loop and then normalises
// the result. After a failed setup, or when nothing was started, it does not wait and returns an
// empty hypothesis. The measured time covers waiting and post-processing.
void Dunmere::WaitFinalResult() {
  const auto t0 = std::chrono::steady_clock::now();
  // No task to wait for: nothing was started, so the result is empty.
  const bool none = NoUtteranceStarted();
  if (!setup_failed_ && !none) {
    std::shared_ptr<RecognizerFrontend> frontend;
    {
      // Under the lock a restart sees the flag, or this call sees the
      // restart's new frontend.
      MutexLock lock(&session_mutex_);
      input_ended_ = true;
      frontend = frontend_;
    }
    if (frontend != nullptr) frontend->InputFinished();
  }
  MutexLock lock(&finish_mutex_);
  while (!finished_ && !none) finish_cond_.Wait(&finish_mutex_);
  // Callers read the first hypothesis, so an empty result gets one blank entry.
  const bool empty = result_.results.empty();
  if (empty) {
    result_.results.emplace_back("", "", "", 0.0,
                                 fst::LatticeWeightTpl<float>(0.0f, 0.0f));
  }
  // A continuous loop's last segment arrives normalised already, and a
  // second Finish finds this one's: a result is post-processed once.
  if (!setup_failed_ && !none && !result_normalized_) NormalizeFinalResult();
  result_.noise_features.clear();
  result_.token_embeddings.clear();
  const auto t1 = std::chrono::steady_clock::now();
  process_time_ms_ =
      std::chrono::duration<double, std::milli>(t1 - t0).count();
}

// Closes the input and returns the utterance's result. After a cancel the task is ended first, and
// the result is the last partial text, without the post-processing that a normal end applies.
DecoderResult Dunmere::FinishDecodingAndGetResult() {
  accepting_input_ = false;
  if (!cancelled_) {
    WaitFinalResult();
    LOG("INFO") << "FinishDecodingAndGetResult with time : "
                << process_time_ms_;
    if (process_time_ms_ > 1000.0) PrintCpuLoad();
    return result_;
  }
  // The loop may have cancelled the utterance by itself (the dynamic beam
  // does when decoding falls behind): end the task before its result and
  // parts are touched.
  CancelDecoding();
  // A new object and not a cleared one, so that no alignments, features or other fields of the
  // cancelled search remain beside the partial text.
  result_ = DecoderResult();
  result_.results.emplace_back(last_partial_, last_partial_, last_phones_,
                               0.0, fst::LatticeWeightTpl<float>(0.0f, 0.0f));
  return result_;
}

std::string Dunmere::FinishDecoding() {
  FinishDecodingAndGetResult();
  return result_.results.empty() ? std::string() : result_.results[0].text;
}

// Sets the flags and returns at once, so it does not block the host. CancelDecoding refuses to run
// unless the cancelled flag is set, and it does the waiting.
void Dunmere::SetCancellable() {
  cancelled_ = true;
  accepting_input_ = false;
}

void Dunmere::CancelDecoding() {
  // A host's slip must not end the process: the utterance is left as it is,
  // and the host may still cancel it properly or finish it.
  if (!cancelled_) {
    KALDI_ERR << "CancelDecoding without NeedCancelDecoding before it: "
              << "nothing was changed";
  }
  accepting_input_ = false;
  // Without both parts no task was ever set up: nothing to wait for.
  if (!TerminateTaskParts()) return;
  MutexLock lock(&finish_mutex_);
  while (!finished_) finish_cond_.Wait(&finish_mutex_);
}

// Body of the pool task. The order of the tests ranks the modes: PSM and endless beat keywords,
// which beat continuous. KeywordsLoop and DecoderSegmenterConfig repeat this order and have to be
// changed with it. The loops catch standard exceptions themselves, so the finished mark below is
// reached after a failed decode too.
void Dunmere::RunDecodingTask() {
  if (psm_ || endless_) {
    DecodingEndlessModelThreadFunc();
  } else if (KeywordsMode()) {
    DecodingKeywordsThreadFunc();
  } else if (continuous_) {
    DecodingContinuousDecodingFunc();
  } else {
    DecodingThreadInternalFunc();
  }
  // Woken under the lock: a host whose wait returns may delete the session
  // at once, so the worker must not touch the condition after unlocking.
  MutexLock lock(&finish_mutex_);
  finished_ = true;
  finish_cond_.SignalAll();
}

// Binding the thread to processors is optional: with an empty list, or when binding fails, the
// utterance is decoded on whatever processor the system chooses.
void RecognitionTask::Run() {
  if (!cpu_ids_.empty() && BindCpuId(cpu_ids_, pthread_self())) {
    std::ostringstream ids;
    for (int id : cpu_ids_) ids << id << " ";
    LOG("INFO") << "bind cpu num : " << ids.str()
                << " for thread:" << std::this_thread::get_id();
  }
  session_->RunDecodingTask();
}

// ---------------------------------------------------------------------------
// Decoding loops.

namespace {

constexpr int32_t kStatusInputEnded = DecoderInterface::kInputEnded;
constexpr int32_t kStatusEndpoint = DecoderInterface::kEndpoint;
constexpr int32_t kStatusShortPause = DecoderInterface::kShortPause;

bool UtteranceEnded(int32_t status) {
  return status == kStatusInputEnded || status == kStatusEndpoint;
}

void LogCaught(const std::exception& e) {
  LOG("WARNING") << "Catch exception in decoding thread , reason : "
                 << e.what();
}

}  // namespace

// The flag is taken and cleared in one step. If the host sets another threshold right after, the
// flag is raised again and the next round passes the new value on, so no setting is lost between
// test and clear.
void Dunmere::PassDynamicSilenceThreshold() {
  if (dynamic_silence_pending_.exchange(false)) {
    decoder_->SetDynamicSilenceThreshold(dynamic_silence_frames_);
  }
}

// The ordinary loop. Each round decodes, reports a new pause, then checks for an end and otherwise
// handles the partial text. pause_before holds the pause state of the previous round, which lets
// PartialStep commit once per pause and not in each round of it.
void Dunmere::DecodingThreadInternalFunc() {
  try {
    bool pause_now = false;
    bool pause_before = false;
    while (!cancelled_) {
      const int32_t status = decoder_->Decode();
      if (dynamic_beam_) UpdateBeam();
      if (status == kStatusShortPause) {
        TriggerShortPause(&pause_now);
      } else {
        pause_now = false;
      }
      const bool ends = UtteranceEnded(status) || MeetDecoderBasedSilence();
      // Read once, because the host may set it at any moment: the condition and FinalStep must act
      // on the same value, or FinalStep could be entered for an interrupt it does not know of.
      const bool interrupted = interrupted_;
      // In dictation a short pause takes this path as well. FinalStep then reports the text and
      // returns false, and the round continues with PartialStep.
      if (ends || interrupted || (dictation_ && status == kStatusShortPause)) {
        if (FinalStep(ends, interrupted)) return;
      }
      PartialStep(pause_now, pause_before);
      pause_before = pause_now;
    }
    end_of_utterance_ = true;
    TerminateParts();
  } catch (const std::exception& e) {
    LogCaught(e);
    StopAndClearResult();
  }
}

// Takes and reports the full text at an end, an interrupt or a dictation pause. True means that
// the utterance is over and the loop must return; a dictation pause gives false and leaves the
// parts running.
bool Dunmere::FinalStep(bool ends, bool interrupted) {
  GetFinalResult();
  const std::string phones = decoder_->GetCurrentBestPhoneSequence();
  std::string local;
  // The edits below go straight into the result through this pointer, or into a local string when
  // there is no hypothesis. The noise filter may rebuild the hypotheses, so the pointer is taken
  // again after it.
  std::string* text =
      result_.results.empty() ? &local : &result_.results[0].text;
  const std::string raw = *text;
  std::string tail;
  const std::string fixed = fixed_partial_.str();
  // GetFinalResult put the committed text in front, so the rest is new: with "hello, " committed
  // and "hello, world" as the text, the tail is "world". In live decoding an empty tail sends no
  // partial event, since the host has seen that text already.
  if (fixed.size() < text->size()) {
    tail = text->substr(fixed.size());
    if (FLAGS_output_query_feature) {
      Json::Value features;
      GetJsonFeature(tail, &features);
      event_handler_->OnQueryDetected(features);
      if (!FLAGS_asr_feature_file.empty()) result_.features.append(features);
    }
    if (config_->search_opts != nullptr &&
        config_->search_opts->enable_noise_filter) {
      GetNoiseFilterFeature(&result_);
      if (!result_.results.empty()) text = &result_.results[0].text;
    }
  }
  if (!OutputWithSpace(*config_)) blank_processor_->DelBlankInQuery(text);
  TrimHotwordTags(text);
  Json::Value event = MakePartialEvent(*text, raw, phones, CurrentFrameNumber());
  if (!live_decoding_ || !tail.empty()) {
    PartialITN(text);
    ConvertToTradChinese(text);
    event["partial"] = *text;
    event_handler_->OnPartialResult(event);
  }
  if (!interrupted && !ends) return false;
  if (confidence_enabled_ && !result_.results.empty()) {
    confidence_ = static_cast<float>(result_.results[0].confidence);
  }
  // Comes before the event, which carries the frame, and before the parts are terminated, since it
  // reads both decoder and frontend. An interrupt gets the frame too but sends no silence event.
  ComputeEosFrame();
  if (ends) {
    LOG("INFO") << "End of feats detected at frame: " << eos_frame_;
    event_handler_->OnSilenceDetected(MakePartialEvent(
        *text, raw, decoder_->GetCurrentBestPhoneSequence(), eos_frame_));
  }
  LOG("INFO") << "Final decoding result: " << *text;
  end_of_utterance_ = true;
  same_partial_count_ = 0;
  TerminateParts();
  return true;
}

// Updates the partial text after a round that did not end the utterance, and in live decoding
// turns it into committed text at the start of a pause.
void Dunmere::PartialStep(bool pause_now, bool pause_before) {
  const std::string raw = GetPartialResult(false);
  std::string partial = GetPartialResult(true);
  const std::string phones = decoder_->GetCurrentBestPhoneSequence();
  // Counts rounds in which the text stayed the same, which MeetDecoderBasedSilence reads as
  // silence. An empty partial sets the count to zero, so it does not build up an end silence.
  if (!partial.empty() && partial == last_partial_) {
    ++same_partial_count_;
  } else {
    same_partial_count_ = 0;
  }
  last_partial_ = partial;
  PassDynamicSilenceThreshold();
  const bool commit = live_decoding_ && pause_now && !pause_before;
  if (commit) {
    const std::string trimmed = TrimSpaces(last_partial_);
    if (!trimmed.empty() && trimmed != "二") {
      if (!always_on_) {
        fixed_partial_ << last_partial_ << ", ";
      } else {
        Json::Value features;
        if (FLAGS_output_query_feature) {
          GetJsonFeature(partial, &features);
          if (!FLAGS_asr_feature_file.empty()) {
            result_.features.append(features);
          }
        }
        if (FLAGS_enable_partial_post_processor) {
          // The post-processing works on result_, so the present hypotheses are set aside,
          // replaced by this one text and put back afterwards; otherwise a partial commit would
          // overwrite them.
          std::vector<RecognizerResult> kept = result_.results;
          result_.results.assign(
              1, RecognizerResult(trimmed, raw, phones, 0.0,
                                  fst::LatticeWeightTpl<float>(0.0f, 0.0f)));
          if (config_->search_opts != nullptr &&
              config_->search_opts->enable_noise_filter) {
            GetNoiseFilterFeature(&result_);
          }
          PostProcess();
          // The processed text decides but is not itself stored: if nothing is left of it, a
          // separator alone goes into the committed text and the query is not reported; otherwise
          // the unprocessed partial is committed.
          if (result_.results.empty() || result_.results[0].text.empty()) {
            fixed_partial_ << ", ";
          } else {
            fixed_partial_ << last_partial_ << ", ";
            if (FLAGS_output_query_feature) {
              event_handler_->OnQueryDetected(features);
            }
          }
          result_.results = std::move(kept);
          result_.noise_features.clear();
          result_.token_embeddings.clear();
        }
      }
    }
    // Without a fresh search the best hypothesis would still contain the words just committed, and
    // they would be committed again at the next pause.
    decoder_->ForceToGraphStart();
    same_partial_count_ = 0;
  }
  const bool output_partial = config_->online_decoder_opts != nullptr &&
                              config_->online_decoder_opts->output_partial;
  // A count of zero means that the text has changed or that a commit has just happened, so an
  // unchanged partial sends no further events.
  if (output_partial && !partial.empty() && same_partial_count_ == 0) {
    // At a commit the text read above has gone into the fixed text (or was
    // dropped) and the search starts afresh: nothing is left uncommitted,
    // and the event carries each word once, in the fixed text.
    if (commit) partial.clear();
    Json::Value event = MakePartialEvent("", commit ? std::string() : raw,
                                         phones, CurrentFrameNumber());
    PartialITN(&partial);
    ConvertToTradChinese(&partial);
    event["partial"] = partial;
    event_handler_->OnPartialResult(event);
  }
}

void Dunmere::ReportSegment(Json::Value* event, int32_t begin_ms,
                            int32_t end_ms) {
  // Converts last_partial_ itself and not a copy, so a result built from it after an error or a
  // cancel has the same form as the event. An end of 0 tells the host that the segment is still
  // open.
  ConvertToTradChinese(&last_partial_);
  (*event)["partial"] = last_partial_;
  (*event)["begin"] = Json::Int(begin_ms);
  (*event)["end"] = Json::Int(end_ms);
  event_handler_->OnPartialResult(*event);
}

// Maps a frame as the decoder counts it, after the filter stream, to its place in the received
// audio. Without a filter stream both counts are the same.
int Dunmere::AudioFrame(int frame) const {
  if (frontend_ != nullptr && frontend_->filter_stream_ != nullptr) {
    return frontend_->filter_stream_->GetFrameIndex(frame);
  }
  return frame;
}

// Alignments count input frames from the utterance start, as the segment's
// begin and end do; both become audio milliseconds here. A word's span
// reaches to the next word's start (the last one's to its own end), and is
// kept inside the segment: silence that the search put in front of the
// first word lies before the speech start.
Json::Value Dunmere::SegmentWords(int32_t shift_ms, int32_t begin_ms,
                                  int32_t end_ms) const {
  // Moves a time into the segment: for one from 300 to 900 ms, 120 becomes 300 and 1000 becomes
  // 900.
  const auto inside = [begin_ms, end_ms](int32_t ms) {
    return std::max(begin_ms, std::min(end_ms, ms));
  };
  const auto to_ms = [this, shift_ms](int32_t frame) {
    return shift_ms * AudioFrame(frame);
  };
  Json::Value words(Json::arrayValue);
  const std::vector<Alignment>& alignments = result_.alignments;
  for (size_t i = 0; i < alignments.size(); ++i) {
    const Alignment& a = alignments[i];
    const int32_t start = inside(to_ms(a.start_frame));
    // With a 10 ms shift and no filter stream, words starting at frames 30 and 50 give the first
    // word 300 to 500 ms; the last one, with a duration of 20, runs from 500 to 700 ms. A negative
    // duration counts as 0.
    const int32_t end_frame =
        i + 1 < alignments.size()
            ? alignments[i + 1].start_frame
            : a.start_frame + std::max<int32_t>(0, a.duration);
    Json::Value word;
    word["w"] = a.word;
    word["st"] = Json::Int(start);
    // The end is kept from falling before the start, so a word can have length zero but not a
    // negative one.
    word["ed"] = Json::Int(std::max(start, inside(to_ms(end_frame))));
    words.append(word);
  }
  return words;
}

void Dunmere::PrependEarlierSegments(const std::string& earlier) {
  if (earlier.empty() || result_.results.empty()) return;
  std::string& text = result_.results[0].text;
  text = earlier + text;
  if (!OutputWithSpace(*config_)) blank_processor_->DelBlankInQuery(&text);
}

// Splits a single utterance into segments at endpoints and short pauses, and goes on with the same
// frontend and decoder until the input ends. An open segment is reported in every round with its
// growing text, and a closed one once more with its word times and its end.
void Dunmere::DecodingContinuousDecodingFunc() {
  try {
    decoder_->SetContinuousDecoding();
    const int32_t shift_ms =
        static_cast<int32_t>(frontend_->FrameShiftInSeconds() * 1000.0f);
    int32_t begin_ms = 0;
    bool started = false;
    while (!cancelled_) {
      PassDynamicSilenceThreshold();
      const int32_t status = decoder_->Decode();
      if (!started) {
        // A value above 0 means that speech has begun in this segment. Start frame 20 at a factor
        // of 3 gives input frame 59, which without a filter stream and with a 10 ms shift begins
        // the segment at 590 ms.
        const int32_t start = decoder_->SpeechStartFrame();
        if (start > 0) {
          const int frame =
              AudioFrame(start * decodable_->GetFrameSubsamplingFactor() - 1);
          begin_ms = shift_ms * frame;
          VLOG(1) << "new segment started at " << frame;
          started = true;
        }
      }
      last_partial_ = GetPartialResult(true);
      PartialITN(&last_partial_);
      Json::Value event;
      if (UtteranceEnded(status) || status == kStatusShortPause) {
        // The texts of earlier segments (kept with dump_all_result) stay out
        // of this segment's result: each segment is post-processed and
        // reported once, and the kept text grows by one segment at a time.
        const std::string earlier = fixed_partial_.str();
        GetFinalResult(/*with_committed_text=*/false);
        NormalizeFinalResult();
        ComputeEosFrame();
        const int32_t end_ms = shift_ms * eos_frame_;
        last_partial_ =
            result_.results.empty() ? std::string() : result_.results[0].text;
        event["words"] = SegmentWords(shift_ms, begin_ms, end_ms);
        if (FLAGS_dump_all_result && !last_partial_.empty()) {
          fixed_partial_ << last_partial_ << ", ";
        }
        // The last segment's result stays in result_ for Finish and gets the kept texts in front.
        // After any other segment the endpoint state is cleared and the search is sent back to the
        // start; otherwise the next round would meet the same endpoint and the old words again.
        if (status == kStatusInputEnded) {
          PrependEarlierSegments(earlier);
          TerminateParts();
        } else {
          decoder_->ResetEndpointStatus();
          decoder_->ForceToGraphStart();
        }
        // A segment in which no speech start was found has no begin time and is not reported.
        if (started) ReportSegment(&event, begin_ms, end_ms);
        started = false;
        if (status == kStatusInputEnded) return;
        continue;
      }
      if (started) ReportSegment(&event, begin_ms, 0);
    }
    TerminateParts();
  } catch (const std::exception& e) {
    LogCaught(e);
    StopAndClearResult();
  }
}

// Tells whether the keywords loop is really done. keyword_audio_ holds everything the present
// frontend was given, so the decoded position can be compared with it.
bool Dunmere::KeywordInputDecoded() {
  if (!input_ended_) return false;
  // Nothing decodable was left for this frontend.
  if (decoder_->NumFramesDecoded() == 0) return true;
  const size_t first =
      static_cast<size_t>(FirstUndecodedAudioFrame()) * samples_per_frame_;
  size_t kept = 0;
  {
    MutexLock lock(&session_mutex_);
    kept = keyword_audio_.size();
  }
  // Less audio than one analysis window yields no further frame. With 160 samples per frame, 100
  // frames used and a window of 400, the limit is 16400: 16300 kept samples are finished, 16400
  // are not.
  const size_t window =
      frontend_->framer_ != nullptr ? frontend_->framer_->Dim() : 0;
  return kept < first + window;
}

// The reported keywords were collected as committed text, so GetFinalResult returns all of them in
// front of whatever the search holds last.
void Dunmere::FinishKeywordsLoop() {
  GetFinalResult();
  LOG("INFO") << "Final decoding result: "
              << (result_.results.empty() ? std::string()
                                          : result_.results[0].text);
  end_of_utterance_ = true;
  TerminateParts();
}

// Searches one utterance for any number of keywords. After a reported keyword or an endpoint the
// search restarts, and Restart replays the audio that was not yet used. In endless test mode the
// session does not restart at these points: the search goes back to its start state and an end of
// the utterance ends the loop.
void Dunmere::DecodingKeywordsThreadFunc() {
  try {
    if (!live_decoding_) {
      // One client's settings must not end a server: this utterance ends
      // with an empty result instead.
      LOG("ERROR") << "Keywords mode needs live decoding; the utterance ends "
                   << "without decoding";
      end_of_utterance_ = true;
      TerminateParts();
      return;
    }
    while (!cancelled_) {
      const int32_t status = decoder_->Decode();
      const std::string keyword = GetPartialResult(true);
      const bool ended = UtteranceEnded(status);
      if (ended && !EndlessTestMode() && !cancelled_) {
        if (!keyword.empty()) KeywordsCallback(keyword);
        // The host has ended the input and every frame is decoded: the
        // stream of keywords is over. (Some decoders end at an endpoint
        // with this status too; audio left after it is searched on.)
        if (status == kStatusInputEnded && KeywordInputDecoded()) {
          FinishKeywordsLoop();
          return;
        }
        // Most restarts reset the parts; when the shared count reaches a multiple of reset_freq_
        // they are rebuilt. The keyword was reported above, because its position is lost with the
        // old decoder.
        ++restart_count_;
        Restart(restart_count_ % reset_freq_ == 0);
        continue;
      }
      if (ended) {
        if (!cancelled_) {
          FinishKeywordsLoop();
        } else {
          end_of_utterance_ = true;
          TerminateParts();
        }
        return;
      }
      // The decoder completes its best path to a final state, so a keyword
      // shows while its last sounds are still being spoken; reported and
      // restarted there, the rest of the word would be searched again and
      // found as the keyword once more. It is reported once the best path
      // has gone on past the word, into silence or the next word (the
      // decoder names it again while it stays on the path), or when the
      // utterance ends; the search starts again where the word ended, so
      // that a word right after it is searched whole.
      std::string spoken;
      const int32_t keyword_end = keyword.empty() || EndlessTestMode()
                                      ? 0
                                      : decoder_->KeywordEndFrame(&spoken);
      if (!keyword.empty() && EndlessTestMode()) {
        KeywordsCallback(keyword);
        fixed_partial_ << keyword << ", ";
        decoder_->ForceToGraphStart();
      } else if (keyword_end > 0) {
        // Only the keyword whose word has ended: a next one, already named
        // while its word goes on, is searched again after the restart.
        const std::string reported = PartialText(spoken, true);
        KeywordsCallback(reported);
        fixed_partial_ << reported << ", ";
        // Resumes at the audio frame after the word: a word end of 50 decoder frames at a factor
        // of 3 covers input frames up to 149, so without a filter stream the replay begins at
        // audio frame 150.
        Restart(false, AudioFrameAfter(keyword_end));
        continue;
      }
      const int32_t threshold = config_->search_opts != nullptr
                                    ? config_->search_opts->keyword_restart_threshold
                                    : dcd::SearchOptions().keyword_restart_threshold;
      // A long stretch without a keyword also ends in a rebuild, which keeps the length of a
      // single search bounded. The audio that is not yet decoded is carried over.
      if (decoder_->NumFramesDecoded() > threshold) Restart(true);
    }
    end_of_utterance_ = true;
    TerminateParts();
  } catch (const std::exception& e) {
    LogCaught(e);
    StopAndClearResult();
  }
}

// Reports phrase after phrase from an open-ended stream. Apart from endless test mode, an end
// found by the decoder starts a new search and does not end the utterance, so a cancel is what
// stops this loop.
void Dunmere::DecodingEndlessModelThreadFunc() {
  try {
    while (!cancelled_) {
      const int32_t status = decoder_->Decode();
      const bool ended = UtteranceEnded(status);
      if (ended && !EndlessTestMode() && !cancelled_) {
        // ProcessPartialResult restarts by itself when it reports a phrase, so exactly one restart
        // follows an end. For the same reason its return value needs no check in the ordinary
        // rounds below.
        if (!ProcessPartialResult()) Restart(true);
        continue;
      }
      if (ended) {
        GetFinalResult();
        ComputeEosFrame();
        VLOG(1) << "End of feats detected at frame: " << eos_frame_;
        end_of_utterance_ = true;
        TerminateParts();
        return;
      }
      ProcessPartialResult();
    }
    end_of_utterance_ = true;
    TerminateParts();
  } catch (const std::exception& e) {
    LogCaught(e);
    StopAndClearResult();
  }
}

namespace {

// FastWriter ends its text with a line break, which would split the log entry; it is removed here.
std::string Compact(const Json::Value& value) {
  Json::FastWriter writer;
  std::string text = writer.write(value);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace

// This default handler writes events to the log and changes nothing in the session. It holds no
// state of its own in these methods, so one object can serve many sessions.
void DefaultRecognizerEventHandler::OnSilenceDetected(
    const Json::Value& result) {
  LOG("INFO") << "silence detected, result : " << Compact(result);
}

void DefaultRecognizerEventHandler::OnShortPauseDetected(
    const Json::Value& result) {
  LOG("INFO") << "short pause detected, result : " << Compact(result);
}

void DefaultRecognizerEventHandler::OnPartialResult(
    const Json::Value& partial) {
  VLOG(1) << "partial result triggered, partial_result : " << Compact(partial);
}

void DefaultRecognizerEventHandler::OnQueryDetected(const Json::Value& value) {
  VLOG(1) << "query detected, value: " << Json::StyledWriter().write(value);
}

void DefaultRecognizerEventHandler::OnSteadySpeechDetected() {
  VLOG(1) << "Steady speech detected.";
}

// Leaves the flag alone, so speech is reported once for each frontend.
void DefaultRecognizerEventHandler::OnSpeechDetected(const Json::Value& info,
                                                     bool* /*detected*/) {
  VLOG(1) << "Speech detected with info: " << Compact(info);
}

}  // namespace zelvar
