#include "grammar/grammar_compiler_impl.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "grammar/compiler_resource_manager.h"
#include "grammar/proto/compiler_resource_params.pb.h"
#include "grammar/proto/grammar_compiler_params.pb.h"

namespace zelvar {
namespace {

// Construction raises the toolkit error, so no host compiles with a
// compiler or resources that do not exist yet.
TEST(GrammarCompilerTest, ConstructionSaysItIsNotBuiltYet) {
  try {
    GrammarCompiler compiler(nullptr);
    ADD_FAILURE() << "compiler built";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("GrammarCompiler is not built yet"),
              std::string::npos)
        << e.what();
  }
  CompilerResourceParams params;
  params.set_word_symboltable_input("words.bin");
  try {
    CompilerResourceManager resources(params);
    ADD_FAILURE() << "resources built";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("CompilerResourceManager is not "
                                         "built yet (word table words.bin)"),
              std::string::npos)
        << e.what();
  }
  try {
    GrammarCompilerManager manager{GrammarCompilerParams()};
    ADD_FAILURE() << "manager built";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(
        std::string(e.what()).find("GrammarCompilerManager is not built yet"),
        std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace zelvar
