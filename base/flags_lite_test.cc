/*
 * Exercises the flag parser, flag files, refused-value records, usage listing and registry tables
 * with gtest. The fixture's Parse helper hands SetFlags a private argv, captures stderr and
 * returns the arguments that remain; a test then compares the FLAGS_ variables, those arguments
 * and the log. Flags and refusal records are process-wide, so the fixture puts this unit's flags
 * back to their defaults before each test, and the test that changes library flags restores them
 * itself. Cases that end in exit run as death tests in a child process. The last group checks the
 * registry tables and their printed form.
 */
#include "base/flags_lite.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/file/file.h"
// The graph library's own flag machinery must coexist with this one in a
// translation unit, and the DEFINE_ macros below must still be this one's.
#include "base/openfst.h"

// Each DEFINE_ line creates a global FLAGS_ variable and a static object that registers its
// address before main. The defaults are repeated in ResetFlags, in the expected rows of
// ValueConversions and in the help test, so change them together.
DEFINE_bool(test_bool, true, "a test bool");
DEFINE_string(test_string, "lstm", "a test string");
DEFINE_int32(test_int32, 100000, "");
DEFINE_int32(test_other_int32, 3, "another test int32");
DEFINE_int64(test_int64, 7, "a test int64");
DEFINE_double(test_double, 3.0, "a test double");

// The graph library's flags, registered by the flag registry.
extern int64_t FLAGS_fst_default_cache_gc_limit;
extern bool FLAGS_fst_error_fatal;

namespace zelvar {
namespace {

class SetFlagsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetFlags();
    char pattern[] = "/tmp/flags_lite_test.XXXXXX";
    // mkdtemp overwrites the X characters in place, so the pattern has to be a writable array, and
    // dir_ may copy it only afterwards.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }

  // Also called inside the table-driven tests, whose rows each expect the defaults for the flags
  // they don't name. The refusal records are not cleared here, nor is FLAGS_help, which gets set
  // only in death-test children.
  void ResetFlags() {
    FLAGS_test_bool = true;
    FLAGS_test_string = "lstm";
    FLAGS_test_int32 = 100000;
    FLAGS_test_other_int32 = 3;
    FLAGS_test_int64 = 7;
    FLAGS_test_double = 3.0;
    FLAGS_flagfile.clear();
    FLAGS_v = 0;
  }

  void TearDown() override { File::DeleteRecursively(dir_); }

  // Runs SetFlags on a copy of args; returns the arguments it leaves and
  // stores what it logged in log_.
  std::vector<std::string> Parse(const std::vector<std::string>& args,
                                 bool remove_flags) {
    std::vector<char*> copies;
    for (const std::string& arg : args) copies.push_back(strdup(arg.c_str()));
    // SetFlags moves pointers within the array it is given, so the originals stay in copies for
    // freeing. For prog, --test_int32=5, input with removal, the array ends as prog, input, input:
    // freeing through it would release one string twice and leak another.
    std::vector<char*> array = copies;
    array.push_back(nullptr);
    int argc = static_cast<int>(args.size());
    char** argv = array.data();
    ::testing::internal::CaptureStderr();
    SetFlags("usage", &argc, &argv, remove_flags);
    log_ = ::testing::internal::GetCapturedStderr();
    // argc now holds the count SetFlags left. The strings are copied out here because the argv
    // entries point into the buffers freed next.
    std::vector<std::string> left(argv, argv + argc);
    for (char* copy : copies) free(copy);
    return left;
  }

  std::string WriteFlagFile(const std::string& name,
                            const std::string& content) {
    const std::string path = dir_ + "/" + name;
    EXPECT_TRUE(File::WriteStringToFile(content, path, false));
    return path;
  }

  std::string dir_;
  std::string log_;
};

// The parse loop starts at index 1, so with argc 1 it does not run; removal then computes 0
// unparsed arguments and leaves argc at 1.
TEST_F(SetFlagsTest, ProgramNameOnlyParsesNothing) {
  EXPECT_EQ(Parse({"prog"}, true), std::vector<std::string>({"prog"}));
  EXPECT_EQ(FLAGS_test_int32, 100000);
  EXPECT_EQ(log_, "");
}

// The loop stops at index 2 of 4, so 2 arguments are unparsed; they move down to index 1 and argc
// becomes 3. The flag behind "input" is handed back as text and not applied.
TEST_F(SetFlagsTest, FirstNonFlagStopsTheParse) {
  const std::vector<std::string> left = Parse(
      {"prog", "--test_int32=5", "input", "--test_other_int32=2"}, true);
  EXPECT_EQ(FLAGS_test_int32, 5);
  EXPECT_EQ(FLAGS_test_other_int32, 3);
  EXPECT_EQ(left, std::vector<std::string>(
                      {"prog", "input", "--test_other_int32=2"}));
}

TEST_F(SetFlagsTest, WithoutRemoveFlagsArgumentsStay) {
  const std::vector<std::string> args = {"prog", "--test_int32=5", "input"};
  EXPECT_EQ(Parse(args, false), args);
  EXPECT_EQ(FLAGS_test_int32, 5);
}

// "-" stops the loop at index 1 and counts as unparsed, so both it and the flag behind it stay in
// argv.
TEST_F(SetFlagsTest, LoneDashStopsTheParse) {
  const std::vector<std::string> left =
      Parse({"prog", "-", "--test_int32=5"}, true);
  EXPECT_EQ(FLAGS_test_int32, 100000);
  EXPECT_EQ(left, std::vector<std::string>({"prog", "-", "--test_int32=5"}));
}

// With nothing after the dashes the name is empty, which no table holds. The argument gets a
// warning and the loop goes on, so unlike the getopt convention "--" does not end the flags here.
TEST_F(SetFlagsTest, DoubleDashIsABadOptionAndIsConsumed) {
  const std::vector<std::string> left =
      Parse({"prog", "--", "--test_int32=5"}, true);
  EXPECT_NE(log_.find("SetFlags: Bad option: --\n"), std::string::npos) << log_;
  EXPECT_EQ(FLAGS_test_int32, 5);
  EXPECT_EQ(left, std::vector<std::string>({"prog"}));
}

TEST_F(SetFlagsTest, ArgumentsWithoutValue) {
  // The default is true, so the flag has to start as false for the assignment to show.
  FLAGS_test_bool = false;
  Parse({"prog", "--test_bool", "--test_string", "--test_int32"}, true);
  EXPECT_TRUE(FLAGS_test_bool);
  EXPECT_EQ(FLAGS_test_string, "");
  // strtol finds no digits and 0 is stored before the missing value is refused, hence both the 0
  // and the warning.
  EXPECT_EQ(FLAGS_test_int32, 0);
  EXPECT_NE(log_.find("SetFlags: Bad option: --test_int32\n"),
            std::string::npos);
  EXPECT_EQ(log_.find("Bad option: --test_bool"), std::string::npos);
}

// One argument and the state expected after it. The columns of flags that the argument doesn't
// name hold their defaults, which shows that they were left alone.
struct ValueCase {
  const char* argument;
  bool warns;
  bool test_bool;
  int32_t test_int32;
  int64_t test_int64;
  double test_double;
};

TEST_F(SetFlagsTest, ValueConversions) {
  // Integers are converted with base 0, so 0x10 gives 16 and 010 gives 8, and leading blanks are
  // skipped. A number with trailing text is stored and then refused: 12abc leaves 12, 2.5x leaves
  // 2.5. 4294967297 is 2^32 + 1, which would wrap to 1 in 32 bits; the range check returns before
  // the store, so 100000 stays.
  const ValueCase cases[] = {
      {"--test_bool=false", false, false, 100000, 7, 3.0},
      {"--test_bool=0", false, false, 100000, 7, 3.0},
      {"--test_bool=1", false, true, 100000, 7, 3.0},
      {"--test_bool=yes", true, true, 100000, 7, 3.0},
      {"--test_bool=True", true, true, 100000, 7, 3.0},
      {"-test_int32=0x10", false, true, 16, 7, 3.0},
      {"---test_int32=010", false, true, 8, 7, 3.0},
      {"--test_int32= 5", false, true, 5, 7, 3.0},
      {"--test_int32=-2147483648", false, true, INT32_MIN, 7, 3.0},
      {"--test_int32=12abc", true, true, 12, 7, 3.0},
      {"--test_int32=abc", true, true, 0, 7, 3.0},
      // Out of range: refused, the variable keeps its value.
      {"--test_int32=4294967297", true, true, 100000, 7, 3.0},
      {"--test_int32=2147483648", true, true, 100000, 7, 3.0},
      {"--test_int64=4294967297", false, true, 100000, 4294967297, 3.0},
      {"--test_int64=-0x10", false, true, 100000, -16, 3.0},
      {"--test_int64=99999999999999999999", true, true, 100000, 7, 3.0},
      {"--test_double=1e-3", false, true, 100000, 7, 0.001},
      {"--test_double=2.5x", true, true, 100000, 7, 2.5},
      {"--no_such_flag=1", true, true, 100000, 7, 3.0},
  };
  for (const ValueCase& c : cases) {
    ResetFlags();
    Parse({"prog", c.argument}, true);
    SCOPED_TRACE(c.argument);
    // Compared with warns in both directions, so a row that should be accepted also fails if a
    // warning appears. The closing newline makes the match cover the whole argument.
    EXPECT_EQ(log_.find(std::string("SetFlags: Bad option: ") + c.argument +
                        "\n") != std::string::npos,
              c.warns)
        << log_;
    EXPECT_EQ(FLAGS_test_bool, c.test_bool);
    EXPECT_EQ(FLAGS_test_int32, c.test_int32);
    EXPECT_EQ(FLAGS_test_int64, c.test_int64);
    EXPECT_EQ(FLAGS_test_double, c.test_double);
  }
}

// A refused value is kept by name, as given, so that a program can name it;
// the last argument of a name decides, from the command line or a flag file.
TEST_F(SetFlagsTest, RefusedValuesAreKeptByName) {
  // Read through --flagfile, 7q stores 7 and is refused at the q, so the record must come from the
  // nested SetFlags call.
  const std::string file = WriteFlagFile("refused.flags", "--test_int32=7q\n");
  const struct {
    std::vector<std::string> args;
    bool refused;
    std::string value;
  } cases[] = {
      {{"--test_int32=abc"}, true, "abc"},
      {{"--test_int32=12abc"}, true, "12abc"},
      {{"--test_int32="}, true, ""},
      {{"--test_int32=4294967297"}, true, "4294967297"},
      {{"--test_int32=5"}, false, ""},
      {{"--test_int32=abc", "--test_int32=5"}, false, ""},
      {{"--test_int32=5", "--test_int32=x"}, true, "x"},
      {{"--flagfile=" + file}, true, "7q"},
      {{"--test_other_int32=abc"}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    ResetFlags();
    // A clean record: an accepted argument clears what an earlier case left.
    Parse({"prog", "--test_int32=1"}, true);
    std::vector<std::string> args = {"prog"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Parse(args, true);
    // RefusedFlagValue writes its output only when it returns true. The marker tells a recorded
    // empty value, as from "--test_int32=", apart from no write at all.
    std::string value = "unset";
    EXPECT_EQ(RefusedFlagValue("test_int32", &value), c.refused);
    if (c.refused) EXPECT_EQ(value, c.value);
  }
  // The string rule accepts every value, so a string flag cannot get a refusal record.
  std::string value;
  EXPECT_FALSE(RefusedFlagValue("test_string", &value));
}

// The name ends at the first '='; everything behind it, further '=' included, is the value.
TEST_F(SetFlagsTest, StringValueKeepsFurtherEqualsSigns) {
  Parse({"prog", "--test_string=a=b"}, true);
  EXPECT_EQ(FLAGS_test_string, "a=b");
}

TEST_F(SetFlagsTest, LaterAssignmentWins) {
  Parse({"prog", "--test_int32=1", "--test_int32=2"}, true);
  EXPECT_EQ(FLAGS_test_int32, 2);
}

TEST_F(SetFlagsTest, SetsSharedAndLibraryFlags) {
  // ResetFlags does not cover the library's variables, so their values are saved here and put back
  // at the end. The EXPECT_ checks in between don't return on failure, so the restoring lines are
  // still reached.
  const int64_t old_limit = FLAGS_fst_default_cache_gc_limit;
  const bool old_fatal = FLAGS_fst_error_fatal;
  Parse({"prog", "--v=3", "--fst_default_cache_gc_limit=2097152",
         "--fst_error_fatal=false"},
        true);
  // An empty log means that each of the three names was accepted by its table: int32 for v, int64
  // for the cache limit, bool for fst_error_fatal.
  EXPECT_EQ(log_, "");
  EXPECT_EQ(FLAGS_v, 3);
  EXPECT_EQ(FLAGS_fst_default_cache_gc_limit, 2097152);
  EXPECT_FALSE(FLAGS_fst_error_fatal);
  FLAGS_fst_default_cache_gc_limit = old_limit;
  FLAGS_fst_error_fatal = old_fatal;
  FLAGS_v = 0;
}

// File lines are parsed as arguments, so "# note" is not a comment: it lacks a leading '-' and
// ends the nested parse, leaving the line below it unread.
TEST_F(SetFlagsTest, FlagFileEndsAtFirstNonFlagLine) {
  const std::string path = WriteFlagFile(
      "f", "--test_int32=5\n# note\n--test_other_int32=2\n");
  Parse({"prog", "--flagfile=" + path}, true);
  EXPECT_EQ(FLAGS_test_int32, 5);
  EXPECT_EQ(FLAGS_test_other_int32, 3);
}

// The '\r' stays part of each value. The string takes it as is, "true\r" matches no bool spelling
// and leaves false, and "9\r" stores 9 before the trailing character gets it refused.
TEST_F(SetFlagsTest, FlagFileWithCarriageReturns) {
  FLAGS_test_bool = false;
  const std::string path = WriteFlagFile(
      "crlf", "--test_string=x\r\n--test_bool=true\r\n--test_int32=9\r\n");
  Parse({"prog", "--flagfile=" + path}, true);
  EXPECT_EQ(FLAGS_test_string, "x\r");
  EXPECT_FALSE(FLAGS_test_bool);
  EXPECT_EQ(FLAGS_test_int32, 9);
  EXPECT_NE(log_.find("SetFlags: Bad option: --test_bool=true\r"),
            std::string::npos);
  EXPECT_NE(log_.find("SetFlags: Bad option: --test_int32=9\r"),
            std::string::npos);
}

// The file is read at the moment its argument is reached, so position decides: after
// --test_int32=1 the file's 2 wins, and a later 3 overrides it. The nested parse trims its own
// argv, so the outer one loses just its own flags.
TEST_F(SetFlagsTest, FlagFileAppliesInPlace) {
  const std::string path = WriteFlagFile("f", "--test_int32=2\n");
  Parse({"prog", "--test_int32=1", "--flagfile=" + path}, true);
  EXPECT_EQ(FLAGS_test_int32, 2);
  const std::vector<std::string> left =
      Parse({"prog", "--flagfile=" + path, "--test_int32=3", "rest"}, true);
  EXPECT_EQ(FLAGS_test_int32, 3);
  EXPECT_EQ(left, std::vector<std::string>({"prog", "rest"}));
}

// The inner file is applied completely while the outer one is paused at its first line; the outer
// file then continues with its second.
TEST_F(SetFlagsTest, NestedFlagFiles) {
  const std::string inner = WriteFlagFile("inner", "--test_int64=11\n");
  const std::string outer = WriteFlagFile(
      "outer", "--flagfile=" + inner + "\n--test_other_int32=4\n");
  Parse({"prog", "--flagfile=" + outer}, true);
  EXPECT_EQ(FLAGS_test_int64, 11);
  EXPECT_EQ(FLAGS_test_other_int32, 4);
}

// The string table accepts the empty value, and the check on FLAGS_flagfile then skips the read,
// so nothing is logged.
TEST_F(SetFlagsTest, EmptyFlagFileValueReadsNothing) {
  Parse({"prog", "--flagfile=", "--test_int32=4"}, true);
  EXPECT_EQ(log_, "");
  EXPECT_EQ(FLAGS_test_int32, 4);
}

TEST_F(SetFlagsTest, MissingFlagFileIsReportedAndParsingGoesOn) {
  Parse({"prog", "--flagfile=" + dir_ + "/absent", "--test_int32=4"}, true);
  EXPECT_NE(log_.find("File NOT exist:" + dir_ + "/absent"), std::string::npos);
  EXPECT_EQ(FLAGS_test_int32, 4);
}

// The open files are a, then b; when b names a, its resolved path is already in that list, so an
// error is logged and that read is skipped. Parsing resumes in b (8), and then on the command line
// (6).
TEST_F(SetFlagsTest, FlagFileThatIncludesItselfIsNotReadAgain) {
  const std::string a = dir_ + "/a";
  const std::string b = dir_ + "/b";
  WriteFlagFile("a", "--test_int64=1\n--flagfile=" + b + "\n");
  WriteFlagFile("b", "--flagfile=" + a + "\n--test_other_int32=8\n");
  Parse({"prog", "--flagfile=" + a, "--test_int32=6"}, true);
  EXPECT_NE(log_.find("flag file " + a + " includes itself"), std::string::npos)
      << log_;
  EXPECT_EQ(FLAGS_test_int64, 1);
  EXPECT_EQ(FLAGS_test_other_int32, 8);
  EXPECT_EQ(FLAGS_test_int32, 6);
}

// Runs SetFlags on prog and one argument; for death tests.
void ParseOne(const char* usage, const std::string& argument) {
  std::string prog = "prog";
  std::string arg = argument;
  // SetFlags takes writable char pointers, so the array points into local strings. They outlive
  // the call, and nothing has to be freed when it ends in exit.
  char* array[] = {&prog[0], &arg[0], nullptr};
  char** argv = array;
  int argc = 2;
  SetFlags(usage, &argc, &argv, true);
}

// EXPECT_EXIT runs the statement in a child process, so FLAGS_help stays false for the tests that
// follow. The pattern also fixes the order of the listing: bool, string, int32, int64, double, by
// name within a type. Bool defaults print as 1 or 0, and 3.0 prints as 3.
TEST_F(SetFlagsTest, HelpShowsUsageAndExitsWithOne) {
  EXPECT_EXIT(
      ParseOne("my usage", "--help"), ::testing::ExitedWithCode(1),
      "my usage\n.*  Flags Description:\n"
      ".*    --test_bool: type = bool, default = 1\n      a test bool\n"
      ".*    --test_string: type = string, default = \"lstm\"\n"
      "      a test string\n"
      ".*    --test_int32: type = int32, default = 100000\n      \n"
      ".*    --test_other_int32: type = int32, default = 3\n"
      ".*    --test_int64: type = int64, default = 7\n"
      ".*    --test_double: type = double, default = 3\n      a test double");
}

// The nested SetFlags sees FLAGS_help set and exits itself, before the outer parse resumes.
TEST_F(SetFlagsTest, HelpFromFlagFileExits) {
  const std::string path = WriteFlagFile("h", "--help\n");
  EXPECT_EXIT(ParseOne("", "--flagfile=" + path),
              ::testing::ExitedWithCode(1), "Flags Description");
}

// Each argument is recorded before it is tested for a leading '-', so the one that stops the
// parse, "input", is still included and "more" is not.
TEST_F(SetFlagsTest, ShowCommandLogsTheRecordedCommandLine) {
  Parse({"prog", "--test_int32=1", "input", "more"}, true);
  ::testing::internal::CaptureStderr();
  ShowCommand();
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The "] " ties the command to the end of the log prefix and the newline to the end of the
  // message, so extra words on either side would fail.
  EXPECT_NE(log.find("] prog --test_int32=1 input\n"), std::string::npos)
      << log;
}

TEST(FlagRegisterTest, GraphLibraryFlagsAreTheLibrarysVariables) {
  const auto& bools = FlagRegister<bool>::Get()->table();
  ASSERT_EQ(bools.count("fst_error_fatal"), 1u);
  // Comparing addresses shows that an assignment through the table reaches the library's own
  // variable and not a copy.
  EXPECT_EQ(bools.at("fst_error_fatal").address, &FLAGS_fst_error_fatal);
  ASSERT_EQ(bools.count("help"), 1u);
  EXPECT_EQ(bools.at("help").address, &FLAGS_help);
  const auto& int64s = FlagRegister<int64_t>::Get()->table();
  ASSERT_EQ(int64s.count("fst_default_cache_gc_limit"), 1u);
  EXPECT_EQ(int64s.at("fst_default_cache_gc_limit").address,
            &FLAGS_fst_default_cache_gc_limit);
  const auto& strings = FlagRegister<std::string>::Get()->table();
  for (const char* name : {"fst_field_separator", "fst_weight_separator",
                           "fst_weight_parentheses", "fst_read_mode"}) {
    EXPECT_EQ(strings.count(name), 1u) << name;
  }
  EXPECT_EQ(strings.at("fst_weight_separator").address,
            &FLAGS_fst_weight_separator);
}

// The listing prints the default copied at registration, so flags changed by earlier tests don't
// affect it. The field separator shows a tab because the registration code sets that variable
// before registering it.
TEST(FlagRegisterTest, UsageListsTheGraphLibraryFlagsWithTheirDefaults) {
  const struct {
    const char* name;
    const char* type;
    const char* default_text;
  } cases[] = {
      {"fst_default_cache_gc", "bool", "1"},
      {"fst_default_cache_gc_limit", "int64", "1048576"},
      {"fst_error_fatal", "bool", "1"},
      {"fst_weight_separator", "string", "\",\""},
      {"fst_weight_parentheses", "string", "\"\""},
      {"fst_read_mode", "string", "\"read\""},
      {"fst_align", "bool", "0"},
      {"fst_verify_properties", "bool", "0"},
      {"fst_field_separator", "string", "\"\t\""},
      {"fst_compat_symbols", "bool", "1"},
      {"save_relabel_ipairs", "string", "\"\""},
      {"save_relabel_opairs", "string", "\"\""},
  };
  ::testing::internal::CaptureStderr();
  ShowUsage();
  const std::string usage = ::testing::internal::GetCapturedStderr();
  for (const auto& c : cases) {
    // The newline closes the default text; without it an expected "1" would also match a longer
    // value such as 1048576.
    const std::string line = std::string("    --") + c.name + ": type = " +
                             c.type + ", default = " + c.default_text + "\n";
    EXPECT_NE(usage.find(line), std::string::npos) << line;
  }
}

TEST(FlagRegisterTest, FirstRegistrationOfANameStays) {
  // The registry keeps the address, and the entry stays until the process ends, so these variables
  // must be static: a local's address would dangle after the test.
  static int32_t a = 1;
  static int32_t b = 2;
  FlagRegister<int32_t>::Get()->SetDescription(
      "test_twice", FlagDescription<int32_t>{&a, "first", "int32", 1});
  FlagRegister<int32_t>::Get()->SetDescription(
      "test_twice", FlagDescription<int32_t>{&b, "second", "int32", 2});
  const auto& table = FlagRegister<int32_t>::Get()->table();
  ASSERT_EQ(table.count("test_twice"), 1u);
  // emplace does nothing for a name already present, so the second call changes neither the
  // address nor the help text.
  EXPECT_EQ(table.at("test_twice").address, &a);
  EXPECT_STREQ(table.at("test_twice").help_string, "first");
}

}  // namespace
}  // namespace zelvar
