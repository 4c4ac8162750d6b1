// The audio formats a client may announce and their conversion to the
// recognizer's input, 16-bit little-endian PCM. That PCM is the only format
// the server accepts, so conversion is a copy.
//
//   util::AudioInfo info = util::GetAudioInfo(content_type);
//   util::AudioConverter converter(info);
//   std::string pcm;
//   converter.ToWave(bytes, info, &pcm);
#ifndef SERVER_FRAMEWORK_AUDIO_CONVERTER_H_
#define SERVER_FRAMEWORK_AUDIO_CONVERTER_H_

#include <string>

namespace util {

// The audio type codes.
enum AudioType { kAudioPcm16 = 0 };

struct AudioInfo {
  int type = kAudioPcm16;
  // The content type the client announced, as given.
  std::string content_type;
};

// The format of a client's "Content-Type" text: always 16-bit PCM (type 0),
// with the text recorded.
AudioInfo GetAudioInfo(const std::string& content_type);

class AudioConverter {
 public:
  explicit AudioConverter(const AudioInfo& info);

  // Writes `input` as 16-bit PCM into `pcm` (replacing its content). True on
  // success.
  bool ToWave(const std::string& input, const AudioInfo& info,
              std::string* pcm);

 private:
  AudioInfo info_;
};

}  // namespace util

#endif  // SERVER_FRAMEWORK_AUDIO_CONVERTER_H_
