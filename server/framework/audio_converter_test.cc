/*
 * Checks that the content type is recorded but not judged, and that conversion copies bytes.
 */
#include "server/framework/audio_converter.h"

#include <string>

#include <gtest/gtest.h>

namespace util {
namespace {

TEST(AudioConverterTest, EveryContentTypeIsPcmAndIsRecorded) {
  for (const std::string type : {"", "audio/L16;rate=16000", "audio/opus"}) {
    const AudioInfo info = GetAudioInfo(type);
    EXPECT_EQ(info.type, kAudioPcm16) << type;
    EXPECT_EQ(info.content_type, type);
  }
}

TEST(AudioConverterTest, ToWaveCopiesTheBytesAndReplacesTheOutput) {
  const AudioInfo info = GetAudioInfo("audio/L16");
  AudioConverter converter(info);
  // The length is explicit because of the zero byte. Three bytes are one and a half 16-bit
  // samples, and are copied all the same.
  const std::string odd("\x01\x00\xff", 3);
  std::string pcm = "left over";
  ASSERT_TRUE(converter.ToWave(odd, info, &pcm));
  EXPECT_EQ(pcm, odd);
  ASSERT_TRUE(converter.ToWave("", info, &pcm));
  EXPECT_EQ(pcm, "");
}

}  // namespace
}  // namespace util
