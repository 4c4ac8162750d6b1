/*
 * Pins the schema and the parsing rules of the CompilerResourceParams message and its
 * OfflineModelType enum. The first two tests compare the generated descriptors with hand-written
 * tables, where the position of a row is part of the expectation. The others put messages through
 * defaults, Clear, round trips and faulty input, in binary and in text form. FillAll supplies the
 * clear and round-trip tests with a message in which each field is set.
 */
#include "grammar/proto/compiler_resource_params.pb.h"

#include <string>

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

namespace zelvar {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::TextFormat;
using google::protobuf::util::MessageDifferencer;

TEST(OfflineModelTypeTest, ValuesAreDenseFromZero) {
  // The index in this table is the expected number, so kPoi at index 5 must have the value 5. A
  // value inserted in the middle shifts the later ones and fails here.
  const char* names[] = {"kGeneral", "kMultiKeyword", "kContactsOnly",
                         "kEnglish", "kGarbage",      "kPoi",
                         "kPsm",     "kWakeUpWord",   "kStaticClgMultiKeyword"};
  const auto* e = OfflineModelType_descriptor();
  // A fatal check, because the loop asks the descriptor for values 0 to 8 and must not index past
  // its end.
  ASSERT_EQ(e->value_count(), 9);
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(e->value(i)->name(), names[i]);
    EXPECT_EQ(e->value(i)->number(), i);
    EXPECT_TRUE(OfflineModelType_IsValid(i));
  }
  EXPECT_FALSE(OfflineModelType_IsValid(-1));
  EXPECT_FALSE(OfflineModelType_IsValid(9));
  EXPECT_EQ(OfflineModelType_MIN, kGeneral);
  EXPECT_EQ(OfflineModelType_MAX, kStaticClgMultiKeyword);
  // ARRAYSIZE is the largest value plus one: 8 + 1 = 9.
  EXPECT_EQ(OfflineModelType_ARRAYSIZE, 9);
  EXPECT_EQ(kPoi, 5);
}

TEST(CompilerResourceParamsTest, SchemaFields) {
  struct Field {
    const char* name;
    bool required;
  };
  // Row i describes field number i + 1, so "arcs" at index 12 is field 13. Binary data identifies
  // fields by these numbers, so reordering them would make stored messages unreadable or misread.
  const Field fields[] = {
      {"model_type", false},        {"grammar_fst", true},
      {"garbage_hclg", false},      {"word_symboltable_input", true},
      {"hclg", false},              {"word_symboltable_output", false},
      {"pron_cache", false},        {"pre_compiled_model_dir", false},
      {"relabel_ipairs", false},    {"short_hclg", false},
      {"binary_symbol_table", false}, {"garbage_words", false},
      {"arcs", false}};
  const auto* d = CompilerResourceParams::descriptor();
  ASSERT_EQ(d->field_count(), 13);
  for (int i = 0; i < 13; ++i) {
    EXPECT_EQ(d->field(i)->name(), fields[i].name);
    EXPECT_EQ(d->field(i)->number(), i + 1);
    EXPECT_EQ(d->field(i)->is_required(), fields[i].required) << fields[i].name;
  }
  EXPECT_EQ(d->field(0)->type(), FieldDescriptor::TYPE_ENUM);
  EXPECT_EQ(d->field(10)->type(), FieldDescriptor::TYPE_BOOL);
  EXPECT_EQ(d->file()->name(), "grammar/proto/compiler_resource_params.proto");
  EXPECT_EQ(d->file()->dependency_count(), 0);
}

TEST(CompilerResourceParamsTest, FreshMessageDefaultsAndInitialisation) {
  CompilerResourceParams params;
  EXPECT_FALSE(params.IsInitialized());
  EXPECT_EQ(params.model_type(), kGeneral);
  // This default is true, so a caller that never sets the field still reads true; only the has_
  // accessor tells an unset field from one set to true.
  EXPECT_TRUE(params.binary_symbol_table());
  EXPECT_EQ(params.hclg(), "");
  EXPECT_FALSE(params.has_model_type());
  EXPECT_FALSE(params.has_binary_symbol_table());
  // Presence counts, not content: an empty string satisfies a required field, and the message
  // becomes initialised once both are set.
  params.set_grammar_fst("");
  EXPECT_FALSE(params.IsInitialized());
  params.set_word_symboltable_input("");
  EXPECT_TRUE(params.IsInitialized());
}

// The enum and the bool get values other than their defaults (kGeneral and true), so a field lost
// on the way shows up as a wrong value. A field added to the schema needs a line here to be
// covered by the tests below.
void FillAll(CompilerResourceParams* params) {
  params->set_model_type(kWakeUpWord);
  params->set_grammar_fst("g.fst");
  params->set_garbage_hclg("garbage.fst");
  params->set_word_symboltable_input("words.in");
  params->set_hclg("hclg.fst");
  params->set_word_symboltable_output("words.out");
  params->set_pron_cache("pron.cache");
  params->set_pre_compiled_model_dir("pre");
  params->set_relabel_ipairs("relabel");
  params->set_short_hclg("short.fst");
  params->set_binary_symbol_table(false);
  params->set_garbage_words("garbage.txt");
  params->set_arcs("arcs");
}

TEST(CompilerResourceParamsTest, ClearRestoresDefaults) {
  CompilerResourceParams params;
  FillAll(&params);
  params.Clear();
  EXPECT_EQ(params.model_type(), kGeneral);
  EXPECT_TRUE(params.binary_symbol_table());
  EXPECT_EQ(params.arcs(), "");
  EXPECT_FALSE(params.has_model_type());
  EXPECT_FALSE(params.has_grammar_fst());
  // Zero bytes means that no field is left present, since a field explicitly set to its default
  // would still be written.
  EXPECT_EQ(params.ByteSizeLong(), 0u);
}

TEST(CompilerResourceParamsTest, AllFieldsRoundTripThroughBinaryAndText) {
  CompilerResourceParams params;
  FillAll(&params);
  CompilerResourceParams from_binary;
  ASSERT_TRUE(from_binary.ParseFromString(params.SerializeAsString()));
  EXPECT_TRUE(MessageDifferencer::Equals(from_binary, params));
  std::string text;
  ASSERT_TRUE(TextFormat::PrintToString(params, &text));
  // A fresh target, so nothing left from the binary parse can hide a field that the text form
  // drops.
  CompilerResourceParams from_text;
  ASSERT_TRUE(TextFormat::ParseFromString(text, &from_text));
  EXPECT_TRUE(MessageDifferencer::Equals(from_text, params));
}

TEST(CompilerResourceParamsTest, ParsersRejectMissingRequiredFields) {
  CompilerResourceParams params;
  // The text is well formed; the parse fails because the other required field is absent.
  EXPECT_FALSE(TextFormat::ParseFromString("grammar_fst: \"g\"", &params));
  EXPECT_FALSE(TextFormat::ParseFromString("word_symboltable_input: \"w\"", &params));
  EXPECT_TRUE(TextFormat::ParseFromString(
      "grammar_fst: \"g\" word_symboltable_input: \"w\" model_type: kPoi", &params));
  EXPECT_EQ(params.model_type(), kPoi);
  // Text form gives enum values by name, and an unknown name is a parse error, unlike an unknown
  // number in binary.
  EXPECT_FALSE(TextFormat::ParseFromString(
      "grammar_fst: \"g\" word_symboltable_input: \"w\" model_type: kUnknown", &params));
  // Field 2 "g" (12 01 67), field 4 "w" (22 01 77).
  const std::string required("\x12\x01g\x22\x01w", 6);
  EXPECT_TRUE(params.ParseFromString(required));
  // The first three bytes are exactly field 2, so the data is not cut inside a field and the
  // rejection comes from the missing field 4.
  EXPECT_FALSE(params.ParseFromString(required.substr(0, 3)));
}

TEST(CompilerResourceParamsTest, OutOfRangeModelTypeInBinaryIsKeptAsUnknown) {
  CompilerResourceParams params;
  // Set beforehand so that reading kGeneral after the parse shows the old value is gone.
  params.set_model_type(kPoi);
  // field 1 = 9, then the two required strings.
  ASSERT_TRUE(params.ParseFromString(std::string("\x08\x09\x12\x01g\x22\x01w", 8)));
  EXPECT_EQ(params.model_type(), kGeneral);  // the parse cleared the message first
  EXPECT_FALSE(params.has_model_type());
  ASSERT_EQ(params.unknown_fields().field_count(), 1);
  // The unknown entry keeps its field number and raw value, so a message from a newer schema would
  // not lose it.
  EXPECT_EQ(params.unknown_fields().field(0).number(), 1);
  EXPECT_EQ(params.unknown_fields().field(0).varint(), 9u);

  // Merging leaves a value already set unchanged.
  params.set_model_type(kPoi);
  // Two bytes suffice here because the required strings are still in params from the parse above,
  // and the check for required fields looks at the merged message.
  ASSERT_TRUE(params.MergeFromString(std::string("\x08\x09", 2)));
  EXPECT_EQ(params.model_type(), kPoi);
}

}  // namespace
}  // namespace zelvar
