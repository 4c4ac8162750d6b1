/*
 * Parses command lines and option files into variables that the caller registered by pointer.
 * Registration files each pointer in a map for its type and its help text in docs_, both under a
 * normalized key; SetOption later looks the key up and writes the converted value through the
 * pointer. A parser built with a prefix stores no options of its own when it has a target: it
 * passes them on under a longer name. Options must be registered before Read, which takes option
 * files first and the command line second, then collects the positional arguments.
 */
#include "util/parse-options.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>

#include "base/flags_lite.h"
#include "base/log_lite.h"
#include "util/kaldi-error.h"
#include "util/text-utils.h"

DECLARE_bool(kaldi_help);

namespace kaldi {

namespace {

// An option value or line as a message quotes it, with control bytes written
// as \xNN: a NUL byte from a damaged option file would otherwise end the
// message early for every reader of the error's text (a C string), losing
// the file and line that follow it.
std::string Printable(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up would compare as less than 0x20; the cast lets them
    // pass unchanged, so UTF-8 text stays readable.
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      static const char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

// Help texts and usage lines are green when standard output is a terminal.
// The answer is computed once.
bool StdoutIsTerminal() {
  static const bool is_terminal = isatty(STDOUT_FILENO) != 0;
  return is_terminal;
}

const char* GreenCode() { return StdoutIsTerminal() ? "\033[32m" : ""; }
const char* ResetCode() { return StdoutIsTerminal() ? "\033[m" : ""; }

// The type-and-default suffix of a help text.
std::string DefaultSuffix(bool value) {
  return std::string(" (bool, default = ") + (value ? "true)" : "false)");
}
std::string DefaultSuffix(int32_t value) {
  return " (int, default = " + std::to_string(value) + ")";
}
std::string DefaultSuffix(uint32_t value) {
  return " (uint, default = " + std::to_string(value) + ")";
}
std::string DefaultSuffix(double value) {
  std::ostringstream os;
  os << " (double, default = " << value << ")";
  return os.str();
}
std::string DefaultSuffix(float value) {
  std::ostringstream os;
  // Streams print six significant digits by default, so 0.1f shows as 0.1 and not as its longer
  // exact value.
  os << " (float, default = " << static_cast<double>(value) << ")";
  return os.str();
}
std::string DefaultSuffix(const std::string& value) {
  return " (string, default = \"" + value + "\")";
}

// A whole decimal number (surrounding white space allowed) within
// [min, max]; false otherwise.
bool ParseInteger(const std::string& str, int64_t min, int64_t max,
                  int64_t* out) {
  const char* begin = str.c_str();
  char* end = nullptr;
  // strtoll sets errno on overflow but does not reset it on success, so a stale ERANGE would
  // reject a good number.
  errno = 0;
  const long long value = std::strtoll(begin, &end, 10);
  if (end == begin) return false;
  while (*end != '\0' && std::isspace(static_cast<unsigned char>(*end))) ++end;
  // Comparing with the string's full size also refuses text after an embedded NUL, where the C
  // string ends early. "12 " passes, while "12x" and "0x10" fail.
  if (end != begin + str.size() || errno == ERANGE) return false;
  if (value < min || value > max) return false;
  *out = value;
  return true;
}

}  // namespace

ParseOptions::ParseOptions(const char* usage)
    : print_args_(true),
      help_(false),
      usage_(usage),
      argc_(0),
      argv_(nullptr),
      forward_to_(nullptr) {
  // Each line of a long-running program leaves standard error at once.
  setvbuf(stderr, nullptr, _IOLBF, 0);
  // The file is read by Read's first pass; this registration makes the second pass accept --config
  // as a known option. A --config line inside an option file therefore only stores the name and
  // opens nothing.
  RegisterStandard("config", &config_,
                   "Configuration file to read (this option may be repeated)");
  RegisterStandard("print-args", &print_args_,
                   "Print the command line arguments (to stderr)");
  RegisterStandard("help", &help_, "Print out usage message");
  // The target is a global, so --verbose takes effect as soon as it is parsed.
  RegisterStandard("verbose", &g_kaldi_verbose_level,
                   "Verbose level (higher->more logging)");
}

ParseOptions::ParseOptions(const std::string& prefix, OptionsItf* other)
    : print_args_(false), help_(false), usage_(""), argc_(0), argv_(nullptr) {
  ParseOptions* po = dynamic_cast<ParseOptions*>(other);
  if (po != nullptr) {
    // Chains are flattened: the new parser points straight at the final target and joins the
    // prefixes. Prefix "b" on top of a parser with prefix "a" gives "a.b", so option "x" is
    // registered as "a.b.x". The target is held as a plain pointer and must outlive the
    // registrations made here.
    forward_to_ = po->forward_to_ != nullptr ? po->forward_to_ : other;
    prefix_ = po->prefix_.empty() ? prefix : po->prefix_ + "." + prefix;
  } else {
    forward_to_ = other;
    prefix_ = prefix;
  }
}

ParseOptions::~ParseOptions() {}

void ParseOptions::Register(const std::string& name, bool* ptr,
                            const std::string& doc) {
  RegisterTmpl(name, ptr, doc);
}
void ParseOptions::Register(const std::string& name, int32_t* ptr,
                            const std::string& doc) {
  RegisterTmpl(name, ptr, doc);
}
void ParseOptions::Register(const std::string& name, uint32_t* ptr,
                            const std::string& doc) {
  RegisterTmpl(name, ptr, doc);
}
void ParseOptions::Register(const std::string& name, float* ptr,
                            const std::string& doc) {
  RegisterTmpl(name, ptr, doc);
}
void ParseOptions::Register(const std::string& name, double* ptr,
                            const std::string& doc) {
  RegisterTmpl(name, ptr, doc);
}
void ParseOptions::Register(const std::string& name, std::string* ptr,
                            const std::string& doc) {
  RegisterTmpl(name, ptr, doc);
}

template <typename T>
void ParseOptions::RegisterTmpl(const std::string& name, T* ptr,
                                const std::string& doc) {
  if (forward_to_ == nullptr) {
    RegisterCommon(name, ptr, doc, false);
  } else {
    forward_to_->Register(prefix_ + "." + name, ptr, doc);
  }
}

template <typename T>
void ParseOptions::RegisterStandard(const std::string& name, T* ptr,
                                    const std::string& doc) {
  // Standard options stay in this object and are not forwarded, unlike those that go through
  // RegisterTmpl.
  RegisterCommon(name, ptr, doc, true);
}

template <typename T>
void ParseOptions::RegisterCommon(const std::string& name, T* ptr,
                                  const std::string& doc, bool is_standard) {
  CHECK(ptr != nullptr);
  std::string key = name;
  // Only the look-up key is normalized; the help shows the name as it was registered. An option
  // registered as "Num_Jobs" is thus found by --num-jobs and --NUM_JOBS alike.
  NormalizeArgName(&key);
  if (docs_.count(key) != 0 && FLAGS_v >= 1) {
    LOG("INFO") << "Registering option twice, ignoring second time: " << name;
  }
  RegisterSpecific(name, key, ptr, doc, is_standard);
}

template <typename T>
void ParseOptions::RegisterSpecific(const std::string& name,
                                    const std::string& key, T* ptr,
                                    const std::string& doc, bool is_standard) {
  // The pointer is kept, not the value: the variable must stay alive while options are parsed or
  // printed. It must also hold its default by now, because the help text below reads it once and
  // does not follow later changes.
  OptionMap(ptr)[key] = ptr;
  docs_[key] = DocInfo(
      name, doc + GreenCode() + DefaultSuffix(*ptr) + ResetCode(), is_standard);
}

// The template's body is in this source file, so other source files can link only against the
// types instantiated here.
template void ParseOptions::RegisterStandard(const std::string&, bool*,
                                             const std::string&);
template void ParseOptions::RegisterStandard(const std::string&, int32_t*,
                                             const std::string&);
template void ParseOptions::RegisterStandard(const std::string&, uint32_t*,
                                             const std::string&);
template void ParseOptions::RegisterStandard(const std::string&, float*,
                                             const std::string&);
template void ParseOptions::RegisterStandard(const std::string&, double*,
                                             const std::string&);
template void ParseOptions::RegisterStandard(const std::string&, std::string*,
                                             const std::string&);

void ParseOptions::DisableOption(const std::string& name) {
  // A non-null argv_ is the sign that Read has run.
  if (argv_ != nullptr) {
    KALDI_ERR << "DisableOption must not be called after calling Read().";
  }
  // The name is used as given, without normalization, so it must already be in key form: lower
  // case, with dashes.
  if (docs_.erase(name) == 0) {
    KALDI_ERR << "Option " << name
              << " was not registered so cannot be disabled: ";
  }
  // The key's type is not known here; erasing a key that a map lacks does nothing, so trying them
  // all is enough.
  bool_options_.erase(name);
  int_options_.erase(name);
  uint_options_.erase(name);
  float_options_.erase(name);
  double_options_.erase(name);
  string_options_.erase(name);
}

int ParseOptions::NumArgs() const {
  return static_cast<int>(positional_args_.size());
}

std::string ParseOptions::GetArg(int i) const {
  // Indexes start at 1, so with two positional arguments 1 and 2 are valid, and 0 and 3 are
  // errors.
  if (i < 1 || i > NumArgs()) {
    KALDI_ERR << "ParseOptions::GetArg, invalid index " << i;
  }
  return positional_args_[i - 1];
}

// Quotes one argument for a shell, choosing the lightest form that works: plain text stays bare, a
// b becomes 'a b', and it's becomes "it's". The empty string becomes '' so that it does not vanish
// from the line.
std::string ParseOptions::Escape(const std::string& str) {
  static const char kSafe[] = "[]~#^_-+=:.,/";
  bool safe = !str.empty();
  for (unsigned char c : str) {
    // strchr also finds the terminating NUL of kSafe, so a NUL byte has to be excluded first.
    if (!(std::isalnum(c) || (c != '\0' && std::strchr(kSafe, c) != nullptr))) {
      safe = false;
      break;
    }
  }
  if (safe) return str;
  // Double quotes keep single quotes as they are, but only when nothing in
  // the text means something inside double quotes.
  if (str.find('\'') != std::string::npos &&
      str.find_first_of("\"`$\\") == std::string::npos) {
    return "\"" + str + "\"";
  }
  std::string out = "'";
  for (char c : str) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so this closes the quotes, adds an escaped
      // quote and opens them again.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

// Goes over the arguments twice, so that a value on the command line overrides one from an option
// file wherever --config stands. The argv pointer is kept for PrintUsage and must stay valid.
// Returns argc, but at least 1.
int ParseOptions::Read(int argc, const char* const* argv) {
  argc_ = argc;
  argv_ = argv;
  if (argc >= 1) {
    const char* slash = std::strrchr(argv[0], '/');
    const char* base = slash == nullptr ? argv[0] : slash + 1;
    const size_t len = std::strlen(base);
    // The two extra bytes hold the colon and the terminator: "/bin/train" becomes "train:". The
    // name comes from malloc because the previous one is released with free; if the allocation
    // fails, the old name stays.
    char* name = static_cast<char*>(std::malloc(len + 2));
    if (name != nullptr) {
      std::memcpy(name, base, len);
      name[len] = ':';
      name[len + 1] = '\0';
      std::free(g_program_name);
      g_program_name = name;
    }
  }

  std::string key, value;
  bool has_equals;
  // Option files and --help first, so that command-line values win.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") break;
    // This pass skips positional arguments instead of stopping at them, so --config and --help
    // work even after the first one, up to a bare "--".
    if (arg.compare(0, 2, "--") != 0) continue;
    SplitLongArg(arg, &key, &value, &has_equals);
    NormalizeArgName(&key);
    Trim(&value);
    // Files are applied in the order given, so a later file overrides an earlier one.
    if (key == "config") ReadConfigFile(value);
    if (key == "help") {
      PrintUsage(false);
      std::exit(0);
    }
  }

  int i = 1;
  bool double_dash_seen = false;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    // Options end at the first argument without "--"; a single dash, as in "-" or "-x", already
    // counts as positional.
    if (arg.compare(0, 2, "--") != 0) break;
    if (arg == "--") {
      double_dash_seen = true;
      ++i;
      break;
    }
    SplitLongArg(arg, &key, &value, &has_equals);
    NormalizeArgName(&key);
    Trim(&value);
    if (!SetOption(key, value, has_equals)) {
      PrintUsage(true);
      KALDI_ERR << "Invalid option " << Printable(arg);
    }
  }
  for (; i < argc; ++i) {
    // Only the first "--" is dropped: "a -- b -- c" yields a, b, --, c.
    if (!double_dash_seen && std::strcmp(argv[i], "--") == 0) {
      double_dash_seen = true;
      continue;
    }
    positional_args_.push_back(argv[i]);
  }

  // Tested after parsing, so that --print-args=false from either source already applies.
  if (print_args_) {
    std::string line;
    for (int j = 0; j < argc; ++j) line += Escape(argv[j]) + " ";
    line += "\n";
    std::cerr << line << std::flush;
  }
  if (FLAGS_kaldi_help) {
    PrintUsage(true);
    std::exit(0);
  }
  return argc >= 1 ? argc : 1;
}

void ParseOptions::PrintOptionGroup(bool standard, const std::string& header) {
  bool any = false;
  for (const auto& entry : docs_) {
    const DocInfo& info = entry.second;
    if (info.is_standard != standard) continue;
    if (!any && !header.empty()) std::cerr << header << "\n";
    any = true;
    std::string name = info.display_name;
    // Names under 25 characters are padded to line up the colons; longer ones are kept whole and
    // push theirs to the right.
    if (name.size() < 25) name.resize(25, ' ');
    std::cerr << GreenCode() << "  --" << name << ResetCode() << " : "
              << info.help_text << "\n";
  }
  if (any) std::cerr << "\n";
}

void ParseOptions::PrintUsage(bool print_command_line) {
  std::cerr << "\n" << usage_ << "\n";
  PrintOptionGroup(false, "Options:");
  // The standard group always has its header and closing blank line.
  std::cerr << "Standard options:"
            << "\n";
  PrintOptionGroup(true, "");
  bool any_standard = false;
  for (const auto& entry : docs_) any_standard |= entry.second.is_standard;
  // With no standard option registered, as in a forwarding parser, the group call above prints
  // nothing, so the closing blank line comes from here.
  if (!any_standard) std::cerr << "\n";
  if (print_command_line) {
    std::string line = "Command line was: ";
    // Before Read argc_ is 0, so the null argv_ is not touched.
    for (int j = 0; j < argc_; ++j) line += Escape(argv_[j]) + " ";
    line += "\n";
    std::cerr << line << std::flush;
  }
}

// Prints current values, not defaults. The loop follows docs_, so each key there must also be in
// one of the typed maps; registering and disabling change both together.
void ParseOptions::PrintConfig(std::ostream& os) {
  os << "\n"
     << "[[ Configuration of UI-Registered options ]]"
     << "\n";
  for (const auto& entry : docs_) {
    const std::string& key = entry.first;
    os << entry.second.display_name << " = ";
    if (bool_options_.count(key)) {
      os << (*bool_options_[key] ? "true" : "false");
    } else if (int_options_.count(key)) {
      os << *int_options_[key];
    } else if (uint_options_.count(key)) {
      os << *uint_options_[key];
    } else if (float_options_.count(key)) {
      os << static_cast<double>(*float_options_[key]);
    } else if (double_options_.count(key)) {
      os << *double_options_[key];
    } else if (string_options_.count(key)) {
      os << "'" << *string_options_[key] << "'";
    } else {
      KALDI_ERR << "PrintConfig: unrecognized option " << key << "[code error]";
    }
    os << "\n";
  }
  os << "\n";
}

void ParseOptions::ReadConfigFile(const std::string& filename) {
  std::ifstream is(filename.c_str(), std::ifstream::in);
  if (!is.good()) KALDI_ERR << "Cannot open config file: " << filename;
  // While the file is read, a value error names it and the line.
  struct ClearWhere {
    std::string* where;
    // Being a destructor, this also runs when an error leaves the function by exception, so later
    // command-line errors do not name this file.
    ~ClearWhere() { where->clear(); }
  } clear_where{&where_};

  std::string line, key, value;
  int32_t line_number = 0;
  while (std::getline(is, line)) {
    // A '#' starts a comment anywhere, even inside a value: "--name=a#b" sets "a".
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    Trim(&line);
    // Counted before blank lines are skipped, so that messages give the line's true position in
    // the file.
    ++line_number;
    if (line.empty()) continue;
    if (line.compare(0, 2, "--") != 0) {
      KALDI_ERR << "Reading config file " << filename << ": line "
                << line_number << " does not look like a line "
                << "from a Kaldi command-line program's config file: should "
                << "be of the form --x=y.  Note: config files intended to "
                << "be sourced by shell scripts lack the '--'.";
    }
    bool has_equals;
    where_ = " (config file " + filename + ", line " +
             std::to_string(line_number) + ")";
    SplitLongArg(line, &key, &value, &has_equals);
    NormalizeArgName(&key);
    Trim(&value);
    // An unknown option in a file only logs a warning and reading goes on, whereas Read treats one
    // on the command line as an error. A malformed value is an error in both.
    if (!SetOption(key, value, has_equals)) {
      LOG("WARNING") << "Invalid option " << Printable(line)
                     << " in config file "
                     << filename;
    }
  }
}

void ParseOptions::SplitLongArg(const std::string& in, std::string* key,
                                std::string* value, bool* has_equals) {
  // Callers have checked for the leading "--", so the first '=' is at position 2 or later. Later
  // ones belong to the value: "--x=a=b" gives key "x" and value "a=b". Since "--x" and "--x=" both
  // leave the value empty, has_equals tells them apart.
  const size_t pos = in.find('=');
  if (pos == std::string::npos) {
    *key = in.substr(2);
    value->clear();
    *has_equals = false;
  } else if (pos == 2) {
    PrintUsage(true);
    KALDI_ERR << "Invalid option (no key): " << Printable(in) << where_;
  } else {
    *key = in.substr(2, pos - 2);
    *value = in.substr(pos + 1);
    *has_equals = true;
  }
}

void ParseOptions::NormalizeArgName(std::string* str) {
  for (char& c : *str) {
    if (c == '_') {
      c = '-';
    } else {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
}

// Returns false only for an unknown key, which the caller reports; a bad value raises an error
// here or in the converters.
bool ParseOptions::SetOption(const std::string& key, const std::string& value,
                             bool has_equals) {
  if (bool_options_.count(key)) {
    // A bare "--flag" means true, but "--flag=" is refused here because ToBool would also read its
    // empty value as true.
    if (has_equals && value.empty()) {
      KALDI_ERR << "Invalid option --" << Printable(key) << "=" << where_;
    }
    *bool_options_[key] = ToBool(value);
  } else if (int_options_.count(key)) {
    *int_options_[key] = ToInt(value);
  } else if (uint_options_.count(key)) {
    *uint_options_[key] = ToUint(value);
  } else if (float_options_.count(key)) {
    *float_options_[key] = ToFloat(value);
  } else if (double_options_.count(key)) {
    *double_options_[key] = ToDouble(value);
  } else if (string_options_.count(key)) {
    // The reverse of the bool rule: "--name=" sets an empty string, while a bare "--name" is an
    // error.
    if (!has_equals) {
      KALDI_ERR << "Invalid option --" << Printable(key) << where_;
    }
    *string_options_[key] = value;
  } else {
    return false;
  }
  return true;
}

bool ParseOptions::ToBool(std::string str) {
  for (char& c : str) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (str == "true" || str == "t" || str == "1" || str.empty()) return true;
  if (str == "false" || str == "f" || str == "0") return false;
  PrintUsage(true);
  KALDI_ERR << "Invalid format for boolean argument [expected true or false]: "
            << Printable(str) << where_;
  return false;  // not reached
}

int32_t ParseOptions::ToInt(const std::string& str) {
  int64_t value = 0;
  if (!ParseInteger(str, std::numeric_limits<int32_t>::min(),
                    std::numeric_limits<int32_t>::max(), &value)) {
    KALDI_ERR << "Invalid integer option \"" << Printable(str) << "\""
              << where_;
  }
  return static_cast<int32_t>(value);
}

uint32_t ParseOptions::ToUint(const std::string& str) {
  int64_t value = 0;
  // Parsing in 64 bits lets the whole unsigned range through, up to 4294967295, and refuses "-1"
  // instead of wrapping it to a large value.
  if (!ParseInteger(str, 0, std::numeric_limits<uint32_t>::max(), &value)) {
    KALDI_ERR << "Invalid integer option \"" << Printable(str) << "\""
              << where_;
  }
  return static_cast<uint32_t>(value);
}

float ParseOptions::ToFloat(const std::string& str) {
  float value = 0;
  if (!ConvertStringToReal(str, &value)) {
    KALDI_ERR << "Invalid floating-point option \"" << Printable(str)
              << "\"" << where_;
  }
  return value;
}

double ParseOptions::ToDouble(const std::string& str) {
  double value = 0;
  if (!ConvertStringToReal(str, &value)) {
    KALDI_ERR << "Invalid floating-point option \"" << Printable(str)
              << "\"" << where_;
  }
  return value;
}

}  // namespace kaldi
