#include "util/encode/scrambler.h"

#include <cstdint>

namespace zelvar {
namespace {

// Files written by one factor pair can only be read with the same pair: these
// values are part of the file format.
constexpr uint8_t kScrambleFactor = 0xA7;
constexpr uint8_t kUnscrambleFactor = 0x17;
static_assert(static_cast<uint8_t>(kScrambleFactor * kUnscrambleFactor) == 1,
              "the two factors must be inverse modulo 256");

std::string MultiplyBytes(const std::string& in, uint8_t factor) {
  std::string out(in.size(), '\0');
  const uint8_t* src = reinterpret_cast<const uint8_t*>(in.data());
  uint8_t* dst = reinterpret_cast<uint8_t*>(&out[0]);
  for (size_t i = 0; i < in.size(); ++i) {
    dst[i] = static_cast<uint8_t>(src[i] * factor);
  }
  return out;
}

}  // namespace

std::string Encrypt(const std::string& text) {
  return MultiplyBytes(text, kScrambleFactor);
}

std::string Decrypt(const std::string& data) {
  return MultiplyBytes(data, kUnscrambleFactor);
}

}  // namespace zelvar
