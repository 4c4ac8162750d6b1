// Command-line flags: process-wide variables FLAGS_<name>, one registry table
// per value type, the parser SetFlags that every program calls first, flag
// files (--flagfile=path, one argument per line) and the usage listing.
//
//   DEFINE_int32(max_itn_visit, 100000, "");      // in the unit that reads it
//   DECLARE_int32(max_itn_visit);                 // in any other unit
//   int main(int argc, char** argv) {
//     zelvar::SetFlags("usage text", &argc, &argv, true);
//
// The registry lives in namespace zelvar so that it can be used next to the
// graph library's own (global) flag machinery; the variables stay global.
// `v` and `help` are the graph library's variables, registered here too.
#ifndef BASE_FLAGS_LITE_H_
#define BASE_FLAGS_LITE_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "base/mutex.h"

namespace zelvar {

// What the registry knows of one flag: where its variable lives, its help
// text, the name of its type and its default (shown by the usage only).
template <typename T>
struct FlagDescription {
  T* address;
  const char* help_string;
  const char* type_name;
  T default_value;
};

// The table of all flags of one value type, ordered by name. The five tables
// (bool, std::string, int, long, double) are created on first use and never
// freed, so registrations may run in any order before main.
template <typename T>
class FlagRegister {
 public:
  using Table = std::map<std::string, FlagDescription<T>>;

  // The one table of this type, created on first use.
  static FlagRegister<T>* Get() {
    std::call_once(register_init_, &FlagRegister<T>::Init);
    return register_;
  }

  static void Init() {
    register_lock_ = new Mutex;
    register_ = new FlagRegister<T>;
  }

  // Adds a flag; a name already present keeps its first description.
  void SetDescription(const std::string& name,
                      const FlagDescription<T>& description) {
    MutexLock lock(register_lock_);
    table_.emplace(name, description);
  }

  // Logs one usage entry per flag, in name order.
  void ShowUsage() const;

  const Table& table() const { return table_; }

 private:
  FlagRegister() = default;

  Table table_;

  static FlagRegister<T>* register_;
  static Mutex* register_lock_;
  static std::once_flag register_init_;
};

template <typename T>
FlagRegister<T>* FlagRegister<T>::register_ = nullptr;
template <typename T>
Mutex* FlagRegister<T>::register_lock_ = nullptr;
template <typename T>
std::once_flag FlagRegister<T>::register_init_;

// Registers a flag at start-up; used by the DEFINE_ macros.
template <typename T>
class FlagRegisterer {
 public:
  FlagRegisterer(const char* name, T* address, const char* help,
                 const char* type_name, const T& default_value) {
    FlagRegister<T>::Get()->SetDescription(
        name, FlagDescription<T>{address, help, type_name, default_value});
  }
};

// Parses the leading flag arguments of argv (stops at the first argument
// that does not start with '-' or is exactly "-"), assigns the variables and,
// with remove_flags, leaves argv[0] and the unparsed arguments in argc/argv.
// Unknown names and refused values are logged as warnings. --flagfile=path is
// applied in place. When --help was given, logs the usage and exits with 1.
void SetFlags(const char* usage, int* argc, char*** argv, bool remove_flags);

// Applies the arguments stored in a flag file (one per line) through a full
// SetFlags call. A file that includes itself, directly or through other
// flag files, is not read again (an ERROR names it).
void ReadFromFlagsFile(const std::string& path, bool remove_flags);

// Logs the usage text given to SetFlags and every registered flag, grouped by
// type (bool, string, int32, int64, double) and sorted by name.
void ShowUsage();

// Logs the command line recorded by the last SetFlags call.
void ShowCommand();

// True when the last argument of the flag `name` (on the command line or in
// a flag file) was refused, with its value in `value`: a number flag given
// "abc" keeps what the conversion left (0), so a program that checks the
// flag's range can say instead that the value is not a number. A later
// accepted argument of the same name clears the record.
bool RefusedFlagValue(const std::string& name, std::string* value);

}  // namespace zelvar

#define ZELVAR_DEFINE_FLAG_(type, type_name, name, value, help)            \
  type FLAGS_##name = value;                                               \
  static ::zelvar::FlagRegisterer<type> zelvar_flag_registerer_##name(     \
      #name, &FLAGS_##name, help, type_name, value)

#define DEFINE_bool(name, value, help) \
  ZELVAR_DEFINE_FLAG_(bool, "bool", name, value, help)
#define DEFINE_string(name, value, help) \
  ZELVAR_DEFINE_FLAG_(std::string, "string", name, value, help)
#define DEFINE_int32(name, value, help) \
  ZELVAR_DEFINE_FLAG_(int32_t, "int32", name, value, help)
#define DEFINE_int64(name, value, help) \
  ZELVAR_DEFINE_FLAG_(int64_t, "int64", name, value, help)
#define DEFINE_double(name, value, help) \
  ZELVAR_DEFINE_FLAG_(double, "double", name, value, help)

#define DECLARE_bool(name) extern bool FLAGS_##name
#define DECLARE_string(name) extern std::string FLAGS_##name
#define DECLARE_int32(name) extern int32_t FLAGS_##name
#define DECLARE_int64(name) extern int64_t FLAGS_##name
#define DECLARE_double(name) extern double FLAGS_##name

DECLARE_int32(v);
DECLARE_bool(help);
DECLARE_string(flagfile);

#endif  // BASE_FLAGS_LITE_H_
