/*
 * Pins the schema of the rescorer configuration: field names, numbers and defaults, the one
 * required field, and the exact bytes written on the wire. ExpectDefaults walks a message's
 * descriptor beside a table of expected rows and uses FieldText to compare printed values. The
 * later tests compare serialized bytes with hand-written strings, so a renumbered or retyped field
 * shows up even when its name and default stay the same.
 */
#include "engine/rescorer/lm_rescorer_config.pb.h"

#include <string>
#include <vector>

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

namespace zelvar {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::TextFormat;
using google::protobuf::util::MessageDifferencer;

// The text form of a field's current value, as the text printer writes it.
std::string FieldText(const Message& m, const std::string& name) {
  // EXPECT_NE does not stop the function, so the null check below is what prevents the printer
  // from being given a null field. The index -1 is the printer's form for a non-repeated field;
  // ExpectDefaults filters out repeated ones before calling.
  const FieldDescriptor* f = m.GetDescriptor()->FindFieldByName(name);
  EXPECT_NE(f, nullptr) << name;
  if (f == nullptr) return "";
  std::string out;
  TextFormat::PrintFieldValueToString(m, f, -1, &out);
  return out;
}

struct DefaultCase {
  const char* field;
  const char* value;  // as printed in text form
};

// Rows must stand in declaration order, one per field, so a field added to the schema fails here
// until it gets a row.
void ExpectDefaults(const Message& m, const std::vector<DefaultCase>& cases) {
  const auto* d = m.GetDescriptor();
  // Fatal, because the loop indexes cases by field position and would run past its end if the
  // counts differed.
  ASSERT_EQ(d->field_count(), static_cast<int>(cases.size())) << d->full_name();
  for (int i = 0; i < d->field_count(); ++i) {
    // Field numbers follow declaration order.
    EXPECT_EQ(d->field(i)->number(), i + 1) << d->field(i)->name();
    EXPECT_EQ(d->field(i)->name(), cases[i].field);
    // Repeated and message fields have just their name and number checked. The empty value in
    // their rows is never compared.
    if (!d->field(i)->is_repeated() &&
        d->field(i)->type() != FieldDescriptor::TYPE_MESSAGE) {
      EXPECT_EQ(FieldText(m, cases[i].field), cases[i].value)
          << d->full_name() << "." << cases[i].field;
    }
  }
}

TEST(LMRescorerConfigTest, EveryMessageReadsItsDefaultsFromAnEmptyText) {
  KenLMConfig kenlm;
  ASSERT_TRUE(TextFormat::ParseFromString("", &kenlm));
  // String values carry their quotes because the text printer writes them, so an empty string is
  // expected as two quote characters.
  ExpectDefaults(kenlm, {{"ngram_order", "4"},
                         {"model_path", "\"\""},
                         {"relabel_file_path", "\"\""},
                         {"weight", "1"},
                         {"name", "\"\""},
                         {"group", "\"\""}});

  AppContextScoringFunctionConfig app;
  ASSERT_TRUE(TextFormat::ParseFromString("", &app));
  ExpectDefaults(app, {{"length_linear", "true"},
                       {"alpha", "0.9"},
                       {"beta", "1"},
                       {"p1", "0"},
                       {"p2", "-1.5"},
                       {"full_match", "false"},
                       {"length_pow", "1"},
                       {"min_length", "1"},
                       {"look_ahead", "false"}});

  QueryContextScoringFunctionConfig query;
  ASSERT_TRUE(TextFormat::ParseFromString("", &query));
  ExpectDefaults(query, {{"length_linear", "false"},
                         {"alpha", "0.8"},
                         {"beta", "1"},
                         {"p1", "-1"},
                         {"p2", "-2"},
                         {"full_match", "false"},
                         {"length_pow", "1"},
                         {"min_length", "1"},
                         {"look_ahead", "false"}});

  ContextScoringFunctionConfig context;
  ASSERT_TRUE(TextFormat::ParseFromString("", &context));
  ExpectDefaults(context, {{"app_context", ""},
                           {"query_context", ""},
                           {"class_context", ""}});
  // The table above cannot see inside message fields, so the differing defaults are read through
  // the accessors, which return default instances for unset messages.
  EXPECT_TRUE(context.app_context().length_linear());
  EXPECT_FALSE(context.query_context().length_linear());
  EXPECT_FALSE(context.class_context().length_linear());

  BaseScoringFunctionConfig base;
  ASSERT_TRUE(TextFormat::ParseFromString("", &base));
  ExpectDefaults(base, {{"weight", ""}});
  EXPECT_EQ(base.weight_size(), 0);

  LMRescorerConfig root;
  // model_type has to be given, since parsing fails without a required field.
  ASSERT_TRUE(TextFormat::ParseFromString("model_type: \"KenLMRescorer\"", &root));
  ExpectDefaults(root, {{"model_type", "\"KenLMRescorer\""},
                        {"kenlm_config", ""},
                        {"homophone_path", "\"\""},
                        {"function_config", ""},
                        {"base_score_config", ""},
                        {"epoch", "1"}});
  // Reading a default must not mark the field as set: epoch prints as 1 in the table above and yet
  // is absent.
  EXPECT_FALSE(root.has_function_config());
  EXPECT_FALSE(root.has_epoch());
  EXPECT_FLOAT_EQ(root.function_config().app_context().p2(), -1.5f);
}

TEST(LMRescorerConfigTest, FloatDefaultsAreTheNearestSinglePrecisionValues) {
  AppContextScoringFunctionConfig app;
  QueryContextScoringFunctionConfig query;
  // EXPECT_EQ asks for exact equality, where EXPECT_FLOAT_EQ would accept a neighbouring float.
  // The f suffix matters: 0.9 as a double differs from 0.9f.
  EXPECT_EQ(app.alpha(), 0.9f);
  EXPECT_EQ(query.alpha(), 0.8f);
  EXPECT_EQ(app.p2(), -1.5f);
  EXPECT_EQ(query.p2(), -2.0f);
  EXPECT_EQ(KenLMConfig().weight(), 1.0f);
}

TEST(LMRescorerConfigTest, ModelTypeIsRequired) {
  LMRescorerConfig config;
  EXPECT_FALSE(config.IsInitialized());
  config.set_epoch(2);
  EXPECT_FALSE(config.IsInitialized());
  // Required means present, not filled in, so an explicitly set empty string is enough.
  config.set_model_type("");
  EXPECT_TRUE(config.IsInitialized());

  LMRescorerConfig parsed;
  // The text is well formed; parsing fails only because model_type is missing, as the same fields
  // with it succeed next.
  EXPECT_FALSE(TextFormat::ParseFromString("epoch: 2 kenlm_config { }", &parsed));
  EXPECT_TRUE(TextFormat::ParseFromString(
      "model_type: \"DummyLMRescorer\" epoch: 2 kenlm_config { }", &parsed));
}

TEST(LMRescorerConfigTest, BaseScoreWeightsAreWrittenUnpackedAndReadInBothForms) {
  BaseScoringFunctionConfig base;
  base.add_weight(0.5f);
  base.add_weight(0.25f);
  // Each float has its own key, 0x0d = (1 << 3) | 5 for field 1 with a 32-bit value, followed by
  // four little-endian bytes: 0.5 is 0x3f000000 and 0.25 is 0x3e800000. The explicit length 10 is
  // needed because the literal contains zero bytes, at which the string would otherwise end.
  const std::string unpacked("\x0d\x00\x00\x00\x3f\x0d\x00\x00\x80\x3e", 10);
  EXPECT_EQ(base.SerializeAsString(), unpacked);

  // Field 1, wire type 2, eight bytes holding both floats.
  const std::string packed("\x0a\x08\x00\x00\x00\x3f\x00\x00\x80\x3e", 10);
  BaseScoringFunctionConfig from_packed;
  // Parsers accept either form of a repeated number whichever one the schema writes, so switching
  // between them keeps stored configurations readable.
  ASSERT_TRUE(from_packed.ParseFromString(packed));
  EXPECT_TRUE(MessageDifferencer::Equals(from_packed, base));
  BaseScoringFunctionConfig from_unpacked;
  ASSERT_TRUE(from_unpacked.ParseFromString(unpacked));
  EXPECT_TRUE(MessageDifferencer::Equals(from_unpacked, base));
}

TEST(LMRescorerConfigTest, WireKeysFollowTheFieldTypes) {
  struct Case {
    const char* text;
    std::string bytes;
  };
  // A key is (field number << 3) | wire type: ngram_order is field 1 as a varint, 0x08; model_path
  // field 2 with a length, 0x12; weight field 4 as 32 bits, 0x25; group field 6 with a length,
  // 0x32. The weight is written although 1 is its default, because it was set explicitly. The
  // literal before "a" is split since a is a hex digit and would be absorbed into the \x01 escape.
  const Case cases[] = {
      {"ngram_order: 5", std::string("\x08\x05", 2)},
      {"model_path: \"a\"", std::string("\x12\x01" "a", 3)},
      {"weight: 1", std::string("\x25\x00\x00\x80\x3f", 5)},
      {"group: \"g\"", std::string("\x32\x01" "g", 3)},
  };
  for (const Case& c : cases) {
    KenLMConfig kenlm;
    ASSERT_TRUE(TextFormat::ParseFromString(c.text, &kenlm)) << c.text;
    EXPECT_EQ(kenlm.SerializeAsString(), c.bytes) << c.text;
  }
  LMRescorerConfig root;
  root.set_model_type("K");
  root.set_epoch(2);
  // Fields come out in number order: model_type as field 1, key 0x0a, then epoch as field 6 with a
  // varint, key 0x30.
  EXPECT_EQ(root.SerializeAsString(), std::string("\x0a\x01K\x30\x02", 5));
}

TEST(LMRescorerConfigTest, BinaryRoundTripKeepsUnknownFields) {
  LMRescorerConfig config;
  ASSERT_TRUE(TextFormat::ParseFromString(R"(
      model_type: "KenLMRescorer"
      kenlm_config { model_path: "a.arpa" weight: 0.5 name: "x" group: "y" }
      kenlm_config { ngram_order: 3 relabel_file_path: "r" }
      homophone_path: "h.z"
      function_config {
        app_context { alpha: 0.5 look_ahead: true }
        query_context { full_match: true min_length: 2 }
        class_context { length_pow: 2 }
      }
      base_score_config { weight: 1 weight: 0.3 }
      epoch: 2)", &config));
  // Field 99 (varint 7) is unknown to the schema.
  const std::string bytes = config.SerializeAsString() + std::string("\x98\x06\x07", 3);
  LMRescorerConfig parsed;
  ASSERT_TRUE(parsed.ParseFromString(bytes));
  EXPECT_EQ(parsed.kenlm_config_size(), 2);
  // Repeated entries keep their order, so index 1 is the second kenlm_config in the text.
  EXPECT_EQ(parsed.kenlm_config(1).ngram_order(), 3);
  EXPECT_EQ(parsed.function_config().query_context().min_length(), 2);
  EXPECT_EQ(parsed.unknown_fields().field_count(), 1);
  // Byte equality holds because unknown fields are written after the known ones, and the extra
  // field was appended at the end.
  EXPECT_EQ(parsed.SerializeAsString(), bytes);
}

}  // namespace
}  // namespace zelvar
