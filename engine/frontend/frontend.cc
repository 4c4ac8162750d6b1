/*
 * Builds the chain of streams that turns one utterance's audio into the rows the acoustic model
 * reads, and reads and checks the voice-activity configuration that shapes it. Init links the
 * framer, the features, optional pitch, the voice-activity filter, global CMVN and splicing or
 * deltas, and leaves the last stage built in output_. Reading runs backwards: Read and GetFrame
 * ask output_, which pulls from the stages behind it, while audio enters at the framer and the
 * pitch input. The order of setup counts, since SetupCmvn takes its width from the stage that
 * SetupDnnVad left in vad_output_.
 */
#include "engine/frontend/frontend.h"


#include <stdexcept>

#include "base/file/file.h"
#include "base/log_lite.h"
#include "engine/dnn/am-nnet.h"
#include "engine/dnn/nnet-component.h"
#include "engine/frontend/append_stream.h"
#include "engine/frontend/batch_cmvn_stream.h"
#include "engine/frontend/delta_stream.h"
#include "engine/frontend/energy_stream.h"
#include "engine/frontend/feature_fbank.h"
#include "engine/frontend/feature_mfcc.h"
#include "engine/frontend/filter_stream.h"
#include "engine/frontend/input_stream.h"
#include "engine/frontend/io_util.h"
#include "engine/frontend/segmenter_stream.h"
#include "engine/frontend/splice_stream.h"
#include "engine/frontend/tee_stream.h"
#include "engine/nimra/nimra_acoustic_model.h"
#include "util/io-funcs.h"
#include "util/kaldi-error.h"
#include "util/kaldi-io.h"

namespace zelvar {

// The energy and the file constructor delegate here, so a block that the file does not carry keeps
// these defaults.
VadConfig::VadConfig()
    : segmenter_config(&dnn_voice_detector_config.segmenter_config),
      long_silence_segmenter_config(kStartSilenceThreshold,
                                    kEndSilenceThreshold,
                                    kSteadySpeechThreshold, kSpeechThreshold,
                                    kEnergyThreshold, kSnrThreshold) {}

VadConfig::VadConfig(const VadType& type, const EnergyDetectorConfig& energy,
                     int a, int b)
    : VadConfig() {
  vad_type = type;
  energy_detector_config = energy;
  energy_a = a;
  energy_b = b;
  CHECK(type == kEnergyBasedVad);
}

VadConfig::VadConfig(const std::string& vad_config_file,
                     const std::string& silence_phones)
    : VadConfig() {
  // Any exception a reader lets out on bad bytes becomes the toolkit error
  // naming the file.
  try {
    Read(vad_config_file, silence_phones);
  } catch (const std::exception& e) {
    // Errors raised by Read itself arrive here too and do not name the file, so the path is added
    // at this point. The constructor then throws, and a half-read configuration does not reach the
    // caller.
    KALDI_ERR << e.what() << " (VAD configuration " << vad_config_file << ")";
  }
}

void VadConfig::Read(const std::string& vad_config_file,
                     const std::string& silence_phones) {
  bool binary = false;
  kaldi::Input input(vad_config_file, &binary);
  std::istream& is = input.Stream();
  std::string name;
  kaldi::ExpectToken(is, binary, "<VadType>");
  kaldi::ReadToken(is, binary, &name);
  kaldi::ExpectToken(is, binary, "</VadType>");
  if (name.empty()) KALDI_ERR << "The VAD type is empty";
  if (name == "kDNNBasedVad") {
    dnn_voice_detector_config.Read(is, binary);
    vad_type = kDNNBasedVad;
  } else if (name == "kCombineDNNAndDecoderBasedVad") {
    dnn_voice_detector_config.Read(is, binary);
    vad_type = kCombineDNNAndDecoderBasedVad;
    // Peek skips white space in text mode; -1 is the end of the file.
    if (kaldi::Peek(is, binary) != -1) {
      kaldi_endpointer_config.Read(is, binary);
    }
    // Set after the block has been read, so the caller's list wins over anything left there, and
    // set as well when the file has no endpointer block.
    kaldi_endpointer_config.silence_phones = silence_phones;
  } else if (name == "kDecoderBasedVad") {
    vad_type = kDecoderBasedVad;
    kaldi_endpointer_config.Read(is, binary);
    kaldi_endpointer_config.silence_phones = silence_phones;
  } else {
    KALDI_ERR << "VAD type " << name << " is not supported!";
  }
  segmenter_config = &dnn_voice_detector_config.segmenter_config;
  VLOG(1) << "VAD type is " << name;
}

// A memberwise copy would leave segmenter_config pointing into other, and dangling once other is
// gone, so the copy takes the address of its own block. A field added to the class has to be added
// here and in operator= as well.
VadConfig::VadConfig(const VadConfig& other)
    : vad_type(other.vad_type),
      energy_detector_config(other.energy_detector_config),
      energy_a(other.energy_a),
      energy_b(other.energy_b),
      dnn_voice_detector_config(other.dnn_voice_detector_config),
      kaldi_endpointer_config(other.kaldi_endpointer_config),
      segmenter_config(&dnn_voice_detector_config.segmenter_config),
      long_silence_segmenter_config(other.long_silence_segmenter_config) {}

VadConfig& VadConfig::operator=(const VadConfig& other) {
  vad_type = other.vad_type;
  energy_detector_config = other.energy_detector_config;
  energy_a = other.energy_a;
  energy_b = other.energy_b;
  dnn_voice_detector_config = other.dnn_voice_detector_config;
  kaldi_endpointer_config = other.kaldi_endpointer_config;
  segmenter_config = &dnn_voice_detector_config.segmenter_config;
  long_silence_segmenter_config = other.long_silence_segmenter_config;
  return *this;
}

bool VadConfig::UsesDnn() const {
  return vad_type == kDNNBasedVad || vad_type == kCombineDNNAndDecoderBasedVad;
}

namespace {

bool HasSpliceComponent(const kaldi::Nnet& nnet) {
  for (int32_t i = 0; i < nnet.NumComponents(); ++i) {
    if (dynamic_cast<const kaldi::SpliceComponent*>(&nnet.GetComponent(i))) {
      return true;
    }
  }
  return false;
}

void CheckVoiceDetectorOutputs(int outputs) {
  if (outputs < 2 || outputs > 4) {
    KALDI_ERR << "VAD configuration: the voice-activity network has "
              << outputs << " outputs; 2 to 4 are supported";
  }
}

// The input width of an nnet1 voice-activity network after its own checks.
int CheckNnetVoiceDetector(const DNNVoiceDetectorConfig& dnn) {
  // Any model type other than "kNimra" comes through here, so an unknown type is refused by the
  // first test. An empty network counts as 0 outputs, which the output check refuses, so the input
  // width at the end is asked of a network with at least one component.
  const auto* model =
      dynamic_cast<const kaldi::AmNnet*>(dnn.acoustic_model.get());
  if (dnn.am_type != "kNnet" || model == nullptr) {
    KALDI_ERR << "VAD configuration: the voice-activity model of type "
              << dnn.am_type << " is not an nnet1 network";
  }
  const kaldi::Nnet& nnet = model->GetNnet();
  const int outputs = nnet.NumComponents() > 0 ? nnet.OutputDim() : 0;
  CheckVoiceDetectorOutputs(outputs);
  if (model->LogPriors().Dim() != outputs) {
    KALDI_ERR << "VAD configuration: the voice-activity network has "
              << model->LogPriors().Dim() << " priors for " << outputs
              << " outputs";
  }
  if (dnn.decodable_config.batch_size < 1) {
    KALDI_ERR << "VAD configuration: batch size "
              << dnn.decodable_config.batch_size << " is below 1";
  }
  if (dnn.decodable_config.frame_step < 1) {
    KALDI_ERR << "VAD configuration: frame step "
              << dnn.decodable_config.frame_step << " is below 1";
  }
  // A session's decodable allocates a batch's feature rows at once, as for
  // the acoustic model's "batch-size".
  const int32_t largest_batch = dnn.decodable_config.LargestBatchSize();
  if (dnn.decodable_config.batch_size > largest_batch) {
    KALDI_ERR << "VAD configuration: batch size "
              << dnn.decodable_config.batch_size << " is above "
              << largest_batch << " frames (a batch's feature rows are "
                 "allocated at once)";
  }
  // A frame step above 1 asks the network for one output row per step; only
  // a splice component subsamples, so without one the network computes a row
  // per frame and the first audio would fail the computation's shape check.
  if (dnn.decodable_config.frame_step > 1 && !HasSpliceComponent(nnet)) {
    KALDI_ERR << "VAD configuration: frame step "
              << dnn.decodable_config.frame_step
              << " needs a splice component in the voice-activity network to "
                 "subsample its frames; the network has none";
  }
  return nnet.InputDim();
}

// The input width of the voice-activity network; -1 without one.
int VoiceDetectorInputDim(const DNNVoiceDetectorConfig& dnn) {
  // Goes by the class of the loaded object, not by am_type, and does not rely on
  // CheckDnnVoiceDetector having run: a null model fails both casts and gives -1, which
  // SetupDnnVad turns into an error because no feature width equals it.
  if (const auto* nnet1 =
          dynamic_cast<const kaldi::AmNnet*>(dnn.acoustic_model.get())) {
    const kaldi::Nnet& nnet = nnet1->GetNnet();
    return nnet.NumComponents() > 0 ? nnet.InputDim() : -1;
  }
  if (const auto* nimra =
          dynamic_cast<const NimraAcousticModel*>(dnn.acoustic_model.get())) {
    return nimra->model() != nullptr ? nimra->InputDim() : -1;
  }
  return -1;
}

// The input width of an engine voice-activity network (no priors: its
// outputs are used as they are).
int CheckNimraVoiceDetector(const DNNVoiceDetectorConfig& dnn) {
  const auto* model =
      dynamic_cast<const NimraAcousticModel*>(dnn.acoustic_model.get());
  if (model == nullptr || model->model() == nullptr) {
    KALDI_ERR << "VAD configuration: the voice-activity model of type "
              << dnn.am_type << " is not a loaded engine network";
  }
  CheckVoiceDetectorOutputs(model->NumOutputs());
  return model->InputDim();
}

}  // namespace

void VadConfig::CheckDnnVoiceDetector() const {
  const DNNVoiceDetectorConfig& dnn = dnn_voice_detector_config;
  const int input_dim = dnn.am_type == "kNimra" ? CheckNimraVoiceDetector(dnn)
                                                : CheckNnetVoiceDetector(dnn);
  const kaldi::Matrix<float>& stats = dnn.cmvn_stats;
  // No rows means no CMVN for the detector, which is allowed. Otherwise the first row ends in the
  // frame count: with a network input of 40 the matrix is 2 x 41 and the count sits at (0, 40).
  if (stats.NumRows() > 0) {
    if (stats.NumRows() != 2 || stats.NumCols() != input_dim + 1) {
      KALDI_ERR << "VAD configuration: CMVN statistics of " << stats.NumRows()
                << " x " << stats.NumCols() << " do not fit a network input of "
                << input_dim << " (2 x " << input_dim + 1 << " expected)";
    }
    const float count = stats(0, input_dim);
    // The negated comparison makes a NaN count fail too; count <= 1.0f would let it pass.
    if (!(count > 1.0f)) {
      KALDI_ERR << "VAD configuration: CMVN statistics with a frame count of "
                << count << " (above 1 expected)";
    }
  }
  std::string error;
  if (!dnn.segmenter_config.Validate(&error)) {
    KALDI_ERR << "VAD configuration: " << error;
  }
}

// Keeps the addresses of both configurations, not copies. If Init throws, the destructor body does
// not run and the members built so far are released by the language.
RecognizerFrontend::RecognizerFrontend(const FrontendConfig& config,
                                       const VadConfig& vad_config)
    : config_(&config), vad_config_(&vad_config) {
  Init();
}

// A reset gives up this object's share, and a stage goes with its last holder. With the DNN chain
// on, endpointer_, filter_stream_ and vad_output_ share one FilterStream, so it lives at least
// until the third of them is reset.
RecognizerFrontend::~RecognizerFrontend() {
  // The stages go in the reverse order of the members.
  endpointer_.reset();
  filter_stream_.reset();
  context_.reset();
  output_.reset();
  vad_output_.reset();
  features_.reset();
  pitch_.reset();
  cmvn_.reset();
  feature_tee_.reset();
  raw_tee_.reset();
  framer_.reset();
}

// Repeats the rule of VadConfig::UsesDnn for a bare type. The two have to change together, or a
// loader that goes by UsesDnn would skip the network check for a chain that is built here.
bool RecognizerFrontend::UseDNNVad(const VadType& type) {
  return type == kDNNBasedVad || type == kCombineDNNAndDecoderBasedVad;
}

void RecognizerFrontend::Init() {
  const FrontendConfig& config = *config_;
  framer_ = std::make_shared<FramerInput>(config.frame_opts);
  // Two tees, because the same rows can have two readers: framed audio goes to the features and to
  // the energy stream, and features go to the main chain and to the voice-activity network.
  raw_tee_ = std::make_shared<TeeStreamDispatcher>(framer_);
  std::shared_ptr<FeatureInterface> base;
  if (config.feature_type == "mfcc") {
    base = std::make_shared<kaldi::Mfcc>(config.mfcc_opts,
                                         raw_tee_->GetNewTeeStream(raw_tee_));
  } else if (config.feature_type == "fbank") {
    base = std::make_shared<kaldi::Fbank>(config.fbank_opts,
                                          raw_tee_->GetNewTeeStream(raw_tee_));
  } else {
    // No frontend exists without an output stage.
    LOG("ERROR") << "Code error: invalid feature type " << config.feature_type;
    KALDI_ERR << "Code error: invalid feature type " << config.feature_type;
  }
  feature_tee_ = std::make_shared<TeeStreamDispatcher>(base);
  std::shared_ptr<FeatureInterface> main_features =
      feature_tee_->GetNewTeeStream(feature_tee_);

  if (config.add_pitch) {
    pitch_ = std::make_shared<PitchInput>(config.pitch_opts,
                                          config.process_pitch_opts);
    auto joined = std::make_shared<AppendStream>(main_features, pitch_);
    // A chunk dropped by either head would join rows of different audio:
    // both branches stop for the rest of the utterance instead.
    std::shared_ptr<FramerInput> framer = framer_;
    std::shared_ptr<PitchInput> pitch = pitch_;
    // The callbacks hold copies of the shared pointers rather than this, so what they count on
    // lives as long as they do.
    joined->TerminateOnDrop([framer] { return framer->NumDroppedChunks(); },
                            [pitch] { return pitch->NumDroppedChunks(); });
    features_ = joined;
  } else {
    features_ = main_features;
  }

  // The filter comes before CMVN and context, so normalization and splicing work on the rows that
  // passed. SetupCmvn has to run second because it reads vad_output_.
  SetupDnnVad(features_);
  SetupCmvn();

  const std::shared_ptr<FeatureInterface>& context_source =
      cmvn_ != nullptr ? cmvn_ : vad_output_;
  // With both options set the error is logged and neither stage is built: context_ stays null and
  // the output falls back to the CMVN stage or to vad_output_.
  if (config.splice_feats && config.add_deltas) {
    LOG("ERROR") << "You cannot supply both --add-deltas and "
                    "--splice-feats options.";
  } else if (config.splice_feats) {
    context_ = std::make_shared<SpliceStream>(config.splice_opts, context_source);
  } else if (config.add_deltas) {
    context_ = std::make_shared<DeltaStream>(config.delta_opts, context_source);
  }

  if (context_ != nullptr) {
    output_ = context_;
  } else if (cmvn_ != nullptr) {
    output_ = cmvn_;
  } else {
    output_ = vad_output_;
  }
  dim_ = output_->Dim();
}

void RecognizerFrontend::SetupDnnVad(
    const std::shared_ptr<FeatureInterface>& features) {
  // Without the DNN chain the features pass through as vad_output_ and endpointer_ is null, so its
  // users have to test it first.
  if (!UseDNNVad(vad_config_->vad_type) || !config_->enable_segmenter) {
    endpointer_.reset();
    vad_output_ = features;
    return;
  }
  const DNNVoiceDetectorConfig& dnn = vad_config_->dnn_voice_detector_config;
  // Taken from the feature tee and not from the argument, which carries extra columns when pitch
  // is on: if 40 base values are joined with 3 of pitch, the filter hands on rows of 43 while the
  // network still gets 40.
  std::shared_ptr<FeatureInterface> vad_features =
      feature_tee_->GetNewTeeStream(feature_tee_);
  // The network's decodable would end the process on rows of another width.
  const int input_dim = VoiceDetectorInputDim(dnn);
  if (input_dim != vad_features->Dim()) {
    KALDI_ERR << "VAD configuration: the voice-activity network takes "
              << input_dim << " values per frame, but the features have "
              << vad_features->Dim();
  }
  auto vad = std::make_shared<DNNBasedVADStream>(dnn, vad_features);
  auto energy =
      std::make_shared<EnergyStream>(raw_tee_->GetNewTeeStream(raw_tee_));
  auto segmenter =
      std::make_shared<SegmenterStreamWithEnergy<DNNBasedVADStream>>(
          *vad_config_->segmenter_config, vad, energy);
  filter_stream_ = std::make_shared<FilterStream>(features, segmenter);
  endpointer_ = filter_stream_;
  vad_output_ = filter_stream_;
}

namespace {

// The file must exist; the loaders end the process on a missing file.
void CheckCmvnFileExists(const std::string& path, const char* what) {
  if (!File::Exists(path)) {
    KALDI_ERR << "Global CMVN " << what << " file " << path
              << " does not exist";
  }
}

}  // namespace

// The statistics file takes precedence; a mean and deviation file named beside it is not read. The
// layouts differ: for features of width 40, statistics are 2 x 41 with the frame count at (0, 40),
// while the other file has exactly 40 columns, means in row 0 and deviations in row 1. With
// neither named, cmvn_ stays null and Init leaves the stage out.
void RecognizerFrontend::SetupCmvn() {
  const FrontendConfig& config = *config_;
  const int dim = vad_output_->Dim();
  if (!config.global_cmvn_stats.empty()) {
    const std::string& path = config.global_cmvn_stats;
    CheckCmvnFileExists(path, "statistics");
    LoadCmnFromArkFile(path, &cmvn_stats_);
    if (cmvn_stats_.NumRows() != 2 || cmvn_stats_.NumCols() != dim + 1) {
      KALDI_ERR << "Global CMVN statistics file " << path << " holds "
                << cmvn_stats_.NumRows() << " x " << cmvn_stats_.NumCols()
                << " statistics; the features need 2 x " << dim + 1;
    }
    const float count = cmvn_stats_(0, dim);
    if (!(count > 1.0f)) {
      KALDI_ERR << "Global CMVN statistics file " << path
                << " has a frame count of " << count << " (above 1 expected)";
    }
    cmvn_ = std::make_shared<BatchCmvnStream>(cmvn_stats_, vad_output_,
                                              config.norm_vars);
  } else if (!config.global_cmvn_mean_vars.empty()) {
    const std::string& path = config.global_cmvn_mean_vars;
    CheckCmvnFileExists(path, "mean and deviation");
    LoadMatrix(path, &cmvn_mean_vars_);
    // Rows beyond the second are accepted and left unused.
    if (cmvn_mean_vars_.NumRows() < 2 || cmvn_mean_vars_.NumCols() != dim) {
      KALDI_ERR << "Global CMVN mean and deviation file " << path << " holds "
                << cmvn_mean_vars_.NumRows() << " x "
                << cmvn_mean_vars_.NumCols()
                << "; the features need at least 2 rows of " << dim;
    }
    // The stage's constructor gets two rows and not the name of their file, so its error is caught
    // here to add the path.
    try {
      cmvn_ = std::make_shared<BatchCmvnStream>(cmvn_mean_vars_.Row(0),
                                                cmvn_mean_vars_.Row(1),
                                                vad_output_);
    } catch (const std::runtime_error& e) {
      KALDI_ERR << "Global CMVN mean and deviation file " << path << ": "
                << e.what();
    }
  }
}

// The cast rests on Init: pitch_ is set in the one branch that makes features_ an AppendStream.
// Changing one without the other would make the cast undefined behaviour.
int64_t RecognizerFrontend::NumDroppedChunks() const {
  if (pitch_ != nullptr) {
    return static_cast<const AppendStream&>(*features_).NumDroppedChunks();
  }
  return framer_->NumDroppedChunks();
}

bool RecognizerFrontend::Read(kaldi::VectorBase<float>* frame) {
  return output_->Read(frame);
}

// Goes straight to the heads of the chain, past output_. Both branches need the same chunks, or
// the joined rows would stop matching in time. Audio is pushed either here or through output_;
// doing both would feed it twice.
void RecognizerFrontend::AcceptWaveform(const kaldi::Vector<float>& wave) {
  framer_->AcceptWaveform(wave);
  if (pitch_ != nullptr) pitch_->AcceptWaveform(wave);
}

int RecognizerFrontend::NumFramesReady() const {
  return output_->NumFramesReady();
}

bool RecognizerFrontend::IsLastFrame(int frame) {
  return output_->IsLastFrame(frame);
}

bool RecognizerFrontend::GetFrame(int frame, kaldi::VectorBase<float>* out) {
  return output_->GetFrame(frame, out);
}

float RecognizerFrontend::FrameShiftInSeconds() const {
  return config_->FrameShiftInSeconds();
}

// Enters at the output stage, unlike AcceptWaveform, and depends on the stages to pass it back to
// the framer and the pitch input.
void RecognizerFrontend::InputFinished() { output_->InputFinished(); }

void RecognizerFrontend::Terminate() { output_->Terminate(); }

}  // namespace zelvar
