// The filterbank stream: turns frames of raw samples from its source (the
// framer input, directly or through a tee) into log mel filterbank rows, one
// row per frame, computed when asked for.
//
//   auto framer = std::make_shared<zelvar::FramerInput>(opts.window_opts.frame_opts);
//   kaldi::Fbank fbank(opts, framer);
//   fbank.AcceptWaveform(samples);          // host's thread, to the framer
//   kaldi::Vector<float> row(fbank.Dim());  // 23 log mel energies
//   while (fbank.Read(&row)) Use(row);      // decoding thread
//
// Each row: window the frame (dither, DC removal, pre-emphasis, window
// function, zero padding to N), real FFT, power spectrum, mel filters,
// floor at the float epsilon, natural log. With "use-energy" the row starts
// with the sum of squares of the windowed, padded frame (not its log).
#ifndef ENGINE_FRONTEND_FEATURE_FBANK_H_
#define ENGINE_FRONTEND_FEATURE_FBANK_H_

#include <map>
#include <memory>

#include "engine/frontend/feature_interface.h"
#include "engine/frontend/feature_window.h"
#include "engine/frontend/mel_computations.h"
#include "fft/srfft.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace kaldi {

class OptionsItf;

struct FbankOptions {
  zelvar::WindowOptions window_opts;
  MelBanksOptions mel_opts;
  // Put the frame energy in column 0. Needs raw_energy false: the stream
  // stops the process at the first frame when both are set.
  bool use_energy = false;
  float energy_floor = 0.0f;  // absolute floor on the energy when > 0
  bool raw_energy = true;
  // Accepted for option-file compatibility; changes nothing.
  bool htk_compat = false;

  // Registers the window options (frame options first), the mel options,
  // then "use-energy", "energy-floor", "raw-energy" and "htk-compat".
  void Register(OptionsItf* opts);

  // Raises the toolkit error, naming the option and its value, for options
  // the stream cannot compute rows with: window or mel options that fail
  // their Check, a padded frame length that is not a power of two,
  // "use-energy" with "raw-energy", or an energy floor that is not finite.
  void Check() const;
};

class Fbank : public zelvar::FeatureInterface {
 public:
  // Floor on every mel energy before the log: the single-precision epsilon.
  static constexpr float kMelEnergyEspilon = 1.1920929e-07f;
  // Warp factor of the streaming rows.
  static constexpr float kDefaultVtlnWarp = 1.0f;

  // The padded frame length N must be a power of two (a failed CHECK
  // otherwise: "round-to-power-of-two" off with 400-sample frames stops the
  // process). Mel options are checked when the first row is computed.
  Fbank(const FbankOptions& opts,
        const std::shared_ptr<zelvar::FeatureInterface>& source);
  ~Fbank() override;

  // Number of mel bins, plus one with "use-energy".
  int Dim() const override;
  bool Read(VectorBase<float>* frame) override;
  void AcceptWaveform(const Vector<float>& wave) override;
  void AcceptWaveformInShorts(const short* data, int num_samples) override;
  int NumFramesReady() const override;
  bool IsLastFrame(int frame) override;
  // Row `frame`, computed from the source's frame `frame` (which must be
  // exactly one frame of samples). False, with `feat` untouched, when the
  // source cannot give the frame. Moves the read cursor on by one when
  // `frame` is at or past it. Bad mel options throw the toolkit error here.
  bool GetFrame(int frame, VectorBase<float>* feat) override;
  float FrameShiftInSeconds() const override;
  float GetLatency(long frame) const override;
  void InputFinished() override;
  void Terminate() override;

  // Batch form: one row per whole frame of `wave` (frames lie inside the
  // audio). With no whole frame, logs a warning and leaves `output` empty.
  // `wave_remainder`, when given, receives the samples after the last whole
  // frame.
  void Compute(const VectorBase<float>& wave, float vtln_warp,
               Matrix<float>* output, Vector<float>* wave_remainder);
  // Fills row `frame` of `output` from frame `frame` of `wave`.
  void ComputeFrame(const VectorBase<float>& wave, int frame, float vtln_warp,
                    Matrix<float>* output);
  // The filters for a warp factor, fetched on first use from the filters
  // shared by streams of the same options (GetSharedMelBanks) and kept for
  // the stream's life. A construction error propagates and nothing is kept.
  const MelBanks* GetMelBanks(float vtln_warp);

 private:
  // Computes the row of frame `frame` of `wave` into `row` (Dim() values).
  void ComputeRow(const VectorBase<float>& wave, int frame, float vtln_warp,
                  VectorBase<float>* row);

  std::shared_ptr<zelvar::FeatureInterface> source_;
  // Orders warp factors by value and puts NaN after every number, so that
  // a NaN factor gets filters of its own instead of matching another key.
  struct WarpLess {
    bool operator()(float a, float b) const {
      return a < b || (b != b && a == a);
    }
  };
  // The filters of the first warp factor asked for (the streaming rows' only
  // one) sit outside the map, so that a stream's first row allocates nothing
  // once its options' filters are shared.
  float first_warp_ = 0.0f;
  std::shared_ptr<const MelBanks> first_mel_banks_;
  std::map<float, std::shared_ptr<const MelBanks>, WarpLess> mel_banks_;
  std::unique_ptr<zelvar::Window> window_;
  std::unique_ptr<SplitRadixRealFft<float>> srfft_;
  FbankOptions opts_;
  int next_frame_ = 0;

  // Scratch reused for every row, so that a row allocates nothing.
  Vector<float> samples_;       // the source's frame
  Vector<float> fft_frame_;     // N windowed samples, then their spectrum
  Vector<float> mel_energies_;  // one per mel bin
};

}  // namespace kaldi

#endif  // ENGINE_FRONTEND_FEATURE_FBANK_H_
