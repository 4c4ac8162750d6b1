// The websocket session handler. BM_HandlerAudioMessage: its own cost per
// 100 ms audio message, over a session that takes the audio and does nothing
// with it, driven through its queue on the benchmark's thread (no network);
// each iteration is one utterance: START, 100 binary messages of 3,200 bytes
// (100 ms of 16 kHz 16-bit audio) and END; the counter is per message.
// BM_LoopbackUtterances: concurrent clients over the loopback server and
// real sessions of the demo model.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/at_exit.h"
#include "base/file/proto_util.h"
#include "base/log_lite.h"
#include "engine/online/morwick.h"
#include "engine/online/recognizer_params.pb.h"
#include "server/pellquist/pellquist.h"
#include "server/testing/loopback_server.h"
#include "server/testing/websocket_client.h"
#include "testdata/demo/demo_model.h"

namespace zelvar {
namespace {

constexpr int kMessagesPerUtterance = 100;
constexpr int kMessageBytes = 3200;

// A session that only counts the bytes it is fed.
class IdleSession : public PellquistSession {
 public:
  bool IsOneshotEnabled() const override { return false; }
  bool IsS2tAvailable() const override { return true; }
  void SegmentContext(const std::vector<std::string>& contexts,
                      std::vector<uint16_t>* labels) const override {}
  void SetCpuId(const std::vector<int>& cpu_ids) override {}
  void SetRecognizerEventHandler(RecognizerEventInterface* handler) override {}
  void SetBatchSize(int batch_size) override {}
  void set_nbest(int n) override {}
  void EnableSilenceDetection() override {}
  void DisableSilenceDetection() override {}
  void EnableITN() override {}
  void DisableITN() override {}
  void EnableS2TW() override {}
  void DisableS2TW() override {}
  void EnableS2TH() override {}
  void DisableS2TH() override {}
  void EnableAlwaysOn() override {}
  void DisableAlwaysOn() override {}
  void EnableLiveDecoding() override {}
  void DisableLiveDecoding() override {}
  void EnableContinuousDecoding() override {}
  void DisableContinuousDecoding() override {}
  void EnableIOSSilencePenalty() override {}
  void EnableDictation() override {}
  void SetCustomVadConfig(float, float, int, int, float) override {}
  void SetVadSensitivity(float sensitivity) override {}
  void Reset(const std::shared_ptr<Graph>&, const std::shared_ptr<Graph>&,
             const std::shared_ptr<fst::SymbolTable>&,
             const std::vector<std::string>&,
             const std::vector<uint16_t>*) override {}
  void ReceiveFrames(const char* data, int size) override { bytes_ += size; }
  void InterruptDecoding() override {}
  std::string FinishDecoding() override { return ""; }
  DecoderResult FinishDecodingAndGetResult() override {
    DecoderResult result;
    result.results.emplace_back();
    result.results[0].text = std::to_string(bytes_);
    return result;
  }
  double get_process_time() const override { return 0; }
  int GetEndOfSpeechFrame() const override { return -1; }

 private:
  int64_t bytes_ = 0;
};

AsrMessage Message(websocketpp::frame::opcode::value opcode,
                   const std::string& payload) {
  using Payload = WebsocketServer::connection_type::message_type;
  auto msg = std::make_shared<Payload>(Payload::con_msg_man_ptr(), opcode);
  msg->set_payload(payload);
  return AsrMessage(AsrMessage::kMessage, msg, 1);
}

void BM_HandlerAudioMessage(benchmark::State& state) {
  base::AtExitManager at_exit;
  // Keep the handler's INFO and WARNING lines out of the figures.
  LogMessage::min_log_level = 2;
  Pellquist handler(std::make_unique<IdleSession>(), nullptr, nullptr, nullptr,
                    nullptr, Pellquist::WordLists(), nullptr,
                    std::vector<int32_t>());
  const std::string audio(kMessageBytes, '\x11');
  bool first = true;
  for (auto _ : state) {
    state.PauseTiming();
    if (!first) handler.Reset(nullptr);
    first = false;
    handler.queue()->Push(
        Message(websocketpp::frame::opcode::text, R"({"signal":"start"})"));
    for (int i = 0; i < kMessagesPerUtterance; ++i) {
      handler.queue()->Push(Message(websocketpp::frame::opcode::binary, audio));
    }
    handler.queue()->Push(
        Message(websocketpp::frame::opcode::text, R"({"signal":"end"})"));
    handler.queue()->Push(AsrMessage(AsrMessage::kClosed, nullptr, 1));
    state.ResumeTiming();
    handler.Run();
  }
  LogMessage::min_log_level = 0;
  state.SetItemsProcessed(state.iterations() * kMessagesPerUtterance);
}
BENCHMARK(BM_HandlerAudioMessage)->Unit(benchmark::kMicrosecond);


// ---------------------------------------------------------------------------
// Concurrent clients over the loopback server, each handler over a real
// session of the demo model: every client sends START, the sample as
// 100 ms binary messages as fast as its connection takes them, and END.
// Counters: the time from END to the "speech_end" reply (median and 95th
// percentile, ms) and utterances per second over the whole run.

// The demo model of the build the benchmark belongs to.
std::string DemoDir() { return ZELVAR_DEMO_DIR; }

std::string SamplePcm() {
  const kaldi::Vector<float> wave = demo::RenderUtterance(
      demo::SamplePlan(16000.0f),
      demo::ToneFrequencies(DemoDir() + "/options.conf"));
  std::string pcm;
  for (int i = 0; i < wave.Dim(); ++i) {
    const long value =
        std::lround(std::fmax(-32768.0, std::fmin(32767.0, wave(i))));
    const uint16_t sample = static_cast<uint16_t>(static_cast<int16_t>(value));
    pcm += static_cast<char>(sample & 0xff);
    pcm += static_cast<char>(sample >> 8);
  }
  return pcm;
}

void BM_LoopbackUtterances(benchmark::State& state) {
  base::AtExitManager at_exit;
  LogMessage::min_log_level = 2;
  const int clients = static_cast<int>(state.range(0));
  MorwickParams params;
  if (!ReadAndReplaceProto(DemoDir() + "/morwick.ascii_proto", "$model_path",
                           DemoDir(), &params)) {
    state.SkipWithError("no demo model");
    return;
  }
  Morwick model(params);
  auto cache = std::make_shared<Pellquist::UserInfoCache>(10000);
  Mutex cache_mutex;
  testing::LoopbackServer<Pellquist> server([&](ConnectionPtr con) {
    return std::make_unique<Pellquist>(&model, cache, &cache_mutex, nullptr,
                                       nullptr, Pellquist::WordLists(), con,
                                       std::vector<int32_t>());
  });
  websocketpp::lib::net::_htonll(1);
  if (!server.Start()) {
    state.SkipWithError("no loopback server");
    return;
  }
  const std::string pcm = SamplePcm();
  std::vector<double> latencies_ms;
  Mutex latencies_mutex;
  int64_t utterances = 0;
  const auto begin = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::vector<std::unique_ptr<testing::WebsocketClient>> connections;
    for (int i = 0; i < clients; ++i) {
      connections.push_back(std::make_unique<testing::WebsocketClient>());
      connections.back()->Connect(server.port(), 60000);
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
      threads.emplace_back([&, i] {
        testing::WebsocketClient& client = *connections[i];
        std::string reply;
        client.SendText(R"({"signal":"start"})");
        if (!client.ReceiveText(&reply, 60000)) return;
        for (size_t at = 0; at < pcm.size(); at += 3200) {
          client.SendBinary(pcm.substr(at, 3200));
        }
        const auto end = std::chrono::steady_clock::now();
        client.SendText(R"({"signal":"end"})");
        if (!client.ReceiveText(&reply, 60000)) return;
        const double ms = std::chrono::duration<double, std::milli>(
                              std::chrono::steady_clock::now() - end)
                              .count();
        MutexLock lock(&latencies_mutex);
        latencies_ms.push_back(ms);
      });
    }
    for (std::thread& thread : threads) thread.join();
    connections.clear();
    utterances += clients;
  }
  const double seconds = std::chrono::duration<double>(
                             std::chrono::steady_clock::now() - begin)
                             .count();
  server.Stop();
  LogMessage::min_log_level = 0;
  std::sort(latencies_ms.begin(), latencies_ms.end());
  if (!latencies_ms.empty()) {
    state.counters["end_to_reply_median_ms"] =
        latencies_ms[latencies_ms.size() / 2];
    state.counters["end_to_reply_p95_ms"] =
        latencies_ms[std::min(latencies_ms.size() - 1,
                              latencies_ms.size() * 95 / 100)];
  }
  state.counters["replies"] = static_cast<double>(latencies_ms.size());
  state.counters["utterances_per_s"] = utterances / seconds;
}
BENCHMARK(BM_LoopbackUtterances)
    ->Arg(1)
    ->Arg(10)
    ->Arg(50)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
}  // namespace zelvar
