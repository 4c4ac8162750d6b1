/*
 * Turns session events into client replies and stored state. A partial result first fixes the
 * first-partial time, then goes out as JSON if the configuration allows; a short pause only adds
 * its text to a list. The mutex guards that list, while the time is an atomic.
 */
#include "server/framework/recognizer_event_handler.h"

#include <chrono>

#include <json/json.h>

#include "base/log_lite.h"
#include "server/framework/recognizer_config.pb.h"

namespace zelvar {
namespace {

int64_t WallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The handler's reply form: compact, members in key order, one newline.
std::string CompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value) + "\n";
}

// An event's "partial" text; empty when the event has none.
std::string PartialText(const Json::Value& event) {
  // The object test comes first because JsonCpp rejects a string key on a value such as a plain
  // string.
  if (!event.isObject() || !event["partial"].isString()) return "";
  return event["partial"].asString();
}

}  // namespace

RecognizerEventHandler::RecognizerEventHandler(ConnectionPtr con,
                                               const RecognizerConfig& config,
                                               Pellquist* pellquist)
    : con_(std::move(con)),
      config_(std::make_unique<RecognizerConfig>(config)),
      pellquist_(pellquist) {}

// Defined here, where RecognizerConfig is complete; the header only forward-declares it, and
// unique_ptr needs the full type to delete it.
RecognizerEventHandler::~RecognizerEventHandler() = default;

void RecognizerEventHandler::OnSilenceDetected(const Json::Value& result) {}

void RecognizerEventHandler::OnShortPauseDetected(const Json::Value& result) {
  const std::string text = PartialText(result);
  MutexLock lock(&mutex_);
  // A pause without text still adds an empty entry, so entries match pauses one to one.
  short_pause_partials_.push_back(text);
}

void RecognizerEventHandler::OnPartialResult(const Json::Value& partial) {
  int64_t none = 0;
  // The exchange succeeds only while the stored time is 0, so later partials leave it alone. It
  // precedes the flag check, so the time is kept even when nothing is sent.
  first_partial_time_ms_.compare_exchange_strong(none, WallClockMs());
  if (!config_->partial_result() || con_ == nullptr) return;
  Json::Value reply;
  reply["content"] = PartialText(partial);
  reply["type"] = "partial_result";
  const std::string text = CompactJson(reply);
  const websocketpp::lib::error_code ec =
      con_->send(text, websocketpp::frame::opcode::text);
  if (ec) {
    LOG("WARNING") << "con: " << con_.get()
                   << ", partial result not sent: " << ec.message();
  }
}

std::vector<std::string> RecognizerEventHandler::short_pause_partials() const {
  MutexLock lock(&mutex_);
  return short_pause_partials_;
}

}  // namespace zelvar
