#include "base/flags_lite.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "base/file/file.h"
#include "base/log_lite.h"

// `v` and `help` are defined by the graph library (libfst); the registry
// below registers their addresses so both flag machineries share them.
DEFINE_string(flagfile, "", "load flags from file.");

// The graph library's own flags, defined in libfst. Registering their
// addresses lets --fst_... be set through this registry.
extern bool FLAGS_fst_align;
extern bool FLAGS_fst_compat_symbols;
extern bool FLAGS_fst_default_cache_gc;
extern int64_t FLAGS_fst_default_cache_gc_limit;
extern bool FLAGS_fst_error_fatal;
extern bool FLAGS_fst_verify_properties;
extern std::string FLAGS_fst_field_separator;
extern std::string FLAGS_fst_read_mode;
extern std::string FLAGS_fst_weight_parentheses;
extern std::string FLAGS_fst_weight_separator;
extern std::string FLAGS_save_relabel_ipairs;
extern std::string FLAGS_save_relabel_opairs;

namespace zelvar {
namespace {

// The library's variables hold their defaults already: libfst is initialised
// before any unit of the program.
template <typename T>
void RegisterLibraryFlag(const char* name, T* address, const char* help,
                         const char* type_name) {
  FlagRegister<T>::Get()->SetDescription(
      name, FlagDescription<T>{address, help, type_name, *address});
}

struct LibraryFlagRegistration {
  LibraryFlagRegistration() {
    // The system's symbol tables and text FSTs separate fields by one tab
    // only (the library's own default also splits at spaces). Set before
    // registration so that the usage shows it as the default.
    FLAGS_fst_field_separator = "\t";
    // `v` and `help` show their documented defaults.
    FlagRegister<int32_t>::Get()->SetDescription(
        "v", FlagDescription<int32_t>{&FLAGS_v, "verbose level", "int32", 0});
    FlagRegister<bool>::Get()->SetDescription(
        "help", FlagDescription<bool>{&FLAGS_help, "show usage information",
                                      "bool", false});
    RegisterLibraryFlag("fst_align", &FLAGS_fst_align,
                        "write FST data aligned where appropriate", "bool");
    RegisterLibraryFlag("fst_compat_symbols", &FLAGS_fst_compat_symbols,
                        "require symbol tables to match when appropriate",
                        "bool");
    RegisterLibraryFlag("fst_default_cache_gc", &FLAGS_fst_default_cache_gc,
                        "enable garbage collection of FST caches", "bool");
    RegisterLibraryFlag("fst_default_cache_gc_limit",
                        &FLAGS_fst_default_cache_gc_limit,
                        "cache size in bytes that triggers garbage collection",
                        "int64");
    RegisterLibraryFlag("fst_error_fatal", &FLAGS_fst_error_fatal,
                        "FST errors end the process; otherwise the result is "
                        "marked as bad",
                        "bool");
    RegisterLibraryFlag("fst_verify_properties", &FLAGS_fst_verify_properties,
                        "verify FST properties when they are queried", "bool");
    RegisterLibraryFlag("fst_field_separator", &FLAGS_fst_field_separator,
                        "characters that separate printed fields", "string");
    RegisterLibraryFlag("fst_read_mode", &FLAGS_fst_read_mode,
                        "default reading mode of mappable FST files",
                        "string");
    RegisterLibraryFlag("fst_weight_parentheses",
                        &FLAGS_fst_weight_parentheses,
                        "the two characters that enclose a printed composite "
                        "weight, or none",
                        "string");
    RegisterLibraryFlag("fst_weight_separator", &FLAGS_fst_weight_separator,
                        "the character between the parts of a printed "
                        "composite weight",
                        "string");
    RegisterLibraryFlag("save_relabel_ipairs", &FLAGS_save_relabel_ipairs,
                        "file to which a look-ahead FST saves its input "
                        "relabelling pairs (empty: not saved)",
                        "string");
    RegisterLibraryFlag("save_relabel_opairs", &FLAGS_save_relabel_opairs,
                        "file to which a look-ahead FST saves its output "
                        "relabelling pairs (empty: not saved)",
                        "string");
  }
};
LibraryFlagRegistration library_flag_registration;

// Process-wide state of the parser.
std::string& StoredUsage() {
  static std::string* usage = new std::string;
  return *usage;
}

std::string& RecordedCommand() {
  static std::string* command = new std::string;
  return *command;
}

// Flag files being read right now, innermost last (to refuse a file that
// includes itself).
std::vector<std::string>& OpenFlagFiles() {
  static std::vector<std::string>* files = new std::vector<std::string>;
  return *files;
}

// The value rules of the five types. Each returns true when it accepts the
// value; a refused number may still have been stored (as strtol leaves it).
bool AssignFlag(const std::string& value, bool* address) {
  if (value.empty() || value == "true" || value == "1") {
    *address = true;
    return true;
  }
  if (value == "false" || value == "0") {
    *address = false;
    return true;
  }
  return false;
}

bool AssignFlag(const std::string& value, std::string* address) {
  *address = value;
  return true;
}

// Integers outside the variable's range are refused and leave it unchanged
// (instead of storing a wrapped value).
bool AssignFlag(const std::string& value, int32_t* address) {
  char* end = nullptr;
  errno = 0;
  const long parsed = strtol(value.c_str(), &end, 0);
  if (errno == ERANGE || parsed < INT32_MIN || parsed > INT32_MAX) return false;
  *address = static_cast<int32_t>(parsed);
  return !value.empty() && *end == '\0';
}

bool AssignFlag(const std::string& value, int64_t* address) {
  char* end = nullptr;
  errno = 0;
  const long long parsed = strtoll(value.c_str(), &end, 0);
  if (errno == ERANGE) return false;
  *address = parsed;
  return !value.empty() && *end == '\0';
}

bool AssignFlag(const std::string& value, double* address) {
  char* end = nullptr;
  *address = strtod(value.c_str(), &end);
  return !value.empty() && *end == '\0';
}

// The refused value of each flag name whose last argument no table took.
std::map<std::string, std::string>& RefusedValues() {
  static auto* values = new std::map<std::string, std::string>;
  return *values;
}

enum class Lookup { kAbsent, kAccepted, kRefused };

template <typename T>
Lookup SetInTable(const std::string& name, const std::string& value) {
  const auto& table = FlagRegister<T>::Get()->table();
  auto it = table.find(name);
  if (it == table.end()) return Lookup::kAbsent;
  return AssignFlag(value, it->second.address) ? Lookup::kAccepted
                                               : Lookup::kRefused;
}

// Assigns one name=value pair through the tables; false when none accepts
// it.
bool AssignInTables(const std::string& name, const std::string& value,
                    bool remove_flags) {
  if (SetInTable<bool>(name, value) == Lookup::kAccepted) return true;
  if (SetInTable<std::string>(name, value) == Lookup::kAccepted) {
    if (name == "flagfile" && !FLAGS_flagfile.empty()) {
      ReadFromFlagsFile(FLAGS_flagfile, remove_flags);
    }
    return true;
  }
  if (SetInTable<int32_t>(name, value) == Lookup::kAccepted) return true;
  if (SetInTable<int64_t>(name, value) == Lookup::kAccepted) return true;
  return SetInTable<double>(name, value) == Lookup::kAccepted;
}

// AssignInTables, recording the outcome for RefusedFlagValue.
bool AssignNamedFlag(const std::string& name, const std::string& value,
                     bool remove_flags) {
  if (AssignInTables(name, value, remove_flags)) {
    RefusedValues().erase(name);
    return true;
  }
  RefusedValues()[name] = value;
  return false;
}

void PrintDefault(std::ostream& os, const std::string& value) {
  os << '"' << value << '"';
}

template <typename T>
void PrintDefault(std::ostream& os, const T& value) {
  os << value;
}

// A name for a flag file that stays the same however the file is named.
std::string FlagFileKey(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return path;
  std::string key(resolved);
  free(resolved);
  return key;
}

}  // namespace

template <typename T>
void FlagRegister<T>::ShowUsage() const {
  for (const auto& entry : table_) {
    const FlagDescription<T>& description = entry.second;
    std::ostringstream text;
    text << "    --" << entry.first << ": type = " << description.type_name
         << ", default = ";
    PrintDefault(text, description.default_value);
    text << "\n      " << description.help_string << "\n";
    LOG("INFO") << text.str();
  }
}

void SetFlags(const char* usage, int* argc, char*** argv, bool remove_flags) {
  char** args = *argv;
  StoredUsage() = usage != nullptr ? usage : "";
  RecordedCommand() = (*argc > 0 && args[0] != nullptr) ? args[0] : "";
  int index = 1;
  for (; index < *argc; ++index) {
    const std::string argument = args[index];
    RecordedCommand() += " " + argument;
    if (argument.empty() || argument[0] != '-' || argument == "-") break;
    const size_t name_start = argument.find_first_not_of('-');
    const std::string stripped =
        name_start == std::string::npos ? "" : argument.substr(name_start);
    const size_t equals = stripped.find('=');
    const std::string name = stripped.substr(0, equals);
    const std::string value =
        equals == std::string::npos ? "" : stripped.substr(equals + 1);
    if (!AssignNamedFlag(name, value, remove_flags)) {
      LOG("WARNING") << "SetFlags: Bad option: " << argument;
    }
  }
  if (remove_flags) {
    const int unparsed = *argc - index;
    for (int i = 0; i < unparsed; ++i) args[1 + i] = args[index + i];
    *argc = unparsed + 1;
  }
  if (FLAGS_help) {
    ShowUsage();
    exit(1);
  }
}

void ReadFromFlagsFile(const std::string& path, bool remove_flags) {
  const std::string key = FlagFileKey(path);
  std::vector<std::string>& open_files = OpenFlagFiles();
  for (const std::string& open : open_files) {
    if (open == key) {
      LOG("ERROR") << "ReadFromFlagsFile: flag file " << path
                   << " includes itself; it is not read again";
      return;
    }
  }
  std::vector<std::string> lines;
  File::ReadFileToLines(path, &lines);

  // Independent copies: the nested SetFlags may reorder the array.
  std::vector<char*> copies;
  copies.push_back(strdup(""));
  for (const std::string& line : lines) copies.push_back(strdup(line.c_str()));
  std::vector<char*> args = copies;
  args.push_back(nullptr);
  int count = static_cast<int>(copies.size());
  char** argv = args.data();

  open_files.push_back(key);
  SetFlags("", &count, &argv, remove_flags);
  open_files.pop_back();
  for (char* copy : copies) free(copy);
}

void ShowUsage() {
  LOG("INFO") << StoredUsage() << "\n";
  LOG("INFO") << "  Flags Description:\n";
  FlagRegister<bool>::Get()->ShowUsage();
  FlagRegister<std::string>::Get()->ShowUsage();
  FlagRegister<int32_t>::Get()->ShowUsage();
  FlagRegister<int64_t>::Get()->ShowUsage();
  FlagRegister<double>::Get()->ShowUsage();
}

void ShowCommand() { LOG("INFO") << RecordedCommand(); }

bool RefusedFlagValue(const std::string& name, std::string* value) {
  const auto it = RefusedValues().find(name);
  if (it == RefusedValues().end()) return false;
  *value = it->second;
  return true;
}

}  // namespace zelvar
