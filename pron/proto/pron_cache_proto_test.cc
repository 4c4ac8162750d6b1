/*
 * Pins the schema and the required-field behaviour of PronCacheParams: names, numbers and types,
 * when a message counts as initialised, and that text and binary parsing agree on which inputs are
 * incomplete.
 */
#include "pron/proto/pron_cache.pb.h"

#include <string>

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "base/file/proto_test_util.h"

namespace zelvar {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::TextFormat;

TEST(PronCacheParamsTest, SchemaFields) {
  const auto* d = PronCacheParams::descriptor();
  struct Field {
    const char* name;
    bool required;
  };
  const Field fields[] = {{"dict_file", true},
                          {"g2p_fst", true},
                          {"pronunciation_rpath", false},
                          {"possessive_type_file", false}};
  ASSERT_EQ(d->field_count(), 4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(d->field(i)->name(), fields[i].name);
    // Descriptor indexes follow declaration order, so index 0 must carry number 1 and index 3
    // number 4. The numbers identify fields in binary data, so renumbering would misread messages
    // already serialised.
    EXPECT_EQ(d->field(i)->number(), i + 1);
    EXPECT_EQ(d->field(i)->type(), FieldDescriptor::TYPE_STRING);
    EXPECT_EQ(d->field(i)->is_required(), fields[i].required) << fields[i].name;
  }
  EXPECT_EQ(d->file()->name(), "pron/proto/pron_cache.proto");
  EXPECT_EQ(d->file()->package(), "zelvar");
}

TEST(PronCacheParamsTest, PresenceOfBothRequiredFieldsInitialises) {
  PronCacheParams params;
  EXPECT_FALSE(params.IsInitialized());
  params.set_pronunciation_rpath("p");
  params.set_possessive_type_file("t");
  EXPECT_FALSE(params.IsInitialized());
  // An empty string still counts as set: presence, not content, satisfies a required field.
  params.set_dict_file("");
  EXPECT_FALSE(params.IsInitialized());
  params.set_g2p_fst("");
  EXPECT_TRUE(params.IsInitialized());
  params.Clear();
  EXPECT_FALSE(params.IsInitialized());
  EXPECT_FALSE(params.has_dict_file());
  EXPECT_FALSE(params.has_possessive_type_file());
  EXPECT_EQ(params.g2p_fst(), "");
  // With no field present nothing is serialised, although the getter above still returns its
  // default.
  EXPECT_EQ(params.ByteSizeLong(), 0u);
}

TEST(PronCacheParamsTest, ParsersRejectAMissingRequiredField) {
  struct Case {
    const char* text;
    bool parses;
  };
  const Case cases[] = {
      {"dict_file: \"d\" g2p_fst: \"g\"", true},
      {"dict_file: \"d\" g2p_fst: \"\"", true},
      {"dict_file: \"d\" pronunciation_rpath: \"p\"", false},
      {"g2p_fst: \"g\" possessive_type_file: \"t\"", false},
      {"", false},
  };
  for (const Case& c : cases) {
    PronCacheParams params;
    EXPECT_EQ(TextFormat::ParseFromString(c.text, &params), c.parses) << c.text;
    PronCacheParams partial;
    // The binary check needs bytes that may lack a required field, so the text goes through a
    // partial parse and SerializePartialAsString, which skips the initialisation check;
    // ParseFromString then applies it.
    ASSERT_TRUE(ParsePartial(c.text, &partial));
    PronCacheParams from_binary;
    EXPECT_EQ(from_binary.ParseFromString(partial.SerializePartialAsString()), c.parses)
        << c.text;
  }
}

}  // namespace
}  // namespace zelvar
