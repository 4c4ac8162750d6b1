/*
 * Decides by a hash of the message id whether an utterance is measured, and builds the latency
 * records for the reporter. The hash consumes 12-byte blocks and then a tail, mixing three 32-bit
 * words as it goes. Sampling needs no stored state, because the same id and rate give the same
 * answer.
 */
#include "server/pellquist/latency_sampling.h"

#include <chrono>
#include <memory>

#include "server/framework/latency_metrics.h"
#include "server/pellquist/pellquist_flags.h"

namespace zelvar {
namespace {

// The byte at `p` as a signed char widened to 32 bits.
inline uint32_t SignedByte(const char* p) {
  // The widening copies the sign bit: byte 0xe4 is -28 and becomes 0xffffffe4, not 0x000000e4.
  return static_cast<uint32_t>(
      static_cast<int32_t>(static_cast<signed char>(*p)));
}

// Lowest byte first. The parts are added, not or-ed, so the sign bits of a high byte carry into
// the bytes above: ff 00 00 00 gives 0xffffffff.
inline uint32_t Word(const char* p) {
  return SignedByte(p) + (SignedByte(p + 1) << 8) + (SignedByte(p + 2) << 16) +
         (SignedByte(p + 3) << 24);
}

// Relies on unsigned arithmetic wrapping modulo 2^32. The order of the steps and the shift counts
// determine the hash, so changing either moves ids to other buckets.
inline void Mix(uint32_t& a, uint32_t& b, uint32_t& c) {
  a -= b; a -= c; a ^= c >> 13;
  b -= c; b -= a; b ^= a << 8;
  c -= a; c -= b; c ^= b >> 13;
  a -= b; a -= c; a ^= c >> 12;
  b -= c; b -= a; b ^= a << 16;
  c -= a; c -= b; c ^= b >> 5;
  a -= b; a -= c; a ^= c >> 3;
  b -= c; b -= a; b ^= a << 10;
  c -= a; c -= b; c ^= b >> 15;
}

}  // namespace

uint32_t Fingerprint32WithSeed(const char* data, size_t length,
                               uint32_t seed) {
  uint32_t a = 0x9e3779b9;
  uint32_t b = 0x9e3779b9;
  uint32_t c = seed;
  size_t left = length;
  const char* p = data;
  while (left >= 12) {
    a += Word(p);
    b += Word(p + 4);
    c += Word(p + 8);
    Mix(a, b, c);
    p += 12;
    left -= 12;
  }
  c += static_cast<uint32_t>(length);
  // The lowest byte of c is taken by the length.
  switch (left) {
    // Each case falls through to the lower ones: with 14 bytes, 2 are left after one block, so
    // case 2 adds p[1] << 8 and case 1 adds p[0], both to a.
    case 11: c += SignedByte(p + 10) << 24; [[fallthrough]];
    case 10: c += SignedByte(p + 9) << 16; [[fallthrough]];
    case 9: c += SignedByte(p + 8) << 8; [[fallthrough]];
    case 8: b += SignedByte(p + 7) << 24; [[fallthrough]];
    case 7: b += SignedByte(p + 6) << 16; [[fallthrough]];
    case 6: b += SignedByte(p + 5) << 8; [[fallthrough]];
    case 5: b += SignedByte(p + 4); [[fallthrough]];
    case 4: a += SignedByte(p + 3) << 24; [[fallthrough]];
    case 3: a += SignedByte(p + 2) << 16; [[fallthrough]];
    case 2: a += SignedByte(p + 1) << 8; [[fallthrough]];
    case 1: a += SignedByte(p); [[fallthrough]];
    default: break;
  }
  Mix(a, b, c);
  return c;
}

bool NeedLatencyMetrics(const std::string& msg_id) {
  const uint32_t bucket =
      Fingerprint32WithSeed(msg_id.data(), msg_id.size(), kLatencySamplingSeed) %
      100u;
  // The bucket is 0..99, so rate 0 samples nothing and 100 everything. The signed comparison keeps
  // a negative rate from turning into a huge unsigned one.
  return static_cast<int64_t>(bucket) < FLAGS_latency_metrics_rate;
}

std::string LatencyMetricsGroup(bool dictation, bool partial) {
  std::string group =
      FLAGS_metric_group.empty() ? "kVoiceSearch" : FLAGS_metric_group;
  // Dictation replaces even a configured group: flag "kCar" with dictation and partial gives
  // "kVoiceInputPartial".
  if (dictation) group = "kVoiceInput";
  if (partial) group += "Partial";
  return group;
}

void PushLatencyRecord(const std::string& appkey, const std::string& msg_id,
                       bool dictation, int latency, bool partial) {
  const int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count();
  LatencyMetricsReporter::GetInstance()->Push(
      std::make_unique<LatencyMetricsRawData>(
          appkey, LatencyMetricsGroup(dictation, partial), latency, msg_id,
          now_ms));
}

}  // namespace zelvar
