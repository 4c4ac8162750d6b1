// The process-wide converter between simplified Chinese and the Hong Kong
// and Taiwan traditional scripts. This build has no conversion tables: every
// conversion copies its input. The model obtains the converter at load time;
// sessions convert final texts with it on request.
//
//   const ChineseConverterHelper* converter =
//       ChineseConverterHelper::GetInstance(config_path);
//   converter->SimpToTWTrad(text, &converted);
#ifndef ENGINE_POST_PROCESSOR_CHINESE_CONVERTER_HELPER_H_
#define ENGINE_POST_PROCESSOR_CHINESE_CONVERTER_HELPER_H_

#include <string>

namespace zelvar {

// The conversions themselves; one instance per process. Virtual so that
// tests can stand in a marking implementation (SetImplementationForTest).
class ChineseConverterHelperImpl {
 public:
  virtual ~ChineseConverterHelperImpl() = default;

  // Built on the first call; the path is not read.
  static ChineseConverterHelperImpl* GetInstance(const std::string& config);

  // Each replaces *output with a copy of the input; 0.
  virtual int SimpToHKTrad(const std::string& input, std::string* output) const;
  virtual int SimpToTWTrad(const std::string& input, std::string* output) const;
  virtual int HKTradToSimp(const std::string& input, std::string* output) const;
  virtual int TWTradToSimp(const std::string& input, std::string* output) const;
};

class ChineseConverterHelper {
 public:
  // The process-wide converter, built on the first call with that call's
  // path (safe when threads race on it); later paths are ignored.
  static ChineseConverterHelper* GetInstance(const std::string& config);

  // Points every converter at the implementation for `config`.
  explicit ChineseConverterHelper(const std::string& config);

  // Forward to the implementation.
  int SimpToHKTrad(const std::string& input, std::string* output) const;
  int SimpToTWTrad(const std::string& input, std::string* output) const;
  int HKTradToSimp(const std::string& input, std::string* output) const;
  int TWTradToSimp(const std::string& input, std::string* output) const;

  // Test seam: points every converter at `impl` (borrowed; it must outlive
  // its use) and returns the implementation it replaces.
  static ChineseConverterHelperImpl* SetImplementationForTest(
      ChineseConverterHelperImpl* impl);

 private:
  static ChineseConverterHelperImpl* convert_impl_;
};

}  // namespace zelvar

#endif  // ENGINE_POST_PROCESSOR_CHINESE_CONVERTER_HELPER_H_
