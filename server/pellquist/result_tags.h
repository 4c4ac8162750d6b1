// Short-pause tags in the websocket handler's final text: after every
// partial text that the session reported at a short pause, a tag marks the
// pause in "content_with_tag".
#ifndef SERVER_PELLQUIST_RESULT_TAGS_H_
#define SERVER_PELLQUIST_RESULT_TAGS_H_

#include <string>
#include <vector>

namespace zelvar {

// The tag after a short pause: "<short_pause>400</short_pause>".
std::string ShortPauseTag();

// `text` with a short-pause tag inserted after the first occurrence of each
// non-empty element of `pauses` in `text` (an empty element logs INFO "Skip
// empty partial result."; one that does not occur adds nothing). Every
// insertion point is found in the untagged text, and tags are inserted from
// the highest point down, so no tag lands inside another whatever the order
// of `pauses`.
std::string GetFinalResultWithTag(const std::string& text,
                                  const std::vector<std::string>& pauses);

}  // namespace zelvar

#endif  // SERVER_PELLQUIST_RESULT_TAGS_H_
