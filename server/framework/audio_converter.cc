/*
 * Labels every content type as 16-bit PCM and converts by copying, so an unknown type is accepted
 * and ToWave reports no failure.
 */
#include "server/framework/audio_converter.h"

namespace util {

AudioInfo GetAudioInfo(const std::string& content_type) {
  AudioInfo info;
  info.type = kAudioPcm16;
  info.content_type = content_type;
  return info;
}

AudioConverter::AudioConverter(const AudioInfo& info) : info_(info) {}

bool AudioConverter::ToWave(const std::string& input, const AudioInfo& info,
                            std::string* pcm) {
  *pcm = input;
  return true;
}

}  // namespace util
