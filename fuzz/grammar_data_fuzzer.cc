// The grammar compiler's data files over arbitrary bytes. The first byte
// modulo five chooses the reader of the rest: 0 a dictionary, 1 a scrambled
// dictionary, 2 a homophone table, 3 a compressed phone-sequence table, 4 a
// compressed symbol table. A dictionary holds no more entries than the
// input has lines.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/openfst.h"
#include "fuzz/fuzz_util.h"
#include "grammar/grammar_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelvar::fuzz::QuietLog();
  if (size == 0) return 0;
  const int kind = data[0] % 5;
  zelvar::fuzz::MemoryFile file(data + 1, size - 1);
  using zelvar::GrammarUtil;
  zelvar::fuzz::Refused([&] {
    switch (kind) {
      case 0:
      case 1: {
        zelvar::PronunciationDict dict;
        GrammarUtil::LoadDict(file.Path(), kind == 1, &dict);
        if (kind == 0 && dict.size() > size) std::abort();
        break;
      }
      case 2: {
        zelvar::HomophoneTable table;
        GrammarUtil::LoadHomo(file.Path(), &table);
        if (table.size() > size) std::abort();
        break;
      }
      case 3:
        GrammarUtil::LoadPhoneSequence(file.Path(), true);
        break;
      default:
        GrammarUtil::LoadEncodedSymbolTable(file.Path());
        break;
    }
  });
  return 0;
}
