// The single-file recognizer `ostrel`: loads a model from a text-form
// parameter file, opens one session, pushes the whole channel 0 of one wave
// file to it as a single utterance with silence detection off, and prints
// the final text as the one line "Ans is <text>" on standard output. Every
// log line goes to standard error.
//
//   ostrel --morwick_config=model/morwick.ascii_proto --morwick_path=model
//          --wave_file=audio.wav
//
// The program's steps are functions of this unit, so that main stays thin
// and tests call them one by one. The flags `wave_file`, `morwick_config`
// and `morwick_path` are defined here: the unit belongs to the program (and
// its test), not to the directory's library.
#ifndef ENGINE_ONLINE_OSTREL_H_
#define ENGINE_ONLINE_OSTREL_H_

#include <string>

#include "base/flags_lite.h"
#include "matrix/kaldi-vector.h"

DECLARE_string(wave_file);
DECLARE_string(morwick_config);
DECLARE_string(morwick_path);

namespace zelvar {

class MorwickParams;

// The usage text given to SetFlags: a title line, then the usage line.
extern const char kOstrelUsage[];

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
// ERROR naming the file and saying what is wrong (kaldi::ReadWaveFile: it
// does not exist, cannot be opened, is not a wave, or is a wave the strict
// reader refuses), and when `model_samp_freq` is not 0 and differs from the
// file's rate (the session takes audio at the model's rate and has no
// resampler).
bool ReadOstrelWave(const std::string& wave_path, int model_samp_freq,
                    kaldi::Vector<float>* samples);

// Recognises one wave file with the model the flags name: reads the
// parameters (ReadOstrelParams over morwick_config and morwick_path), loads
// the model, reads the wave (ReadOstrelWave at the model's rate), and
// decodes it in one session as one utterance with silence detection off;
// the session reports its events to the default handler. True with the
// final text in `text`; false, with nothing decoded, when the wave is
// unusable (the model is deleted before returning).
bool DecodeWaveform(const std::string& wave_path, std::string* text);

// The program: parses the flags (keeping them in argv; --help shows the
// usage and ends with status 1), decodes FLAGS_wave_file and prints
// "Ans is " + text + "\n". Returns the exit status: 0, or 1 when the wave is
// unusable or a model part cannot be loaded (the toolkit error's text is
// logged at ERROR; nothing is printed).
int OstrelMain(int argc, char** argv);

}  // namespace zelvar

#endif  // ENGINE_ONLINE_OSTREL_H_
