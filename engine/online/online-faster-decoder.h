// The HCLG session decoder: a streaming session decoder over a static HCLG
// graph (input labels transition ids, output labels words) on top of the
// lattice-faster online search. Each Decode() call decodes a fixed number
// of frames and answers whether the utterance is over, the speaker pauses,
// or decoding goes on; the search beam follows the measured real-time
// factor; the endpointer is chosen by the frontend's VAD type. Results: the
// partial best text (cached per frame count), n-best texts from the
// determinised lattice, the phone-level lattice and word timings.
// ForceToGraphStart restarts the search at the current frame, so live and
// continuous decoding can go on after a committed piece or a segment end.
//
//   OnlineFasterDecoder decoder(graph, opts, decodable, trans_model, words,
//                               frontend, nullptr, nullptr, false, false,
//                               true, 1);
//   while (decoder.Decode() != DecoderInterface::kInputEnded) {
//     std::string partial = decoder.GetBestHypothesis();
//   }
//   DecoderResult result;
//   decoder.GetDecoderResult(&result);
#ifndef ENGINE_ONLINE_ONLINE_FASTER_DECODER_H_
#define ENGINE_ONLINE_ONLINE_FASTER_DECODER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/decoder/decoder_interface.h"
#include "engine/decoder/lattice-faster-online-decoder.h"
#include "engine/frontend/feature_window.h"
#include "util/const-integer-set.h"
#include "util/parse-options.h"

namespace kaldi {
class DecodableInterface;
class TransitionModel;
}  // namespace kaldi

namespace zelvar {

class ConfidencePredictorInterface;
class EndpointerInterface;
class RecognizerFrontend;
struct SegmenterConfig;
enum VadType : int32_t;

struct OnlineFasterDecoderOpts : public kaldi::LatticeFasterDecoderConfig {
  float rt_min = 0.7f;   // below it the beam grows
  float rt_max = 0.75f;  // above it the beam shrinks
  int32_t silence_detection_interval = 10;  // frames per Decode call
  int32_t inter_utt_sil = 50;               // carried
  int32_t max_utt_length = 1500;            // carried
  int32_t update_interval = 3;              // carried
  float beam_update = 0.01f;
  float max_beam_update = 0.05f;
  bool require_final = true;       // carried
  bool output_partial = false;     // read by the session's decoding loop
  bool output_time_stamp = false;
  int32_t nbest = 1;               // carried

  // The search options first, then the session decoder's own.
  void Register(kaldi::OptionsItf* opts);
};

class OnlineFasterDecoder : public DecoderInterface {
 public:
  // The graph, transition model, word table and frontend must outlive the
  // decoder; the decodable is shared with the session. The confidence
  // predictor is accepted and not used. `segmenter_config` (may be null)
  // and, with `dictation`, the VAD configuration's dictation thresholds go
  // to the endpointer, the latter last. Ends the process for an unsupported
  // VAD type or an unusable silence-phone list of the decoder-based
  // endpointer.
  OnlineFasterDecoder(const fst::Fst<fst::StdArc>& graph,
                      const OnlineFasterDecoderOpts& options,
                      const std::shared_ptr<kaldi::DecodableInterface>& decodable,
                      const kaldi::TransitionModel& transition_model,
                      const fst::SymbolTable& word_symbols,
                      const RecognizerFrontend& frontend,
                      const ConfidencePredictorInterface* confidence_predictor,
                      SegmenterConfig* segmenter_config,
                      bool confidence_enabled, bool dictation,
                      bool silence_detection, int32_t nbest);
  ~OnlineFasterDecoder() override;

  // Decodes up to silence-detection-interval frames, then answers
  // kInputEnded (last frame, endpoint, frame limit, or no surviving token),
  // kShortPause or kContinue. In continuous decoding an endpoint ends the
  // segment only: kEndpoint, and decoding goes on after ForceToGraphStart.
  // Must not be called after it answered kInputEnded for a finished
  // utterance.
  int32_t Decode() override;
  // The text of the current best path, cached per frame count.
  std::string GetBestHypothesis() const override;
  // The word table and the n-best hypotheses of the finished utterance.
  void GetDecoderResult(DecoderResult* result) const override;
  // The utterance's lattice determinised with phones kept apart.
  void GetPhoneLevelLattice(
      fst::VectorFst<CompactLatticeArc>* clat) const override;
  // Decoder frames since the start of the utterance, restarts included.
  int32_t NumFramesDecoded() const override;
  // Decoder frames since the last ForceToGraphStart (or the start).
  int32_t NumFramesDecodedFromForceStart() const override;
  float FinalRelativeCost() const override;
  // Silence frames at the end of the best path (see the .cc file for how
  // a single speech frame inside trailing silence is passed over).
  int32_t TrailingSilenceLength() const override;
  // Where speech starts since the last restart: the decoder frames of the
  // utterance up to and including the first best-path frame whose phone is
  // not silence; 0 while there is none. Without a decoder-based endpointer
  // no phone counts as silence.
  int32_t SpeechStartFrame() const override;
  // The hypothesis' first word, where it ends on the best path once the
  // path has gone on past it. A word whose label sits on the transition
  // that leaves its last phone (keyword graphs name a word where it ends)
  // ends there, and has been passed once the path reads any frame after
  // it; a word named where it begins goes on until the path enters silence
  // or the next named word. When the path does not name that word (yet),
  // as the interface's default. Without a decoder-based endpointer no phone
  // counts as silence.
  int32_t KeywordEndFrame(std::string* keyword) const override;
  // Endpoints end segments instead of the utterance from now on.
  void SetContinuousDecoding() override;
  void ResetEndpointStatus() override;
  // Not provided: warn and do nothing.
  void SetDynamicSilenceThreshold(int32_t threshold) override;
  // Restarts the search from the graph's start state at the current frame:
  // the text found so far is dropped, the frame counts go on, and results
  // and the endpointer afterwards see only the frames decoded since.
  void ForceToGraphStart() override;

  // Builds endpointer_ for the VAD type (frame shift in seconds).
  void SetupEndpointer(const VadType& vad_type,
                       const RecognizerFrontend& frontend,
                       float frame_shift_seconds);
  // The beam for the next frames given the real-time factor of the last
  // call: shrunk or grown by at most max-beam-update, never above the
  // configured beam nor below half of it.
  float UpdateBeam(float beam, float real_time_factor) const;

  // Text of a linear lattice: a blank before each word's symbol (nothing
  // after the blank for an id without one). `weight` (may be null) gets the
  // path's weight.
  std::string GetWordSequence(const kaldi::Lattice& path,
                              fst::LatticeWeightTpl<float>* weight) const;
  // Words of the best path with their start frames (from the utterance
  // start) and durations in decoder frames, in time order; silence before a
  // word is counted into it. False when there is no best token.
  bool GetProximateTimeFrame(std::vector<int32_t>* words,
                             std::vector<int32_t>* start_frames,
                             std::vector<int32_t>* durations) const;
  // Alignment records: start offset + scale * start, duration scale *
  // duration. Inputs of different lengths are reported and read up to the
  // shortest.
  void GetTimeStamp(const std::vector<int32_t>& words,
                    const std::vector<int32_t>& start_frames,
                    const std::vector<int32_t>& durations,
                    std::vector<Alignment>* alignments, int32_t offset,
                    int32_t scale) const;

 protected:
  OnlineFasterDecoderOpts options_;
  FrameOptions frame_options_;
  int32_t status_ = kContinue;
  const fst::SymbolTable* word_symbols_;
  const kaldi::TransitionModel* transition_model_;
  kaldi::ConstIntegerSet<int32_t> silence_phones_;
  std::shared_ptr<kaldi::DecodableInterface> decodable_;
  bool confidence_enabled_;
  int32_t nbest_;
  std::shared_ptr<EndpointerInterface> endpointer_;
  std::unique_ptr<kaldi::LatticeFasterOnlineDecoder> decoder_;
  mutable std::map<int32_t, std::string> hypothesis_cache_;

 private:
  class ShiftedDecodable;

  // Ends the utterance: final pruning, status kInputEnded.
  int32_t Finish();

  // The search reads the session's decodable through this view, which
  // numbers frames from the last restart.
  std::unique_ptr<ShiftedDecodable> search_decodable_;
  // Decoder frames decoded before the last restart.
  int32_t force_start_frame_ = 0;
  bool continuous_ = false;
};

}  // namespace zelvar

#endif  // ENGINE_ONLINE_ONLINE_FASTER_DECODER_H_
