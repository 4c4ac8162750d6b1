// Model configurations over arbitrary bytes: the text form, plain or
// compressed, read with the model-path placeholder replaced, and the plain
// text and binary message readers.

#include <cstdint>
#include <string>

#include "base/file/proto_util.h"
#include "engine/online/recognizer_params.pb.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelvar::fuzz::QuietLog();
  zelvar::fuzz::MemoryFile file(data, size);
  zelvar::MorwickParams params;
  zelvar::ReadAndReplaceProto(file.Path(), "$model_path", "/models", &params);
  params.Clear();
  zelvar::ReadProtoFromTextFile(file.Path(), &params);
  params.Clear();
  zelvar::ReadProtoFromFile(file.Path(), &params);
  return 0;
}
