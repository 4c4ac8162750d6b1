// Random identifiers for messages that arrive without one.
#ifndef SERVER_FRAMEWORK_UUID_H_
#define SERVER_FRAMEWORK_UUID_H_

#include <string>

namespace util {

// A new random (version 4, RFC 4122 variant) UUID in its 36-character text
// form, lower-case hex in groups of 8-4-4-4-12. Safe from any thread.
std::string GenUUIDStringFormat();

}  // namespace util

#endif  // SERVER_FRAMEWORK_UUID_H_
