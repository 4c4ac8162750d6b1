// The steps of the single-file recognizer `ostrel` that come before and
// around the model: reading the model parameters named on its command line,
// and reading the wave file whose channel 0 it recognises.
//
//   zelvar::MorwickParams params;
//   zelvar::ReadOstrelParams(FLAGS_morwick_config, FLAGS_morwick_path,
//                            &params);               // ends the process on failure
//   ... load the model ...
//   kaldi::Vector<float> samples;
//   if (!zelvar::ReadOstrelWave(FLAGS_wave_file, model_rate, &samples)) ...
#ifndef ENGINE_ONLINE_OSTREL_H_
#define ENGINE_ONLINE_OSTREL_H_

#include <string>

#include "matrix/kaldi-vector.h"

namespace zelvar {

class MorwickParams;

// Reads the text-form model parameters at `config_path` with every
// "$model_path" replaced by `model_path`; the message's own model_path field
// keeps the value the file gives. A missing file (an empty name included)
// fails a check whose message ends with "morwick_config not exist"; a file
// that cannot be read or parsed ends the process with FATAL
// "Read Proto File Failed!".
void ReadOstrelParams(const std::string& config_path,
                      const std::string& model_path, MorwickParams* params);

// Reads the wave file and copies its channel 0 into `samples`. A wave that
// cannot be recognised is an error, not an empty answer: false after an
// ERROR naming the file when it cannot be opened or read as a RIFF/WAVE PCM
// file, and when `model_samp_freq` is not 0 and differs from the file's
// rate (the session takes audio at the model's rate and has no resampler).
bool ReadOstrelWave(const std::string& wave_path, int model_samp_freq,
                    kaldi::Vector<float>* samples);

}  // namespace zelvar

#endif  // ENGINE_ONLINE_OSTREL_H_
