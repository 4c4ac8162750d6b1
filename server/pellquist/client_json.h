// Reading what a websocket client sends, so that no client text can throw
// inside the handler or forge a log line:
//
//   Json::Value root;
//   ParseClientJson(text, &root);              // false: not a JSON object
//   std::string signal = ClientString(root, "signal");
//   LOG("INFO") << "on text:" << EscapeForLog(text);
#ifndef SERVER_PELLQUIST_CLIENT_JSON_H_
#define SERVER_PELLQUIST_CLIENT_JSON_H_

#include <string>

#include <json/json.h>

namespace zelvar {

// Parses `text` into `root`. Only a JSON object counts: valid JSON of any
// other kind ("[1]", "5", "\"x\""), malformed text and an error inside the
// parser (such as its nesting limit) leave `root` null and give false.
bool ParseClientJson(const std::string& text, Json::Value* root);

// The member `key` of `root` as text: a string as it is, a number, a bool
// or null as the JSON library converts it, an absent member (or a `root`
// that is not an object) as the empty text. An array or an object reads as
// absent, with a WARNING naming the key.
std::string ClientString(const Json::Value& root, const char* key);

// `text` with every control character (bytes below 0x20 and 0x7f) written
// as \n, \r, \t or \xNN; all other bytes, UTF-8 included, are kept.
std::string EscapeForLog(const std::string& text);

}  // namespace zelvar

#endif  // SERVER_PELLQUIST_CLIENT_JSON_H_
