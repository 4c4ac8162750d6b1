// Helpers for the harnesses of models in the toolkit's token form (text or
// binary, told apart by the stream's header): reading one from the fuzz
// input and checking that the binary form reads back to the same bytes.
#ifndef FUZZ_TOKEN_FORM_H_
#define FUZZ_TOKEN_FORM_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "fuzz/fuzz_util.h"
#include "util/io-funcs.h"

namespace zelvar {
namespace fuzz {

// Reads `model` (Read(std::istream&, bool binary)) from the bytes; false
// when they have no valid header or the reader refused them.
template <class Model>
bool ReadTokenForm(const uint8_t* data, size_t size, Model* model) {
  std::istringstream is(std::string(reinterpret_cast<const char*>(data), size));
  bool binary = false;
  return kaldi::InitInputStream(is, &binary) &&
         !Refused([&] { model->Read(is, binary); });
}

template <class Model>
std::string WrittenTokenForm(const Model& model, bool binary) {
  std::ostringstream os;
  model.Write(os, binary);
  return os.str();
}

// Writes the model in both forms and reads the binary one into a new model,
// which must write the same bytes (the binary form holds every value
// exactly; the text form need not). Aborts otherwise.
template <class Model>
void CheckRoundTrip(const Model& model) {
  WrittenTokenForm(model, false);
  const std::string bytes = WrittenTokenForm(model, true);
  std::istringstream is(bytes);
  Model copy;
  copy.Read(is, true);
  if (WrittenTokenForm(copy, true) != bytes) std::abort();
}

}  // namespace fuzz
}  // namespace zelvar

#endif  // FUZZ_TOKEN_FORM_H_
