/*
 * Decodes one wave file from the command line and prints the text. OstrelMain parses the flags and
 * turns failures into exit code 1; DecodeWaveform loads the model, reads the samples and runs a
 * single session over them. The model has to come first, because its sample rate decides whether
 * the wave is accepted.
 */
#include "engine/online/ostrel.h"

#include <iostream>
#include <memory>

#include "base/at_exit.h"
#include "base/file/file.h"
#include "base/file/proto_util.h"
#include "base/log_lite.h"
#include "engine/online/morwick.h"
#include "engine/online/recognizer_params.pb.h"
#include "engine/online/vantrel.h"
#include "util/wave_reader.h"

DEFINE_string(wave_file, "", "wave file");
DEFINE_string(morwick_config, "", "morwick config in ascii proto format");
DEFINE_string(morwick_path, "", "morwick path in ascii proto format");

namespace zelvar {

const char kOstrelUsage[] =
    "vantrel.\nUsage: ostrel <--morwick_config=xxx> [options] \n";

void ReadOstrelParams(const std::string& config_path,
                      const std::string& model_path, MorwickParams* params) {
  // Checked before parsing, so a wrong path is reported as a missing config and not as a parse
  // failure.
  CHECK(File::Exists(config_path)) << " morwick_config not exist";
  // The model path stands in for "$model_path" in the config, which lets one config serve models
  // in different directories.
  if (!ReadAndReplaceProto(config_path, "$model_path", model_path, params)) {
    LOG("FATAL") << "Read Proto File Failed!";
  }
}

bool ReadOstrelWave(const std::string& wave_path, int model_samp_freq,
                    kaldi::Vector<float>* samples) {
  kaldi::WaveData wave;
  std::string problem;
  if (!kaldi::ReadWaveFile(wave_path, &wave, &problem)) {
    LOG("ERROR") << "Wave file \"" << wave_path << "\" " << problem;
    return false;
  }
  const int file_samp_freq = static_cast<int>(wave.SampFreq());
  // A model rate of 0 turns the check off. Otherwise the rates must be equal, since nothing here
  // resamples: a 16000 Hz file with an 8000 Hz model returns false.
  if (model_samp_freq != 0 && file_samp_freq != model_samp_freq) {
    LOG("ERROR") << "Wave file \"" << wave_path << "\" has sample rate "
                 << file_samp_freq << " Hz, the model takes "
                 << model_samp_freq << " Hz";
    return false;
  }
  samples->Resize(wave.Data().NumCols());
  // Rows are channels, so a stereo file is decoded from its first channel.
  samples->CopyFromVec(wave.Data().Row(0));
  return true;
}

bool DecodeWaveform(const std::string& wave_path, std::string* text) {
  MorwickParams params;
  ReadOstrelParams(FLAGS_morwick_config, FLAGS_morwick_path, &params);
  std::unique_ptr<Morwick> model(new Morwick(params));

  kaldi::Vector<float> samples;
  if (!ReadOstrelWave(wave_path, model->GetModelSampFreq(), &samples)) {
    return false;  // no session yet; the model goes with `model`
  }

  std::unique_ptr<Vantrel> session(model->createRecognizer());
  // The recording is handed over whole, so a pause inside it should not end the decoding.
  session->DisableSilenceDetection();
  session->StartDecoding();
  session->ReceiveFrames(samples);
  *text = session->FinishDecoding();
  // Sessions borrow the model's parts: the session goes first.
  session.reset();
  // If decoding throws, the locals are destroyed in reverse order of declaration, which also frees
  // the session before the model.
  model.reset();
  return true;
}

int OstrelMain(int argc, char** argv) {
  // Declared first so that it is destroyed last, after the decoding is over.
  base::AtExitManager at_exit_manager;
  SetFlags(kOstrelUsage, &argc, &argv, false);
  std::string text;
  try {
    if (!DecodeWaveform(FLAGS_wave_file, &text)) return 1;
  } catch (const std::exception& e) {
    // A model part that is missing or broken raises the toolkit error while
    // the model loads.
    LOG("ERROR") << e.what();
    return 1;
  }
  std::cout << "Ans is " << text << std::endl;
  return 0;
}

}  // namespace zelvar
