// The demo model: a tiny speech model generated from nothing, whose "speech"
// is tone words. Every stage of recognition does real work on it (frontend,
// network, transition model, decoding graph), yet it is written in about a
// second, deterministically, so a fresh clone can recognise its sample.
//
//   zelvar::demo::WriteDemoModel("/tmp/demo");       // model + sample files
//   const zelvar::demo::Utterance u = zelvar::demo::PlanUtterance(
//       {"alpha", "kilo"}, {0.3, 2.0, 0.3}, 16000.0f);
//   const std::vector<double> freqs =
//       zelvar::demo::ToneFrequencies("/tmp/demo/options.conf");
//   zelvar::demo::WriteWave("/tmp/two.wav", 16000.0f,
//                           {zelvar::demo::RenderUtterance(u, freqs)});
//
// How recognition is made certain. Phone 1 is silence; each tone phone is a
// pure sine at the centre frequency of its own mel bin of the model's
// filterbank, and the tone bins lie three bins apart. The network is one
// affine layer over the log filterbank row followed by a log-softmax. The
// row of a tone's pdf has +kAlpha at its bin and -kAlpha/2 at both
// neighbours: minus half the second difference of the log spectrum, which is
// zero for any level and any linear tilt and large only where the spectrum
// peaks in that bin. The silence row has no weights, only the bias kBeta.
// On the sample, the peak measure of a sounding tone's bin is 3 or more
// (natural-log units), that of any other tone bin 1.6 or less, and in the
// noise floor every bin's stays below 0.9; kBeta / kAlpha = 2 lies between,
// so the planned pdf wins every frame away from tone edges by 4 or more in
// log posterior. The graph's words differ in their tone sequences and none
// is a prefix of another, so a decoder that follows the frames' best pdfs
// can only find the planned words.
#ifndef TESTDATA_DEMO_DEMO_MODEL_H_
#define TESTDATA_DEMO_DEMO_MODEL_H_

#include <cstdint>
#include <string>
#include <vector>

#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace zelvar {
namespace demo {

// ---- The plan. ----

constexpr int32_t kSilencePhone = 1;
// Phones 2 to 5 stay unused: the VAD configuration is built with the default
// silence list "1:2:3:4:5" before the option file is read, so a tone phone
// numbered there would count as silence for the endpointer.
constexpr int32_t kFirstTonePhone = 6;
constexpr int32_t kSilencePdf = 0;

// The filterbank, written to the option file and used for the tone plan.
constexpr float kSampleFrequency = 16000.0f;
constexpr int32_t kNumMelBins = 23;
constexpr float kLowFreq = 20.0f;
constexpr float kHighFreq = 8000.0f;

// Network weights (see the file comment) and decoding options.
constexpr float kAlpha = 4.0f;
constexpr float kBeta = 8.0f;
constexpr float kAcousticScale = 0.1f;
constexpr float kBeam = 12.0f;
// Every phone's one emitting state: self-loop and exit probabilities.
constexpr float kSelfLoopProb = 0.75f;

// Audio.
constexpr double kToneSeconds = 0.15;
constexpr double kRampSeconds = 0.01;
constexpr double kToneAmplitude = 0.3 * 32767.0;  // of 16-bit full scale
constexpr double kNoiseStddev = 10.0;             // 16-bit units
constexpr uint32_t kNoiseSeed = 20240601;

// The mel bins (0-based) of the tones, three apart, in the upper half of the
// filterbank: there the filters are wide against the window's main lobe, so
// a tone's bin stands well above its neighbours, and noise energies, summed
// over many FFT bins, vary little. The first three lie below 4 kHz.
const std::vector<int32_t>& ToneBins();
int32_t NumTones();
inline int32_t TonePhone(int32_t tone) { return kFirstTonePhone + tone; }
inline int32_t TonePdf(int32_t tone) { return 1 + tone; }
inline int32_t NumPdfs() { return 1 + NumTones(); }

struct Word {
  std::string name;            // ASCII letters only
  std::vector<int32_t> tones;  // indexes into ToneBins()
};
// Word ids are positions + 1 (0 is "<eps>"). No tone repeats back to back
// and no word's tones are a prefix of another's.
const std::vector<Word>& Words();
// The id of the named word; 0 when there is none.
int32_t WordId(const std::string& name);
// The sentence of sample.wav.
const std::vector<std::string>& SampleSentence();
// The words of the second channel of the stereo sample.
const std::vector<std::string>& OtherSentence();
// The words of the 8 kHz sample: their tones lie below 4 kHz.
const std::vector<std::string>& NarrowbandSentence();

// The option file's lines, "--name=value" each.
std::vector<std::string> OptionLines();
// Those of the CLG model's option file: the same, then the search beam
// and rescoring on.
std::vector<std::string> ClgOptionLines();
// Centre frequency (Hz) of every tone's mel bin, from the filterbank the
// options file describes.
std::vector<double> ToneFrequencies(const std::string& options_path);

// ---- Audio. ----

// One stretch of an utterance: silence or one tone, in samples.
struct Segment {
  int32_t pdf;    // kSilencePdf or TonePdf(tone)
  int64_t begin;  // first sample
  int64_t end;    // one past the last sample
};

struct Utterance {
  float samp_freq = kSampleFrequency;
  std::vector<Segment> segments;  // consecutive, covering every sample
  int64_t num_samples = 0;
};

// `gaps` holds words.size() + 1 silence lengths in seconds: before the
// first word, between words, after the last. The tones of a word follow
// each other without silence. An unknown word or a wrong number of gaps
// raises the toolkit error.
Utterance PlanUtterance(const std::vector<std::string>& words,
                        const std::vector<double>& gaps, float samp_freq);
// The samples of the plan on the 16-bit scale: raised-cosine ramped sines
// at the tone frequencies over a Gaussian noise floor from a fixed seed.
// `tone_freqs` as ToneFrequencies gives them. A tone at or above half the
// sample rate raises the toolkit error.
kaldi::Vector<float> RenderUtterance(const Utterance& utterance,
                                     const std::vector<double>& tone_freqs,
                                     uint32_t seed = kNoiseSeed);
// Writes 16-bit WAV with one channel per vector; shorter channels are padded
// with zeros. Raises the toolkit error when the file cannot be written.
void WriteWave(const std::string& path, float samp_freq,
               const std::vector<kaldi::Vector<float>>& channels);

// ---- The model directory. ----

// Writes into `dir` (which must exist): acoustic.mdl, graph.fst, words.txt,
// options.conf, vad.conf, morwick.ascii_proto, sample.wav (the sample
// sentence), sample_stereo.wav (the sentence on channel 0, the other words on
// channel 1) and sample_8k.wav (the narrowband sentence at 8 kHz). Also the
// CLG form of the same model: clg_arctypes.bin (the HMM of every phone, arc
// type 1 silence, 2 on the tones in order), clg_lexicon.fst and
// clg_grammar.fst (the cascade of its graph resource), clg_rescorer.arpa (a
// bigram model over the words for the rescorer), options_clg.conf and
// morwick_clg.ascii_proto, which names them with the same acoustic model,
// words and VAD file; and clg_phones.txt, the words' phone-sequence table
// ("id<tab>phones", the tone phones of each word), which the parameter file
// does not name (a host adds it as `phone_sequence_table`). Raises the
// toolkit error on any failure.
void WriteDemoModel(const std::string& dir);
// Writes a variant of acoustic.mdl to `path`: the same network, and a
// transition model whose silence phone, numbered `silence_phone` (not 0 and
// not a tone phone), has `silence_states` emitting states in a row (each
// with a self-loop, listed before the exit, and the silence pdf). Raises the
// toolkit error on any failure.
void WriteDemoAcousticModel(const std::string& path, int32_t silence_states,
                            int32_t silence_phone = kSilencePhone);
// Writes an arc-type file like clg_arctypes.bin to `path`, for the
// transition model of WriteDemoAcousticModel(_, silence_states), its HMM
// arcs labelled with transition ids or, without `transition_ids`, with pdf
// + 1. Raises the toolkit error on any failure.
void WriteDemoClgArcTypes(const std::string& path, int32_t silence_states,
                          bool transition_ids);

// The plan of the sample sentence (sample.wav, channel 0 of the stereo file),
// that of the other words (channel 1 of the stereo file, as long as the
// sample) and that of sample_8k.wav.
Utterance SamplePlan(float samp_freq);
Utterance OtherPlan(float samp_freq);
Utterance NarrowbandPlan();

}  // namespace demo
}  // namespace zelvar

#endif  // TESTDATA_DEMO_DEMO_MODEL_H_
