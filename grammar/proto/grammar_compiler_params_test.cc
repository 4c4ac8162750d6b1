/*
 * Checks the GrammarCompilerParams message from its schema to the reading of a parameter file.
 * Much of it turns on pron_cache_params, the one required field, whose own message has required
 * fields too, so a message counts as complete only when the nested one is. Parsing, clearing and
 * merging are tested in memory. The last two tests write a temporary file and load it through
 * ReadAndReplaceProto, which fills in the model path before parsing.
 */
#include "grammar/proto/grammar_compiler_params.pb.h"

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

TEST(GrammarCompilerParamsTest, SchemaFields) {
  const char* names[] = {"pron_cache_params", "phone_symbol_table", "transition_model",
                         "tree", "self_loop_scale", "context_width", "center_position"};
  const auto* d = GrammarCompilerParams::descriptor();
  ASSERT_EQ(d->field_count(), 7);
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(d->field(i)->name(), names[i]);
    EXPECT_EQ(d->field(i)->number(), i + 1);
    // Only index 0, pron_cache_params, may be required; the comparison fails as well if another
    // field becomes so.
    EXPECT_EQ(d->field(i)->is_required(), i == 0) << names[i];
  }
  ASSERT_EQ(d->file()->dependency_count(), 1);
  EXPECT_EQ(d->file()->dependency(0)->name(), "pron/proto/pron_cache.proto");
}

TEST(GrammarCompilerParamsTest, FreshMessageDefaults) {
  GrammarCompilerParams params;
  EXPECT_FALSE(params.IsInitialized());
  EXPECT_FALSE(params.has_pron_cache_params());
  // Reading an unset sub-message yields the shared default instance and creates nothing, which
  // comparing the addresses proves.
  EXPECT_EQ(&params.pron_cache_params(), &PronCacheParams::default_instance());
  EXPECT_EQ(params.self_loop_scale(), 0.0f);
  EXPECT_EQ(params.context_width(), 2);
  EXPECT_EQ(params.center_position(), 1);
  EXPECT_EQ(params.tree(), "");
}

TEST(GrammarCompilerParamsTest, TextParsingChecksTheNestedRequiredFields) {
  struct Case {
    const char* text;
    bool parses;
  };
  // An empty pron_cache_params block is present but still fails, since dict_file and g2p_fst are
  // both required inside it. The last row sets the six optional fields and fails for want of the
  // block itself.
  const Case cases[] = {
      {"pron_cache_params { dict_file: \"d\" g2p_fst: \"g\" }", true},
      {"pron_cache_params { dict_file: \"d\" }", false},
      {"pron_cache_params { g2p_fst: \"g\" }", false},
      {"pron_cache_params { }", false},
      {"phone_symbol_table: \"p\" transition_model: \"t\" tree: \"r\" "
       "self_loop_scale: 0.1 context_width: 3 center_position: 2",
       false},
  };
  for (const Case& c : cases) {
    // Declared inside the loop so that no case sees fields from the one before.
    GrammarCompilerParams params;
    EXPECT_EQ(TextFormat::ParseFromString(c.text, &params), c.parses) << c.text;
  }
  GrammarCompilerParams params;
  ASSERT_TRUE(TextFormat::ParseFromString(cases[0].text, &params));
  EXPECT_EQ(params.context_width(), 2);
  EXPECT_EQ(params.center_position(), 1);
  EXPECT_EQ(params.self_loop_scale(), 0.0f);
  EXPECT_TRUE(params.IsInitialized());
}

TEST(GrammarCompilerParamsTest, ClearKeepsNoFieldPresent) {
  GrammarCompilerParams params;
  params.mutable_pron_cache_params()->set_dict_file("d");
  // 5 differs from the default of 2, so the check after Clear can tell a reset from a value that
  // stayed.
  params.set_context_width(5);
  params.Clear();
  EXPECT_FALSE(params.has_pron_cache_params());
  EXPECT_FALSE(params.has_context_width());
  EXPECT_EQ(params.context_width(), 2);
  EXPECT_EQ(params.pron_cache_params().dict_file(), "");
}

TEST(GrammarCompilerParamsTest, MergeHandlesTheSubMessageFieldByField) {
  GrammarCompilerParams with;
  with.mutable_pron_cache_params()->set_dict_file("d");
  with.mutable_pron_cache_params()->set_g2p_fst("g");
  GrammarCompilerParams without;
  without.set_tree("t");

  // The source has no sub-message, so merging it must leave the target's one alone and add only
  // the tree.
  GrammarCompilerParams target(with);
  target.MergeFrom(without);
  EXPECT_EQ(target.pron_cache_params().dict_file(), "d");
  EXPECT_EQ(target.tree(), "t");

  // Both sides have a sub-message here. Merging goes into it field by field: "r" survives because
  // the source does not set that field, and "g" is added. Replacing the whole sub-message would
  // lose "r".
  GrammarCompilerParams partial;
  partial.mutable_pron_cache_params()->set_pronunciation_rpath("r");
  partial.MergeFrom(with);
  EXPECT_EQ(partial.pron_cache_params().pronunciation_rpath(), "r");
  EXPECT_EQ(partial.pron_cache_params().g2p_fst(), "g");

  // With no sub-message in the target, the merge has to create one, and the result then equals the
  // source.
  GrammarCompilerParams created;
  created.MergeFrom(with);
  EXPECT_TRUE(created.has_pron_cache_params());
  EXPECT_TRUE(MessageDifferencer::Equals(created, with));
}

TEST(GrammarCompilerParamsTest, ParameterFileParsesWithThePlaceholderReplaced) {
  // The placeholder stands both inside the nested block and at the top level, so the test covers
  // replacement at both depths. transition_model and context_width are left out to show that a
  // file may rely on defaults.
  const std::string path = WriteTempFile(
      "pron_cache_params {\n"
      "  dict_file: \"$model_path/pron/dict\"\n"
      "  g2p_fst: \"$model_path/pron/g2p.fst\"\n"
      "  pronunciation_rpath: \"$model_path/pron/cache\"\n"
      "}\n"
      "phone_symbol_table: \"$model_path/phones.bin\"\n"
      "tree: \"$model_path/tree\"\n"
      "self_loop_scale: 0.1\n");
  GrammarCompilerParams params;
  ASSERT_TRUE(ReadAndReplaceProto(path, "$model_path", "/models/g", &params));
  File::Delete(path);
  EXPECT_EQ(params.pron_cache_params().dict_file(), "/models/g/pron/dict");
  EXPECT_EQ(params.pron_cache_params().g2p_fst(), "/models/g/pron/g2p.fst");
  EXPECT_EQ(params.pron_cache_params().pronunciation_rpath(), "/models/g/pron/cache");
  EXPECT_FALSE(params.pron_cache_params().has_possessive_type_file());
  EXPECT_EQ(params.phone_symbol_table(), "/models/g/phones.bin");
  EXPECT_EQ(params.tree(), "/models/g/tree");
  EXPECT_EQ(params.transition_model(), "");
  // Exact comparison works because the text 0.1 and the literal 0.1f round to the same float.
  EXPECT_EQ(params.self_loop_scale(), 0.1f);
  EXPECT_EQ(params.context_width(), 2);
}

TEST(GrammarCompilerParamsTest, ParameterFileWithoutPronCacheFailsToRead) {
  // The text is valid and the placeholder can be replaced; what fails is the required
  // pron_cache_params.
  const std::string path = WriteTempFile("tree: \"$model_path/tree\"\n");
  GrammarCompilerParams params;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(ReadAndReplaceProto(path, "$model_path", "/m", &params));
  // This also ends the capture, so it has to run before anything else should reach stderr.
  const std::string log = ::testing::internal::GetCapturedStderr();
  File::Delete(path);
  // The message must contain the path, so that a user can tell which parameter file was refused.
  EXPECT_NE(log.find("Unable to parse content of proto file " + path), std::string::npos)
      << log;
}

}  // namespace
}  // namespace zelvar
