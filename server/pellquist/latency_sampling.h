// Which utterances the websocket handler samples for latency metrics, and
// the latency records it hands to the process-wide reporter.
//
//   need_metrics = zelvar::NeedLatencyMetrics(msg_id);   // at START
//   ...
//   zelvar::PushLatencyRecord(appkey, msg_id, dictation, latency, false);
#ifndef SERVER_PELLQUIST_LATENCY_SAMPLING_H_
#define SERVER_PELLQUIST_LATENCY_SAMPLING_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace zelvar {

// The seed of the sampling hash.
constexpr uint32_t kLatencySamplingSeed = 0xfd12deff;

// The golden-ratio (lookup2) hash of `length` bytes with `seed`. Every byte
// is taken as a signed char, sign-extended to 32 bits, before it is shifted
// and added, and the length enters modulo 2^32; the hash values depend on
// both.
uint32_t Fingerprint32WithSeed(const char* data, size_t length, uint32_t seed);

// True when the utterance of `msg_id` is sampled: its hash modulo 100 is
// below the flag `latency_metrics_rate`. An id is always sampled the same
// way.
bool NeedLatencyMetrics(const std::string& msg_id);

// The metric group of a record: the flag `metric_group` ("kVoiceSearch"
// when it is empty), "kVoiceInput" for dictation, with "Partial" appended
// for the latency of the first partial result.
std::string LatencyMetricsGroup(bool dictation, bool partial);

// Makes a record of `latency` milliseconds stamped with the wall-clock time
// and pushes it into the process-wide latency reporter, which owns it.
void PushLatencyRecord(const std::string& appkey, const std::string& msg_id,
                       bool dictation, int latency, bool partial);

}  // namespace zelvar

#endif  // SERVER_PELLQUIST_LATENCY_SAMPLING_H_
