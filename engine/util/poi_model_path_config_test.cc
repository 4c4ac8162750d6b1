/*
 * Checks the two-message configuration schema: its names, field order and requiredness, and how
 * messages behave when parsed, cleared, merged and read from a file with a placeholder replaced.
 * Required fields matter when text is parsed and in IsInitialized, while building and merging
 * accept incomplete messages. Each test builds its own messages, so the tests share no state and
 * can run in any order.
 */
#include "engine/util/poi_model_path_config.pb.h"

#include <string>

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "base/file/file.h"
#include "base/file/proto_test_util.h"
#include "base/file/proto_util.h"

namespace zelvar {
namespace {

using google::protobuf::TextFormat;

TEST(PoiModelPathConfigTest, SchemaFields) {
  const auto* file = PoiModelPathConfig::descriptor()->file();
  EXPECT_EQ(file->name(), "engine/util/poi_model_path_config.proto");
  ASSERT_EQ(file->message_type_count(), 2);
  EXPECT_EQ(file->message_type(0)->name(), "PoiModelPath");
  EXPECT_EQ(file->message_type(1)->name(), "PoiModelPathConfig");
  const auto* d = PoiModelPathConfig::descriptor();
  ASSERT_EQ(d->field_count(), 3);
  EXPECT_EQ(d->field(0)->name(), "poi_db_path");
  EXPECT_EQ(d->field(1)->name(), "gps_db_path");
  EXPECT_EQ(d->field(2)->name(), "poi_model");
  EXPECT_TRUE(d->field(0)->is_required());
  EXPECT_TRUE(d->field(1)->is_required());
  EXPECT_TRUE(d->field(2)->is_repeated());
  // The number, not the position or the name, identifies a field in the binary form, so changing
  // it would break data already written.
  EXPECT_EQ(d->field(2)->number(), 3);
  EXPECT_TRUE(PoiModelPath::descriptor()->field(0)->is_required());
  EXPECT_TRUE(PoiModelPath::descriptor()->field(1)->is_required());
}

TEST(PoiModelPathConfigTest, ParsingRequiresBothPathsAndCompleteEntries) {
  struct Case {
    const char* text;
    bool parses;
  };
  const Case cases[] = {
      {"poi_db_path: \"p\" gps_db_path: \"g\"", true},
      {"poi_db_path: \"p\" gps_db_path: \"g\" poi_model { key: \"k\" path: \"m\" }", true},
      {"gps_db_path: \"g\"", false},
      {"poi_db_path: \"p\"", false},
      {"poi_db_path: \"p\" gps_db_path: \"g\" poi_model { key: \"k\" }", false},
      {"poi_db_path: \"p\" gps_db_path: \"g\" poi_model { path: \"m\" }", false},
  };
  for (const Case& c : cases) {
    PoiModelPathConfig config;
    // Text parsing fails when a required field is missing, also one inside a poi_model entry;
    // having no entries at all is fine.
    EXPECT_EQ(TextFormat::ParseFromString(c.text, &config), c.parses) << c.text;
  }
}

TEST(PoiModelPathConfigTest, FreshAndClearedMessagesHoldNothing) {
  PoiModelPathConfig config;
  EXPECT_FALSE(config.IsInitialized());
  config.set_poi_db_path("p");
  config.set_gps_db_path("g");
  EXPECT_TRUE(config.IsInitialized());
  PoiModelPath* entry = config.add_poi_model();
  // IsInitialized looks into the entries, so one new entry without key and path makes the whole
  // message incomplete.
  EXPECT_FALSE(config.IsInitialized());
  // Being required means being set: an empty string is enough.
  entry->set_key("");
  entry->set_path("");
  EXPECT_TRUE(config.IsInitialized());
  config.Clear();
  EXPECT_FALSE(config.has_poi_db_path());
  EXPECT_EQ(config.gps_db_path(), "");
  EXPECT_EQ(config.poi_model_size(), 0);
}

TEST(PoiModelPathConfigTest, DuplicateKeysStayInFileOrder) {
  PoiModelPathConfig config;
  ASSERT_TRUE(TextFormat::ParseFromString(
      "poi_db_path: \"p\" gps_db_path: \"g\" "
      "poi_model { key: \"bj\" path: \"first\" } "
      "poi_model { key: \"sh\" path: \"other\" } "
      "poi_model { key: \"bj\" path: \"second\" }",
      &config));
  // A repeated field is not a map, so both bj entries survive. PoiModelSelector keeps the first
  // path it sees for a key, which makes this order decide: bj would be served by "first".
  ASSERT_EQ(config.poi_model_size(), 3);
  EXPECT_EQ(config.poi_model(0).path(), "first");
  EXPECT_EQ(config.poi_model(2).path(), "second");
}

TEST(PoiModelPathConfigTest, MergeAppendsEntriesAndReplacesPaths) {
  PoiModelPathConfig target;
  target.set_poi_db_path("p1");
  target.set_gps_db_path("g1");
  target.add_poi_model()->set_key("a");
  PoiModelPathConfig source;
  source.set_gps_db_path("g2");
  source.add_poi_model()->set_key("b");
  // MergeFrom does not check required fields, so the entries without a path pass. poi_db_path is
  // unset in the source and therefore leaves p1 in place.
  target.MergeFrom(source);
  EXPECT_EQ(target.poi_db_path(), "p1");
  EXPECT_EQ(target.gps_db_path(), "g2");
  ASSERT_EQ(target.poi_model_size(), 2);
  EXPECT_EQ(target.poi_model(0).key(), "a");
  EXPECT_EQ(target.poi_model(1).key(), "b");
}

TEST(PoiModelPathConfigTest, ConfigurationParsesWithThePlaceholderReplaced) {
  const std::string path = WriteTempFile(
      "poi_db_path: \"$model_path/poi/db.csv\"\n"
      "gps_db_path: \"$model_path/poi/gps.csv\"\n"
      "poi_model { key: \"bj\" path: \"$model_path/poi/bj\" }\n"
      "poi_model { key: \"$model_path\" path: \"/abs/other\" }\n");
  PoiModelPathConfig config;
  ASSERT_TRUE(ReadAndReplaceProto(path, "$model_path", "/m", &config));
  File::Delete(path);
  EXPECT_EQ(config.poi_db_path(), "/m/poi/db.csv");
  EXPECT_EQ(config.gps_db_path(), "/m/poi/gps.csv");
  ASSERT_EQ(config.poi_model_size(), 2);
  EXPECT_EQ(config.poi_model(0).path(), "/m/poi/bj");
  // The placeholder is replaced in a key as well as in the paths.
  EXPECT_EQ(config.poi_model(1).key(), "/m");
  EXPECT_EQ(config.poi_model(1).path(), "/abs/other");
}

TEST(PoiModelPathConfigTest, ConfigurationWithoutGpsPathFailsToRead) {
  const std::string path = WriteTempFile("poi_db_path: \"p\"\n");
  PoiModelPathConfig config;
  ::testing::internal::CaptureStderr();
  // The text is well formed but lacks the required gps_db_path, so the call returns false.
  EXPECT_FALSE(ReadAndReplaceProto(path, "$model_path", "/m", &config));
  ::testing::internal::GetCapturedStderr();
  File::Delete(path);
}

}  // namespace
}  // namespace zelvar
