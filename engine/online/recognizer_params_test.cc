/*
 * Holds the MorwickParams schema to its exact defaults, presence rules, required fields, enum
 * values and wire bytes, and checks how configurations read through ReadAndReplaceProto. Small
 * cases are texts or byte strings written in the tests; the large ones start from the sample
 * configuration, which is parsed, serialized, compared with protoc's own encoding and read with
 * its placeholder replaced. Descriptor and reflection calls walk the fields, so a field added to
 * the schema fails the tests until both the defaults table and the sample include it. The sample's
 * path is relative, so the working directory matters.
 */
#include "engine/online/recognizer_params.pb.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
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

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using google::protobuf::TextFormat;
using google::protobuf::util::MessageDifferencer;

const char kSampleConfig[] = "testdata/sample_model.conf";

// A file that cannot be opened gives an empty string, not an error. An empty text parses as a
// valid message, so a caller that needs the content has to check for emptiness itself.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Takes ints so that values above 0x7F can be listed without a narrowing error, and appends them
// one at a time so that zero bytes stay in the string.
std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

// The text form of a field's current value, as the text printer writes it.
std::string FieldText(const Message& m, const FieldDescriptor* f) {
  std::string out;
  // Index -1 is what the printer requires for a field that is not repeated. Strings come back with
  // their quotes and enums as names, which is why the table spells its values that way.
  TextFormat::PrintFieldValueToString(m, f, -1, &out);
  return out;
}

// One row of the defaults table. A row's position matters as well as its number, because the test
// pairs row i with the i-th declared field.
struct DefaultCase {
  int number;
  const char* name;
  const char* value;  // text form; "" for message fields
};

TEST(MorwickParamsTest, EmptyTextReadsEveryDefault) {
  const DefaultCase cases[] = {
      {1, "model_name", "\"anonyme\""},
      {2, "acoustic_model", "\"\""},
      {24, "transition_model", "\"\""},
      {3, "graph_resource_config", ""},
      {4, "word_symbol_table", "\"\""},
      {5, "cmvn_train", "\"\""},
      {6, "nnet_config_file", "\"\""},
      {7, "silence_detection_config_file", "\"\""},
      {8, "speaker_id", "\"global\""},
      {9, "confidence_model", "\"\""},
      {10, "acoustic_model_type", "\"kNnet3\""},
      {11, "use_online_cmn", "false"},
      {12, "binary_symbol_table", "false"},
      {13, "num_recognizer_thread", "50"},
      {14, "post_processor_config", ""},
      {15, "confidence_model_type", "kMaxEntropy"},
      {19, "confidence_threshold", "0.2"},
      {20, "reset_freq", "100"},
      {21, "decoder_thread_prio", "255"},
      {22, "word_segmenter_file", "\"\""},
      {23, "eos_predictor_file", "\"\""},
      {25, "feature_type", "\"kFbankAndOnlinePitch\""},
      {26, "word_homophone_file", "\"\""},
      {27, "per_keyword_config", "\"\""},
      {28, "keyword_dict", "\"\""},
      {29, "tn_rule_fst", "\"\""},
      {30, "query_white_list", "\"\""},
      {31, "traditional_config", "\"\""},
      {32, "pinyin_list", "\"\""},
      {33, "phone_sequence_table", "\"\""},
      {34, "rnnt_use_nimra_inference", "true"},
      {35, "keyword_limit_list", "\"\""},
      {36, "recognizer_sched_info", ""},
      {37, "enable_noise_filter", "false"},
      {38, "enable_poi_corrector", "false"},
      {39, "poi_corrector_config", ""},
      {40, "embedding", "\"\""},
      {41, "onnx_decoder_init_model", "\"\""},
      {42, "onnx_decoder_model", "\"\""},
      {43, "model_path", "\"\""},
      {44, "unit_symbol_table", "\"\""},
      {45, "bpe_model_path", "\"\""},
  };
  MorwickParams params;
  ASSERT_TRUE(TextFormat::ParseFromString("", &params));
  EXPECT_TRUE(params.IsInitialized());
  const Descriptor* d = params.GetDescriptor();
  const Reflection* r = params.GetReflection();
  // The declaration order is the table's: number order, with field 24 third.
  ASSERT_EQ(d->field_count(), static_cast<int>(std::size(cases)));
  // HasField below accepts singular fields only, so this loop relies on the message having no
  // repeated field at its top level.
  for (int i = 0; i < d->field_count(); ++i) {
    const DefaultCase& c = cases[i];
    const FieldDescriptor* f = d->field(i);
    EXPECT_EQ(f->name(), c.name);
    EXPECT_EQ(f->number(), c.number) << c.name;
    // The message was parsed from an empty text, so a getter may return a default while the field
    // still counts as unset.
    EXPECT_FALSE(r->HasField(params, f)) << c.name;
    // Message fields have no default text of their own; the rows with an empty value are checked
    // for name, number and presence only, and some of their nested defaults are read further down.
    if (f->type() != FieldDescriptor::TYPE_MESSAGE) {
      EXPECT_EQ(FieldText(params, f), c.value) << c.name;
    }
  }
  // Typed getters agree with the printed values.
  EXPECT_EQ(params.confidence_threshold(), 0.2f);
  EXPECT_EQ(params.confidence_model_type(), kMaxEntropy);
  // These sub-messages are unset, so the getters read through their default instances.
  EXPECT_EQ(params.recognizer_sched_info().sched_policy(), "SCHED_OTHER");
  EXPECT_EQ(params.recognizer_sched_info().sched_priority(), 0);
  EXPECT_EQ(params.recognizer_sched_info().nice_value(), 0);
  EXPECT_EQ(params.recognizer_sched_info().affinity(), "");
  EXPECT_EQ(params.graph_resource_config().lm_rescorer_config().epoch(), 1);
  EXPECT_EQ(params.post_processor_config().model_type_size(), 0);
  EXPECT_EQ(params.poi_corrector_config().language(), "");
}

// A string without a declared default also reads as empty, so values cannot tell the two apart.
// The descriptor can: has_default_value() is true only when the schema writes the default out,
// even an empty one.
TEST(MorwickParamsTest, ExplicitEmptyDefaultsAreDeclared) {
  const Descriptor* d = MorwickParams::descriptor();
  for (const char* name : {"confidence_model", "tn_rule_fst", "traditional_config",
                           "pinyin_list", "phone_sequence_table",
                           "keyword_limit_list", "embedding"}) {
    EXPECT_TRUE(d->FindFieldByName(name)->has_default_value()) << name;
  }
  for (const char* name : {"acoustic_model", "word_symbol_table", "model_path"})
    EXPECT_FALSE(d->FindFieldByName(name)->has_default_value()) << name;
  EXPECT_TRUE(RecognizerSchedInfo::descriptor()
                  ->FindFieldByName("affinity")->has_default_value());
}

// Imports and message types are indexed in the order the schema file lists them, so moving one
// fails here although the wire form would not change.
TEST(MorwickParamsTest, FileImportsAndOrder) {
  const auto* file = MorwickParams::descriptor()->file();
  EXPECT_EQ(file->name(), "engine/online/recognizer_params.proto");
  EXPECT_EQ(file->package(), "zelvar");
  ASSERT_EQ(file->dependency_count(), 3);
  EXPECT_EQ(file->dependency(0)->name(), "engine/online/proto/graph_resource_config.proto");
  EXPECT_EQ(file->dependency(1)->name(), "engine/post_processor/post_processor.proto");
  EXPECT_EQ(file->dependency(2)->name(),
            "server/query_corrector/query_corrector_config.proto");
  ASSERT_EQ(file->message_type_count(), 2);
  EXPECT_EQ(file->message_type(0)->name(), "MorwickParams");
  EXPECT_EQ(file->message_type(1)->name(), "RecognizerSchedInfo");
  ASSERT_EQ(file->enum_type_count(), 1);
  EXPECT_EQ(file->enum_type(0)->name(), "ConfidenceModelType");
}

TEST(MorwickParamsTest, ConfidenceModelTypeHasTwoValues) {
  EXPECT_TRUE(ConfidenceModelType_IsValid(0));
  EXPECT_TRUE(ConfidenceModelType_IsValid(1));
  // Both sides of the range 0 to 1 are tried; the same limit decides which numbers the text and
  // binary parsers below accept.
  EXPECT_FALSE(ConfidenceModelType_IsValid(2));
  EXPECT_FALSE(ConfidenceModelType_IsValid(-1));
  EXPECT_EQ(ConfidenceModelType_descriptor()->value_count(), 2);
  EXPECT_EQ(ConfidenceModelType_Name(kLogisticRegression), "kLogisticRegression");
}

TEST(MorwickParamsTest, ConfidenceModelTypeParsesByNameOrNumberOnly) {
  struct Case {
    const char* text;
    bool parses;
  };
  // An enum value is an identifier or a known number. The last row fails because quotes make it a
  // string token, though the name inside is right.
  const Case cases[] = {
      {"confidence_model_type: kLogisticRegression", true},
      {"confidence_model_type: 1", true},
      {"confidence_model_type: kMaxEntropy", true},
      {"confidence_model_type: 0", true},
      {"confidence_model_type: 2", false},
      {"confidence_model_type: kSomethingElse", false},
      {"confidence_model_type: \"kLogisticRegression\"", false},
  };
  for (const Case& c : cases) {
    MorwickParams params;
    EXPECT_EQ(TextFormat::ParseFromString(c.text, &params), c.parses) << c.text;
  }
  MorwickParams params;
  ASSERT_TRUE(TextFormat::ParseFromString("confidence_model_type: 1", &params));
  EXPECT_EQ(params.confidence_model_type(), kLogisticRegression);
}

TEST(MorwickParamsTest, UnknownEnumNumberInBinaryGoesToUnknownFields) {
  MorwickParams params;
  // Key 0x78 is 15 * 8 + 0, a varint. The number 7 is no declared value, so the parser keeps it
  // aside instead of failing or storing it in the field.
  ASSERT_TRUE(params.ParseFromString(Bytes({0x78, 0x07})));  // field 15 = 7
  EXPECT_FALSE(params.has_confidence_model_type());
  EXPECT_EQ(params.confidence_model_type(), kMaxEntropy);
  ASSERT_EQ(params.unknown_fields().field_count(), 1);
  EXPECT_EQ(params.unknown_fields().field(0).number(), 15);
  EXPECT_EQ(params.unknown_fields().field(0).varint(), 7u);
  // The unknown value is written back unchanged, so reading and rewriting a message does not lose
  // it.
  EXPECT_EQ(params.SerializeAsString(), Bytes({0x78, 0x07}));
}

TEST(MorwickParamsTest, WireFormsOfSingledOutFields) {
  struct Case {
    const char* text;
    std::string bytes;
  };
  // A key is number * 8 + wire type, and varints store seven bits per byte, low group first. For
  // 300 = 2 * 128 + 44 the bytes are 44 + 0x80 = 0xAC, then 0x02. Field 36 has key 36 * 8 + 2 =
  // 290, which gives A2 02. A negative nice_value is sign-extended to 64 bits and takes ten bytes;
  // with its own key 0x18 the block is 11 bytes long, hence 0x0B.
  const Case cases[] = {
      // Field 19, wire type 5: key 157 is the varint 9D 01.
      {"confidence_threshold: 0.5", Bytes({0x9D, 0x01, 0x00, 0x00, 0x00, 0x3F})},
      {"confidence_model_type: kLogisticRegression", Bytes({0x78, 0x01})},
      {"num_recognizer_thread: 300", Bytes({0x68, 0xAC, 0x02})},
      {"rnnt_use_nimra_inference: false", Bytes({0x90, 0x02, 0x00})},
      {"model_path: \"m\"", Bytes({0xDA, 0x02, 0x01, 'm'})},
      {"recognizer_sched_info { nice_value: -1 }",
       Bytes({0xA2, 0x02, 0x0B, 0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
              0xFF, 0x01})},
      // Written in number order whatever the declaration order.
      {"feature_type: \"f\" transition_model: \"t\" eos_predictor_file: \"e\"",
       Bytes({0xBA, 0x01, 0x01, 'e', 0xC2, 0x01, 0x01, 't', 0xCA, 0x01, 0x01, 'f'})},
  };
  for (const Case& c : cases) {
    MorwickParams params;
    ASSERT_TRUE(TextFormat::ParseFromString(c.text, &params)) << c.text;
    EXPECT_EQ(params.SerializeAsString(), c.bytes) << c.text;
  }
  MorwickParams params;
  // 0.2 is the field's default, but setting it marks the field present and so it is still written:
  // two key bytes and four bytes of float, six in all.
  params.set_confidence_threshold(0.2f);
  const std::string bytes = params.SerializeAsString();
  ASSERT_EQ(bytes.size(), 6u);
  EXPECT_EQ(bytes.substr(0, 2), Bytes({0x9D, 0x01}));
}

// One row per sub-message that fails the whole text when present but
// incomplete, with the completed form that parses.
TEST(MorwickParamsTest, IncompleteSubMessageAtAnyDepthFailsTheWholeText) {
  struct Case {
    const char* incomplete;
    const char* complete;
  };
  // The rows lack model_type, model_params, punc_end_index and phi_label in turn. The last is
  // completed with phi_label: 0, which shows that presence counts and not the value.
  const Case cases[] = {
      {"graph_resource_config { lm_rescorer_config { epoch: 2 } }",
       "graph_resource_config { lm_rescorer_config { epoch: 2 model_type: \"K\" } }"},
      {"post_processor_config { noise_filter_param { noise_model: \"n\" } }",
       "post_processor_config { noise_filter_param { noise_model: \"n\" "
       "model_params: \"p\" } }"},
      {"post_processor_config { albert_punctuator_param { bert_vocab_path: \"v\" "
       "input_sequence_len: 1 punctuator_model_path: \"m\" punctuator_crf_probs: \"c\" "
       "label_file_path: \"l\" punc_start_index: 1 } }",
       "post_processor_config { albert_punctuator_param { bert_vocab_path: \"v\" "
       "input_sequence_len: 1 punctuator_model_path: \"m\" punctuator_crf_probs: \"c\" "
       "label_file_path: \"l\" punc_start_index: 1 punc_end_index: 2 } }"},
      {"post_processor_config { lm_rescorer_param { lm_fst: \"f\" } }",
       "post_processor_config { lm_rescorer_param { lm_fst: \"f\" phi_label: 0 } }"},
  };
  for (const Case& c : cases) {
    MorwickParams params;
    EXPECT_FALSE(TextFormat::ParseFromString(c.incomplete, &params)) << c.incomplete;
    // The partial parse accepts the same text, so the syntax is right and only a required field is
    // missing.
    ASSERT_TRUE(ParsePartial(c.incomplete, &params));
    EXPECT_FALSE(params.IsInitialized()) << c.incomplete;
    // ParseFromString clears the message first, so what the partial parse left behind cannot help
    // this text to pass.
    EXPECT_TRUE(TextFormat::ParseFromString(c.complete, &params)) << c.complete;
  }
}

TEST(MorwickParamsTest, OtherMalformedTextsFail) {
  // In turn: an unknown field name, a string for an integer, a missing closing quote, a bool that
  // is neither 0 nor 1, and a number for a string.
  for (const char* text : {"no_such_field: 1", "num_recognizer_thread: \"x\"",
                           "model_name: \"unterminated", "use_online_cmn: 2",
                           "graph_resource_config { graph: 3 }"}) {
    MorwickParams params;
    EXPECT_FALSE(TextFormat::ParseFromString(text, &params)) << text;
  }
}

TEST(MorwickParamsTest, EmptyBlocksParseAndStayInitialised) {
  MorwickParams params;
  ASSERT_TRUE(TextFormat::ParseFromString(
      "post_processor_config { } recognizer_sched_info { } enable_poi_corrector: false "
      "poi_corrector_config { language: \"mandarin\" } graph_resource_config { }",
      &params));
  // Required fields count only inside blocks that are present. The empty post_processor_config
  // holds no noise_filter_param, so nothing is missing.
  EXPECT_TRUE(params.IsInitialized());
  EXPECT_TRUE(params.has_post_processor_config());
  EXPECT_EQ(params.post_processor_config().model_type_size(), 0);
  EXPECT_EQ(params.poi_corrector_config().language(), "mandarin");
}

// True when every field of `m` is set and, recursively, every message it
// holds has at least its message fields set.
void ExpectEveryMessageFieldPresent(const Message& m, const std::string& where) {
  // Only message fields are checked; scalar fields are skipped. An unset field is reported and
  // then still entered through its default instance, so gaps below it are reported too. For the
  // same reason a message type that contains itself would make this recursion endless.
  const Descriptor* d = m.GetDescriptor();
  const Reflection* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (f->type() != FieldDescriptor::TYPE_MESSAGE) continue;
    const std::string path = where + "." + f->name();
    if (f->is_repeated()) {
      // A repeated field has no presence flag, so it counts as present when it holds at least one
      // element, and each element is then checked in its own right.
      EXPECT_GT(r->FieldSize(m, f), 0) << path;
      for (int k = 0; k < r->FieldSize(m, f); ++k)
        ExpectEveryMessageFieldPresent(r->GetRepeatedMessage(m, f, k), path);
    } else {
      EXPECT_TRUE(r->HasField(m, f)) << path;
      ExpectEveryMessageFieldPresent(r->GetMessage(m, f), path);
    }
  }
}

TEST(MorwickParamsTest, SampleConfigurationUsesEveryNestedMessage) {
  const std::string text = ReadFile(kSampleConfig);
  // Without this check a missing file would pass the parse below as an empty text and fail later
  // with a less clear message.
  ASSERT_FALSE(text.empty()) << kSampleConfig;
  MorwickParams params;
  ASSERT_TRUE(TextFormat::ParseFromString(text, &params));
  EXPECT_TRUE(params.IsInitialized());
  std::vector<const FieldDescriptor*> set;
  params.GetReflection()->ListFields(params, &set);
  // ListFields returns only the fields that are set, so equal counts mean that the sample sets
  // every top-level field.
  EXPECT_EQ(set.size(), static_cast<size_t>(MorwickParams::descriptor()->field_count()));
  ExpectEveryMessageFieldPresent(params, "MorwickParams");
  // The sample's values differ from the defaults kMaxEntropy and 0.2, so these checks show that
  // they come from the text.
  EXPECT_EQ(params.confidence_model_type(), kLogisticRegression);
  EXPECT_EQ(params.confidence_threshold(), 0.35f);
  // The empty middle item survives, because the message stores the list as one plain string and
  // does not split it.
  EXPECT_EQ(params.recognizer_sched_info().affinity(), "0,,2");
  EXPECT_EQ(params.post_processor_config().model_type(1), "InverseTextNormalizer");
  EXPECT_EQ(params.graph_resource_config().lm_rescorer_config().kenlm_config(1).weight(),
            0.3f);

  MorwickParams parsed;
  ASSERT_TRUE(parsed.ParseFromString(params.SerializeAsString()));
  EXPECT_TRUE(MessageDifferencer::Equals(parsed, params));
  // The copy owns its sub-messages: changing the nested graph in it must leave the source as it
  // was.
  MorwickParams copy(params);
  copy.mutable_graph_resource_config()->set_graph("changed");
  EXPECT_NE(params.graph_resource_config().graph(), "changed");
}

TEST(MorwickParamsTest, BinaryRoundTripKeepsUnknownFields) {
  MorwickParams params;
  ASSERT_TRUE(TextFormat::ParseFromString(ReadFile(kSampleConfig), &params));
  // Field 17 is unused by the schema.
  const std::string bytes = params.SerializeAsString() + Bytes({0x88, 0x01, 0x2A});
  // The appended key 0x88 0x01 is the varint 136 = 17 * 8 + 0, with the value 0x2A. It goes at the
  // end because unknown fields are written last; anywhere else the byte comparison below would
  // fail.
  MorwickParams parsed;
  ASSERT_TRUE(parsed.ParseFromString(bytes));
  EXPECT_EQ(parsed.unknown_fields().field_count(), 1);
  EXPECT_EQ(parsed.SerializeAsString(), bytes);
}

// Runs protoc's own encoder on `text` and returns the bytes it writes.
bool ProtocEncode(const std::string& text, std::string* bytes) {
  // mkstemp replaces the X characters in place, so the templates must be writable arrays, and
  // afterwards they hold the real names.
  char in_path[] = "/tmp/zelvar_encode_in_XXXXXX";
  char out_path[] = "/tmp/zelvar_encode_out_XXXXXX";
  const int in_fd = mkstemp(in_path);
  const int out_fd = mkstemp(out_path);
  if (in_fd < 0 || out_fd < 0) return false;
  // Only the name is needed from here on: the shell opens the output file again through the
  // redirection.
  close(out_fd);
  // A short write would make protoc encode a cut text, so anything but the full size counts as a
  // failure.
  const bool written = write(in_fd, text.data(), text.size()) ==
                       static_cast<ssize_t>(text.size());
  close(in_fd);
  // With --encode, protoc reads the text form on standard input and writes the binary form on
  // standard output, hence the two redirections. The schema file is named relative to
  // --proto_path.
  const std::string command =
      std::string("'") + ZELVAR_PROTOC + "' --proto_path='" + ZELVAR_SOURCE_ROOT +
      "' --encode=zelvar.MorwickParams engine/online/recognizer_params.proto < '" +
      in_path + "' > '" + out_path + "'";
  // The directory changes only in the shell that std::system starts, so the relative path of the
  // sample stays valid in the test process.
  const std::string cd = std::string("cd '") + ZELVAR_SOURCE_ROOT + "' && ";
  // The command is not run when the input was not fully written. The output is read back in either
  // case, so *bytes means something only when the result is true.
  const bool ok = written && std::system((cd + command).c_str()) == 0;
  *bytes = ReadFile(out_path);
  // The files may go only now, after the output has been read.
  unlink(in_path);
  unlink(out_path);
  return ok;
}

TEST(MorwickParamsTest, BinaryWriterAgreesWithProtocEncode) {
  const std::string text = ReadFile(kSampleConfig);
  MorwickParams params;
  ASSERT_TRUE(TextFormat::ParseFromString(text, &params));
  std::string encoded;
  ASSERT_TRUE(ProtocEncode(text, &encoded));
  // Compares the bytes rather than the parsed messages, so field order and number encoding have to
  // agree as well.
  EXPECT_EQ(params.SerializeAsString(), encoded);
}

// Appends to *found every set string of m, at any depth, that still holds
// `text`.
void CollectStringsHolding(const Message& m, const std::string& text,
                           std::vector<std::string>* found) {
  // Reports the full name of the field, not its value, so a failure tells which field was missed.
  // A repeated field adds its name once for each element that matches.
  const Descriptor* d = m.GetDescriptor();
  const Reflection* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    // Brings both kinds of field to one loop: a singular field counts as 1 when set and 0 when
    // not. Unset fields, and so their defaults, are not searched.
    const int n = f->is_repeated() ? r->FieldSize(m, f) : (r->HasField(m, f) ? 1 : 0);
    for (int k = 0; k < n; ++k) {
      if (f->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
        const std::string value =
            f->is_repeated() ? r->GetRepeatedString(m, f, k) : r->GetString(m, f);
        if (value.find(text) != std::string::npos) found->push_back(f->full_name());
      } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        CollectStringsHolding(
            f->is_repeated() ? r->GetRepeatedMessage(m, f, k) : r->GetMessage(m, f),
            text, found);
      }
    }
  }
}

TEST(MorwickParamsTest, SampleConfigurationReadsWithTheModelPathReplaced) {
  MorwickParams params;
  ASSERT_TRUE(ReadAndReplaceProto(kSampleConfig, "$model_path", "/data/model", &params));
  std::vector<std::string> left;
  CollectStringsHolding(params, "$model_path", &left);
  // The streamed part is evaluated only when the check fails, and then the vector has an element,
  // so front() is not called on an empty one.
  EXPECT_TRUE(left.empty()) << left.front();
  EXPECT_EQ(params.acoustic_model(), "/data/model/am/final.mdl");
  EXPECT_EQ(params.graph_resource_config().graph(),
            "/data/model/graph/a.fst,/data/model/graph/b.fst");
  EXPECT_EQ(params.graph_resource_config().lm_rescorer_config().kenlm_config(1).model_path(),
            "/data/model/lm/bugfix.bin");
  EXPECT_EQ(params.post_processor_config().albert_punctuator_param().label_file_path(),
            "/data/model/pp/labels.txt");
  EXPECT_EQ(params.poi_corrector_config().fuzzy_pinyin_map_path(),
            "/data/model/poi/fuzzy.txt");
  // The message's own model_path gets the replacement inside its text like any other string; it is
  // not overwritten with the bare directory /data/model.
  EXPECT_EQ(params.model_path(), "/data/model/dynamic");
  EXPECT_EQ(params.model_name(), "sample");

  // Everything else equals the plain parse with the same replacement applied.
  MorwickParams expected;
  ASSERT_TRUE(TextFormat::ParseFromString(ReadFile(kSampleConfig), &expected));
  // Replacing in the parsed message must give the same result as the read above, which ties the
  // two helpers together for all fields, not just those named here.
  ReplaceProtoRecursively("$model_path", "/data/model", &expected);
  EXPECT_TRUE(MessageDifferencer::Equals(params, expected));
}

TEST(MorwickParamsTest, CompressedSampleReadsTheSameAsItsText) {
  char dir[] = "/tmp/zelvar_model_XXXXXX";
  // mkdtemp writes the real name into dir, so the path of the compressed file can be built only
  // after this call.
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string compressed = std::string(dir) + "/model.conf.z";
  SaveEncodedProto(kSampleConfig, compressed);
  MorwickParams from_text;
  MorwickParams from_compressed;
  ASSERT_TRUE(ReadAndReplaceProto(kSampleConfig, "$model_path", "/m", &from_text));
  // The same call reads both forms; the test passes no flag to say that this file is encoded.
  ASSERT_TRUE(ReadAndReplaceProto(compressed, "$model_path", "/m", &from_compressed));
  // Both messages are in memory by now, so the directory can be removed before the comparison.
  File::DeleteRecursively(dir);
  EXPECT_TRUE(MessageDifferencer::Equals(from_text, from_compressed));
}

TEST(MorwickParamsTest, SubstitutionIgnoresMeaningAndDefaults) {
  const std::string path = WriteTempFile(
      "acoustic_model: \"$model_path/am/final.mdl\"\n"
      "acoustic_model_type: \"$model_path\"\n"
      "recognizer_sched_info { affinity: \"$model_path\" }\n"
      "post_processor_config { }\n");
  MorwickParams params;
  ASSERT_TRUE(ReadAndReplaceProto(path, "$model_path", "/m", &params));
  File::Delete(path);
  EXPECT_EQ(params.acoustic_model(), "/m/am/final.mdl");
  // The placeholder is replaced even where a path makes no sense, here in a type name and in the
  // affinity below: the replacement looks at the text of a string and not at the field's purpose.
  EXPECT_EQ(params.acoustic_model_type(), "/m");
  EXPECT_EQ(params.recognizer_sched_info().affinity(), "/m");
  EXPECT_EQ(params.recognizer_sched_info().sched_policy(), "SCHED_OTHER");
  EXPECT_EQ(params.model_name(), "anonyme");
  // The default is still read, but the replacement has not turned it into a set value.
  EXPECT_FALSE(params.has_model_name());
  EXPECT_FALSE(params.has_graph_resource_config());
}

TEST(MorwickParamsTest, IncompleteConfigurationFailsToRead) {
  const std::string path = WriteTempFile(
      "acoustic_model: \"$model_path/am\"\n"
      "post_processor_config { noise_filter_param { noise_model: \"n\" } }\n");
  MorwickParams params;
  ::testing::internal::CaptureStderr();
  // The noise filter block lacks its required model_params, so the read must fail instead of
  // returning a half-filled configuration as good.
  EXPECT_FALSE(ReadAndReplaceProto(path, "$model_path", "/m", &params));
  // This call also ends the capture, so it comes right after the read and before the checks, whose
  // own output then reaches the real standard error.
  const std::string log = ::testing::internal::GetCapturedStderr();
  File::Delete(path);
  EXPECT_NE(log.find("Unable to parse content of proto file " + path), std::string::npos)
      << log;
}

}  // namespace
}  // namespace zelvar
