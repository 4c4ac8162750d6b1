// A small HTTP/1.1 client for the handler's service requests: GET over
// plain HTTP with an overall time-out and optional redirect following.
//
//   util::HttpClient client(0);
//   client.SetFollowLocation(true);
//   client.SetFetchTimeout(300);
//   if (client.FetchUrl(url, false) && client.ResponseCode() == 200)
//     Use(client.ResponseBody());
//
// "https" URLs are refused with an ERROR before any connection is made.
#ifndef SERVER_FRAMEWORK_HTTP_CLIENT_H_
#define SERVER_FRAMEWORK_HTTP_CLIENT_H_

#include <string>

#include <json/forwards.h>

namespace util {

class HttpClient {
 public:
  // Redirects followed at most for one fetch.
  static constexpr int kMaxRedirects = 5;
  // The time-out of a client whose SetFetchTimeout was not called.
  static constexpr int kDefaultTimeoutMs = 10000;
  // The largest response body accepted.
  static constexpr int kMaxBodyBytes = 8 << 20;

  // `options` is reserved: no option is defined, pass 0.
  explicit HttpClient(int options = 0);

  // Whether 301, 302, 303, 307 and 308 answers with a Location are followed
  // (off by default).
  void SetFollowLocation(bool follow) { follow_location_ = follow; }
  // The time-out in milliseconds for the whole fetch (resolving,
  // connecting, sending and receiving, over every redirect).
  void SetFetchTimeout(int milliseconds) { timeout_ms_ = milliseconds; }

  // GETs `url` ("http://host[:port][/path][?query]"). `post` must be false:
  // only GET is supported. True when a whole response arrived, whatever its
  // status. False, with an ERROR line, for a URL that is not plain http, a
  // failed connection, a time-out, a malformed or too large answer, or a
  // redirect beyond kMaxRedirects; the status is then 0 and the body empty.
  // Bytes that may not stand in a request target (controls, blanks,
  // non-ASCII and "<>\"\\^`{|}") are sent percent-encoded.
  bool FetchUrl(const std::string& url, bool post);

  const std::string& ResponseBody() const { return body_; }
  // The status code of the last response; 0 when the last fetch failed.
  int ResponseCode() const { return status_; }

 private:
  bool follow_location_ = false;
  int timeout_ms_ = kDefaultTimeoutMs;
  int status_ = 0;
  std::string body_;
};

// GETs `url` following redirects with a 1000 ms time-out and parses the
// body as JSON into `value`. True only for status 200 with a body that
// parses; otherwise `value` is null.
bool GetUrlAsJson(const std::string& url, Json::Value* value);

// Percent-encodes every byte outside the unreserved set of RFC 3986
// (letters, digits, "-", ".", "_", "~") as "%" and two upper-case hex digits.
std::string UrlEncodeString(const std::string& text);

}  // namespace util

#endif  // SERVER_FRAMEWORK_HTTP_CLIENT_H_
