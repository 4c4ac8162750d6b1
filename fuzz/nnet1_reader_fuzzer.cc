// Feed-forward (nnet1) networks over arbitrary bytes, text or binary as the
// stream's header says: read, written back in both forms, read again from
// the binary form (the copy must write the same bytes), and run on three rows when its
// dimensions and context are small.

#include <cstdint>
#include <cstdlib>

#include "engine/dnn/nnet-compute.h"
#include "engine/dnn/nnet-nnet.h"
#include "fuzz/fuzz_util.h"
#include "fuzz/token_form.h"
#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace {

// Dimensions and context up to which a network read is also run.
constexpr int32_t kMaxRunDim = 1024;
constexpr int32_t kMaxRunContext = 32;

bool SmallEnoughToRun(const kaldi::Nnet& nnet) {
  if (nnet.LeftContext() < 0 || nnet.RightContext() < 0 ||
      nnet.LeftContext() > kMaxRunContext ||
      nnet.RightContext() > kMaxRunContext) {
    return false;
  }
  for (int32_t i = 0; i < nnet.NumComponents(); ++i) {
    const kaldi::Component& c = nnet.GetComponent(i);
    if (c.InputDim() <= 0 || c.OutputDim() <= 0 ||
        c.InputDim() > kMaxRunDim || c.OutputDim() > kMaxRunDim) {
      return false;
    }
  }
  return true;
}

void Use(const kaldi::Nnet& nnet) {
  zelvar::fuzz::CheckRoundTrip(nnet);
  if (nnet.NumComponents() == 0 || !SmallEnoughToRun(nnet)) return;
  kaldi::Matrix<float> input(3, nnet.InputDim());
  for (int32_t r = 0; r < 3; ++r) {
    for (int32_t c = 0; c < nnet.InputDim(); ++c) {
      input(r, c) = 0.25f * static_cast<float>((r + 1) * (c % 7) - 3);
    }
  }
  kaldi::Matrix<float> output(3, nnet.OutputDim());
  kaldi::NnetComputation(nnet, input, kaldi::Vector<float>(), 1, true,
                         &output);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelvar::fuzz::QuietLog();
  kaldi::Nnet nnet;
  if (zelvar::fuzz::ReadTokenForm(data, size, &nnet)) Use(nnet);
  return 0;
}
