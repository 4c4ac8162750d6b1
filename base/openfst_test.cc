// The graph library and the system's logging meet in one translation unit.
#include "base/openfst.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

TEST(OpenFstTest, SystemLogFormatSurvivesTheLibraryHeaders) {
  testing::internal::CaptureStderr();
  LOG("INFO") << "after the graph library";
  const std::string out = testing::internal::GetCapturedStderr();
  // regex_match must cover the whole captured output, so an extra line or another prefix fails.
  EXPECT_TRUE(std::regex_match(
      out, std::regex(R"(I\d{4} \d\d:\d\d:\d\d\.\d{6} \d+/1 \S+:\d+\] after the graph library\n)")))
      << out;
}

TEST(OpenFstTest, LibraryAlgorithmsLinkAndRun) {
  fst::StdVectorFst f;
  const int s0 = f.AddState();
  const int s1 = f.AddState();
  f.SetStart(s0);
  // The arc holds input label 1, output label 2, weight and next state; Invert swaps the labels in
  // place, giving 2 and 1 below.
  f.AddArc(s0, fst::StdArc(1, 2, 0.5, s1));
  f.SetFinal(s1, 0.0);
  fst::StdVectorFst inverted(f);
  fst::Invert(&inverted);
  fst::ArcIterator<fst::StdVectorFst> aiter(inverted, s0);
  EXPECT_EQ(aiter.Value().ilabel, 2);
  EXPECT_EQ(aiter.Value().olabel, 1);
}

TEST(OpenFstTest, VerbosityIsOneVariableSharedWithTheLibrary) {
  // The flag is global to the process, so the old value is put back for later tests.
  const int32_t saved = FLAGS_v;
  FLAGS_v = 3;
  testing::internal::CaptureStderr();
  VLOG(3) << "seen";
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("seen"), std::string::npos);
  // The system defines no FLAGS_v of its own: the one object is libfst's.
  EXPECT_EQ(::FlagRegister<int32>::GetRegister()->SetFlag("v", "5"), true);
  EXPECT_EQ(FLAGS_v, 5);
  FLAGS_v = saved;
}

// Macros expand where they are used, so the library's CHECK_EQ picks up the restored CHECK, which
// ends the child process with code 1.
TEST(OpenFstDeathTest, LibraryCheckEqExpandsToTheSystemCheck) {
  EXPECT_EXIT(CHECK_EQ(1, 2), testing::ExitedWithCode(1), "Check failed at ");
}

}  // namespace
