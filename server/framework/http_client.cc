/*
 * Fetches a URL with a blocking GET built from Boost.Asio callbacks. FetchUrl parses the URL, then
 * sends a request and resolves the Location of its answer, again and again, until an answer is not
 * a redirect to follow. One deadline, fixed before the first request, covers all hops, while each
 * hop has its own io_context, run on the calling thread, and its own connection. The client object
 * keeps the result of its last fetch without a lock, so one object must not fetch on two threads
 * at once.
 */
#include "server/framework/http_client.h"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <json/json.h>

#include "base/log_lite.h"

namespace util {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Executor = asio::io_context::executor_type;
using Resolver = asio::ip::basic_resolver<tcp, Executor>;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Timer =
    asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Executor>;

// A parsed "http" URL.
struct Url {
  std::string host;         // without brackets for IPv6 literals
  std::string port = "80";  // decimal
  std::string host_header;  // the authority as it goes into "Host"
  std::string target;       // path and query, starting with "/"
};

// Lowers only `text`, so `prefix` must be given in lower case. Text shorter than the prefix does
// not match.
bool StartsWithNoCase(const std::string& text, const char* prefix) {
  size_t i = 0;
  for (; prefix[i] != '\0'; ++i) {
    if (i >= text.size() ||
        std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) {
      return false;
    }
  }
  return true;
}

bool IsAsciiAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
         (c >= 'A' && c <= 'Z');
}

bool IsHostChar(char c) {
  return IsAsciiAlnum(static_cast<unsigned char>(c)) || c == '.' ||
         c == '-' || c == '_';
}

// Percent-encodes the bytes that may not appear in a request target; the
// rest (including "%", "?", "&" and "=") is kept as given.
std::string SanitizeTarget(const std::string& target) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes are taken as unsigned, or those from 0x80 up could be negative and index kHex out of
  // range. 0xE4 gives 'E' (0xE4 >> 4 = 14) and '4'.
  for (unsigned char c : target) {
    const bool bad = c <= 0x20 || c >= 0x7f || c == '"' || c == '<' ||
                     c == '>' || c == '\\' || c == '^' || c == '`' ||
                     c == '{' || c == '|' || c == '}';
    if (bad) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Parses "http://authority[/path][?query][#fragment]"; the fragment is
// dropped. On failure `error` says why.
bool ParseUrl(const std::string& url, Url* out, std::string* error) {
  if (StartsWithNoCase(url, "https://")) {
    *error = "https is not supported";
    return false;
  }
  if (!StartsWithNoCase(url, "http://")) {
    *error = "not an http URL";
    return false;
  }
  const size_t start = 7;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  const std::string authority = url.substr(start, end - start);
  std::string host = authority;
  std::string port;
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) {
      *error = "unterminated IPv6 address";
      return false;
    }
    // Drops both brackets, since the resolver wants the bare address; host_header is taken from
    // the whole authority and keeps them.
    host = authority.substr(1, close - 1);
    const std::string rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') {
        *error = "bad authority";
        return false;
      }
      port = rest.substr(1);
    }
    for (char c : host) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' &&
          c != '.') {
        *error = "bad IPv6 address";
        return false;
      }
    }
  } else {
    const size_t colon = authority.rfind(':');
    if (colon != std::string::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    // User info, as in "user@host", is refused here because "@" is no host character. So is a
    // second colon, since only the text after the last one was split off.
    for (char c : host) {
      if (!IsHostChar(c)) {
        *error = "bad host name";
        return false;
      }
    }
  }
  if (host.empty()) {
    *error = "no host";
    return false;
  }
  // At most five digits reach atoi, so its result fits an int; 99999 then fails the range check.
  // Without a port, `out` keeps the one it has, which is "80" in a fresh Url.
  if (!port.empty()) {
    if (port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos ||
        std::atoi(port.c_str()) < 1 || std::atoi(port.c_str()) > 65535) {
      *error = "bad port";
      return false;
    }
    out->port = port;
  }
  out->host = host;
  out->host_header = authority;
  std::string target = url.substr(end);
  const size_t hash = target.find('#');
  if (hash != std::string::npos) target.resize(hash);
  if (target.empty() || target[0] != '/') target = "/" + target;
  out->target = SanitizeTarget(target);
  return true;
}

// Resolves a Location header against the URL that answered with it.
bool ResolveLocation(const Url& base, const std::string& location, Url* out,
                     std::string* error) {
  if (StartsWithNoCase(location, "http://") ||
      StartsWithNoCase(location, "https://")) {
    return ParseUrl(location, out, error);
  }
  if (location.compare(0, 2, "//") == 0) {
    return ParseUrl("http:" + location, out, error);
  }
  if (location.find("://") != std::string::npos) {
    *error = "redirect to an unsupported scheme";
    return false;
  }
  *out = base;
  if (!location.empty() && location[0] == '/') {
    out->target = SanitizeTarget(location);
  } else {
    // A relative path replaces the last segment of the current path.
    std::string path = base.target.substr(0, base.target.find('?'));
    // From "/a/b?q=1" the path "/a/b" is cut to "/a/", so the location "c" gives "/a/c". ParseUrl
    // makes each target start with "/", so rfind finds one.
    path.resize(path.rfind('/') + 1);
    out->target = SanitizeTarget(path + location);
  }
  return true;
}

struct Answer {
  int status = 0;
  std::string body;
  std::string location;
};

// One GET of `url` that must end by `deadline`. False with `error` set on
// any failure, including the deadline.
bool GetOnce(const Url& url, Clock::time_point deadline, Answer* answer,
             std::string* error) {
  // Every I/O object runs on the io_context's own executor type and the
  // socket is a plain one (no stream wrapper), which keeps the generated
  // handler code to one set of operations.
  asio::io_context ioc;
  Resolver resolver(ioc);
  Socket stream(ioc);
  Timer timer(ioc);
  beast::flat_buffer buffer;
  http::request<http::empty_body> request{http::verb::get, url.target, 11};
  request.set(http::field::host, url.host_header);
  request.set(http::field::user_agent, "zelvar-http-client");
  request.set(http::field::connection, "close");
  http::response_parser<http::string_body> parser;
  parser.body_limit(HttpClient::kMaxBodyBytes);

  bool done = false;
  bool timed_out = false;
  beast::error_code result;
  std::string stage = "resolve";
  // Ends the exchange with its first outcome; later calls are ignored. Cancelling the timer
  // removes the last pending wait, which lets ioc.run() return before the deadline.
  auto finish = [&](beast::error_code ec) {
    if (done) return;
    done = true;
    result = ec;
    timer.cancel();
  };

  timer.expires_at(deadline);
  // The wait ends with an error when finish() cancels it, and that is ignored. On a real expiry,
  // cancelling the resolver and closing the socket make the pending step complete with an error,
  // which runs finish(). All handlers run on the thread in ioc.run(), so the flags need no lock.
  timer.async_wait([&](beast::error_code ec) {
    if (ec || done) return;
    timed_out = true;
    resolver.cancel();
    beast::error_code ignored;
    stream.close(ignored);
  });
  // Each step starts the next one from its handler and updates `stage` first, so an error message
  // tells where the exchange stopped. The handlers capture locals by reference; that holds because
  // ioc.run() returns only when no work is left.
  resolver.async_resolve(
      url.host, url.port,
      [&](beast::error_code ec, Resolver::results_type endpoints) {
        if (ec) return finish(ec);
        stage = "connect";
        asio::async_connect(
            stream, endpoints,
            [&](beast::error_code ec, const tcp::endpoint&) {
              if (ec) return finish(ec);
              stage = "send";
              http::async_write(
                  stream, request, [&](beast::error_code ec, size_t) {
                    if (ec) return finish(ec);
                    stage = "receive";
                    http::async_read(stream, buffer, parser,
                                     [&](beast::error_code ec, size_t) {
                                       finish(ec);
                                     });
                  });
            });
      });
  ioc.run();

  // Checked before `result`, which after a time-out holds just the error of the aborted step.
  if (timed_out) {
    *error = "timed out during " + stage;
    return false;
  }
  if (result) {
    *error = stage + " failed: " + result.message();
    return false;
  }
  const auto& response = parser.get();
  answer->status = response.result_int();
  answer->body = response.body();
  answer->location = std::string(response[http::field::location]);
  beast::error_code ignored;
  // The answer is already complete; an error here, for instance because the server closed first,
  // changes nothing.
  stream.shutdown(tcp::socket::shutdown_both, ignored);
  return true;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

}  // namespace

HttpClient::HttpClient(int options) {}

bool HttpClient::FetchUrl(const std::string& url, bool post) {
  // Cleared before any check, so each failing return below leaves status 0 and an empty body.
  status_ = 0;
  body_.clear();
  if (post) {
    LOG("ERROR") << "HttpClient: only GET is supported, url: " << url;
    return false;
  }
  std::string error;
  Url current;
  if (!ParseUrl(url, &current, &error)) {
    LOG("ERROR") << "HttpClient: " << error << ", url: " << url;
    return false;
  }
  // An absolute time, so redirects do not extend it. A time-out of 0 or less gives a deadline of
  // now.
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(timeout_ms_ > 0 ? timeout_ms_ : 0);
  for (int redirects = 0;; ++redirects) {
    Answer answer;
    if (!GetOnce(current, deadline, &answer, &error)) {
      LOG("ERROR") << "HttpClient: " << error << ", url: " << url;
      return false;
    }
    if (!follow_location_ || !IsRedirect(answer.status) ||
        answer.location.empty()) {
      status_ = answer.status;
      body_ = std::move(answer.body);
      return true;
    }
    // Answers 0 to 4 may redirect; a redirect in answer 5, that of the sixth request, ends the
    // fetch, so at most six requests are sent.
    if (redirects == kMaxRedirects) {
      LOG("ERROR") << "HttpClient: more than " << kMaxRedirects
                   << " redirects, url: " << url;
      return false;
    }
    Url next;
    if (!ResolveLocation(current, answer.location, &next, &error)) {
      LOG("ERROR") << "HttpClient: " << error << ", location: "
                   << answer.location << ", url: " << url;
      return false;
    }
    current = next;
  }
}

bool GetUrlAsJson(const std::string& url, Json::Value* value) {
  *value = Json::Value();
  HttpClient client(0);
  client.SetFollowLocation(true);
  client.SetFetchTimeout(1000);
  if (!client.FetchUrl(url, false) || client.ResponseCode() != 200) {
    return false;
  }
  const std::string& body = client.ResponseBody();
  Json::CharReaderBuilder builder;
  builder["failIfExtra"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  // Parsed into a local, so a failed parse leaves `value` null rather than partly filled.
  Json::Value parsed;
  if (!reader->parse(body.data(), body.data() + body.size(), &parsed,
                     &errors)) {
    return false;
  }
  *value = std::move(parsed);
  return true;
}

// Unlike SanitizeTarget, this encodes "%", "&" and "/" as well, so the text can stand as one value
// inside a query: "c=d/" becomes "c%3Dd%2F".
std::string UrlEncodeString(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (IsAsciiAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

}  // namespace util
