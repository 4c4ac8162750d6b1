/*
 * Pins the record's defaults, the options it registers and what its destructor releases. Loading
 * overwrites many of these defaults, but sessions see those that it leaves alone, such as the null
 * confidence_predictor. Each test builds its own record, and no model is loaded.
 */
#include "engine/online/morwick_config.h"

#include <gtest/gtest.h>

#include <memory>

#include "engine/util/options_recorder_for_test.h"

namespace zelvar {
namespace {

TEST(MorwickConfigTest, DefaultsOfTheRecord) {
  const MorwickConfig config;
  EXPECT_EQ(config.model_name, "default");
  EXPECT_EQ(config.cmvn_train, "");
  EXPECT_EQ(config.silence_phone_str, "1:2:3:4:5");
  EXPECT_EQ(config.silence_phone_penalty, 0.0f);
  EXPECT_EQ(config.ios_silence_phone_penalty, 0.0f);
  EXPECT_FALSE(config.use_online_cmn);
  EXPECT_EQ(config.confidence_threshold, 0.2f);
  EXPECT_TRUE(config.enable_segmenter);
  EXPECT_EQ(config.reset_freq, 1);
  EXPECT_EQ(config.decoder_thread_prio, 255);
  EXPECT_FALSE(config.dump_debug_audio);
  EXPECT_EQ(config.keyword_dict, nullptr);
  // Converting to const void* needs no complete type, so one loop can cover pointers to classes
  // that the header only declares.
  const void* pointers[] = {
      config.transition_model,    config.acoustic_model,
      config.word_symbols,        config.graph_resource,
      config.silence_phones,      config.query_white_list,
      config.rescorer_prototype,  config.post_processor,
      config.word_segmenter,      config.poi_corrector,
      config.word_homophones,     config.online_decoder_opts,
      config.search_opts,         config.e2e_search_opts,
      config.vad_config,          config.frontend_config,
      config.thread_pool,         config.dnn_decodable_config,
      config.nnet3_decodable_config, config.nimra_acoustic_scale,
      config.confidence_predictor, config.matrix_cache_data,
      config.text_normalizer,     config.chinese_converter,
      config.pinyin_segmenter,
  };
  for (const void* pointer : pointers) EXPECT_EQ(pointer, nullptr);
}

TEST(MorwickConfigTest, RegistersItsFiveOptionsInOrder) {
  MorwickConfig config;
  test_support::OptionsRecorder recorder;
  config.Register(&recorder);
  // Rows stand in the order of registration: name, type, default as text and the bound field; 0.0f
  // appears as 0.
  const test_support::ExpectedOption expected[] = {
      {"silence-phone-penalty", "float", "0", &config.silence_phone_penalty},
      {"ios-silence-phone-penalty", "float", "0", &config.ios_silence_phone_penalty},
      {"silence-phone-str", "string", "1:2:3:4:5", &config.silence_phone_str},
      {"enable-segmenter", "bool", "true", &config.enable_segmenter},
      {"dump-debug-audio", "bool", "false", &config.dump_debug_audio},
  };
  test_support::ExpectRecorded(recorder.options(), expected);
  test_support::ExpectParsingSetsEveryOption<MorwickConfig>();
}

TEST(MorwickConfigTest, DestructionReleasesOnlyItsShareOfTheDictionary) {
  // The test holds its own share, so the map outlives the record and can still be read afterwards.
  auto dictionary =
      std::make_shared<std::map<std::string, std::set<std::string>>>();
  (*dictionary)["你好"].insert("n i3 h a3");
  {
    MorwickConfig config;
    config.keyword_dict = dictionary;
    // One share is the local variable's and one the record's; the closing brace drops the second,
    // so the count falls from 2 to 1.
    EXPECT_EQ(dictionary.use_count(), 2);
  }
  EXPECT_EQ(dictionary.use_count(), 1);
  EXPECT_EQ(dictionary->at("你好").count("n i3 h a3"), 1u);
}

}  // namespace
}  // namespace zelvar
