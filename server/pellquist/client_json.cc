/*
 * Turns client text into a JSON object, reads its members as strings and makes text fit for a
 * single log line. ParseClientJson leaves either an object or null, and ClientString accepts both,
 * so a caller may ignore the parse result and just read empty strings.
 */
#include "server/pellquist/client_json.h"

#include <cstring>
#include <exception>
#include <memory>

#include "base/log_lite.h"

namespace zelvar {

bool ParseClientJson(const std::string& text, Json::Value* root) {
  *root = Json::Value();
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  // A separate value, so that a parse failing half-way never shows in root.
  Json::Value parsed;
  std::string errors;
  try {
    if (!reader->parse(text.data(), text.data() + text.size(), &parsed,
                       &errors)) {
      return false;
    }
  } catch (const std::exception& e) {
    // The parser reports some errors (its nesting limit) by throwing.
    return false;
  }
  if (!parsed.isObject()) return false;
  *root = std::move(parsed);
  return true;
}

std::string ClientString(const Json::Value& root, const char* key) {
  if (!root.isObject()) return "";
  const Json::Value* member = root.find(key, key + strlen(key));
  if (member == nullptr) return "";
  if (member->isArray() || member->isObject()) {
    LOG("WARNING") << "Ignore a value that is not text, key: " << key;
    return "";
  }
  return member->asString();
}

std::string EscapeForLog(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  // As a signed char, UTF-8 bytes from 0x80 up would be negative and count as control characters,
  // and the index c >> 4 could leave 0..15.
  for (unsigned char c : text) {
    if (c >= 0x20 && c != 0x7f) {
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

}  // namespace zelvar
