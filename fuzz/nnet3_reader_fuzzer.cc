// nnet3 networks over arbitrary bytes, text or binary as the stream's
// header says: read, written back in both forms, read again from the binary
// form (the copy must write the same bytes), and, for a simple network ("input" to
// "output") of small dimensions and context, compiled and run on a few rows.

#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "engine/nnet3/nnet-compile.h"
#include "engine/nnet3/nnet-compute.h"
#include "engine/nnet3/nnet-nnet.h"
#include "engine/nnet3/nnet-utils.h"
#include "fuzz/fuzz_util.h"
#include "fuzz/token_form.h"
#include "matrix/kaldi-matrix.h"

namespace {

using kaldi::nnet3::Nnet;

// Dimensions and context up to which a network read is also run.
constexpr int32_t kMaxRunDim = 256;
constexpr int32_t kMaxRunContext = 16;
constexpr int32_t kFrames = 3;

void Run(const Nnet& nnet) {
  if (!kaldi::nnet3::IsSimpleNnet(nnet)) return;
  const int32_t input_dim = nnet.InputDim("input");
  const int32_t output_dim = nnet.OutputDim("output");
  if (input_dim <= 0 || input_dim > kMaxRunDim || output_dim <= 0 ||
      output_dim > kMaxRunDim) {
    return;
  }
  int32_t left = 0;
  int32_t right = 0;
  kaldi::nnet3::ComputeSimpleNnetContext(nnet, &left, &right);
  if (left < 0 || right < 0 || left > kMaxRunContext ||
      right > kMaxRunContext) {
    return;
  }
  kaldi::nnet3::ComputationRequest request;
  request.inputs.emplace_back("input", -left, kFrames + right);
  request.outputs.emplace_back("output", 0, kFrames);
  kaldi::nnet3::NnetComputation computation;
  kaldi::nnet3::Compiler compiler(request, nnet);
  compiler.CreateComputation(kaldi::nnet3::CompilerOptions(),
                             kaldi::NnetCacheOpt(), &computation);
  computation.ComputeCudaIndexes();
  kaldi::Matrix<float> input(left + kFrames + right, input_dim);
  for (int32_t r = 0; r < input.NumRows(); ++r) {
    for (int32_t c = 0; c < input_dim; ++c) {
      input(r, c) = 0.125f * static_cast<float>((r + 2) * (c % 5) - 4);
    }
  }
  kaldi::nnet3::NnetComputer computer(kaldi::nnet3::NnetComputeOptions(),
                                      computation, nnet, nullptr);
  computer.AcceptInput("input", &input);
  computer.Forward();
  kaldi::Matrix<float> output;
  computer.GetOutputDestructive("output", &output);
  if (output.NumRows() != kFrames || output.NumCols() != output_dim) {
    std::abort();
  }
}

void Use(const Nnet& nnet) {
  zelvar::fuzz::CheckRoundTrip(nnet);
  Run(nnet);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelvar::fuzz::QuietLog();
  Nnet nnet;
  if (!zelvar::fuzz::ReadTokenForm(data, size, &nnet)) return 0;
  try {
    Use(nnet);
  } catch (const std::exception&) {
    // The toolkit error of a network whose output cannot be computed.
  }
  return 0;
}
