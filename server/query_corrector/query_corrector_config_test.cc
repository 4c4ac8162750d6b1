/*
 * Pins down the generated PoiCorrectorConfig and MusicCorrectorConfig messages, from their
 * declared schema to how they parse, serialize and clear. The schema test reads the descriptors
 * through ExpectOptionalStrings, while the value tests work on message objects, two of them
 * filling theirs by reflection with FillAllStrings. The tests share no state, so they can run in
 * any order.
 */
#include "server/query_corrector/query_corrector_config.pb.h"

#include <string>

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

namespace zelvar {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::TextFormat;
using google::protobuf::util::MessageDifferencer;

// Checks that `d` declares exactly `names`, numbered from 1 in order, each an
// optional string without a declared default.
template <size_t N>
void ExpectOptionalStrings(const Descriptor* d, const char* (&names)[N]) {
  // A fatal assertion here leaves just this helper, before the loop could read past the end of the
  // names or the fields; the calling test goes on.
  ASSERT_EQ(d->field_count(), static_cast<int>(N)) << d->full_name();
  for (size_t i = 0; i < N; ++i) {
    const FieldDescriptor* f = d->field(i);
    EXPECT_EQ(f->name(), names[i]);
    // The number identifies a field in binary data, so it is pinned along with the name:
    // fuzzy_pinyin_map_path is 12 in the first message and 9 in the second.
    EXPECT_EQ(f->number(), static_cast<int>(i) + 1);
    EXPECT_EQ(f->type(), FieldDescriptor::TYPE_STRING) << f->name();
    EXPECT_TRUE(f->is_optional()) << f->name();
    EXPECT_FALSE(f->has_default_value()) << f->name();
  }
}

TEST(QueryCorrectorConfigTest, SchemaDeclaresTheTwoMessages) {
  const char* poi[] = {"poi_path",           "poi_bin_path",   "darts_bin_path",
                       "poi_db_path",        "poi_tag_config_path", "g2p_path",
                       "g2p_cantonese_path", "segmenter_path", "can_segmenter_path",
                       "language",           "geocoder_path",  "fuzzy_pinyin_map_path"};
  const char* music[] = {"music_path",         "music_bin_path",
                         "darts_bin_path",     "music_db_path",
                         "g2p_path",           "g2p_cantonese_path",
                         "segmenter_path",     "can_segmenter_path",
                         "fuzzy_pinyin_map_path"};
  ExpectOptionalStrings(PoiCorrectorConfig::descriptor(), poi);
  ExpectOptionalStrings(MusicCorrectorConfig::descriptor(), music);
  const auto* file = PoiCorrectorConfig::descriptor()->file();
  EXPECT_EQ(file->name(), "server/query_corrector/query_corrector_config.proto");
  EXPECT_EQ(file->package(), "zelvar");
  EXPECT_EQ(file->dependency_count(), 0);
  ASSERT_EQ(file->message_type_count(), 2);
  EXPECT_EQ(file->message_type(0)->name(), "PoiCorrectorConfig");
  EXPECT_EQ(file->message_type(1)->name(), "MusicCorrectorConfig");
}

TEST(QueryCorrectorConfigTest, EmptyTextIsInitialisedWithEverythingEmpty) {
  PoiCorrectorConfig config;
  ASSERT_TRUE(TextFormat::ParseFromString("", &config));
  EXPECT_TRUE(config.IsInitialized());
  EXPECT_EQ(config.language(), "");
  EXPECT_EQ(config.poi_path(), "");
  // Presence tells an unset field from one set to the empty string, which the getter alone can't.
  EXPECT_FALSE(config.has_language());
  EXPECT_EQ(config.ByteSizeLong(), 0u);
}

TEST(QueryCorrectorConfigTest, UnknownFieldNameFailsToParse) {
  PoiCorrectorConfig config;
  // The first field is valid here, so the failure comes from music_path, which belongs to the
  // other message.
  EXPECT_FALSE(TextFormat::ParseFromString("poi_path: \"a\" music_path: \"b\"", &config));
}

// Sets every string field of `m` to a value of its own.
void FillAllStrings(Message* m) {
  const Descriptor* d = m->GetDescriptor();
  // Values derived from the field names differ from each other, so two swapped fields would show
  // up in a comparison.
  for (int i = 0; i < d->field_count(); ++i)
    m->GetReflection()->SetString(m, d->field(i), "/res/" + d->field(i)->name());
}

TEST(QueryCorrectorConfigTest, MusicConfigRoundTripsThroughTextAndBinary) {
  MusicCorrectorConfig config;
  FillAllStrings(&config);
  // Reads one value through its generated getter, so the comparisons below can't pass on two empty
  // messages.
  EXPECT_EQ(config.fuzzy_pinyin_map_path(), "/res/fuzzy_pinyin_map_path");

  std::string text;
  ASSERT_TRUE(TextFormat::PrintToString(config, &text));
  MusicCorrectorConfig from_text;
  ASSERT_TRUE(TextFormat::ParseFromString(text, &from_text));
  EXPECT_TRUE(MessageDifferencer::Equals(from_text, config));

  MusicCorrectorConfig from_binary;
  ASSERT_TRUE(from_binary.ParseFromString(config.SerializeAsString()));
  EXPECT_TRUE(MessageDifferencer::Equals(from_binary, config));
}

TEST(QueryCorrectorConfigTest, ClearForgetsEveryField) {
  PoiCorrectorConfig config;
  FillAllStrings(&config);
  config.Clear();
  EXPECT_FALSE(config.has_poi_path());
  EXPECT_FALSE(config.has_fuzzy_pinyin_map_path());
  EXPECT_EQ(config.language(), "");
  // A present string takes at least a tag and a length byte even when empty, so a size of zero
  // covers the fields not checked by name.
  EXPECT_EQ(config.ByteSizeLong(), 0u);
}

}  // namespace
}  // namespace zelvar
