// Whole model directories with one file replaced (see model_dir.h for the
// input form): each is loaded through the public model class and decodes a
// short sample in a child process with a time and memory limit. A load
// refused with the toolkit error, an utterance decoded or ended with an
// error pass; a child that ends by a signal or an exit, hangs past the time
// limit, or escapes the load with another exception fails the input, as
// does a seed (marked "decodes") that does not decode. An input of another
// form fails the replay of the checked-in corpus and is skipped when
// fuzzing.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/model_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelvar::fuzz;
  Mutant mutant;
  std::string error;
  if (!ParseMutant(std::string(reinterpret_cast<const char*>(data), size),
                   &mutant, &error)) {
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
    return 0;
#else
    std::fprintf(stderr, "not a model-directory input: %s\n", error.c_str());
    std::abort();
#endif
  }
  RunLimits limits;
  limits.seconds = 60;
  const RunResult result = RunMutant(mutant, limits);
  const Outcome sound = FindModelKind(mutant.kind)->decodes
                            ? Outcome::kDecoded
                            : Outcome::kDecodeError;
  const bool failed = IsFinding(result.outcome) ||
                      (mutant.must_decode && result.outcome != sound);
  std::fprintf(stderr, "  %s %s: %s\n", mutant.kind.c_str(),
               mutant.file.c_str(), Describe(result).c_str());
  if (failed) {
    std::fprintf(stderr, "the child's log ends:\n%s\n", result.log_tail.c_str());
    std::abort();
  }
  return 0;
}
