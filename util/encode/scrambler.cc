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
  std::string out;
  out.reserve(in.size());
  for (char c : in) {
    out.push_back(static_cast<char>(static_cast<uint8_t>(c) * factor));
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
