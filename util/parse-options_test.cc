/*
 * Runs the option parser through its public calls and checks the stored values, the error texts
 * and the exact usage and configuration output. Many tests register one Opts group whose defaults
 * serve as the baseline, feed it a temporary file or an argument array, then compare fields. Small
 * helpers swallow standard error, turn a thrown error into a string and keep argument arrays
 * alive. The tests share process-wide state (program name, verbosity globals, the single capture
 * of standard error), so those that change such a global put it back, reset it, or run in a
 * death-test child.
 */
#include "util/parse-options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/flags_lite.h"
#include "util/kaldi-error.h"

// Makes FLAGS_kaldi_help visible here; its definition lives with the parser's code, and the death
// test below sets it.
DECLARE_bool(kaldi_help);

namespace kaldi {
namespace {

// A typical option group.
struct Opts {
  // These defaults double as expected results: a table row that leaves n, beam or s alone expects
  // 3, 13 or "x". Changing one means changing the tables too.
  bool flag = false;
  int32_t n = 3;
  uint32_t u = 7;
  float beam = 13;
  double d = 0.5;
  std::string s = "x";
  int32_t max_active = 100;

  // The parser keeps the addresses of these fields, so the group must outlive any parsing; tests
  // therefore declare Opts before the parser. The order also counts: PrefixParserOverAnyOptionsItf
  // expects "flag" first and "max-active" seventh.
  void Register(OptionsItf* po) {
    po->Register("flag", &flag, "A switch");
    po->Register("n", &n, "A count");
    po->Register("u", &u, "An unsigned count");
    po->Register("beam", &beam, "Decoding beam");
    po->Register("d", &d, "A double");
    po->Register("s", &s, "A string");
    po->Register("max-active", &max_active, "Max active states");
  }
};

// The expected usage listing carries colour codes only when standard output is a terminal.
// Capturing standard error does not alter that check, so the answer is the same inside and outside
// a capture.
std::string Green() { return isatty(STDOUT_FILENO) ? "\033[32m" : ""; }
std::string Reset() { return isatty(STDOUT_FILENO) ? "\033[m" : ""; }

// A file in the test's temporary directory holding `text`.
std::string WriteFile(const std::string& name, const std::string& text) {
  // A repeated name overwrites the earlier file, so each name should belong to one test.
  const std::string path = testing::TempDir() + "/parse-options-" + name;
  // Binary mode keeps "\r\n" and control bytes exactly as the cases spell them. The stream closes
  // when the function returns, so the text is complete on disk before a parser opens it.
  std::ofstream os(path, std::ios::binary);
  os << text;
  return path;
}

// Runs `fn`, which must throw a toolkit error; returns its text (stderr is
// swallowed).
template <class Fn>
std::string ErrorOf(Fn fn) {
  // Googletest permits one capture of standard error at a time, so `fn` must not start its own.
  // That is why callers pass ReadArgsRaw here and not ReadArgs.
  testing::internal::CaptureStderr();
  // This text lacks the "ERROR (" start, so ErrorSays rejects it and a call that fails to throw
  // makes the test fail.
  std::string what = "(no error)";
  try {
    fn();
  } catch (const std::runtime_error& e) {
    what = e.what();
  }
  testing::internal::GetCapturedStderr();
  return what;
}

// True when the toolkit error text `what` continues its prefix with `text`.
bool ErrorSays(const std::string& what, const std::string& text) {
  // The first ") " ends the prefix and the message starts two characters later. In "ERROR (prog)
  // Cannot open" the bracket is at 11 and the message at 13.
  const size_t close = what.find(") ");
  // Only the first text.size() characters are compared, so a longer message still passes; tests
  // that care about the rest search for it separately. The npos check must come before compare,
  // because npos + 2 would wrap round to 1.
  return what.rfind("ERROR (", 0) == 0 && close != std::string::npos &&
         what.compare(close + 2, text.size(), text) == 0;
}

// Calls Read; the parser keeps the array for its usage listing, so it is
// kept alive here.
int ReadArgsRaw(ParseOptions* po, std::vector<const char*> args) {
  // Growing the outer vector moves the inner ones without moving their buffers, so pointers handed
  // to earlier parsers stay valid. Only the pointer arrays are kept: the strings they point to
  // must be kept alive by the caller.
  static std::vector<std::vector<const char*>> keep;
  keep.push_back(args);
  return po->Read(static_cast<int>(keep.back().size()), keep.back().data());
}

// Calls Read with its echo of the command line swallowed.
int ReadArgs(ParseOptions* po, std::vector<const char*> args) {
  // Meant for calls that succeed. If Read throws, the capture is never ended and the next one
  // cannot start, so expected failures go through ErrorOf with ReadArgsRaw.
  testing::internal::CaptureStderr();
  const int ret = ReadArgsRaw(po, args);
  testing::internal::GetCapturedStderr();
  return ret;
}

TEST(ParseOptions, ConfigFileCases) {
  struct Case {
    const char* name;
    // A std::string, because one row holds a NUL byte and needs an explicit length: "--beam=0." is
    // 9 bytes, and NUL, 'x' and newline make 12. Built from a plain literal it would end at the
    // NUL.
    std::string text;
    const char* error;  // null: no error expected
    bool flag;
    int32_t n;
    // The expected values (10, 2.5, 3 and 13) are exact in binary, so plain equality works.
    float beam;
    std::string s;
  } cases[] = {
      {"comment", "   --beam=10   # note\n", nullptr, false, 3, 10, "x"},
      {"blank-and-crlf", "\n\r\n--n=5\r\n# c\r\n--flag\r\n", nullptr, true, 5,
       13, "x"},
      {"hash-in-value", "--s=a#b\n", nullptr, false, 3, 13, "a"},
      {"equals-in-value", "--s=a=b\n", nullptr, false, 3, 13, "a=b"},
      {"empty-string", "--s=\n", nullptr, false, 3, 13, ""},
      {"no-final-newline", "--n=9", nullptr, false, 9, 13, "x"},
      {"normalised", "--Max_Active=7000\n--BEAM=2.5\n", nullptr, false, 3, 2.5,
       "x"},
      {"unknown-warns",
       "--n=4\n--nope=1\n--beam = 10\n--flag=false\n--beam=3\n", nullptr, false,
       4, 3, "x"},
      {"trimmed-value", "--n= 5 \n--beam=1e1 \n", nullptr, false, 5, 10, "x"},
      {"bool-values", "--flag=TRUE\n", nullptr, true, 3, 13, "x"},
      {"missing-dashes", "# c\n\n--n=8\nbeam=10\n",
       "Reading config file FILE: line 4 does not look like a line from a "
       "Kaldi "
       "command-line program's config file: should be of the form --x=y.  "
       "Note: "
       "config files intended to be sourced by shell scripts lack the '--'.",
       false, 8, 13, "x"},
      {"one-char-line", "-\n",
       "Reading config file FILE: line 1 does not look like", false, 3, 13,
       "x"},
      {"bad-int", "--n=1.5\n", "Invalid integer option \"1.5\""
       " (config file FILE, line 1)", false, 3, 13,
       "x"},
      {"empty-int", "--n=\n", "Invalid integer option \"\""
       " (config file FILE, line 1)", false, 3, 13, "x"},
      {"bad-float", "# c\n--n=4\n--beam=1,5\n",
       "Invalid floating-point option \"1,5\" (config file FILE, line 3)",
       false, 4, 13, "x"},
      {"bool-empty", "--flag=\n", "Invalid option --flag="
       " (config file FILE, line 1)", false, 3, 13, "x"},
      {"bool-yes", "--flag=yes\n",
       "Invalid format for boolean argument [expected true or false]: yes"
       " (config file FILE, line 1)",
       false, 3, 13, "x"},
      {"string-no-equals", "--s\n", "Invalid option --s"
       " (config file FILE, line 1)", false, 3, 13, "x"},
      {"no-key", "--=3\n", "Invalid option (no key): --=3"
       " (config file FILE, line 1)", false, 3, 13, "x"},
      // Control bytes of a damaged file are written out, so that a NUL
      // does not end the message before the file and line.
      {"nul-in-value", std::string("--beam=0.\0x\n", 12),
       "Invalid floating-point option \"0.\\x00x\" (config file FILE, line 1)",
       false, 3, 13, "x"},
      {"control-byte-in-value", "--n=4\x01\n",
       "Invalid integer option \"4\\x01\" (config file FILE, line 1)", false,
       3, 13, "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Opts opts;
    ParseOptions po("usage");
    opts.Register(&po);
    const std::string path = WriteFile(c.name, c.text);
    if (c.error == nullptr) {
      // Captured because the "unknown-warns" row prints a warning and still succeeds.
      testing::internal::CaptureStderr();
      po.ReadConfigFile(path);
      testing::internal::GetCapturedStderr();
    } else {
      std::string expected = c.error;
      // The temporary directory is known only at run time, so rows write FILE where the path
      // belongs. Only the first occurrence is replaced, so a row may name the file once.
      const size_t file = expected.find("FILE");
      if (file != std::string::npos) expected.replace(file, 4, path);
      const std::string what = ErrorOf([&] { po.ReadConfigFile(path); });
      EXPECT_TRUE(ErrorSays(what, expected)) << what;
    }
    EXPECT_EQ(opts.flag, c.flag);
    EXPECT_EQ(opts.n, c.n);
    EXPECT_EQ(opts.beam, c.beam);
    EXPECT_EQ(opts.s, c.s);
  }
}

TEST(ParseOptions, UnknownOptionInFileWarnsWithLineAndFile) {
  Opts opts;
  ParseOptions po("usage");
  opts.Register(&po);
  const std::string path = WriteFile("warn", "--beam = 10  # x\n--n=2\n");
  testing::internal::CaptureStderr();
  po.ReadConfigFile(path);
  const std::string err = testing::internal::GetCapturedStderr();
  // The quoted line has lost its trailing "  # x", and the key is "beam" plus a space, which
  // matches no option. Reading goes on, so n becomes 2 and beam keeps 13.
  EXPECT_NE(err.find("] Invalid option --beam = 10 in config file " + path),
            std::string::npos)
      << err;
  EXPECT_EQ(err[0], 'W') << err;
  EXPECT_EQ(opts.n, 2);
  EXPECT_EQ(opts.beam, 13);
  // A NUL in an unknown key is written out: the line still names the file.
  const std::string nul =
      WriteFile("warn-nul", std::string("--be\0am=10\n--n=3\n", 17));
  // The file is 17 bytes: 11 for the first line, including its NUL and newline, and 6 for the
  // second.
  testing::internal::CaptureStderr();
  po.ReadConfigFile(nul);
  const std::string nul_err = testing::internal::GetCapturedStderr();
  EXPECT_NE(nul_err.find("] Invalid option --be\\x00am=10 in config file " +
                         nul),
            std::string::npos)
      << nul_err;
  // n was 2 after the first file, so 3 proves that the line after the unknown option was applied.
  EXPECT_EQ(opts.n, 3);
}

// The file and line belong to the file's errors only: a value error of the
// command line after a file that failed names no file.
TEST(ParseOptions, CommandLineErrorsAfterAFileErrorNameNoFile) {
  Opts opts;
  ParseOptions po("usage");
  opts.Register(&po);
  const std::string path = WriteFile("bad-n", "--n=x\n");
  EXPECT_NE(ErrorOf([&] { po.ReadConfigFile(path); }).find(path),
            std::string::npos);
  // The same parser is used on purpose: the file position is kept in the object, and a failed
  // ReadConfigFile must not leave it behind.
  const std::string what = ErrorOf([&] { ReadArgsRaw(&po, {"prog", "--n=y"}); });
  EXPECT_TRUE(ErrorSays(what, "Invalid integer option \"y\"")) << what;
  // ErrorSays accepts trailing text, so the absence of a file name needs its own check.
  EXPECT_EQ(what.find("config file"), std::string::npos) << what;
}

TEST(ParseOptions, MissingConfigFileIsAnError) {
  ParseOptions po("usage");
  EXPECT_TRUE(ErrorSays(ErrorOf([&] { po.ReadConfigFile("/nonexistent/x"); }),
                        "Cannot open config file: /nonexistent/x"));
}

// The rows sit on the edges of each type. 2147483648 is one past the int32_t maximum and
// 4294967296 one past the uint32_t maximum, and "-1" must be refused, not wrapped. 1e39 overflows
// a float but fits a double, while 1e400 overflows both; a spelled-out inf or nan is accepted. A
// bare "--n" fails like an empty value, whereas a bare "--flag" is fine.
TEST(ParseOptions, ValueConversions) {
  struct Case {
    const char* arg;
    const char* error;  // null: accepted
  } cases[] = {
      {"--flag", nullptr},
      {"--flag=T", nullptr},
      {"--flag=1", nullptr},
      {"--flag=f", nullptr},
      {"--n=-2147483648", nullptr},
      {"--n=2147483648", "Invalid integer option \"2147483648\""},
      {"--n=0x10", "Invalid integer option \"0x10\""},
      {"--n", "Invalid integer option \"\""},
      {"--u=4294967295", nullptr},
      {"--u=-1", "Invalid integer option \"-1\""},
      {"--u=4294967296", "Invalid integer option \"4294967296\""},
      {"--d=-inf", nullptr},
      {"--d=nan", nullptr},
      {"--beam=inf", nullptr},
      {"--beam=3.4028235e38", nullptr},
      {"--beam=1e39", "Invalid floating-point option \"1e39\""},
      {"--beam=-1e39", "Invalid floating-point option \"-1e39\""},
      {"--d=1e39", nullptr},
      {"--d=1e400", "Invalid floating-point option \"1e400\""},
      {"--beam=", "Invalid floating-point option \"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    Opts opts;
    ParseOptions po("usage");
    opts.Register(&po);
    if (c.error == nullptr) {
      // Checks acceptance only; the stored value is not compared.
      EXPECT_NO_THROW(ReadArgs(&po, {"prog", c.arg}));
    } else {
      const std::string what = ErrorOf([&] {
        ReadArgsRaw(&po, {"prog", c.arg});
      });
      EXPECT_TRUE(ErrorSays(what, c.error)) << what;
    }
  }
}

// Option parsing ends at the first positional argument, so in "--n=1 a --n=2" n stays 1 and
// "--n=2" becomes positional. The first "--" is dropped and a second one is kept as an ordinary
// argument.
TEST(ParseOptions, ReadStoresValuesAndPositionalArguments) {
  struct Case {
    std::vector<const char*> args;
    int32_t n;
    std::vector<std::string> positional;
  } cases[] = {
      {{"prog", "--n=5", "in.txt", "out.txt"}, 5, {"in.txt", "out.txt"}},
      {{"prog", "--", "--n=5"}, 3, {"--n=5"}},
      {{"prog", "a", "--", "b"}, 3, {"a", "b"}},
      {{"prog", "a", "--", "--", "b"}, 3, {"a", "--", "b"}},
      {{"prog", "--n=1", "a", "--n=2"}, 1, {"a", "--n=2"}},
      {{"prog"}, 3, {}},
  };
  for (const Case& c : cases) {
    Opts opts;
    ParseOptions po("usage");
    opts.Register(&po);
    EXPECT_EQ(ReadArgs(&po, c.args), static_cast<int>(c.args.size()));
    EXPECT_EQ(opts.n, c.n);
    std::vector<std::string> positional;
    for (int i = 1; i <= po.NumArgs(); ++i) positional.push_back(po.GetArg(i));
    EXPECT_EQ(positional, c.positional);
  }
}

TEST(ParseOptions, ReadSetsTheProgramName) {
  ParseOptions po("usage");
  ReadArgs(&po, {"/usr/local/bin/prog", "a"});
  // The directory part is removed and a colon added; a later Read by another parser replaces the
  // name.
  EXPECT_STREQ(GetProgramName(), "prog:");
  ParseOptions po2("usage");
  ReadArgs(&po2, {"other"});
  EXPECT_STREQ(GetProgramName(), "other:");
  // The name is a global that outlives both parsers. Clearing the pointer after the free keeps
  // later code from reading released memory.
  std::free(g_program_name);
  g_program_name = nullptr;
}

TEST(ParseOptions, ReadReturnsOneForAnEmptyCommandLine) {
  ParseOptions po("usage");
  testing::internal::CaptureStderr();
  // A zero count with a null array must not be dereferenced. The result is still 1, and the echo
  // shrinks to its closing newline.
  EXPECT_EQ(po.Read(0, nullptr), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "\n");
}

TEST(ParseOptions, CommandLineWinsOverConfigWhereverItStands) {
  const std::string conf = WriteFile("x.conf", "--n=7\n--beam=1\n");
  const std::string arg = "--config=" + conf;
  // Files named by --config are applied before the other options in either order, so n ends as 5
  // and not the file's 7. beam = 1 shows that the file was really read.
  for (bool config_first : {true, false}) {
    Opts opts;
    ParseOptions po("usage");
    opts.Register(&po);
    if (config_first) {
      ReadArgs(&po, {"prog", arg.c_str(), "--n=5"});
    } else {
      ReadArgs(&po, {"prog", "--n=5", arg.c_str()});
    }
    EXPECT_EQ(opts.n, 5);
    EXPECT_EQ(opts.beam, 1);
  }
}

TEST(ParseOptions, LaterConfigFilesOverrideEarlierOnes) {
  const std::string a = "--config=" + WriteFile("a.conf", "--n=1\n--beam=2\n");
  const std::string b = "--config=" + WriteFile("b.conf", "--n=9\n");
  Opts opts;
  ParseOptions po("usage");
  opts.Register(&po);
  ReadArgs(&po, {"prog", a.c_str(), b.c_str(), "in"});
  // Files apply in command-line order and change only what they mention: the second replaces n = 1
  // with 9 and leaves beam at 2.
  EXPECT_EQ(opts.n, 9);
  EXPECT_EQ(opts.beam, 2);
  testing::internal::CaptureStdout();
  std::ostringstream config;
  po.PrintConfig(config);
  testing::internal::GetCapturedStdout();
  // The option itself keeps the last file named. substr(9) cuts off "--config=", which is nine
  // characters long.
  EXPECT_NE(config.str().find("config = '" + b.substr(9) + "'"),
            std::string::npos);
}

TEST(ParseOptions, UnknownCommandLineOptionPrintsUsageAndFails) {
  Opts opts;
  ParseOptions po("usage text");
  opts.Register(&po);
  std::vector<const char*> args = {"prog", "--nope=1"};
  // Done by hand because both the exception and the printed text are needed, and ErrorOf throws
  // the latter away.
  testing::internal::CaptureStderr();
  std::string what;
  try {
    po.Read(2, args.data());
  } catch (const std::runtime_error& e) {
    what = e.what();
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ErrorSays(what, "Invalid option --nope=1")) << what;
  EXPECT_NE(err.find("\nusage text\n"), std::string::npos) << err;
  // Each echoed argument is followed by a space, hence the one before the newline.
  EXPECT_NE(err.find("Command line was: prog --nope=1 \n"), std::string::npos)
      << err;
}

TEST(ParseOptions, PrintArgsEchoesTheCommandLineUnlessTurnedOff) {
  for (bool off : {false, true}) {
    ParseOptions po("usage");
    std::vector<const char*> args = {"prog", "a b", "c"};
    // Inserted right after the program name, since an option placed behind "a b" would count as
    // positional.
    if (off) args.insert(args.begin() + 1, "--print-args=false");
    testing::internal::CaptureStderr();
    po.Read(static_cast<int>(args.size()), args.data());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              off ? "" : "prog 'a b' c \n");
  }
}

// Read ends the process here, so each call runs in a death-test child whose standard error is
// matched. The second call expects help even after a positional argument and with "=false": being
// present is enough.
TEST(ParseOptionsDeathTest, HelpPrintsUsageAndExitsWithZero) {
  auto run = [](std::vector<const char*> args) {
    ParseOptions po("the usage");
    po.Read(static_cast<int>(args.size()), args.data());
  };
  EXPECT_EXIT(run({"prog", "--help"}), testing::ExitedWithCode(0), "the usage");
  EXPECT_EXIT(run({"prog", "in.txt", "--help=false"}),
              testing::ExitedWithCode(0), "the usage");
}

TEST(ParseOptionsDeathTest, KaldiHelpFlagPrintsUsageAndExitsWithZero) {
  auto run = []() {
    // Set inside the statement that runs in the child, so the flag stays unchanged for the other
    // tests and needs no restoring.
    FLAGS_kaldi_help = true;
    ParseOptions po("the usage");
    std::vector<const char*> args = {"prog", "a"};
    po.Read(2, args.data());
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(0), "Command line was: prog a");
}

TEST(ParseOptions, VerboseOptionSetsTheToolkitVerboseLevel) {
  // The option writes straight to this global, so the old level is saved and put back at the end.
  const int32_t saved = g_kaldi_verbose_level;
  ParseOptions po("usage");
  ReadArgs(&po, {"prog", "--verbose=3"});
  EXPECT_EQ(g_kaldi_verbose_level, 3);
  const std::string path = WriteFile("verbose", "--verbose=2\n");
  po.ReadConfigFile(path);
  EXPECT_EQ(g_kaldi_verbose_level, 2);
  g_kaldi_verbose_level = saved;
}

TEST(ParseOptions, RepeatedRegistrationGoesToTheLastVariable) {
  Opts first, second;
  ParseOptions po("usage");
  first.Register(&po);
  const int32_t saved_v = FLAGS_v;
  // The message about a repeated name appears only at raised verbosity. The flag is restored at
  // once because the next test expects silence at level zero.
  FLAGS_v = 1;
  testing::internal::CaptureStderr();
  second.Register(&po);
  const std::string err = testing::internal::GetCapturedStderr();
  FLAGS_v = saved_v;
  EXPECT_NE(err.find("Registering option twice, ignoring second time: beam"),
            std::string::npos)
      << err;
  po.ReadConfigFile(WriteFile("twice", "--beam=12\n"));
  // The later registration replaces the stored address, so 12 reaches the second group and the
  // first keeps its default.
  EXPECT_EQ(first.beam, 13);
  EXPECT_EQ(second.beam, 12);
}

TEST(ParseOptions, RepeatedRegistrationIsQuietAtVerbosityZero) {
  Opts first, second;
  ParseOptions po("usage");
  first.Register(&po);
  testing::internal::CaptureStderr();
  second.Register(&po);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(ParseOptions, NestedPrefixParsersRegisterIntoTheRoot) {
  ParseOptions root("usage");
  ParseOptions a("a", &root);
  ParseOptions ab("b", &a);
  int32_t value = 1;
  // The prefixes add up from the inside out: "name" becomes "b.name" and then "a.b.name" in the
  // root.
  ab.Register("name", &value, "doc");
  a.Register("Other_Name", &value, "doc");
  // The intermediate parsers keep nothing: an option file read through them
  // knows no option.
  testing::internal::CaptureStderr();
  ab.ReadConfigFile(WriteFile("inner", "--a.b.name=4\n"));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(value, 1);
  root.ReadConfigFile(WriteFile("prefix", "--a.b.name=5\n"));
  EXPECT_EQ(value, 5);
  // Lookup uses the normalised name, so "a.other-name" finds "a.Other_Name", while PrintConfig
  // below shows the name as registered. Both options share one variable, so both print 6.
  root.ReadConfigFile(WriteFile("prefix2", "--a.other-name=6\n"));
  EXPECT_EQ(value, 6);
  std::ostringstream config;
  root.PrintConfig(config);
  EXPECT_NE(config.str().find("\na.b.name = 6\n"), std::string::npos);
  EXPECT_NE(config.str().find("\na.Other_Name = 6\n"), std::string::npos);
}

// An option group registered against something other than a parser.
class RecordingOptions : public OptionsItf {
 public:
  // Every overload is pure virtual in the interface and has to be defined. Each records just the
  // name, in call order, and ignores the address and help text.
  void Register(const std::string& name, bool*, const std::string&) override {
    names.push_back(name);
  }
  void Register(const std::string& name, int32_t*,
                const std::string&) override {
    names.push_back(name);
  }
  void Register(const std::string& name, uint32_t*,
                const std::string&) override {
    names.push_back(name);
  }
  void Register(const std::string& name, float*, const std::string&) override {
    names.push_back(name);
  }
  void Register(const std::string& name, double*, const std::string&) override {
    names.push_back(name);
  }
  void Register(const std::string& name, std::string*,
                const std::string&) override {
    names.push_back(name);
  }
  std::vector<std::string> names;
};

TEST(ParseOptions, PrefixParserOverAnyOptionsItf) {
  RecordingOptions rec;
  ParseOptions po("opt", &rec);
  Opts opts;
  opts.Register(&po);
  // ASSERT stops the test on a wrong count, so the indexing below cannot run past the end.
  ASSERT_EQ(rec.names.size(), 7u);
  EXPECT_EQ(rec.names[0], "opt.flag");
  EXPECT_EQ(rec.names[6], "opt.max-active");
}

TEST(ParseOptions, DisableOption) {
  Opts opts;
  ParseOptions po("usage");
  opts.Register(&po);
  // The name is taken literally, not normalised: "Max_Active" is refused although "max-active"
  // exists.
  EXPECT_TRUE(ErrorSays(ErrorOf([&] { po.DisableOption("Max_Active"); }),
                        "Option Max_Active was not registered so cannot be "
                        "disabled: "));
  po.DisableOption("max-active");
  testing::internal::CaptureStderr();
  po.PrintUsage();
  const std::string usage = testing::internal::GetCapturedStderr();
  EXPECT_EQ(usage.find("max-active"), std::string::npos);
  EXPECT_TRUE(ErrorSays(ErrorOf([&] {
                          ReadArgsRaw(&po, {"prog", "--max-active=1"});
                        }),
                        "Invalid option --max-active=1"));
  // The Read above threw, yet it still counts as called, so options can no longer be removed.
  EXPECT_TRUE(
      ErrorSays(ErrorOf([&] { po.DisableOption("n"); }),
                "DisableOption must not be called after calling Read()."));
}

TEST(ParseOptions, GetArgOutOfRange) {
  ParseOptions po("usage");
  ReadArgs(&po, {"prog", "a"});
  EXPECT_EQ(po.GetArg(1), "a");
  // With one positional argument only index 1 is valid; these are the values just below and above
  // it, and a negative one.
  for (int i : {0, 2, -1}) {
    EXPECT_TRUE(
        ErrorSays(ErrorOf([&] { po.GetArg(i); }),
                  "ParseOptions::GetArg, invalid index " + std::to_string(i)));
  }
}

// The listing is sorted by normalised name: "Zeta_N" counts as "zeta-n" and falls between "tiny"
// and the run of z's, where plain ASCII order would put the capital first.
TEST(ParseOptions, PrintUsageListsApplicationThenStandardOptions) {
  ParseOptions po("Usage: prog");
  float beam = 13;
  int32_t n = 16000;
  std::string s = "abc";
  bool b = true;
  double tiny = 1e-05;
  uint32_t big = 4000000000u;
  // Thirty characters overrun the 25-character name column, so this name must appear whole and
  // unpadded.
  const std::string long_name(30, 'z');
  po.Register("beam", &beam, "Decoding beam");
  po.Register("Zeta_N", &n, "N");
  po.Register("s", &s, "S");
  po.Register("b", &b, "B");
  po.Register("tiny", &tiny, "T");
  po.Register("big", &big, "U");
  po.Register(long_name, &n, "L");
  testing::internal::CaptureStderr();
  po.PrintUsage(false);
  const std::string out = testing::internal::GetCapturedStderr();
  const std::string g = Green(), r = Reset();
  auto line = [&](const std::string& name, const std::string& help) {
    std::string padded = name;
    // The test on the size matters because resize would cut a longer name down to 25.
    if (padded.size() < 25) padded.resize(25, ' ');
    return g + "  --" + padded + r + " : " + help + "\n";
  };
  const std::string expected =
      "\nUsage: prog\nOptions:\n" +
      line("b", "B" + g + " (bool, default = true)" + r) +
      line("beam", "Decoding beam" + g + " (float, default = 13)" + r) +
      line("big", "U" + g + " (uint, default = 4000000000)" + r) +
      line("s", "S" + g + " (string, default = \"abc\")" + r) +
      line("tiny", "T" + g + " (double, default = 1e-05)" + r) +
      line("Zeta_N", "N" + g + " (int, default = 16000)" + r) +

      line(long_name, "L" + g + " (int, default = 16000)" + r) + "\n" +
      "Standard options:\n" +
      line("config",
           "Configuration file to read (this option may be "
           "repeated)" +
               g + " (string, default = \"\")" + r) +
      line("help",
           "Print out usage message" + g + " (bool, default = false)" + r) +
      line("print-args", "Print the command line arguments (to stderr)" + g +
                             " (bool, default = true)" + r) +
      line("verbose", "Verbose level (higher->more logging)" + g +
                          " (int, default = 0)" + r) +
      "\n";
  EXPECT_EQ(out, expected);
}

TEST(ParseOptions, PrintConfigShowsCurrentValues) {
  Opts opts;
  ParseOptions po("usage");
  opts.Register(&po);
  ReadArgs(&po, {"prog", "--beam=2.5", "--s=hi", "--flag"});
  std::ostringstream os;
  po.PrintConfig(os);
  const std::string out = os.str();
  EXPECT_EQ(out.rfind("\n[[ Configuration of UI-Registered options ]]\n", 0),
            0u);
  // The leading newline ties each text to the start of a line, so "d = 0.5" cannot match the tail
  // of another name. u, d and max-active were not given and show their defaults.
  for (const char* expected :
       {"\nbeam = 2.5\n", "\ns = 'hi'\n", "\nflag = true\n", "\nu = 7\n",
        "\nd = 0.5\n", "\nprint-args = true\n", "\nmax-active = 100\n"}) {
    EXPECT_NE(out.find(expected), std::string::npos) << expected << out;
  }
  EXPECT_EQ(out.substr(out.size() - 2), "\n\n");
}

TEST(ParseOptions, EscapeQuotesOnlyWhenNeeded) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a-b_c.d/e:f", "a-b_c.d/e:f"},
      {"[x]~#^+=,", "[x]~#^+=,"},
      {"a b", "'a b'"},
      {"a*b", "'a*b'"},
      {"", "''"},
      {"it's", "\"it's\""},
      {"it's $x", "'it'\\''s $x'"},
      {"$HOME", "'$HOME'"},
  };
  // An empty string needs quotes to remain an argument. A lone apostrophe gets double quotes, but
  // "it's $x" cannot, because the shell would expand $x inside them. It is single-quoted instead,
  // closing the quotes, adding \' and reopening them.
  for (const Case& c : cases) EXPECT_EQ(ParseOptions::Escape(c.in), c.out);
}

}  // namespace
}  // namespace kaldi
