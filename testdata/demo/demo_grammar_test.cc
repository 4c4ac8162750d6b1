// The grammar compiler end to end on the demo model: the tone words compiled
// as one slot into a root grammar that loops over it, installed through a
// session's slot form of StartDecoding (a new HCLG resource of the
// session's own) and decoded from the sample.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/file/proto_util.h"
#include "engine/online/morwick.h"
#include "engine/online/recognizer_params.pb.h"
#include "engine/online/vantrel.h"
#include "grammar/compiler_resource_manager.h"
#include "grammar/grammar_compiler_impl.h"
#include "testdata/demo/demo_dir_for_test.h"
#include "testdata/demo/demo_grammar_for_test.h"
#include "testdata/demo/demo_model.h"
#include "testdata/demo/demo_session_for_test.h"

namespace zelvar {
namespace demo {
namespace {

// The sample decoded by a session whose graph is compiled from `words` as
// the slot "TONES" with kGeneral.
std::string DecodeOverCompiledWords(const std::vector<std::string>& words) {
  const DemoCompilerFiles files =
      WriteDemoCompilerFiles("demo-grammar-", kGeneral, "TONES");
  MorwickParams params;
  EXPECT_TRUE(ReadAndReplaceProto(DemoDir() + "/morwick.ascii_proto",
                                  "$model_path", DemoDir(), &params));
  const Morwick model(params);
  GrammarCompiler compiler(
      std::make_shared<GrammarCompilerManager>(files.compiler));
  Vantrel* session = model.createRecognizer();
  session->DisableSilenceDetection();
  session->StartDecoding(files.resources, {{"TONES", words}}, &compiler);
  session->ReceiveFrames(SampleChannel0());
  const std::string text = session->FinishDecoding();
  model.deleteRecognizer(session);
  return text;
}

TEST(DemoGrammarTest, CompiledToneWordsDecodeThePlannedSentence) {
  std::vector<std::string> words;
  for (const Word& word : Words()) words.push_back(word.name);
  EXPECT_EQ(DecodeOverCompiledWords(words), JoinedWords(SampleSentence()));
}

TEST(DemoGrammarTest, AWordLeftOutOfTheSlotIsNeverRecognised) {
  // The model's own graph holds "echo"; the compiled one does not, so the
  // text shows which graph the session decoded with.
  std::vector<std::string> words;
  for (const Word& word : Words()) {
    if (word.name != "echo") words.push_back(word.name);
  }
  const std::string text = DecodeOverCompiledWords(words);
  EXPECT_EQ(text.find("echo"), std::string::npos) << text;
  EXPECT_NE(text.find("bravo kilo"), std::string::npos) << text;
}

}  // namespace
}  // namespace demo
}  // namespace zelvar
