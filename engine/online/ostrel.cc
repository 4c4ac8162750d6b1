#include "engine/online/ostrel.h"

#include <fstream>

#include "base/file/file.h"
#include "base/file/proto_util.h"
#include "base/log_lite.h"
#include "engine/online/recognizer_params.pb.h"
#include "util/wave_reader.h"

namespace zelvar {

void ReadOstrelParams(const std::string& config_path,
                      const std::string& model_path, MorwickParams* params) {
  CHECK(File::Exists(config_path)) << " morwick_config not exist";
  if (!ReadAndReplaceProto(config_path, "$model_path", model_path, params)) {
    LOG("FATAL") << "Read Proto File Failed!";
  }
}

bool ReadOstrelWave(const std::string& wave_path, int model_samp_freq,
                    kaldi::Vector<float>* samples) {
  std::ifstream is(wave_path, std::ios::in | std::ios::binary);
  if (!is.is_open()) {
    LOG("ERROR") << "Cannot open wave file \"" << wave_path << "\"";
    return false;
  }
  kaldi::WaveData wave;
  if (!wave.Read(is) || wave.Data().NumRows() == 0) {
    LOG("ERROR") << "Cannot read wave file \"" << wave_path
                 << "\" as RIFF/WAVE PCM audio";
    return false;
  }
  const int file_samp_freq = static_cast<int>(wave.SampFreq());
  if (model_samp_freq != 0 && file_samp_freq != model_samp_freq) {
    LOG("ERROR") << "Wave file \"" << wave_path << "\" has sample rate "
                 << file_samp_freq << " Hz, the model takes "
                 << model_samp_freq << " Hz";
    return false;
  }
  samples->Resize(wave.Data().NumCols());
  samples->CopyFromVec(wave.Data().Row(0));
  return true;
}

}  // namespace zelvar
