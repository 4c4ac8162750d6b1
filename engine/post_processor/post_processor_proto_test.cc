/*
 * Pins the PostProcessorConfig schema from the outside: field order and numbers, the required
 * fields of the parameter blocks, the bytes written for names and integers, and how config text is
 * read. ParamCases holds one complete text block per message with required fields, and Block
 * renders it with one field left out or with none, which feeds both the required-field test and
 * the round trip. The tests share no mutable state and can run in any order.
 */
#include "engine/post_processor/post_processor.pb.h"

#include <string>
#include <vector>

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

TEST(PostProcessorConfigTest, EmptyTextReadsDefaults) {
  PostProcessorConfig config;
  // ParseFromString also fails on a message with missing required fields, so its success here
  // shows that the top level has none.
  ASSERT_TRUE(TextFormat::ParseFromString("", &config));
  EXPECT_TRUE(config.IsInitialized());
  EXPECT_EQ(config.model_type_size(), 0);
  EXPECT_FALSE(config.has_noise_filter_param());
  EXPECT_FALSE(config.has_albert_punctuator_param());
  // Absent parameter messages read as their default instances.
  EXPECT_EQ(config.noise_filter_param().noise_model(), "");
  EXPECT_EQ(config.lm_rescorer_param().phi_label(), 0);
  EXPECT_EQ(config.albert_punctuator_param().punc_end_index(), 0);
  EXPECT_EQ(config.inverse_text_normalizer_param().rule_fst(), "");
  // Comparing addresses shows that reading an absent block hands out the shared default instance
  // and creates nothing in the config.
  EXPECT_EQ(&config.noise_filter_param(), &NoiseFilterParams::default_instance());
}

TEST(PostProcessorConfigTest, DeclarationOrderAndFieldNumbers) {
  const auto* d = PostProcessorConfig::descriptor();
  const char* fields[] = {"model_type",
                          "noise_filter_param",
                          "crf_punctuation_preditor_param",
                          "lu_processor_param",
                          "lm_rescorer_param",
                          "text_normalizer_param",
                          "inverse_text_normalizer_param",
                          "albert_punctuator_param"};
  ASSERT_EQ(d->field_count(), 8);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(d->field(i)->name(), fields[i]);
    // Binary messages identify a field by its number alone, so renumbering would make stored data
    // unreadable even where the names stay.
    EXPECT_EQ(d->field(i)->number(), i + 1);
  }
  const auto* file = d->file();
  const char* messages[] = {"PostProcessorConfig",  "NoiseFilterParams",
                            "CrfPunctuationPreditorParams", "LUProcessorParams",
                            "LMRescorerParams",     "TextNormalizerParams",
                            "InverseTextNormalizerParams", "AlbertPunctuatorParams"};
  ASSERT_EQ(file->message_type_count(), 8);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(file->message_type(i)->name(), messages[i]);
  EXPECT_EQ(file->dependency_count(), 0);
}

// Each parameter block with all its required fields, one "name: value" line
// per field.
struct ParamCase {
  const char* block;
  std::vector<const char*> fields;
};

// Leaves out inverse_text_normalizer_param: it has no required field, so the loop that expects
// every omission to fail could not use it.
const std::vector<ParamCase>& ParamCases() {
  static const std::vector<ParamCase> cases = {
      {"noise_filter_param", {"noise_model: \"n\"", "model_params: \"p\""}},
      {"crf_punctuation_preditor_param",
       {"punctuation_model: \"m\"", "punc_word_symbol_table: \"w\"",
        "interrogative_words: \"i\""}},
      {"lu_processor_param", {"canonical_table: \"c\""}},
      {"lm_rescorer_param", {"lm_fst: \"f\"", "phi_label: 3"}},
      {"text_normalizer_param", {"normalizing_fst: \"t\""}},
      {"albert_punctuator_param",
       {"bert_vocab_path: \"v\"", "input_sequence_len: 128",
        "punctuator_model_path: \"m\"", "punctuator_crf_probs: \"c\"",
        "label_file_path: \"l\"", "punc_start_index: 1", "punc_end_index: 2"}},
  };
  return cases;
}

// Leaves out the field at index skip; -1 matches no index and keeps them all. For
// lm_rescorer_param with skip 0 the result is "lm_rescorer_param { phi_label: 3 }".
std::string Block(const ParamCase& c, int skip) {
  std::string text = std::string(c.block) + " {";
  for (int i = 0; i < static_cast<int>(c.fields.size()); ++i)
    if (i != skip) text += std::string(" ") + c.fields[i];
  return text + " }";
}

TEST(PostProcessorConfigTest, PresentBlockNeedsEveryRequiredField) {
  for (const ParamCase& c : ParamCases()) {
    PostProcessorConfig complete;
    EXPECT_TRUE(TextFormat::ParseFromString(Block(c, -1), &complete)) << Block(c, -1);
    EXPECT_TRUE(complete.IsInitialized());
    for (int skip = 0; skip < static_cast<int>(c.fields.size()); ++skip) {
      PostProcessorConfig partial;
      EXPECT_FALSE(TextFormat::ParseFromString(Block(c, skip), &partial))
          << Block(c, skip);
      // The same text must still parse when missing fields are tolerated; otherwise the failure
      // above could come from a typo in the table and not from the omitted field.
      ASSERT_TRUE(ParsePartial(Block(c, skip), &partial));
      EXPECT_FALSE(partial.IsInitialized()) << Block(c, skip);
    }
  }
}

TEST(PostProcessorConfigTest, InverseTextNormalizerParamsHaveNoRequiredField) {
  PostProcessorConfig config;
  ASSERT_TRUE(TextFormat::ParseFromString(
      "model_type: \"InverseTextNormalizer\" inverse_text_normalizer_param { }",
      &config));
  EXPECT_TRUE(config.has_inverse_text_normalizer_param());
  EXPECT_TRUE(config.IsInitialized());
}

TEST(PostProcessorConfigTest, ParameterBlocksWithoutNamesParse) {
  PostProcessorConfig config;
  ASSERT_TRUE(TextFormat::ParseFromString(
      "noise_filter_param { noise_model: \"n\" model_params: \"p\" }", &config));
  // Nothing in the schema ties a parameter block to an entry in model_type, so a block alone is
  // valid.
  EXPECT_EQ(config.model_type_size(), 0);
}

TEST(PostProcessorConfigTest, NamesAreWrittenAsOneUnpackedRecordEach) {
  PostProcessorConfig config;
  ASSERT_TRUE(TextFormat::ParseFromString(
      "model_type: \"A\" model_type: \"BB\" model_type: \"A\"", &config));
  ASSERT_EQ(config.model_type_size(), 3);
  // Tag 0x0a is field 1 with a length-delimited value, followed by the length and the text: 3 + 4
  // + 3 = 10 bytes. The literals are split because a hex escape swallows the hex digits after it,
  // and A and B are such digits.
  EXPECT_EQ(config.SerializeAsString(),
            std::string("\x0a\x01" "A" "\x0a\x02" "BB" "\x0a\x01" "A", 10));
  std::string text;
  TextFormat::PrintToString(config, &text);
  EXPECT_EQ(text, "model_type: \"A\"\nmodel_type: \"BB\"\nmodel_type: \"A\"\n");
}

TEST(PostProcessorConfigTest, Int32ParametersAreVarints) {
  LMRescorerParams params;
  params.set_lm_fst("f");
  params.set_phi_label(300);
  // 300 is 2 * 128 + 44: the low seven bits go first with the continuation bit set, 44 + 128 =
  // 0xac, and then 2. Tag 0x10 is field 2 as a varint.
  EXPECT_EQ(params.SerializeAsString(), std::string("\x0a\x01" "f" "\x10\xac\x02", 6));
}

TEST(PostProcessorConfigTest, BinaryRoundTripKeepsUnknownFields) {
  std::string text = "model_type: \"NoiseFilter\" model_type: \"InverseTextNormalizer\"";
  for (const ParamCase& c : ParamCases()) text += " " + Block(c, -1);
  text += " inverse_text_normalizer_param { rule_fst: \"r\" replacement_list: \"l\" "
          "replace_reg_file: \"g\" }";
  PostProcessorConfig config;
  ASSERT_TRUE(TextFormat::ParseFromString(text, &config));
  // 0x48 is 9 * 8 + 0, the tag of a varint field 9, which the schema lacks. Placed at the end, it
  // stands where serialization writes unknown fields, so the bytes can be compared whole.
  const std::string bytes =
      config.SerializeAsString() + std::string("\x48\x05", 2);  // field 9
  PostProcessorConfig parsed;
  ASSERT_TRUE(parsed.ParseFromString(bytes));
  EXPECT_EQ(parsed.unknown_fields().field_count(), 1);
  EXPECT_EQ(parsed.SerializeAsString(), bytes);
  PostProcessorConfig copy(parsed);
  EXPECT_EQ(copy.SerializeAsString(), bytes);
  // MessageDifferencer also compares unknown fields, and config has none, so they have to go
  // first.
  parsed.mutable_unknown_fields()->Clear();
  EXPECT_TRUE(MessageDifferencer::Equals(parsed, config));
}

TEST(PostProcessorConfigTest, PlaceholderIsReplacedInNamesAndPaths) {
  const std::string path = WriteTempFile(
      "model_type: \"$model_path\" model_type: \"NoiseFilter\"\n"
      "noise_filter_param { noise_model: \"$model_path/n\" model_params: \"p\" }\n"
      "inverse_text_normalizer_param { }\n");
  PostProcessorConfig config;
  ASSERT_TRUE(ReadAndReplaceProto(path, "$model_path", "/m", &config));
  File::Delete(path);
  EXPECT_EQ(config.model_type(0), "/m");
  EXPECT_EQ(config.model_type(1), "NoiseFilter");
  EXPECT_EQ(config.noise_filter_param().noise_model(), "/m/n");
  EXPECT_EQ(config.noise_filter_param().model_params(), "p");
  EXPECT_FALSE(config.inverse_text_normalizer_param().has_rule_fst());
}

}  // namespace
}  // namespace zelvar
