// The per-utterance acoustic scorer that every decoder reads frame by frame.
//
// A decoder scores frame t only after IsLastFrame(t - 1) answered false:
//
//   for (int t = 0; !decodable->IsLastFrame(t - 1); ++t)
//     for each index i the search needs: decodable->LogLikelihood(t, i);
//
// Implementations: the nnet3 decodable, the DNN decodable, and the
// engine-backed and RNN-T decodables.
#ifndef ENGINE_INTERFACE_DECODABLE_INTERFACE_H_
#define ENGINE_INTERFACE_DECODABLE_INTERFACE_H_

#include <set>

#include "matrix/matrix-common.h"

namespace kaldi {

// Calling contract, on which the decoders, the CLG HMM model and the
// voice-activity stream rely:
//
// - Frames are numbered from 0. GetFrameSubsamplingFactor() tells how many
//   input feature frames one decodable frame spans.
// - IsLastFrame(t - 1) comes before frame t is scored (IsLastFrame(-1) before
//   frame 0). False: frame t is ready. True: t - 1 was the last frame this
//   decodable delivers (input ended, or Terminate() was called). The call may
//   block: it may compute further frames on the calling thread, or wait for
//   a compute thread, while feature reads wait for audio.
// - LogLikelihood(t, index) may ask only the frame of the previous call or the
//   one after it (the first call asks frame 0), and only once
//   IsLastFrame(t - 1) has answered false; implementations keep only the
//   current frame's row, and asking any other frame ends the process.
// - What `index` means belongs to the implementation: a transition id from 1
//   to NumIndices() for the nnet3 decodable, a network output from 0 to
//   NumIndices() - 1 for the DNN decodable.
// - NumFramesReady() is no readiness count: no decodable overrides it, so it
//   answers 0. Use IsLastFrame.
// - Terminate() and the destructor may come from any thread; everything else
//   comes from the one thread that decodes the utterance. After Terminate()
//   a thread waiting in IsLastFrame sees it at its next poll and reports the
//   last frame; frames already computed stay readable.
class DecodableInterface {
 public:
  virtual ~DecodableInterface();

  // The acoustic score of `index` at `frame`: already multiplied by the
  // acoustic scale, with priors applied where the implementation applies
  // them.
  virtual float LogLikelihood(int frame, int index) = 0;

  // Unless overridden: does nothing, and `out` is left untouched.
  virtual void LogLikelihood(int frame, Vector<float>* out);

  // Whether `frame` is the last frame delivered; see the contract above.
  virtual bool IsLastFrame(int frame) = 0;

  // The number of valid indices (transition ids, or network outputs).
  virtual int NumIndices() const = 0;

  // Ends the utterance early; callable from any thread.
  virtual void Terminate() = 0;

  // Unless overridden: 0. Not a count of ready frames.
  virtual int NumFramesReady() const;

  virtual int GetFrameSubsamplingFactor() const = 0;

  // A hint for decodables with a variable batch; ignored unless overridden.
  virtual void UpdateBatchSize(unsigned int batch_size);

  // Hands over the matrix-data pointers that the model owns and all sessions
  // share; ignored unless overridden.
  virtual void SetMatrixCacheData(std::set<void*>* cache);

  // Copies the row of `frame` into `out`. Unless overridden: raises the
  // toolkit error "GetPosterior function is not implemented.".
  virtual void GetPosterior(int frame, VectorBase<float>* out);
};

}  // namespace kaldi

#endif  // ENGINE_INTERFACE_DECODABLE_INTERFACE_H_
