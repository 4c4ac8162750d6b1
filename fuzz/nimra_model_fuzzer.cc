// The neural-network engine's model files over arbitrary bytes: the input
// is a model file, loaded from a seekable stream as a model class embeds
// it (graph read and finalised, a pool of one interpreter), then an
// interpreter is borrowed, prepared and reset as a model does at load,
// with the engine's checks throwing as they do while a model file loads.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "fuzz/fuzz_util.h"
#include "nimra/core/model_session.h"
#include "nimra/utils/logging.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelvar::fuzz::QuietLog();
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  std::unique_ptr<zelvar::nimra::ModelSession> session;
  zelvar::nimra::ScopedThrowingChecks checks_throw;
  if (zelvar::fuzz::Refused([&] {
        session = std::make_unique<zelvar::nimra::ModelSession>(in, 1);
      })) {
    return 0;
  }
  if (session->pool_size() != 1) std::abort();
  zelvar::fuzz::Refused([&] {
    std::shared_ptr<zelvar::nimra::Interpreter> interpreter =
        session->pool()->Pop();
    interpreter->Prepare();
    interpreter->Reset();
  });
  return 0;
}
