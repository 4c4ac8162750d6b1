// The demo model through the library's public face: a zelvar::Morwick loaded
// from the generated parameters, and sessions that decode generated audio to
// the planned words, whole or in 10 ms pieces, alone or two at a time on
// two threads.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/file/proto_util.h"
#include "engine/online/morwick.h"
#include "engine/online/recognizer_params.pb.h"
#include "engine/online/vantrel.h"
#include "matrix/kaldi-vector.h"
#include "testdata/demo/demo_dir_for_test.h"
#include "testdata/demo/demo_model.h"
#include "testdata/demo/demo_session_for_test.h"

namespace zelvar {
namespace demo {
namespace {

using zelvar::demo::DemoDir;

// How the audio reaches the session.
enum class Feed { kWhole, kFloatPieces, kBytePieces };

constexpr int kPieceSamples = 160;  // 10 ms at 16 kHz

// One utterance with silence detection off; returns the final text.
std::string Decode(const Morwick& model, const kaldi::Vector<float>& samples,
                   Feed feed) {
  std::unique_ptr<Vantrel> session(model.createRecognizer());
  session->DisableSilenceDetection();
  session->StartDecoding();
  if (feed == Feed::kWhole) {
    session->ReceiveFrames(samples);
  }
  for (int begin = 0; feed != Feed::kWhole && begin < samples.Dim();
       begin += kPieceSamples) {
    const int length = std::min(kPieceSamples, samples.Dim() - begin);
    if (feed == Feed::kFloatPieces) {
      session->ReceiveFrames(
          kaldi::Vector<float>(kaldi::SubVector<float>(samples, begin, length)));
    } else {
      // 16-bit little-endian PCM, as hosts receive it.
      std::vector<char> bytes(2 * length);
      for (int i = 0; i < length; ++i) {
        const auto value = static_cast<uint16_t>(
            static_cast<int16_t>(samples(begin + i)));
        bytes[2 * i] = static_cast<char>(value & 0xff);
        bytes[2 * i + 1] = static_cast<char>(value >> 8);
      }
      session->ReceiveFrames(bytes.data(), static_cast<int>(bytes.size()));
    }
  }
  const std::string text = session->FinishDecoding();
  model.deleteRecognizer(session.release());
  return text;
}

class DemoModelApiTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    MorwickParams params;
    ASSERT_TRUE(ReadAndReplaceProto(DemoDir() + "/morwick.ascii_proto",
                                    "$model_path", DemoDir(), &params));
    model_ = new Morwick(params);
  }
  static void TearDownTestSuite() {
    delete model_;
    model_ = nullptr;
  }

  static Morwick* model_;
};

Morwick* DemoModelApiTest::model_ = nullptr;

TEST_F(DemoModelApiTest, LoadsAtTheSampleRate) {
  EXPECT_EQ(model_->GetModelSampFreq(), 16000);
}

TEST_F(DemoModelApiTest, DecodesTheSampleWholeAndInTenMillisecondPieces) {
  const kaldi::Vector<float> samples = SampleChannel0();
  ASSERT_GT(samples.Dim(), 0);
  for (const Feed feed : {Feed::kWhole, Feed::kFloatPieces, Feed::kBytePieces}) {
    EXPECT_EQ(Decode(*model_, samples, feed), JoinedWords(SampleSentence()))
        << "feed " << static_cast<int>(feed);
  }
}

TEST_F(DemoModelApiTest, TwoSessionsOnTwoThreadsEachGetTheirWords) {
  const std::vector<double> freqs = ToneFrequencies(DemoDir() + "/options.conf");
  const std::vector<std::string> sentences[2] = {
      {"alpha", "delta", "kilo"}, {"oscar", "echo", "bravo", "delta"}};
  kaldi::Vector<float> audio[2];
  for (int i = 0; i < 2; ++i) {
    std::vector<double> gaps(sentences[i].size() + 1, 0.25);
    audio[i] = RenderUtterance(
        PlanUtterance(sentences[i], gaps, kSampleFrequency), freqs);
  }
  std::string texts[2];
  std::thread threads[2];
  for (int i = 0; i < 2; ++i) {
    threads[i] = std::thread([&, i] {
      texts[i] = Decode(*model_, audio[i], Feed::kFloatPieces);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < 2; ++i) EXPECT_EQ(texts[i], JoinedWords(sentences[i]));
}

}  // namespace
}  // namespace demo
}  // namespace zelvar
