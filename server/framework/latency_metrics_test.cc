/*
 * Tests the record type, a locally built reporter and the process-wide one. The bound test numbers
 * its records through their latency, so the drained values show both the order and which records
 * were dropped. The last test needs an at-exit manager, because the first GetInstance registers
 * the reporter's deletion with it.
 */
#include "server/framework/latency_metrics.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/at_exit.h"

namespace zelvar {
namespace {

std::unique_ptr<LatencyMetricsRawData> Record(int latency) {
  return std::make_unique<LatencyMetricsRawData>(
      "appkey", "kVoiceSearch", latency, "msg-" + std::to_string(latency),
      1700000000000 + latency);
}

TEST(LatencyMetricsTest, RecordKeepsItsValues) {
  const LatencyMetricsRawData record("key", "kVoiceInputPartial", 420, "m1",
                                     1234567890123);
  EXPECT_EQ(record.appkey, "key");
  EXPECT_EQ(record.group, "kVoiceInputPartial");
  EXPECT_EQ(record.latency, 420);
  EXPECT_EQ(record.msg_id, "m1");
  EXPECT_EQ(record.create_time_ms, 1234567890123);
}

TEST(LatencyMetricsTest, KeepsOrderAndDropsTheOldestPastItsBound) {
  LatencyMetricsReporter reporter;
  const int extra = 5;
  const int total = static_cast<int>(LatencyMetricsReporter::kMaxRecords) + extra;
  for (int i = 0; i < total; ++i) reporter.Push(Record(i));
  // The queue is full here, so a null that was stored would push out one more record and shift the
  // latencies checked below.
  reporter.Push(nullptr);
  EXPECT_EQ(reporter.Size(), LatencyMetricsReporter::kMaxRecords);
  const auto records = reporter.Drain();
  ASSERT_EQ(records.size(), LatencyMetricsReporter::kMaxRecords);
  for (size_t i = 0; i < records.size(); ++i) {
    // Latencies 0 to 10004 were pushed and 0 to 4 dropped, so index 0 holds 5 and the last index,
    // 9999, holds 10004.
    ASSERT_EQ(records[i]->latency, static_cast<int>(i) + extra);
  }
  EXPECT_EQ(reporter.Size(), 0u);
  EXPECT_TRUE(reporter.Drain().empty());
}

TEST(LatencyMetricsTest, ProcessWideReporterOwnsWhatIsPushed) {
  base::AtExitManager exit_manager;
  LatencyMetricsReporter* reporter = LatencyMetricsReporter::GetInstance();
  ASSERT_NE(reporter, nullptr);
  EXPECT_EQ(LatencyMetricsReporter::GetInstance(), reporter);
  reporter->Push(Record(1));
  reporter->Push(Record(2));
  EXPECT_EQ(reporter->Size(), 2u);
  // The records left in it are deleted with it by the at-exit manager.
}

}  // namespace
}  // namespace zelvar
