/*
 * Pins the sampling hash to fixed values, then checks the sampling threshold, the group names and
 * the records that reach the reporter. The tests change process-wide flags, so each of those holds
 * a FlagSaver that puts the old value back. The last test goes through the real reporter singleton
 * and drains it.
 */
#include "server/pellquist/latency_sampling.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "base/at_exit.h"
#include "server/framework/latency_metrics.h"
#include "server/pellquist/pellquist_flags.h"

namespace zelvar {
namespace {

// Restores a flag's value when the test ends.
template <typename T>
class FlagSaver {
 public:
  // Copies the value at construction, so the saver must be made before the test assigns the flag.
  // The flag must outlive the saver.
  explicit FlagSaver(T* flag) : flag_(flag), saved_(*flag) {}
  ~FlagSaver() { *flag_ = saved_; }

 private:
  T* flag_;
  T saved_;
};

TEST(Fingerprint32WithSeedTest, MatchesReferenceValues) {
  // The longer inputs were hashed once by an independent implementation;
  // they cover a whole block, a block and a tail, and two blocks and a tail
  // with bytes above 0x7f.
  struct Case {
    std::string data;
    uint32_t seed;
    uint32_t hash;
  };
  // The Chinese text is 13 bytes, one block and a tail of one; the "msg-" row is 25 bytes, two
  // blocks and a tail of one. The empty rows run a single Mix and differ only by their seed.
  const Case cases[] = {
      {"abc", kLatencySamplingSeed, 0x437475feu},
      {"\xe4", kLatencySamplingSeed, 0x6e1b8562u},
      {"0123456789ab", kLatencySamplingSeed, 0xfa877a05u},
      {"语音识别1", kLatencySamplingSeed, 0xe44f458au},
      {"msg-\xff\x80" "abcdefghijklmnopqrs", kLatencySamplingSeed, 0x0dc54720u},
      {"", 0, 0xbd49d10du},
      {"", kLatencySamplingSeed, 0x0d46d8e3u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Fingerprint32WithSeed(c.data.data(), c.data.size(), c.seed),
              c.hash)
        << c.data.size() << " bytes";
  }
}

TEST(NeedLatencyMetricsTest, SamplesBelowTheRate) {
  FlagSaver<int32_t> saver(&FLAGS_latency_metrics_rate);
  // "abc" falls into bucket 54.
  FLAGS_latency_metrics_rate = 54;
  EXPECT_FALSE(NeedLatencyMetrics("abc"));
  FLAGS_latency_metrics_rate = 55;
  EXPECT_TRUE(NeedLatencyMetrics("abc"));

  int sampled_at_0 = 0, sampled_at_100 = 0, sampled_at_10 = 0;
  const int ids = 2000;
  for (int i = 0; i < ids; ++i) {
    const std::string id = "msg-" + std::to_string(i);
    FLAGS_latency_metrics_rate = 0;
    sampled_at_0 += NeedLatencyMetrics(id);
    FLAGS_latency_metrics_rate = 100;
    sampled_at_100 += NeedLatencyMetrics(id);
    FLAGS_latency_metrics_rate = 10;
    sampled_at_10 += NeedLatencyMetrics(id);
  }
  EXPECT_EQ(sampled_at_0, 0);
  EXPECT_EQ(sampled_at_100, ids);
  // About one in ten; a wide band, since the hash is fixed.
  EXPECT_GT(sampled_at_10, ids / 20);
  // With 2000 ids the accepted count lies strictly between 100 and 400.
  EXPECT_LT(sampled_at_10, ids / 5);
}

TEST(LatencyMetricsGroupTest, GroupByFlagDictationAndPartial) {
  FlagSaver<std::string> saver(&FLAGS_metric_group);
  struct Case {
    std::string flag;
    bool dictation;
    bool partial;
    std::string group;
  };
  // The rows with "kCar" and dictation show that dictation wins over the flag, while the empty
  // flag falls back to the default group.
  const Case cases[] = {
      {"kVoiceSearch", false, false, "kVoiceSearch"},
      {"kVoiceSearch", false, true, "kVoiceSearchPartial"},
      {"", false, false, "kVoiceSearch"},
      {"kCar", false, true, "kCarPartial"},
      {"kCar", true, false, "kVoiceInput"},
      {"kCar", true, true, "kVoiceInputPartial"},
  };
  for (const Case& c : cases) {
    FLAGS_metric_group = c.flag;
    EXPECT_EQ(LatencyMetricsGroup(c.dictation, c.partial), c.group)
        << c.flag << " " << c.dictation << " " << c.partial;
  }
}

TEST(PushLatencyRecordTest, ReporterReceivesTheRecord) {
  base::AtExitManager exit_manager;
  FlagSaver<std::string> saver(&FLAGS_metric_group);
  FLAGS_metric_group = "kVoiceSearch";
  // Reads the same clock in the same unit as PushLatencyRecord, so the two readings around the
  // pushes bound the record's time stamp.
  const auto now = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const int64_t before = now();
  PushLatencyRecord("key", "m1", false, 850, false);
  PushLatencyRecord("key", "m1", false, 120, true);
  const int64_t after = now();
  const auto records = LatencyMetricsReporter::GetInstance()->Drain();
  // An ASSERT, since the lines below index both records and must not run with fewer.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]->appkey, "key");
  EXPECT_EQ(records[0]->msg_id, "m1");
  EXPECT_EQ(records[0]->latency, 850);
  EXPECT_EQ(records[0]->group, "kVoiceSearch");
  EXPECT_GE(records[0]->create_time_ms, before);
  EXPECT_LE(records[0]->create_time_ms, after);
  EXPECT_EQ(records[1]->latency, 120);
  EXPECT_EQ(records[1]->group, "kVoiceSearchPartial");
}

}  // namespace
}  // namespace zelvar
