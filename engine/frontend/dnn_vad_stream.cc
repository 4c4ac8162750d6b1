/*
 * Runs a neural network over feature frames and turns its outputs into a speech or non-speech
 * value per frame. The config loads or creates the acoustic model together with CMVN statistics
 * and decoding settings. The stream wraps its source in CMVN when statistics exist and puts a
 * decodable on top, chosen by the model type. GetFrame and ReadPosteriors both get their scores
 * through ComputePosteriors and advance one shared read cursor, while audio and the end-of-input
 * signal go down to the input.
 */
#include "engine/frontend/dnn_vad_stream.h"

#include <istream>
#include <ostream>

#include "base/cpu_util.h"
#include "base/log_lite.h"
#include "engine/dnn/am-nnet.h"
#include "engine/frontend/batch_cmvn_stream.h"
#include "engine/frontend/io_util.h"
#include "engine/hmm/transition-model.h"
#include "engine/nimra/nimra_acoustic_model.h"
#include "engine/nimra/nimra_decodable.h"
#include "util/io-funcs.h"
#include "util/kaldi-error.h"
#include "util/kaldi-io.h"

namespace zelvar {

namespace {

constexpr char kNnetType[] = "kNnet";
constexpr char kNimraType[] = "kNimra";

}  // namespace

DNNVoiceDetectorConfig::DNNVoiceDetectorConfig() = default;

// Loads an nnet1 model from its own file and the CMVN statistics from another.
DNNVoiceDetectorConfig::DNNVoiceDetectorConfig(
    const DNNDecodableConfig& decodable_config,
    const kaldi::FbankOptions& fbank_options,
    const std::string& segmenter_config_file, const std::string& model_file,
    const std::string& cmvn_file)
    : decodable_config(decodable_config),
      segmenter_config(segmenter_config_file),
      fbank_options(fbank_options) {
  bool binary = false;
  // Opening the input reads the file's header and sets `binary`, which the model's Read then needs
  // to parse the rest.
  kaldi::Input input(model_file, &binary);
  auto model = std::make_shared<kaldi::AmNnet>();
  model->Read(input.Stream(), binary);
  acoustic_model = model;
  LoadCmnFromArkFile(cmvn_file, &cmvn_stats);
}

// Makes an empty model of the type named by am_type, which Read then fills. Any other type raises
// the toolkit error.
void DNNVoiceDetectorConfig::CreateModel() {
  if (am_type == kNnetType) {
    acoustic_model = std::make_shared<kaldi::AmNnet>();
  } else if (am_type == kNimraType) {
    acoustic_model = std::make_shared<NimraAcousticModel>();
  } else {
    KALDI_ERR << "Only support kNnet and kNimra acoustic model, not "
              << am_type << ".";
  }
}

// The parts are read strictly in sequence. When the type block is absent, am_type keeps the value
// it had before the call, and that value selects the model class.
void DNNVoiceDetectorConfig::Read(std::istream& is, bool binary) {
  kaldi::ExpectToken(is, binary, "<DNNVoiceDetectorConfig>");
  segmenter_config.Read(is, binary);
  // The model's own block starts with "<FeatureType>" or "<Nnet>", so the
  // letter after '<' tells the optional type block apart without seeking
  // (the stream may be a pipe).
  if (kaldi::PeekToken(is, binary) == 'A') {
    kaldi::ExpectToken(is, binary, "<AmType>");
    kaldi::ReadToken(is, binary, &am_type);
    kaldi::ExpectToken(is, binary, "</AmType>");
  }
  CreateModel();
  acoustic_model->Read(is, binary);
  cmvn_stats.Read(is, binary, false);
  kaldi::ExpectToken(is, binary, "<dnn_decodable_config>");
  // These three values carry no names in the stream, so their order and types must match those in
  // Write.
  kaldi::ReadBasicType(is, binary, &decodable_config.batch_size);
  kaldi::ReadBasicType(is, binary, &decodable_config.frame_step);
  kaldi::ReadBasicType(is, binary, &decodable_config.acoustic_scale);
  kaldi::ExpectToken(is, binary, "</dnn_decodable_config>");
  kaldi::ExpectToken(is, binary, "</DNNVoiceDetectorConfig>");
}

void DNNVoiceDetectorConfig::Write(std::ostream& os, bool binary) const {
  kaldi::WriteToken(os, binary, "<DNNVoiceDetectorConfig>");
  segmenter_config.Write(os, binary);
  // The model pointer may be null in a default-constructed config, so it is checked before it is
  // used.
  CHECK(acoustic_model != nullptr) << ": no voice-activity model to write";
  acoustic_model->Write(os, binary);
  cmvn_stats.Write(os, binary);
  kaldi::WriteToken(os, binary, "<dnn_decodable_config>");
  kaldi::WriteBasicType(os, binary, decodable_config.batch_size);
  kaldi::WriteBasicType(os, binary, decodable_config.frame_step);
  kaldi::WriteBasicType(os, binary, decodable_config.acoustic_scale);
  kaldi::WriteToken(os, binary, "</dnn_decodable_config>");
  kaldi::WriteToken(os, binary, "</DNNVoiceDetectorConfig>");
}

DNNBasedVADStream::DNNBasedVADStream(
    const DNNVoiceDetectorConfig& config,
    const std::shared_ptr<FeatureInterface>& source) {
  SetupDNNDecoder(config, source);
}

DNNBasedVADStream::~DNNBasedVADStream() {
  // Terminate calls both the decodable and the input, so it must run while the two still exist.
  Terminate();
  // The decodable goes first: its compute thread may still read the input.
  decodable_.reset();
  input_.reset();
}

void DNNBasedVADStream::SetupDNNDecoder(
    const DNNVoiceDetectorConfig& config,
    const std::shared_ptr<FeatureInterface>& source) {
  // The decodables below are built from a plain reference to the model, so the stream keeps shared
  // ownership of it.
  model_ = config.acoustic_model;
  use_speech_threshold_ = config.use_speech_threshold;
  if (use_speech_threshold_) {
    // The threshold is turned into a limit on the non-speech output: a speech threshold of 0.75
    // gives a limit of 0.25.
    max_silence_posterior_ = 1.0f - config.speech_threshold;
  }
  // Without statistics the decodable reads the source directly, and input_ is then the source
  // itself.
  if (config.cmvn_stats.NumRows() > 0) {
    input_ = std::make_shared<BatchCmvnStream>(config.cmvn_stats, source,
                                               /*norm_vars=*/false);
  } else {
    input_ = source;
  }
  if (config.am_type == kNnetType) {
    // Works on a copy so the caller's config stays as it was. The scale and output kind are
    // overridden because GetFrame compares the scores with a limit of 1 - threshold, which only
    // makes sense for unscaled posteriors.
    DNNDecodableConfig decodable_config = config.decodable_config;
    decodable_config.acoustic_scale = 1.0f;
    decodable_config.loglikelihood_output = false;
    const auto* model =
        dynamic_cast<const kaldi::AmNnet*>(model_.get());
    CHECK(model != nullptr) << ": the voice-activity model is not an nnet1 "
                               "model";
    auto decodable =
        std::make_unique<DNNDecodable>(*model, decodable_config, input_);
    decodable->BindCpuToComputeThread(GetSharedCores());
    decodable_ = std::move(decodable);
  } else if (config.am_type == kNimraType) {
    const auto* model = dynamic_cast<const NimraAcousticModel*>(model_.get());
    CHECK(model != nullptr) << ": the voice-activity model is not an engine "
                               "network";
    // The decodable consults the transition model only for scores by
    // transition id, which the stream never asks for.
    empty_transitions_ = std::make_unique<kaldi::TransitionModel>();
    // Starts from this type's own defaults; nothing from config.decodable_config is used on this
    // path, so its batch size and frame step affect only the nnet1 model.
    NimraDecodableConfig decodable_config;
    decodable_config.acoustic_scale = 1.0f;
    decodable_ = std::make_unique<NimraDecodable>(
        *model, *empty_transitions_, decodable_config, input_);
  } else {
    LOG("FATAL") << "Only support kNnet and kNimra model yet.";
  }
}

bool DNNBasedVADStream::Read(kaldi::VectorBase<float>* frame) {
  return GetFrame(next_frame_, frame);
}

void DNNBasedVADStream::AcceptWaveform(const kaldi::Vector<float>& wave) {
  input_->AcceptWaveform(wave);
}

// The ready count comes from the decodable, whereas IsLastFrame asks the input.
int DNNBasedVADStream::NumFramesReady() const {
  return decodable_->NumFramesReady();
}

bool DNNBasedVADStream::IsLastFrame(int frame) {
  return input_->IsLastFrame(frame);
}

// Existence is tested through the frame before: for an input of 10 frames, frame 10 is refused
// because frame 9 is the last. On success the scores are left in posteriors_, which the next call
// overwrites.
bool DNNBasedVADStream::ComputePosteriors(int frame) {
  // Blocks until the decodable knows whether `frame` exists.
  if (decodable_->IsLastFrame(frame - 1)) return false;
  posteriors_.Resize(decodable_->NumIndices());
  decodable_->GetPosterior(frame, &posteriors_);
  return true;
}

// Writes 1 for speech and 0 for non-speech, taking output 0 of the network as non-speech. With a
// limit of 0.25, a non-speech score of 0.2 or exactly 0.25 gives 1 and 0.3 gives 0. Without a
// threshold, outputs 0 and 1 are compared and a tie gives 0.
bool DNNBasedVADStream::GetFrame(int frame, kaldi::VectorBase<float>* out) {
  CHECK(out != nullptr && out->Dim() == 1);
  if (!ComputePosteriors(frame)) return false;
  const float non_speech = posteriors_(0);
  if (use_speech_threshold_) {
    (*out)(0) = non_speech > max_silence_posterior_ ? 0.0f : 1.0f;
  } else {
    (*out)(0) = non_speech < posteriors_(1) ? 1.0f : 0.0f;
  }
  // The cursor moves by one at most, so a successful read of frame 5 with the cursor at 0 leaves
  // it at 1. A failed read leaves it alone.
  if (frame >= next_frame_) ++next_frame_;
  return true;
}

// The caller must size the vector to at least the number of network outputs beforehand, as at()
// throws std::out_of_range on a shorter one. Elements past the outputs keep their old values.
bool DNNBasedVADStream::ReadPosteriors(int frame,
                                       std::vector<float>* posteriors) {
  internal::CheckNotNull(__FILE__, __LINE__, "'feat' must not be NULL",
                         posteriors);
  if (!ComputePosteriors(frame)) return false;
  for (int i = 0; i < posteriors_.Dim(); ++i) {
    posteriors->at(i) = posteriors_(i);
  }
  if (frame >= next_frame_) ++next_frame_;
  return true;
}

// Uses the same cursor as Read, so alternating the two calls walks through successive frames
// instead of giving both results for one frame.
bool DNNBasedVADStream::ReadPosteriors(std::vector<float>* posteriors) {
  return ReadPosteriors(next_frame_, posteriors);
}

float DNNBasedVADStream::FrameShiftInSeconds() const {
  return input_->FrameShiftInSeconds();
}

void DNNBasedVADStream::InputFinished() { input_->InputFinished(); }

// Only the first call does the work; the destructor calls this again, so an earlier explicit call
// must be harmless. The lock is held throughout, so a concurrent second caller returns only after
// both objects have been told to stop.
void DNNBasedVADStream::Terminate() {
  MutexLock lock(&mutex_);
  if (terminated_) return;
  terminated_ = true;
  decodable_->Terminate();
  input_->Terminate();
}

}  // namespace zelvar
