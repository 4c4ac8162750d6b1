/*
 * Pins the schema of GraphResourceConfig from the outside: what its fields read when unset, what
 * makes a text fail, which numbers and bytes go on the wire, and how placeholder replacement
 * treats it. The tests build their own messages from text, setters or bytes and share no state, so
 * they can run in any order. A changed default, field number or required label in the schema shows
 * up here as a failure.
 */
#include "engine/online/proto/graph_resource_config.pb.h"

#include <string>

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "base/file/file.h"
#include "base/file/proto_test_util.h"
#include "base/file/proto_util.h"

namespace zelvar {
namespace {

using google::protobuf::TextFormat;
using google::protobuf::util::MessageDifferencer;

TEST(GraphResourceConfigTest, EmptyTextReadsDefaults) {
  GraphResourceConfig config;
  ASSERT_TRUE(TextFormat::ParseFromString("", &config));
  EXPECT_TRUE(config.IsInitialized());
  EXPECT_EQ(config.model_type(), "");
  EXPECT_EQ(config.transition_model(), "");
  EXPECT_EQ(config.graph(), "");
  EXPECT_EQ(config.hotword(), "");
  EXPECT_EQ(config.relabel_file(), "");
  EXPECT_FALSE(config.has_lm_rescorer_config());
  // Reading through an unset sub-message gives its default instance and does not set it, so the
  // nested defaults can be checked although the block is absent.
  EXPECT_EQ(config.lm_rescorer_config().model_type(), "");
  EXPECT_EQ(config.lm_rescorer_config().epoch(), 1);
  EXPECT_FALSE(config.has_expander_cache_config());
}

TEST(GraphResourceConfigTest, EmptyExpanderCacheBlockKeepsItsDefaultsUnset) {
  GraphResourceConfig config;
  ASSERT_TRUE(TextFormat::ParseFromString("expander_cache_config { }", &config));
  ASSERT_TRUE(config.has_expander_cache_config());
  const ExpanderCacheConfig& cache = config.expander_cache_config();
  EXPECT_EQ(cache.state_table_path(), "state_table.bin");
  EXPECT_EQ(cache.replace_state_table_path(), "replace_state_table.bin");
  EXPECT_EQ(cache.expander_cache_path(), "expander_cache.bin");
  // The getters above return the schema defaults, but an empty block sets no field inside it:
  // value and presence are separate, and the serialized block would carry none of these names.
  EXPECT_FALSE(cache.has_state_table_path());
  EXPECT_FALSE(cache.has_replace_state_table_path());
  EXPECT_FALSE(cache.has_expander_cache_path());
}

TEST(GraphResourceConfigTest, RescorerBlockWithoutModelTypeFailsTheWholeText) {
  GraphResourceConfig config;
  // With epoch alone the rescorer's required model_type is missing, and the text parser rejects a
  // message that lacks a required field at any depth, though the syntax is right.
  EXPECT_FALSE(TextFormat::ParseFromString(
      "model_type: \"HclgDecoderResource\" lm_rescorer_config { epoch: 2 }",
      &config));

  GraphResourceConfig built;
  built.mutable_lm_rescorer_config()->set_epoch(2);
  // Setters refuse nothing; the gap shows only in IsInitialized(), which looks into the
  // sub-message.
  EXPECT_FALSE(built.IsInitialized());
  built.mutable_lm_rescorer_config()->set_model_type("KenLMRescorer");
  EXPECT_TRUE(built.IsInitialized());
}

TEST(GraphResourceConfigTest, FieldNumbersFollowDeclarationOrder) {
  const auto* d = GraphResourceConfig::descriptor();
  const char* names[] = {"model_type", "transition_model", "graph", "hotword",
                         "lm_rescorer_config", "expander_cache_config",
                         "relabel_file"};
  ASSERT_EQ(d->field_count(), 7);
  for (int i = 0; i < 7; ++i) {
    // Index i counts declarations from 0 while the numbers start at 1: index 4 must be
    // lm_rescorer_config with number 5.
    EXPECT_EQ(d->field(i)->name(), names[i]);
    EXPECT_EQ(d->field(i)->number(), i + 1);
  }
  EXPECT_EQ(d->file()->name(), "engine/online/proto/graph_resource_config.proto");
  EXPECT_EQ(d->file()->package(), "zelvar");
  ASSERT_EQ(d->file()->dependency_count(), 1);
  EXPECT_EQ(d->file()->dependency(0)->name(),
            "engine/rescorer/lm_rescorer_config.proto");
}

TEST(GraphResourceConfigTest, EveryFieldIsLengthDelimited) {
  GraphResourceConfig config;
  config.set_model_type("m");
  config.set_relabel_file("r");
  // Calling the mutable getter is enough to mark the sub-message present, even with nothing set in
  // it. The expected string needs its explicit length 8, or the zero byte would end the literal
  // early.
  config.mutable_expander_cache_config();
  // 0A 01 'm', 32 00 (empty sub-message 6), 3A 01 'r'.
  EXPECT_EQ(config.SerializeAsString(), std::string("\x0a\x01m\x32\x00\x3a\x01r", 8));
}

TEST(GraphResourceConfigTest, BinaryRoundTripKeepsUnknownFields) {
  GraphResourceConfig config;
  ASSERT_TRUE(TextFormat::ParseFromString(R"(
      model_type: "ClgDecoderResource"
      transition_model: "/m/hmm.fst"
      graph: "/m/a.fst,/m/b.fst"
      hotword: "/m/hot.fst"
      lm_rescorer_config { model_type: "KenLMRescorer" kenlm_config { } }
      expander_cache_config { state_table_path: "s" }
      relabel_file: "/m/relabel")", &config));
  // Key 0x40 is 8 * 8 + 0, a varint one past the schema's last number. Unknown fields are written
  // after the known ones, so appending the pair lets the output match byte for byte.
  const std::string bytes =
      config.SerializeAsString() + std::string("\x40\x01", 2);  // field 8
  GraphResourceConfig parsed;
  ASSERT_TRUE(parsed.ParseFromString(bytes));
  EXPECT_EQ(parsed.unknown_fields().field_count(), 1);
  EXPECT_EQ(parsed.SerializeAsString(), bytes);
  // MessageDifferencer compares unknown fields too, so they are dropped before the comparison with
  // a message that never had them.
  parsed.mutable_unknown_fields()->Clear();
  EXPECT_TRUE(MessageDifferencer::Equals(parsed, config));
}

TEST(GraphResourceConfigTest, PlaceholderIsReplacedInSetFieldsOnly) {
  const std::string path = WriteTempFile(
      "graph: \"$model_path/a.fst,$model_path/b.fst\"\n"
      "lm_rescorer_config { model_type: \"KenLMRescorer\" "
      "kenlm_config { model_path: \"$model_path/lm.bin\" } }\n"
      "expander_cache_config { }\n");
  GraphResourceConfig config;
  ASSERT_TRUE(ReadAndReplaceProto(path, "$model_path", "/m", &config));
  File::Delete(path);
  // Both occurrences in the one comma-separated string are replaced, not just the first.
  EXPECT_EQ(config.graph(), "/m/a.fst,/m/b.fst");
  EXPECT_EQ(config.lm_rescorer_config().kenlm_config(0).model_path(), "/m/lm.bin");
  EXPECT_EQ(config.expander_cache_config().state_table_path(), "state_table.bin");
  EXPECT_EQ(config.expander_cache_config().expander_cache_path(), "expander_cache.bin");
  // Replacement must not set a field the text left out.
  EXPECT_FALSE(config.has_hotword());
}

}  // namespace
}  // namespace zelvar
