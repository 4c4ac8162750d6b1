// A keyword-spotting host in a few lines: loads a model whose option file
// says "--keywords-mode=true", gives it the keywords, pushes a wave file to a
// live-decoding session in 100 ms chunks and prints every keyword the
// session reports, then the utterance's final text.
//
//   spot_keywords <model config> <model directory> <wave file> <keyword>...
//
// The model config is a text MorwickParams file whose "$model_path" stands
// for the model directory. Keywords are words of the model's word table
// (on the demo's CLG model: spot_keywords ... sample.wav kilo).
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include <json/json.h>

#include "base/file/proto_util.h"
#include "engine/online/morwick.h"
#include "engine/online/recognizer_event_interface.h"
#include "engine/online/recognizer_params.pb.h"
#include "engine/online/result/decoder_result.h"
#include "engine/online/vantrel.h"
#include "matrix/kaldi-vector.h"
#include "util/wave_reader.h"

namespace {

// A keyword report is a partial-result event with the key "frame_info"
// ("<frame> <tab> <frame in the whole stream>"); the other partial events
// are ignored. Events come from the session's threads: printing is
// serialised.
class KeywordPrinter : public zelvar::RecognizerEventInterface {
 public:
  void OnPartialResult(const Json::Value& event) override {
    if (!event.isMember("frame_info")) return;
    std::string frames = event["frame_info"].asString();
    std::replace(frames.begin(), frames.end(), '\t', ' ');
    std::lock_guard<std::mutex> lock(mutex_);
    std::cout << "keyword: " << event["partial"].asString() << " (frames "
              << frames << ")" << std::endl;
  }
  void OnSilenceDetected(const Json::Value& result) override {}
  void OnShortPauseDetected(const Json::Value& result) override {}

 private:
  std::mutex mutex_;
};

int Run(const std::string& config, const std::string& model_dir,
        const std::string& wave_path,
        const std::vector<std::string>& keywords) {
  zelvar::MorwickParams params;
  if (!zelvar::ReadAndReplaceProto(config, "$model_path", model_dir,
                                   &params)) {
    std::cerr << "Cannot read the model config " << config << "\n";
    return 1;
  }
  zelvar::Morwick model(params);
  // The keywords become the model's keyword table (and their ids the
  // context of each utterance). No session may decode meanwhile.
  std::vector<uint16_t> keyword_ids;
  model.SegmentContext(keywords, &keyword_ids);

  kaldi::WaveData wave;
  std::string problem;
  if (!kaldi::ReadWaveFile(wave_path, &wave, &problem) ||
      static_cast<int>(wave.SampFreq()) != model.GetModelSampFreq()) {
    std::cerr << "Cannot use " << wave_path << ": "
              << (problem.empty() ? "not at the model's sample rate" : problem)
              << "\n";
    return 1;
  }
  const kaldi::SubVector<float> samples = wave.Data().Row(0);

  KeywordPrinter printer;
  zelvar::Vantrel* session = model.createRecognizer();
  session->SetRecognizerEventHandler(&printer);
  // Keyword mode decodes live: without this the start throws "Keywords mode
  // needs live decoding".
  session->EnableLiveDecoding();
  session->Reset(keywords, &keyword_ids);
  const int chunk = static_cast<int>(wave.SampFreq()) / 10;  // 100 ms
  for (int at = 0; at < samples.Dim(); at += chunk) {
    const int n = std::min(chunk, samples.Dim() - at);
    session->ReceiveFrames(kaldi::Vector<float>(samples.Range(at, n)));
  }
  const zelvar::DecoderResult result = session->FinishDecodingAndGetResult();
  model.deleteRecognizer(session);
  std::cout << "final: "
            << (result.results.empty() ? "" : result.results[0].text)
            << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: spot_keywords <model config> <model directory> "
                 "<wave file> <keyword>...\n";
    return 1;
  }
  try {
    return Run(argv[1], argv[2], argv[3],
               std::vector<std::string>(argv + 4, argv + argc));
  } catch (const std::exception& e) {
    std::cerr << "spot_keywords: " << e.what() << "\n";
    return 1;
  }
}
