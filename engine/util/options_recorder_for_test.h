// Test helper: an option interface that records each registration (name,
// type, value at registration, help text, address) in order, so a test can
// compare an option group's registrations with a table (ExpectRecorded).
#ifndef ENGINE_UTIL_OPTIONS_RECORDER_FOR_TEST_H_
#define ENGINE_UTIL_OPTIONS_RECORDER_FOR_TEST_H_

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "util/parse-options.h"

namespace zelvar {
namespace test_support {

struct RecordedOption {
  std::string name;
  std::string type;   // "bool", "int", "uint", "float", "double", "string"
  std::string value;  // the target's value when it was registered
  std::string help;
  const void* address;
};

class OptionsRecorder : public kaldi::OptionsItf {
 public:
  void Register(const std::string& name, bool* ptr,
                const std::string& doc) override {
    Add(name, "bool", *ptr ? "true" : "false", doc, ptr);
  }
  void Register(const std::string& name, int32_t* ptr,
                const std::string& doc) override {
    Add(name, "int", Text(*ptr), doc, ptr);
  }
  void Register(const std::string& name, uint32_t* ptr,
                const std::string& doc) override {
    Add(name, "uint", Text(*ptr), doc, ptr);
  }
  void Register(const std::string& name, float* ptr,
                const std::string& doc) override {
    Add(name, "float", Text(*ptr), doc, ptr);
  }
  void Register(const std::string& name, double* ptr,
                const std::string& doc) override {
    Add(name, "double", Text(*ptr), doc, ptr);
  }
  void Register(const std::string& name, std::string* ptr,
                const std::string& doc) override {
    Add(name, "string", *ptr, doc, ptr);
  }

  const std::vector<RecordedOption>& options() const { return options_; }

  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const RecordedOption& option : options_) names.push_back(option.name);
    return names;
  }

 private:
  template <typename T>
  static std::string Text(T value) {
    std::ostringstream os;
    os << value;
    return os.str();
  }

  void Add(const std::string& name, const char* type, const std::string& value,
           const std::string& help, const void* address) {
    options_.push_back({name, type, value, help, address});
  }

  std::vector<RecordedOption> options_;
};

// One row of the table a test expects an option group to register.
struct ExpectedOption {
  const char* name;
  const char* type;
  const char* value;
  const char* help;
  const void* address;
};

// Expects `recorded` to hold exactly the registrations of `expected`, in
// order: name, type, value at registration, help text and address each.
template <size_t N>
void ExpectRecorded(const std::vector<RecordedOption>& recorded,
                    const ExpectedOption (&expected)[N]) {
  ASSERT_EQ(recorded.size(), N);
  for (size_t i = 0; i < recorded.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(recorded[i].name, expected[i].name);
    EXPECT_EQ(recorded[i].type, expected[i].type);
    EXPECT_EQ(recorded[i].value, expected[i].value);
    EXPECT_EQ(recorded[i].help, expected[i].help);
    EXPECT_EQ(recorded[i].address, expected[i].address);
  }
}

}  // namespace test_support
}  // namespace zelvar

#endif  // ENGINE_UTIL_OPTIONS_RECORDER_FOR_TEST_H_
