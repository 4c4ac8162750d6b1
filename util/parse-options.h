// Named, typed options of the toolkit code. An option group registers its
// fields (name, address, help text) with a kaldi::OptionsItf; a ParseOptions
// then writes values straight into them from an option file of
// "--name=value" lines (ReadConfigFile) or from a command line (Read), and
// lists them with their help texts (PrintUsage) or current values
// (PrintConfig).
//
//   ParseOptions po("Usage: prog [options] <in> <out>");
//   decoder_opts.Register(&po);                // po.Register("beam", &beam,
//   ...) po.ReadConfigFile("model/decoder.conf");
//
// A ParseOptions made with a prefix and another OptionsItf forwards every
// registration to the other object as "prefix.name", so one group can appear
// twice under different prefixes. Failures raise the toolkit error (throw).
#ifndef UTIL_PARSE_OPTIONS_H_
#define UTIL_PARSE_OPTIONS_H_

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace kaldi {

// The interface option groups register against.
class OptionsItf {
 public:
  virtual void Register(const std::string& name, bool* ptr,
                        const std::string& doc) = 0;
  virtual void Register(const std::string& name, int32_t* ptr,
                        const std::string& doc) = 0;
  virtual void Register(const std::string& name, uint32_t* ptr,
                        const std::string& doc) = 0;
  virtual void Register(const std::string& name, float* ptr,
                        const std::string& doc) = 0;
  virtual void Register(const std::string& name, double* ptr,
                        const std::string& doc) = 0;
  virtual void Register(const std::string& name, std::string* ptr,
                        const std::string& doc) = 0;
  virtual ~OptionsItf() {}
};

class ParseOptions : public OptionsItf {
 public:
  // A root parser with the standard options "config", "print-args", "help"
  // and "verbose". `usage` is borrowed and must outlive the parser. Switches
  // standard error to line buffering.
  explicit ParseOptions(const char* usage);

  // A prefix parser: registrations go to `other` (or to the object `other`
  // itself forwards to) under "prefix.name".
  ParseOptions(const std::string& prefix, OptionsItf* other);

  ParseOptions(const ParseOptions&) = delete;
  ParseOptions& operator=(const ParseOptions&) = delete;
  ~ParseOptions() override;

  // A later registration of the same (normalised) name replaces the earlier.
  void Register(const std::string& name, bool* ptr,
                const std::string& doc) override;
  void Register(const std::string& name, int32_t* ptr,
                const std::string& doc) override;
  void Register(const std::string& name, uint32_t* ptr,
                const std::string& doc) override;
  void Register(const std::string& name, float* ptr,
                const std::string& doc) override;
  void Register(const std::string& name, double* ptr,
                const std::string& doc) override;
  void Register(const std::string& name, std::string* ptr,
                const std::string& doc) override;

  // Registers an option listed under "Standard options"; never forwarded.
  template <typename T>
  void RegisterStandard(const std::string& name, T* ptr,
                        const std::string& doc);

  // Parses a command line: option files named by --config first, then the
  // options, then the positional arguments. Sets the program name. --help
  // (and the flag kaldi_help) print the usage and end the process with
  // status 0. Returns argc (at least 1).
  int Read(int argc, const char* const* argv);

  // Applies the "--name=value" lines of a plain file. An unknown option only
  // warns; a bad value raises the toolkit error naming the file and line.
  void ReadConfigFile(const std::string& filename);

  // Usage text, application options, standard options and, optionally, the
  // command line given to Read; to standard error.
  void PrintUsage(bool print_command_line = false);

  // Every option with its current value.
  void PrintConfig(std::ostream& os);

  // Removes an option (by its normalised name). Only before Read.
  void DisableOption(const std::string& name);

  // Positional arguments collected by Read, counted from 1.
  int NumArgs() const;
  std::string GetArg(int param) const;

  // `str` quoted when needed so that a POSIX shell reads it back unchanged.
  static std::string Escape(const std::string& str);

 protected:
  // '_' to '-' and ASCII letters to lower case.
  void NormalizeArgName(std::string* str);

  // Splits "--key=value"; has_equals tells whether there was a '='.
  void SplitLongArg(const std::string& in, std::string* key, std::string* value,
                    bool* has_equals);

  // Stores `value` into the option `key`; false when no option has the key.
  bool SetOption(const std::string& key, const std::string& value,
                 bool has_equals);

  bool ToBool(std::string str);
  int32_t ToInt(const std::string& str);
  uint32_t ToUint(const std::string& str);
  float ToFloat(const std::string& str);
  double ToDouble(const std::string& str);

 private:
  struct DocInfo {
    DocInfo() = default;
    DocInfo(const std::string& name, const std::string& usage, bool standard)
        : display_name(name), help_text(usage), is_standard(standard) {}
    std::string display_name;  // as registered, with its prefix
    std::string help_text;     // doc, type and default
    bool is_standard = false;
  };

  template <typename T>
  void RegisterTmpl(const std::string& name, T* ptr, const std::string& doc);
  template <typename T>
  void RegisterCommon(const std::string& name, T* ptr, const std::string& doc,
                      bool is_standard);
  template <typename T>
  void RegisterSpecific(const std::string& name, const std::string& key, T* ptr,
                        const std::string& doc, bool is_standard);

  std::map<std::string, bool*>& OptionMap(bool*) { return bool_options_; }
  std::map<std::string, int32_t*>& OptionMap(int32_t*) { return int_options_; }
  std::map<std::string, uint32_t*>& OptionMap(uint32_t*) {
    return uint_options_;
  }
  std::map<std::string, float*>& OptionMap(float*) { return float_options_; }
  std::map<std::string, double*>& OptionMap(double*) { return double_options_; }
  std::map<std::string, std::string*>& OptionMap(std::string*) {
    return string_options_;
  }

  // Prints one group of the usage listing (application or standard options).
  void PrintOptionGroup(bool standard, const std::string& header);

  // " (config file F, line N)" while ReadConfigFile applies that line, for
  // the errors of the value it holds; empty otherwise.
  std::string where_;
  std::map<std::string, bool*> bool_options_;
  std::map<std::string, int32_t*> int_options_;
  std::map<std::string, uint32_t*> uint_options_;
  std::map<std::string, float*> float_options_;
  std::map<std::string, double*> double_options_;
  std::map<std::string, std::string*> string_options_;
  std::map<std::string, DocInfo> docs_;

  bool print_args_;
  bool help_;
  std::string config_;
  const char* usage_;
  std::vector<std::string> positional_args_;
  int argc_;
  const char* const* argv_;
  std::string prefix_;
  OptionsItf* forward_to_;
};

}  // namespace kaldi

#endif  // UTIL_PARSE_OPTIONS_H_
