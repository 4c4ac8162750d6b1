// String-map model files over arbitrary bytes: the whole input is a model,
// opened from memory and from a file. A map that opens answers the exact,
// key-id, predictive and common-prefix lookups for a few fixed keys and for
// pieces of the input itself; every answer must be a found or a not found.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "util/string/string_map.h"

namespace {

void Use(const zelvar::StringMap& map, const std::string& input) {
  std::vector<std::string> keys = {"",         "a",           "ab", "BEI",
                                   "BEI JING", "BEI JING XI", "北"};
  for (size_t length : {size_t{1}, size_t{4}, size_t{12}}) {
    if (input.size() >= length) keys.push_back(input.substr(input.size() - length));
  }
  for (const std::string& key : keys) {
    std::string value;
    const bool found = map.Find(key, &value);
    size_t id = 0;
    // A key whose value is found has a key id.
    if (found && !map.FindKeyID(key, &id)) std::abort();
    std::vector<std::string> values;
    map.PredictiveSearch(key, &values);
    map.CommonPrefixSearch(key, &values);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelvar::fuzz::QuietLog();
  const std::string input(reinterpret_cast<const char*>(data), size);
  zelvar::StringMap from_memory;
  if (from_memory.OpenModelContent(input)) Use(from_memory, input);
  zelvar::fuzz::MemoryFile file(data, size);
  zelvar::StringMap from_file;
  if (from_file.OpenModelFile(file.Path())) Use(from_file, input);
  return 0;
}
