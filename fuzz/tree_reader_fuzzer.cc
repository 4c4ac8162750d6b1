// Decision trees over arbitrary bytes, text or binary as the stream's
// header says; the first byte chooses an event map (0) or the context model
// around one (1). A tree that is read is written back and read again (the
// copy must write the same bytes) and asked for the answers of a few events
// (or the pdfs of a few phone windows).

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/tree/context-dep.h"
#include "engine/tree/event-map.h"
#include "fuzz/fuzz_util.h"
#include "util/io-funcs.h"

namespace {

std::string WrittenMap(kaldi::EventMap* map, bool binary) {
  std::ostringstream os;
  kaldi::EventMap::Write(os, binary, map);
  return os.str();
}

std::string WrittenContext(const kaldi::ContextDependency& context,
                           bool binary) {
  std::ostringstream os;
  context.Write(os, binary);
  return os.str();
}

void UseMap(kaldi::EventMap* map) {
  for (const bool binary : {false, true}) {
    const std::string bytes = WrittenMap(map, binary);
    std::istringstream is(bytes);
    std::unique_ptr<kaldi::EventMap> copy(kaldi::EventMap::Read(is, binary));
    if (WrittenMap(copy.get(), binary) != bytes) std::abort();
  }
  if (map == nullptr) return;
  for (int32_t pdf_class = -1; pdf_class <= 2; ++pdf_class) {
    for (int32_t phone = 0; phone <= 3; ++phone) {
      const kaldi::EventType event = {{-1, pdf_class}, {0, phone}, {1, phone}};
      kaldi::EventAnswerType answer;
      map->Map(event, &answer);
      std::vector<kaldi::EventAnswerType> answers;
      map->MultiMap(event, &answers);
    }
  }
}

void UseContext(const kaldi::ContextDependency& context) {
  for (const bool binary : {false, true}) {
    const std::string bytes = WrittenContext(context, binary);
    std::istringstream is(bytes);
    kaldi::ContextDependency copy;
    copy.Read(is, binary);
    if (WrittenContext(copy, binary) != bytes) std::abort();
  }
  context.NumPdfs();
  // A model read without a tree ("ToPdf NULL") has no pdfs to compute.
  if (WrittenContext(context, false).find(" ToPdf NULL ") !=
      std::string::npos) {
    return;
  }
  const int32_t width = context.ContextWidth();
  if (width < 1 || width > 5) return;
  for (int32_t phone = 0; phone <= 3; ++phone) {
    const std::vector<int32_t> window(width, phone);
    for (int32_t pdf_class = 0; pdf_class <= 2; ++pdf_class) {
      int32_t pdf = 0;
      context.Compute(window, pdf_class, &pdf);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelvar::fuzz::QuietLog();
  if (size == 0) return 0;
  const bool context_model = data[0] % 2 == 1;
  std::istringstream is(
      std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  bool binary = false;
  if (!kaldi::InitInputStream(is, &binary)) return 0;
  std::unique_ptr<kaldi::EventMap> map;
  kaldi::ContextDependency context;
  const bool refused = zelvar::fuzz::Refused([&] {
    if (context_model) {
      context.Read(is, binary);
    } else {
      map.reset(kaldi::EventMap::Read(is, binary));
    }
  });
  if (refused) return 0;
  if (context_model) {
    UseContext(context);
  } else {
    UseMap(map.get());
  }
  return 0;
}
