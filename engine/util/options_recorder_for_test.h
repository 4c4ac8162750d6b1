// Test helper: an option interface that records each registration (name,
// type, value at registration, help text, address) in order, so a test can
// compare an option group's registrations with a table of names, types,
// defaults and members (ExpectRecorded), and check that parsing a command
// line sets every registered member (ExpectParsingSetsEveryOption).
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

// One row of the table a test expects an option group to register: the
// name, the type, the value at registration (the default) and the member.
// Help texts are not compared here: a program's usage test checks them
// where they are the program's own output.
struct ExpectedOption {
  const char* name;
  const char* type;
  const char* value;
  const void* address;
};

// Expects `recorded` to hold exactly the registrations of `expected`, in
// order: name, type, value at registration and address each.
template <size_t N>
void ExpectRecorded(const std::vector<RecordedOption>& recorded,
                    const ExpectedOption (&expected)[N]) {
  ASSERT_EQ(recorded.size(), N);
  for (size_t i = 0; i < recorded.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(recorded[i].name, expected[i].name);
    EXPECT_EQ(recorded[i].type, expected[i].type);
    EXPECT_EQ(recorded[i].value, expected[i].value);
    EXPECT_EQ(recorded[i].address, expected[i].address);
  }
}

// A value of the option's type, as text, that differs from the option's
// value at registration and from those of the other options (`i` is the
// option's position), written as the recorder writes values.
inline std::string OtherOptionValue(const RecordedOption& option, size_t i) {
  const std::string n = std::to_string(100 + i);
  if (option.type == "bool") return option.value == "true" ? "false" : "true";
  if (option.type == "string") return "value-" + n;
  const std::string other = option.type == "float" || option.type == "double"
                                ? n + ".5"
                                : n;
  return other == option.value ? other + "1" : other;
}

// Registers a default `Group` with `register_group(group, options)` into a
// command-line parser, reads a command line that gives every option a value
// other than its default, and expects the group to hold those values when
// it is registered again: parsing sets the registered members.
template <class Group, class RegisterFn>
void ExpectParsingSetsEveryOption(RegisterFn register_group) {
  Group group;
  OptionsRecorder defaults;
  register_group(&group, &defaults);
  std::vector<std::string> args = {"test"};
  std::vector<std::string> wanted;
  for (size_t i = 0; i < defaults.options().size(); ++i) {
    const RecordedOption& option = defaults.options()[i];
    wanted.push_back(OtherOptionValue(option, i));
    args.push_back("--" + option.name + "=" + wanted.back());
  }
  kaldi::ParseOptions po("test");
  register_group(&group, &po);
  std::vector<const char*> argv;
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  po.Read(static_cast<int>(argv.size()), argv.data());
  EXPECT_EQ(po.NumArgs(), 0);
  OptionsRecorder parsed;
  register_group(&group, &parsed);
  ASSERT_EQ(parsed.options().size(), wanted.size());
  for (size_t i = 0; i < wanted.size(); ++i) {
    EXPECT_EQ(parsed.options()[i].value, wanted[i])
        << "--" << parsed.options()[i].name;
  }
}

// The same for a group registered by its own Register(OptionsItf*).
template <class Group>
void ExpectParsingSetsEveryOption() {
  ExpectParsingSetsEveryOption<Group>(
      [](Group* group, kaldi::OptionsItf* options) {
        group->Register(options);
      });
}

}  // namespace test_support
}  // namespace zelvar

#endif  // ENGINE_UTIL_OPTIONS_RECORDER_FOR_TEST_H_
