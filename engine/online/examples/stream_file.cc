// A host program in a few lines: loads a model once, opens a recognition
// session, pushes a wave file to it in 100 ms chunks as a live source would,
// prints every partial result as the session reports it, then the final
// n-best list with word times when the model gives them.
//
//   stream_file <model config> <model directory> <wave file>
//
// The model config is a text MorwickParams file whose "$model_path" stands
// for the model directory (build/testdata/demo/morwick.ascii_proto is one).
// Partial results come only from a model whose option file says
// "--output-partial=true"; word times only from a CLG model with
// "--output-time-stamp=true".
#include <algorithm>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>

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

// The session calls its handler from its own threads: printing is
// serialised, and the handler does nothing slow.
class PrintingHandler : public zelvar::RecognizerEventInterface {
 public:
  void OnPartialResult(const Json::Value& partial) override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::cout << "partial: " << partial["partial"].asString() << std::endl;
  }
  void OnSilenceDetected(const Json::Value& result) override {}
  void OnShortPauseDetected(const Json::Value& result) override {}

 private:
  std::mutex mutex_;
};

int Run(const std::string& config, const std::string& model_dir,
        const std::string& wave_path) {
  zelvar::MorwickParams params;
  if (!zelvar::ReadAndReplaceProto(config, "$model_path", model_dir,
                                   &params)) {
    std::cerr << "Cannot read the model config " << config << "\n";
    return 1;
  }
  // Loading reads every model part; a broken one throws.
  zelvar::Morwick model(params);

  kaldi::WaveData wave;
  std::ifstream in(wave_path, std::ios::binary);
  if (!wave.Read(in) || wave.Data().NumRows() == 0 ||
      static_cast<int>(wave.SampFreq()) != model.GetModelSampFreq()) {
    std::cerr << "Cannot use " << wave_path << ": not a PCM wave at "
              << model.GetModelSampFreq() << " Hz\n";
    return 1;
  }
  const kaldi::SubVector<float> samples = wave.Data().Row(0);

  PrintingHandler handler;
  zelvar::Vantrel* session = model.createRecognizer();
  session->SetRecognizerEventHandler(&handler);
  session->set_nbest(3);
  // The file is one utterance, pauses and all. A live host leaves silence
  // detection on instead; once IsEndOfUtterance() is true, the audio it
  // sends is dropped until it has taken the result and started the next
  // utterance with Reset().
  session->DisableSilenceDetection();
  session->StartDecoding();
  const int chunk = static_cast<int>(wave.SampFreq()) / 10;  // 100 ms
  for (int at = 0; at < samples.Dim(); at += chunk) {
    const int n = std::min(chunk, samples.Dim() - at);
    session->ReceiveFrames(kaldi::Vector<float>(samples.Range(at, n)));
  }
  const zelvar::DecoderResult result = session->FinishDecodingAndGetResult();
  const float frame_ms = session->GetFrameShift();
  model.deleteRecognizer(session);

  for (size_t i = 0; i < result.results.size(); ++i) {
    std::cout << "final " << (i + 1) << ": " << result.results[i].text
              << std::endl;
  }
  for (const zelvar::Alignment& word : result.alignments) {
    std::cout << "word: " << word.word << " "
              << word.start_frame * frame_ms / 1000 << " s + "
              << word.duration * frame_ms / 1000 << " s" << std::endl;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: stream_file <model config> <model directory> "
                 "<wave file>\n";
    return 1;
  }
  try {
    return Run(argv[1], argv[2], argv[3]);
  } catch (const std::exception& e) {
    std::cerr << "stream_file: " << e.what() << "\n";
    return 1;
  }
}
