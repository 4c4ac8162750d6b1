// Query features, noise-filter features, the audio dump and the
// traditional-script and POI steps of the final text, over a session whose
// decoder is scripted.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "base/file/file.h"
#include "engine/decoder/scripted_decoder_for_test.h"
#include "engine/decoder/search_options.h"
#include "engine/frontend/filter_stream.h"
#include "engine/frontend/frontend.h"
#include "engine/frontend/frontend_config.h"
#include "engine/frontend/queue_source_for_test.h"
#include "engine/frontend/segmenter_stream.h"
#include "engine/online/dunmere.h"
#include "engine/online/morwick_config.h"
#include "engine/post_processor/chinese_converter_helper.h"

namespace zelvar {
namespace {

using test_support::DecoderStep;
using test_support::QueueSource;
using test_support::ScriptedDecoder;

Alignment Word(const std::string& word, int start, int duration, float am,
               float lm) {
  Alignment a;
  a.word = word;
  a.start_frame = start;
  a.duration = duration;
  a.am_weight = am;
  a.lm_weight = lm;
  return a;
}

// A filter stream whose frame map adds 1000, standing in for the frames a
// DNN VAD cut away.
class ShiftingFilterStream : public FilterStream {
 public:
  // The base class wants a source and a segmenter, so it gets minimal ones; the overridden mapping
  // below consults neither.
  ShiftingFilterStream()
      : FilterStream(std::make_shared<QueueSource>(1),
                     std::make_shared<SegmenterStream<FeatureInterface>>(
                         SegmenterConfig(), std::make_shared<QueueSource>(1))) {}
  // A fixed offset makes a mapped frame easy to tell from a raw one: 3 becomes 1003.
  int GetFrameIndex(int frame) const override { return frame + 1000; }
};

// Marks each conversion's output with the script it converted to.
class MarkingConverter : public ChineseConverterHelperImpl {
 public:
  // The input stays in front of the mark, so the expected text shows which conversion ran and that
  // it ran only once.
  int SimpToHKTrad(const std::string& in, std::string* out) const override {
    *out = in + "[HK]";
    return 0;
  }
  int SimpToTWTrad(const std::string& in, std::string* out) const override {
    *out = in + "[TW]";
    return 0;
  }
};

// Builds a session around a scripted decoder. The configuration members are shared with the
// session by pointer, so a test changes its behaviour by editing search_ or config_ in place, even
// after construction.
class DunmereFeaturesTest : public testing::Test {
 protected:
  DunmereFeaturesTest() {
    FrontendOptions options;
    options.feature_type = "fbank";
    frontend_config_ = std::make_unique<FrontendConfig>(options);
    // The configuration is wired up before the session is built, because the session is handed the
    // address of config_.
    config_.frontend_config = frontend_config_.get();
    config_.vad_config = &vad_;
    config_.search_opts = &search_;
    session_ = std::make_unique<Dunmere>(&config_);
    decoder_ = new ScriptedDecoder();
    // The factory wraps the raw decoder_ in a unique_ptr, which passes ownership to whoever calls
    // it. It may run only once per fixture: a second call would give the same object two owners.
    session_->SetPartsForTest(
        {nullptr,
         [this] { return std::unique_ptr<DecoderInterface>(decoder_); }});
    session_->SetupDecoder();
  }
  void SetUp() override {
    // These flags are globals that outlive the fixture. They are saved here and put back in
    // TearDown, so a test may set them freely, even if an ASSERT ends it early.
    saved_use_query_alignments_ = FLAGS_use_query_alignments;
    saved_hk_ = FLAGS_enable_hk_trad;
    saved_tw_ = FLAGS_enable_tw_trad;
  }
  void TearDown() override {
    FLAGS_use_query_alignments = saved_use_query_alignments_;
    FLAGS_enable_hk_trad = saved_hk_;
    FLAGS_enable_tw_trad = saved_tw_;
  }
  // The decoder answers from `step` from now on.
  void Script(const DecoderStep& step) {
    decoder_->Add(step);
    decoder_->Decode();
  }
  // A decoder result of one entry with `text`, then the session's final
  // normalisation of it.
  std::string Normalize(const std::string& text) {
    DecoderStep step;
    step.result.results.emplace_back();
    step.result.results[0].text = text;
    Script(step);
    // The order matters: the decoder's answer has to be in the session's result before the
    // normalisation can rewrite it. The at(0) below throws, instead of reading past the end,
    // should no entry be left.
    session_->GetFinalResult();
    session_->NormalizeFinalResult();
    return session_->mutable_result()->results.at(0).text;
  }

  // Members are destroyed in reverse order, so the configuration objects stay declared before
  // session_, which points at them. decoder_ is a plain pointer for scripting and is not deleted
  // here.
  std::unique_ptr<FrontendConfig> frontend_config_;
  VadConfig vad_;
  dcd::SearchOptions search_;
  MorwickConfig config_;
  std::unique_ptr<Dunmere> session_;
  ScriptedDecoder* decoder_;
  bool saved_use_query_alignments_ = false;
  bool saved_hk_ = false;
  bool saved_tw_ = false;
};

TEST_F(DunmereFeaturesTest, NoiseFeaturesAreThePassTotals) {
  DecoderStep step;
  // First pass: 10 + 20 = 30 frames, 1.5 + 0.25 = 1.75 and 2 + 3 = 5. Second pass: 12 + 15 = 27, 4
  // + 1 = 5 and 0.5 + 0.75 = 1.25. The weights are exact in binary, so comparing floats for
  // equality is sound.
  step.first_pass_words = {Word("a", 0, 10, 1.5f, 2.0f),
                           Word("b", 10, 20, 0.25f, 3.0f)};
  step.second_pass_words = {Word("c", 0, 12, 4.0f, 0.5f),
                            Word("d", 12, 15, 1.0f, 0.75f)};
  Script(step);
  DecoderResult result;
  result.noise_features = {9.0f};  // replaced, not extended
  session_->GetNoiseFilterFeature(&result);
  EXPECT_EQ(result.noise_features,
            (std::vector<float>{30.0f, 1.75f, 5.0f, 27.0f, 5.0f, 1.25f}));
}

TEST_F(DunmereFeaturesTest, EmbeddingsOfTheSecondPassCharacters) {
  const std::vector<float> kNi = {1.0f, 2.0f};
  const std::vector<float> kUnk = {-1.0f, -2.0f};
  const std::vector<float> kOld = {7.0f};
  // The byte 0xff cannot occur in UTF-8. The valid "a" before it shows that the word is not split
  // in part: one unknown vector is expected, not two.
  const std::string kNotUtf8 = "a\xff";
  // `appended` lists the vectors expected in order, one for each character that finds an entry. A
  // row without "[UNK]" simply expects fewer of them.
  struct Case {
    const char* what;
    bool has_ni, has_unk;
    std::vector<std::string> words;
    std::vector<std::vector<float>> appended;
    bool utf_error;
  } cases[] = {
      {"known and unknown", true, true, {"你好"}, {kNi, kUnk}, false},
      {"one word after another", true, true, {"好", "你"}, {kUnk, kNi}, false},
      {"no [UNK] entry", true, false, {"你好"}, {kNi}, false},
      {"not UTF-8", true, true, {kNotUtf8}, {kUnk}, true},
      {"not UTF-8, no [UNK] entry", true, false, {kNotUtf8}, {}, true},
      {"empty table", false, false, {"你好", kNotUtf8}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The session reads this same table through config_, so entries from the previous row have to
    // go first.
    search_.embedding_table.clear();
    if (c.has_ni) search_.embedding_table["你"] = kNi;
    if (c.has_unk) search_.embedding_table["[UNK]"] = kUnk;
    DecoderStep step;
    for (const std::string& w : c.words) {
      step.second_pass_words.push_back(Word(w, 0, 5, 1.0f, 1.0f));
    }
    Script(step);
    DecoderResult result;
    // Starts non-empty to prove that embeddings are appended: the old 7 has to remain in front of
    // the new values.
    result.token_embeddings = kOld;
    testing::internal::CaptureStderr();
    session_->GetNoiseFilterFeature(&result);
    const std::string log = testing::internal::GetCapturedStderr();
    std::vector<float> expected = kOld;
    for (const auto& v : c.appended) {
      expected.insert(expected.end(), v.begin(), v.end());
    }
    EXPECT_EQ(result.token_embeddings, expected);
    // Compares presence with expectation, so a missing error and an unexpected one both fail. The
    // empty-table row also holds a malformed word but expects no message, since its words are
    // never split.
    EXPECT_EQ(log.find("utf string error: " + kNotUtf8) != std::string::npos,
              c.utf_error)
        << log;
    // The features do not depend on the table.
    const float words = static_cast<float>(c.words.size());
    // No first-pass words are scripted, hence three zeros. Each second-pass word adds 5 frames and
    // 1 to both weights, so two words give 10, 2, 2.
    EXPECT_EQ(result.noise_features,
              (std::vector<float>{0, 0, 0, 5 * words, words, words}));
  }
}

TEST_F(DunmereFeaturesTest, QueryAlignmentsReplaceTheWordTotals) {
  FLAGS_use_query_alignments = true;
  // With this entry the word "b" below would yield an embedding if the word branch ran, which
  // gives the check for empty token_embeddings its meaning.
  search_.embedding_table["[UNK]"] = {1.0f};
  struct Case {
    bool first, second;
    std::vector<float> expected;
  } cases[] = {{true, true, {40, 3, 4, 35, 5, 6}},
               {true, false, {}},
               {false, true, {}},
               {false, false, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + std::to_string(c.second));
    DecoderStep step;
    step.first_pass_query_alignment = c.first;
    step.query_alignment = Word("q", 0, 40, 3.0f, 4.0f);
    step.second_pass_query_alignment = c.second;
    step.second_query_alignment = Word("q", 0, 35, 5.0f, 6.0f);
    // The words total 10, 1, 1 in each pass, unlike either query alignment, so features taken from
    // the wrong source would show.
    step.first_pass_words = {Word("a", 0, 10, 1.0f, 1.0f)};
    step.second_pass_words = {Word("b", 0, 10, 1.0f, 1.0f)};
    Script(step);
    DecoderResult result;
    // The stale value has to vanish in the failing rows too, which holds only while the clearing
    // comes before the early return.
    result.noise_features = {9.0f};
    session_->GetNoiseFilterFeature(&result);
    EXPECT_EQ(result.noise_features, c.expected);
    // Word alignments play no part: no embeddings either.
    EXPECT_TRUE(result.token_embeddings.empty());
  }
}

TEST_F(DunmereFeaturesTest, QueryFeaturesWithoutAlignmentsOrFilter) {
  session_->SetupFrontend();
  // Without a filter stream nothing shifts the start frame, so the -1 expected below is the
  // untouched default.
  ASSERT_EQ(session_->frontend()->filter_stream_, nullptr);
  // An empty step offers no query alignment and no words in either pass.
  Script(DecoderStep());
  Json::Value value;
  session_->GetJsonFeature("打开空调", &value);
  EXPECT_EQ(value["query"].asString(), "打开空调");
  EXPECT_EQ(value["start_frame"].asInt(), -1);
  EXPECT_EQ(value["duration"].asInt(), -1);
  EXPECT_EQ(value["am_weight"].asDouble(), 0.0);
  EXPECT_EQ(value["lm_weight"].asDouble(), 0.0);
  for (const char* key : {"first_pass_alignments", "second_pass_alignments"}) {
    EXPECT_TRUE(value[key].isArray()) << key;
    EXPECT_EQ(value[key].size(), 0u) << key;
  }
  // The exact member count catches a key added by accident: five plain values and two arrays.
  EXPECT_EQ(value.size(), 7u);
}

TEST_F(DunmereFeaturesTest, QueryFeaturesMapFramesThroughTheFilterStream) {
  session_->SetupFrontend();
  // Installed after SetupFrontend, since the frontend has to exist before its stream can be
  // replaced.
  session_->frontend()->filter_stream_ =
      std::make_shared<ShiftingFilterStream>();
  DecoderStep step;
  step.second_pass_query_alignment = true;
  // Only the start is mapped: 3 becomes 1003 while the duration stays 50.
  step.second_query_alignment = Word("打开空调", 3, 50, 1.5f, 2.5f);
  step.first_pass_words = {Word("打开", 3, 20, 0.5f, 1.0f)};
  step.second_pass_words = {Word("打开", 4, 19, 0.75f, 1.25f),
                            Word("空调", 23, 30, 0.125f, 2.0f)};
  Script(step);
  Json::Value value;
  session_->GetJsonFeature("打开空调", &value);
  EXPECT_EQ(value["start_frame"].asInt(), 1003);
  EXPECT_EQ(value["duration"].asInt(), 50);
  EXPECT_EQ(value["am_weight"].asDouble(), 1.5);
  EXPECT_EQ(value["lm_weight"].asDouble(), 2.5);
  ASSERT_EQ(value["first_pass_alignments"].size(), 1u);
  EXPECT_EQ(value["first_pass_alignments"][0]["start_frame"].asInt(), 1003);
  // The second word starts at decoder frame 23 and is reported at 1023, so each element is mapped
  // on its own.
  const Json::Value& second = value["second_pass_alignments"];
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[1]["word"].asString(), "空调");
  EXPECT_EQ(second[1]["start_frame"].asInt(), 1023);
  EXPECT_EQ(second[1]["duration"].asInt(), 30);
  EXPECT_TRUE(second[1]["am_weight"].isDouble());
  EXPECT_EQ(second[1]["am_weight"].asDouble(), 0.125);
  EXPECT_EQ(second[1]["lm_weight"].asDouble(), 2.0);

  // Unmapped on request; an earlier content is replaced.
  Json::Value array(Json::objectValue);
  // The value begins as an object on purpose: ConvertToJson has to turn it into an array before
  // sizing it.
  array["stale"] = 1;
  // The shifting stream is still installed, so only the false argument explains the raw frames 4
  // and 23.
  session_->ConvertToJson(step.second_pass_words, &array, false);
  ASSERT_TRUE(array.isArray());
  ASSERT_EQ(array.size(), 2u);
  EXPECT_EQ(array[0]["start_frame"].asInt(), 4);
  EXPECT_EQ(array[1]["start_frame"].asInt(), 23);
}

TEST_F(DunmereFeaturesTest, DumpWritesTheCacheUnderATimedName) {
  // Two missing levels require the recursive creation, and the process id keeps parallel runs
  // apart. The trailing slash is needed because the file name is appended directly.
  const std::string dir = testing::TempDir() + "/dunmere-dump-" +
                          std::to_string(getpid()) + "/audio/";
  // Seven is the length of "/audio/", so this removes the parent directory and with it whatever an
  // earlier run left there.
  File::DeleteRecursively(dir.substr(0, dir.size() - 7));
  ASSERT_FALSE(File::Exists(dir));
  // A fixed clock makes the file name predictable and lets two dumps fall on the same millisecond.
  session_->SetAudioDumpForTest(dir, [] { return int64_t{1700000000123}; });
  const std::string name = dir + "ZELVAR_ALGORITHM_ASR.1700000000123.pcm";
  // The explicit length keeps the zero byte and what follows it; without it the string would end
  // after "pcm". Audio is binary, so the dump has to carry such bytes through.
  const std::string first("pcm\0bytes", 9);
  session_->audio_cache()->write(first.data(), first.size());

  testing::internal::CaptureStderr();
  session_->DumpAudioCache();
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "Dump audio cache to : " + name),
            std::string::npos);
  EXPECT_TRUE(File::IsDir(dir));
  std::string written;
  ASSERT_TRUE(File::ReadFileToString(name, &written));
  EXPECT_EQ(written, first);

  // The same millisecond again: the file is replaced, not appended to.
  session_->audio_cache()->str("x");
  session_->DumpAudioCache();
  written.clear();
  ASSERT_TRUE(File::ReadFileToString(name, &written));
  EXPECT_EQ(written, "x");
  File::DeleteRecursively(dir.substr(0, dir.size() - 7));
}

TEST_F(DunmereFeaturesTest, DumpNamesFollowTheWallClock) {
  EXPECT_EQ(std::string(Dunmere::kAudioDumpPath),
            "/var/speech/zelvar_rw/audio_dump/");
  const std::string dir = testing::TempDir() + "/dunmere-clock-" +
                          std::to_string(getpid()) + "/";
  // A null clock makes the session fall back to its own wall-clock reading.
  session_->SetAudioDumpForTest(dir, nullptr);
  // The wall clock read as finely as the session reads it (time() may lag
  // it by a clock tick at a second's turn).
  const auto wall_ms = [] {
    return static_cast<int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch())
            .count());
  };
  // Both bounds are cut to whole milliseconds just as the session's time is, and the dump may take
  // less than one, so the comparisons below include equality.
  const int64_t before = wall_ms();
  session_->DumpAudioCache();
  const int64_t after = wall_ms();
  std::vector<std::string> files;
  ASSERT_TRUE(File::GetFilesInDir(dir, &files));
  ASSERT_EQ(files.size(), 1u);
  const std::string name = File::BaseName(files[0]);
  const std::string prefix = "ZELVAR_ALGORITHM_ASR.";
  ASSERT_EQ(name.compare(0, prefix.size(), prefix), 0) << name;
  ASSERT_EQ(File::Extension(name), "pcm") << name;
  // Cuts out what lies between the prefix and the four characters of ".pcm".
  const std::string digits =
      name.substr(prefix.size(), name.size() - prefix.size() - 4);
  // Checked before the conversion because stoll stops quietly at the first character that is not a
  // digit.
  ASSERT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << name;
  const int64_t ms = std::stoll(digits);
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, after);
  File::DeleteRecursively(dir);
}

TEST_F(DunmereFeaturesTest, TraditionalScriptFollowsTheSwitchesInOrder) {
  MarkingConverter marker;
  config_.chinese_converter = ChineseConverterHelper::GetInstance("");
  // The previous implementation is kept for putting back: `marker` lives on this function's stack
  // and must not stay installed after it returns.
  ChineseConverterHelperImpl* real =
      ChineseConverterHelper::SetImplementationForTest(&marker);
  // The first switch that is on decides, in the order s2th, s2tw, HK flag, TW flag. The second row
  // has s2tw and the HK flag on and expects [TW], so a session switch outranks both flags.
  struct Case {
    bool s2th, s2tw, hk_flag, tw_flag;
    std::string expected;
  } cases[] = {
      {true, true, true, true, "简体[HK]"},
      {false, true, true, false, "简体[TW]"},
      {false, false, true, true, "简体[HK]"},
      {false, false, false, true, "简体[TW]"},
      {false, false, false, false, "简体"},
  };
  for (const Case& c : cases) {
    // Both session switches are set explicitly in each row, so none inherits a state from the row
    // before.
    c.s2th ? session_->EnableS2TH() : session_->DisableS2TH();
    c.s2tw ? session_->EnableS2TW() : session_->DisableS2TW();
    FLAGS_enable_hk_trad = c.hk_flag;
    FLAGS_enable_tw_trad = c.tw_flag;
    std::string text = "简体";
    session_->ConvertToTradChinese(&text);
    EXPECT_EQ(text, c.expected) << c.s2th << c.s2tw << c.hk_flag << c.tw_flag;
  }

  // The final pass converts unless the chain is kept for partial texts of a
  // session neither live nor continuous.
  session_->EnableS2TH();
  // The same text goes through twice with only live decoding changed in between: first it stays
  // simplified, then it is converted.
  search_.partial_post_processor = true;
  EXPECT_EQ(Normalize("简体"), "简体");
  session_->EnableLiveDecoding();
  EXPECT_EQ(Normalize("简体"), "简体[HK]");

  ChineseConverterHelper::SetImplementationForTest(real);
  // S2TH is still enabled here, so the unchanged text below is due to the missing converter alone.
  config_.chinese_converter = nullptr;
  std::string text = "简体";
  session_->ConvertToTradChinese(&text);
  EXPECT_EQ(text, "简体");
}

TEST_F(DunmereFeaturesTest, PoiCorrectionIsNotAttemptedWhenItCannotApply) {
  // Any use of this corrector would crash the test.
  config_.poi_corrector = reinterpret_cast<PoiCorrector*>(0x1);
  // The corrector pointer is set but the option is off, so the option has to be tested before the
  // pointer is used.
  search_.enable_poi_corrector = false;
  EXPECT_EQ(Normalize("去北京"), "去北京");

  search_.enable_poi_corrector = true;
  // Now the option is on and the pointer is set, which leaves the empty result list as the only
  // thing that keeps the corrector from being called.
  session_->mutable_result()->results.clear();
  session_->PostProcess();
  EXPECT_TRUE(session_->mutable_result()->results.empty());
  // The bogus pointer is withdrawn before the fixture, and the session with it, is torn down.
  config_.poi_corrector = nullptr;
}

}  // namespace
}  // namespace zelvar
