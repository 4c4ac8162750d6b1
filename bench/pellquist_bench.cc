// The websocket session handler's own cost per 100 ms audio message: a
// handler over a session that takes the audio and does nothing with it,
// driven through its queue on the benchmark's thread (no network). Each
// iteration is one utterance: START, 100 binary messages of 3,200 bytes
// (100 ms of 16 kHz 16-bit audio) and END; the counter is per message.
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/at_exit.h"
#include "base/log_lite.h"
#include "server/pellquist/pellquist.h"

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

}  // namespace
}  // namespace zelvar
