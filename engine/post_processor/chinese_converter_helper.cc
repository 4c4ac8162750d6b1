/*
 * Passes script conversions on to one shared implementation, which here copies the text. The
 * forwarding methods go through a static pointer that stays null until a ChineseConverterHelper
 * has been constructed, so GetInstance or the constructor must run before a conversion. Because
 * the pointer belongs to the class, replacing it changes the behaviour of existing helpers too.
 */
#include "engine/post_processor/chinese_converter_helper.h"

namespace zelvar {

ChineseConverterHelperImpl* ChineseConverterHelperImpl::GetInstance(
    const std::string& /*config*/) {
  // The language runs this initialiser once even when threads race. The object is never deleted,
  // so it stays usable during static destruction at exit.
  static ChineseConverterHelperImpl* const instance =
      new ChineseConverterHelperImpl();
  return instance;
}

int ChineseConverterHelperImpl::SimpToHKTrad(const std::string& input,
                                             std::string* output) const {
  *output = input;
  return 0;
}

int ChineseConverterHelperImpl::SimpToTWTrad(const std::string& input,
                                             std::string* output) const {
  *output = input;
  return 0;
}

int ChineseConverterHelperImpl::HKTradToSimp(const std::string& input,
                                             std::string* output) const {
  *output = input;
  return 0;
}

int ChineseConverterHelperImpl::TWTradToSimp(const std::string& input,
                                             std::string* output) const {
  *output = input;
  return 0;
}

ChineseConverterHelperImpl* ChineseConverterHelper::convert_impl_ = nullptr;

ChineseConverterHelper* ChineseConverterHelper::GetInstance(
    const std::string& config) {
  static ChineseConverterHelper* const instance =
      new ChineseConverterHelper(config);
  return instance;
}

ChineseConverterHelper::ChineseConverterHelper(const std::string& config) {
  // Constructing a further helper also overwrites an implementation set for a test.
  convert_impl_ = ChineseConverterHelperImpl::GetInstance(config);
}

// Pass the returned pointer back in to undo the swap. The pointer is not atomic, so no other
// thread may be converting meanwhile.
ChineseConverterHelperImpl* ChineseConverterHelper::SetImplementationForTest(
    ChineseConverterHelperImpl* impl) {
  ChineseConverterHelperImpl* previous = convert_impl_;
  convert_impl_ = impl;
  return previous;
}

int ChineseConverterHelper::SimpToHKTrad(const std::string& input,
                                         std::string* output) const {
  return convert_impl_->SimpToHKTrad(input, output);
}

int ChineseConverterHelper::SimpToTWTrad(const std::string& input,
                                         std::string* output) const {
  return convert_impl_->SimpToTWTrad(input, output);
}

int ChineseConverterHelper::HKTradToSimp(const std::string& input,
                                         std::string* output) const {
  return convert_impl_->HKTradToSimp(input, output);
}

int ChineseConverterHelper::TWTradToSimp(const std::string& input,
                                         std::string* output) const {
  return convert_impl_->TWTradToSimp(input, output);
}

}  // namespace zelvar
