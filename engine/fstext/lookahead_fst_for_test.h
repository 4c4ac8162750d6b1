// Test support: writes a library look-ahead FST in the 16-bit file form
// (the system reads such files but writes none). The library writes its own
// 32-bit form, which is then narrowed field by field.
#ifndef ENGINE_FSTEXT_LOOKAHEAD_FST_FOR_TEST_H_
#define ENGINE_FSTEXT_LOOKAHEAD_FST_FOR_TEST_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include "base/openfst.h"
#include "engine/fstext/const_fst_io.h"
#include "engine/fstext/fst_for_test.h"

namespace zelvar {
namespace fst_test {

class LookAheadNarrower {
 public:
  LookAheadNarrower(std::istream* in, std::string* out) : in_(in), out_(out) {}

  template <typename T>
  T Copy() {
    T value{};
    in_->read(reinterpret_cast<char*>(&value), sizeof(T));
    Put<T>(out_, value);
    return value;
  }

  // An `int` field as 16 bits; -1 (none) becomes 65535.
  void Narrow() {
    int32_t value = 0;
    in_->read(reinterpret_cast<char*>(&value), sizeof(value));
    EXPECT_TRUE(value >= -1 && value < 65535) << value;
    Put<uint16_t>(out_, value == -1 ? 65535 : static_cast<uint16_t>(value));
  }

  void Reachability() {
    Copy<bool>();  // reach_input
    if (Copy<bool>()) {
      const int64_t pairs = Copy<int64_t>();
      for (int64_t i = 0; i < 2 * pairs; ++i) Narrow();
    }
    Narrow();  // final label
    const int64_t sets = Copy<int64_t>();
    for (int64_t s = 0; s < sets; ++s) {
      const int64_t intervals = Copy<int64_t>();
      for (int64_t i = 0; i < 2 * intervals; ++i) Narrow();
      Narrow();  // count
    }
  }

 private:
  std::istream* in_;
  std::string* out_;
};

// The 16-bit file of a look-ahead FST of one of the library's three types.
inline std::string NarrowLookAheadFile(const fst::StdFst& lookahead) {
  std::stringstream wide;
  EXPECT_TRUE(lookahead.Write(wide, fst::FstWriteOptions("wide")));
  std::string out;
  fst::FstHeader header;
  EXPECT_TRUE(header.Read(wide, "wide"));
  std::ostringstream header_bytes;
  header.Write(header_bytes, "narrow");
  out += header_bytes.str();
  LookAheadNarrower narrower(&wide, &out);
  narrower.Copy<int32_t>();  // add-on magic number
  std::unique_ptr<fst::ConstFst<fst::StdArc>> inner(
      fst::ConstFst<fst::StdArc>::Read(wide, fst::FstReadOptions("wide")));
  EXPECT_NE(inner, nullptr);
  std::ostringstream inner_bytes;
  EXPECT_TRUE(WriteConstFst<fst::StdArc>(*inner, inner_bytes,
                                         fst::FstWriteOptions("narrow")));
  out += inner_bytes.str();
  const bool label_data = lookahead.Type() != "arc_lookahead";
  if (narrower.Copy<bool>()) {
    for (int side = 0; side < 2; ++side) {
      if (narrower.Copy<bool>() && label_data) narrower.Reachability();
    }
  }
  EXPECT_EQ(wide.peek(), std::char_traits<char>::eof());
  return out;
}

}  // namespace fst_test
}  // namespace zelvar

#endif  // ENGINE_FSTEXT_LOOKAHEAD_FST_FOR_TEST_H_
