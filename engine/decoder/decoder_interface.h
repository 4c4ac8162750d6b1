// The session decoder interface.
//
// A recognition session owns one decoder at a time and drives it from its
// decoding loop: Decode() again and again, partial hypotheses between
// calls, the final result when the utterance (or a segment in continuous
// decoding) is over. The decoder-based endpointer reads the same decoder's
// frame counts, final cost and trailing silence. All calls of one decoder
// come from the session's decoding thread.
#ifndef ENGINE_DECODER_DECODER_INTERFACE_H_
#define ENGINE_DECODER_DECODER_INTERFACE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/openfst.h"
#include "engine/fstext/lattice-weight.h"

namespace zelvar {

struct Alignment;
struct DecoderResult;

// Arc of the phone-level compact lattices that decoders hand out.
using CompactLatticeArc = kaldi::CompactLatticeArc;

class DecoderInterface {
 public:
  // Answers of Decode(): exactly one at a time.
  enum DecodeStatus : int32_t {
    kInputEnded = 1,  // the decodable's input is complete; utterance over
    kEndpoint = 2,    // the endpointer reports the end of speech
    kContinue = 4,    // nothing detected; call Decode again
    kShortPause = 8,  // a short pause inside the speech; decoding goes on
  };

  virtual ~DecoderInterface();

  // Decodes the frames that are available; one of DecodeStatus.
  virtual int32_t Decode() = 0;
  // The words of the current best path.
  virtual std::string GetBestHypothesis() const = 0;
  // The pronunciation of the last best hypothesis; "" unless overridden.
  virtual std::string GetCurrentBestPhoneSequence() const;
  // Fills the n-best list, confidences and word alignments.
  virtual void GetDecoderResult(DecoderResult* result) const = 0;
  virtual void GetPhoneLevelLattice(
      fst::VectorFst<CompactLatticeArc>* lattice) const = 0;
  // Decoder frames (after subsampling) of this utterance.
  virtual int32_t NumFramesDecoded() const = 0;
  // Decoder frames since the last ForceToGraphStart (or the start).
  virtual int32_t NumFramesDecodedFromForceStart() const = 0;
  // How much worse the best final state is than the best state.
  virtual float FinalRelativeCost() const = 0;
  // Decoder frames of silence at the end of the best path.
  virtual int32_t TrailingSilenceLength() const = 0;
  // Decoder frame at which speech starts in the best path.
  virtual int32_t SpeechStartFrame() const = 0;
  // Keyword spotting: where the first keyword that the best hypothesis
  // names ends on the best path, once the path has gone on past its word
  // (into silence or the next word): the decoder frames up to and including
  // the word's last one, counted as NumFramesDecoded counts, with the
  // keyword's text (as GetBestHypothesis writes it) in `keyword`; 0 while
  // the word still goes on or nothing is named (`keyword` then untouched).
  // Unless overridden: all frames decoded and the whole hypothesis, once
  // the best path ends in silence.
  virtual int32_t KeywordEndFrame(std::string* keyword) const;
  // Switches the endpointing to continuous decoding; ignored unless overridden.
  virtual void SetContinuousDecoding();
  // Forgets a detected endpoint; ignored unless overridden.
  virtual void ResetEndpointStatus();
  // Changes the endpoint silence threshold (frames) while decoding.
  virtual void SetDynamicSilenceThreshold(int32_t threshold) = 0;
  // Restarts the search from the graph's start, keeping the frame position.
  virtual void ForceToGraphStart() = 0;
  // Changes the search beam; ignored unless overridden.
  virtual void SetDynamicBeam(float beam);
  // Query span and weights from a newly computed / the kept best path.
  // Unless overridden: false, and the record is left untouched.
  virtual bool GetFirstPassQueryAlignment(Alignment* alignment);
  virtual bool GetSecondPassQueryAlignment(Alignment* alignment);
  // One record per word of a newly computed / the kept best path; nothing
  // unless overridden.
  virtual void GetFirstPassWordAlignment(std::vector<Alignment>* alignments);
  virtual void GetSecondPassWordAlignment(std::vector<Alignment>* alignments);
  // Context phrases for biasing; ignored unless overridden.
  virtual void SetContext(const std::vector<std::string>& phrases);
};

}  // namespace zelvar

#endif  // ENGINE_DECODER_DECODER_INTERFACE_H_
