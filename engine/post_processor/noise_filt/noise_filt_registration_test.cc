#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "engine/post_processor/post_processor_factory.h"

namespace zelvar {
namespace {

// Both network processors are registered at start-up and refuse to load
// until their networks are built.
TEST(NoiseFiltRegistrationTest, RegisteredAndRefusedUntilBuilt) {
  for (const char* name : {"LMEmbedding", "NoiseFilter"}) {
    PostProcessorConfig config;
    config.add_model_type(name);
    try {
      PostProcessorFactory::Create(config);
      ADD_FAILURE() << name << ": no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(std::string("The post-processor ") +
                                           name + " is not built yet"),
                std::string::npos)
          << e.what();
    }
  }
}

}  // namespace
}  // namespace zelvar
