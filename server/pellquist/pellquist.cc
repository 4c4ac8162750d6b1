/*
 * Carries one websocket connection's utterance from START to its result on the handler's own
 * thread. Run pops messages: text brings START, END or CANCEL, binary brings audio, and a timer's
 * message acts like END. START sets up the session with contacts, hotwords and context and answers
 * server_ready; audio then goes to the session in even byte counts; END collects, corrects and
 * sends the result. The flags has_started_ and ready_to_exit_ mark these phases and turn away
 * repeated or late signals. Arrival times of audio frames, kept under frames_mutex_, later give
 * the recognition latency.
 */
#include "server/pellquist/pellquist.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <exception>
#include <queue>
#include <set>
#include <utility>

#include <json/json.h>

#include "base/cpu_util.h"
#include "base/flags_lite.h"
#include "base/log_lite.h"
#include "base/string_util.h"
#include "engine/util/engine_util.h"
#include "engine/util/poi_model_selector.h"
#include "grammar/compiler_resource_manager.h"
#include "grammar/grammar_compiler_impl.h"
#include "server/framework/app_context.h"
#include "server/framework/http_client.h"
#include "server/framework/recognizer_config.pb.h"
#include "server/framework/recognizer_event_handler.h"
#include "server/framework/send_email.h"
#include "server/framework/time_ticks.h"
#include "server/framework/timer.h"
#include "server/framework/uuid.h"
#include "server/pellquist/client_json.h"
#include "server/pellquist/latency_sampling.h"
#include "server/pellquist/pellquist_flags.h"
#include "server/pellquist/result_tags.h"

DECLARE_bool(use_large_end_silence_threshold);

namespace zelvar {
namespace {

// Latencies below are differences of such values, so the event handler's first partial time must
// be on the same scale to be subtracted from the first audio time.
int64_t WallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// True when `root` has the member `key` with a value that reads as text (an
// array or an object reads as absent).
bool HasText(const Json::Value& root, const char* key) {
  // Unlike ClientString, this tells an absent member from an empty one: {"end_silence":""} gives
  // true and {} gives false. A null value also counts as present.
  if (!root.isObject() || !root.isMember(key)) return false;
  const Json::Value& value = root[key];
  if (value.isArray() || value.isObject()) {
    ClientString(root, key);  // the WARNING naming the key
    return false;
  }
  return true;
}

// `text` split at `delimiter` with empty pieces dropped.
std::vector<std::string> SplitNonEmpty(const std::string& text,
                                       char delimiter) {
  std::vector<std::string> pieces;
  SplitString(text, delimiter, &pieces);
  return pieces;
}

// True when `value` is one of the comma-separated entries of `list`.
bool InList(const std::string& value, const std::string& list) {
  // Entries must match whole and in the same case: "b" is in "a,b" but not in "a,bc". An empty
  // list matches nothing.
  for (const std::string& entry : SplitNonEmpty(list, ',')) {
    if (entry == value) return true;
  }
  return false;
}

const char* Bit(bool value) { return value ? "1" : "0"; }

// Seconds per unit of the time-out settings; only tests change it.
std::atomic<double> g_timeout_unit_seconds{1.0};

double TimeoutUnitSeconds() { return g_timeout_unit_seconds.load(); }

}  // namespace

void Pellquist::SetTimeoutUnitForTest(double seconds) {
  // Affects timers made afterwards, since each reads the unit when it is created. With a unit of
  // 0.01, a setting of 20 lasts 0.2 seconds.
  g_timeout_unit_seconds.store(seconds);
}

Pellquist::Pellquist(std::unique_ptr<PellquistSession> session,
                     std::shared_ptr<UserInfoCache> user_info_cache,
                     Mutex* user_info_mutex, GrammarCompiler* grammar_compiler,
                     std::shared_ptr<CompilerResourceManager> resource_manager,
                     const WordLists& word_lists, ConnectionPtr con,
                     const std::vector<int32_t>& cpu_ids)
    : recognizer_(std::move(session)),
      con_(std::move(con)),
      user_info_cache_(std::move(user_info_cache)),
      user_info_mutex_(user_info_mutex),
      grammar_compiler_(grammar_compiler),
      resource_manager_(std::move(resource_manager)),
      word_lists_(word_lists),
      cpu_ids_(cpu_ids) {
  if (recognizer_ == nullptr) LOG("FATAL") << "Morwick initialize failed.";
  // Read once here; ProcessStartSignal compiles a hotword grammar only when it is set.
  oneshot_enabled_ = recognizer_->IsOneshotEnabled();
  if (FLAGS_id_field.empty()) LOG("FATAL") << "An id field is needed.";
}

Pellquist::~Pellquist() {
  // The timers' callbacks use the queue; the session uses the event
  // handler.
  streaming_timer_.reset();
  interaction_timer_.reset();
  audio_converter_.reset();
  recognizer_.reset();
  event_handler_.reset();
  // The event handler was constructed with *config_, so the config goes after it.
  config_.reset();
}

// Thread body. It returns after the closing message or after the first exception from a handler;
// any other message leads back to Pop. Catching here matters because an exception that leaves a
// thread function ends the whole process.
void Pellquist::Run() {
  LOG("INFO") << "Start pellquist thread for connection, con: " << con_.get();
  if (BindCpuId(cpu_ids_, pthread_self())) {
    LOG("INFO") << "bind cpu id number " << cpu_ids_.size()
                << " for thread:" << static_cast<unsigned long>(pthread_self())
                << ", con: " << con_.get();
  }
  recognizer_->SetCpuId(cpu_ids_);
  config_ = std::make_unique<RecognizerConfig>();
  if (config_ == nullptr) LOG("FATAL") << "Recognizer config initialize failed.";
  for (;;) {
    AsrMessage message;
    queue_->Pop(message);
    try {
      if (HandleMessage(message)) return;
      continue;
    } catch (const std::exception& e) {
      LOG("ERROR") << "msg: " << EscapeForLog(msg_id_)
                   << ", con: " << con_.get()
                   << ", failure while handling a message, closing the "
                      "connection: "
                   << EscapeForLog(e.what());
    } catch (...) {
      LOG("ERROR") << "msg: " << EscapeForLog(msg_id_)
                   << ", con: " << con_.get()
                   << ", failure while handling a message, closing the "
                      "connection: unknown exception";
    }
    // Only a failure gets here: end the utterance, close, leave.
    DeleteTimers();
    try {
      // Calls the session again, possibly the very object that has just thrown, so it has its own
      // try block. The connection is closed even if this fails too.
      AbandonUtterance();
    } catch (const std::exception& e) {
      LOG("ERROR") << "con: " << con_.get()
                   << ", the session failed to end its utterance: "
                   << EscapeForLog(e.what());
    }
    if (con_ != nullptr) {
      websocketpp::lib::error_code ec;
      // The overload with an error code reports a failed close through ec instead of throwing out
      // of the thread.
      con_->close(websocketpp::close::status::internal_endpoint_error,
                  "internal error", ec);
      if (ec) {
        LOG("WARNING") << "con: " << con_.get()
                       << ", close failed: " << ec.message();
      }
    }
    LOG("INFO") << "Exit pellquist thread for connection, con: "
                << con_.get();
    return;
  }
}

// True only for the closing message, which makes Run return. A timeout is handled as END, so a
// running utterance still gives the client a result from the audio received so far.
bool Pellquist::HandleMessage(const AsrMessage& message) {
  if (message.type == AsrMessage::kClosed) {
    LOG("INFO") << "msg: " << EscapeForLog(msg_id_) << ", con: " << con_.get()
                << ", exit on connection close, ready_to_exit_: "
                << Bit(ready_to_exit_) << ", has_started_: "
                << Bit(has_started_);
    // Timers go first, while the queue they post into still exists and before the utterance is
    // ended.
    DeleteTimers();
    AbandonUtterance();
    LOG("INFO") << "Exit pellquist thread for connection, con: "
                << con_.get();
    return true;
  }
  if (message.type == AsrMessage::kTimeout) {
    LOG("INFO") << "msg: " << EscapeForLog(msg_id_) << ", con: " << con_.get()
                << ", stop on timeout.";
    StopRecognition(false);
    return false;
  }
  if (message.msg == nullptr) {
    LOG("FATAL") << "Invalid null msg recved in processor.";
  }
  switch (message.msg->get_opcode()) {
    case websocketpp::frame::opcode::text:
      OnText(con_, message.msg->get_payload());
      break;
    case websocketpp::frame::opcode::binary:
      OnBinary(con_, message.msg->get_payload());
      break;
    case websocketpp::frame::opcode::continuation:
      LOG("INFO") << "Get CONTINUATION message: ";
      break;
    default:
      LOG("INFO") << "Get other message: ";
      break;
  }
  return false;
}

// Ends an utterance whose result nobody will read. The test of utterance_running_ covers a failure
// between the session's Reset and the end of START, when has_started_ is not yet set. Setting
// ready_to_exit_ makes a second call do nothing.
void Pellquist::AbandonUtterance() {
  if (!ready_to_exit_ && (has_started_ || utterance_running_)) {
    recognizer_->InterruptDecoding();
    recognizer_->FinishDecoding();
    ready_to_exit_ = true;
    utterance_running_ = false;
  }
}

void Pellquist::DeleteTimers() {
  streaming_timer_.reset();
  // The interaction timer is created only when downstream_ is 0, so the value must not be changed
  // before this call.
  if (downstream_ == 0) interaction_timer_.reset();
}

// Timer callbacks only post a message. The recognition is then stopped on the handler's thread, in
// queue order with the audio, and needs no lock against OnText or OnBinary.
void Pellquist::PushTimeout() {
  queue_->Push(AsrMessage(AsrMessage::kTimeout, nullptr, 1));
}

// Prepares the handler for another connection by clearing the state of the previous utterance,
// including has_started_ and ready_to_exit_, without which START and audio would be turned away.
void Pellquist::Reset(ConnectionPtr con) {
  con_ = std::move(con);
  ready_to_exit_ = false;
  has_odd_byte_ = false;
  odd_byte_ = 0;
  {
    MutexLock lock(&frames_mutex_);
    pending_bytes_ = 0;
    frame_times_.clear();
  }
  need_metrics_ = false;
  latency_recorded_ = false;
  has_started_ = false;
  first_audio_time_ms_ = 0;
  user_info_id_.clear();
  appkey_.clear();
  msg_id_.clear();
  province_.clear();
  city_.clear();
  latitude_ = 0;
  longitude_ = 0;
  pending_audio_.clear();
  pending_audio_dropped_ = false;
  utterance_running_ = false;
  // Must come before downstream_ becomes 1, or an old interaction timer would survive, and before
  // the queue is emptied, so that the old timers do not post into the fresh queue.
  DeleteTimers();
  downstream_ = 1;
  metrics_.Clear();
  std::queue<AsrMessage> old;
  // Swapping moves all waiting messages into a local queue, which destroys them on return.
  queue_->Swap(&old);
}

void Pellquist::OnContinuation(ConnectionPtr con, const std::string& bytes) {
  LOG("INFO") << "con: " << con.get() << ", OnContinuation";
}

void Pellquist::OnOtherMessage(ConnectionPtr con, const std::string& bytes) {
  LOG("INFO") << "con: " << con.get() << ", OnOtherMessage";
}

// Sends the reply as one line of compact JSON ended by a line break; the log entry leaves that
// break out. Without a connection the reply is only logged.
void Pellquist::SendResult(ConnectionPtr con, const Json::Value& reply) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  const std::string text = Json::writeString(builder, reply) + "\n";
  LOG("INFO") << "con: " << con.get() << ", "
              << text.substr(0, text.size() - 1);
  if (con == nullptr) return;
  // This send returns its error instead of throwing, so a client that has already gone costs a
  // warning and does not end the thread.
  const websocketpp::lib::error_code ec =
      con->send(text, websocketpp::frame::opcode::text);
  if (ec) {
    LOG("WARNING") << "con: " << con.get()
                   << ", reply not sent: " << ec.message();
  }
}

// ---------------------------------------------------------------------------
// Text messages and START.

void Pellquist::OnText(ConnectionPtr con, const std::string& text) {
  LOG("INFO") << "con: " << con.get() << ", on text:" << EscapeForLog(text);
  Json::Value root;
  // The result can be ignored: after a failed parse root is null, the signal reads as empty and
  // the text ends in the bad signal branch.
  ParseClientJson(text, &root);
  const std::string signal = ClientString(root, "signal");
  if (FLAGS_v >= 1) {
    LOG("INFO") << root.toStyledString();
    LOG("INFO") << "signal :" << EscapeForLog(signal);
  }
  if (signal == kStartSignal) {
    request_ = text;
    metrics_.set_start_signal_time_ms(WallClockMs());
    ProcessStartSignal(con, root);
    // Set after the call, because ProcessStartSignal chooses or generates the id.
    metrics_.set_msg_id(msg_id_);
  } else if (signal == kEndSignal) {
    metrics_.set_end_signal_time_ms(WallClockMs());
    StopRecognition(false);
  } else if (signal == kCancelSignal) {
    metrics_.set_end_signal_time_ms(WallClockMs());
    StopRecognition(true);
  } else {
    LOG("INFO") << "msg: " << EscapeForLog(msg_id_) << ", con:" << con.get()
                << ", bad signal value:" << EscapeForLog(signal);
  }
}

// Sets up one utterance. The order matters: the message id comes before SetupRecognizer, which
// samples by it; SetupRecognizer sets the appkey that SetupContext looks up; and the session's
// Reset comes last, once grammars, symbols and context are ready.
void Pellquist::ProcessStartSignal(ConnectionPtr con, const Json::Value& root) {
  // END does not clear has_started_, so a second START on the connection is ignored even after the
  // first utterance has finished.
  if (has_started_) {
    LOG("WARNING") << "con: " << con.get()
                   << ". Ignore duplicate signal: START";
    return;
  }
  metrics_.set_streaming_speed_ok(true);
  const std::string content_type = ClientString(root, "Content-Type");
  audio_info_ = util::GetAudioInfo(content_type);
  LOG("INFO") << "con: " << con.get()
              << ", content type: " << EscapeForLog(content_type)
              << ", audio_info_.type: " << audio_info_.type;
  audio_converter_ = std::make_unique<util::AudioConverter>(audio_info_);

  if (HasText(root, "remote_timeout")) {
    remote_timeout_ = StringToInt(ClientString(root, "remote_timeout"));
  }
  if (ClientString(root, "downstream") == "controller") {
    LOG("INFO") << "con: " << con.get() << " came from controller";
    downstream_ = 0;
  }
  if (downstream_ == 0) {
    // A remote timeout of 0 selects the default flag. A client value is kept in a member, so a
    // START without the field uses the value from before.
    const int timeout =
        remote_timeout_ != 0 ? remote_timeout_ : FLAGS_default_remote_timeout;
    LOG("INFO") << "con: " << con.get()
                << ", start interaction timeout: " << timeout;
    // Unlike the streaming timer, this one is not restarted by audio, so it limits the interaction
    // as a whole.
    if (interaction_timer_ == nullptr) {
      // The callback captures the bare address for logging only; capturing con would keep the
      // connection alive as long as the timer.
      const void* address = con.get();
      interaction_timer_ = std::make_unique<Timer>(
          timeout * TimeoutUnitSeconds(),
          [this, address] {
            LOG("INFO") << "con: " << address
                        << ", audio data timeout is fired.";
            PushTimeout();
          },
          false);
    }
  }

  msg_id_ = ClientString(root, kMsgIdKey);
  if (msg_id_.empty()) msg_id_ = ClientString(root, "msg_id");
  // Sampling and the log lines need an id, so a client that sends none gets a random one.
  if (msg_id_.empty()) msg_id_ = util::GenUUIDStringFormat();
  LOG("INFO") << "con:" << con.get() << ", msg: " << EscapeForLog(msg_id_)
              << ", get START signal";

  bool hotwords_changed = false;
  SetupRecognizer(root, &hotwords_changed);

  // The session gets the new event handler before the old one goes.
  std::unique_ptr<RecognizerEventHandler> event_handler =
      std::make_unique<RecognizerEventHandler>(con, *config_, this);
  recognizer_->SetRecognizerEventHandler(event_handler.get());
  event_handler_ = std::move(event_handler);

  contact_fst_.reset();
  contact_symbols_.reset();
  SetUserInfoId(root);
  if (HasText(root, "contact_list")) {
    std::vector<std::string> names =
        SplitNonEmpty(ClientString(root, "contact_list"), ';');
    // A negative flag is raised to 0 first; cast directly to size_t it would become a huge limit.
    const size_t limit =
        static_cast<size_t>(std::max(0, FLAGS_maximum_contacts_number));
    if (names.size() > limit) {
      LOG("WARNING") << "user " << EscapeForLog(user_info_id_)
                     << " : contacts more than "
                     << FLAGS_maximum_contacts_number;
      names.resize(limit);
    }
    // Compiled before the lock is taken, so handlers sharing the cache wait only for the Put and
    // not for the grammar compiler.
    std::unique_ptr<UserInfo> entry = CompileAndUpdateContactModel(names);
    MutexLock lock(user_info_mutex_);
    user_info_cache_->Put(user_info_id_, std::move(entry));
  } else {
    GetUserInfo();
  }

  config_->set_msg_id(msg_id_);
  config_->set_user_id(user_info_id_);
  config_->set_appkey(appkey_);

  // Stays null unless the hotwords changed and the session supports oneshot, so an unchanged list
  // costs no compilation.
  std::shared_ptr<PellquistSession::Graph> hotword_fst;
  if (oneshot_enabled_ && hotwords_changed && grammar_compiler_ != nullptr &&
      resource_manager_ != nullptr) {
    std::map<std::string, std::vector<std::string>> slots;
    slots["HOTWORD"] = std::vector<std::string>(config_->hotwords().begin(),
                                                config_->hotwords().end());
    hotword_fst = std::make_shared<PellquistSession::Graph>();
    fst::SymbolTable hotword_symbols;
    grammar_compiler_->Compile(slots, *resource_manager_, hotword_fst.get(),
                               &hotword_symbols);
  }

  context_ids_.clear();
  std::vector<std::string> context_words;
  SetupContext(root, &context_words, &context_ids_);

  // The session receives the address of context_ids_, which is why the ids live in a member and
  // not in a local variable.
  recognizer_->Reset(hotword_fst, contact_fst_, contact_symbols_,
                     context_words, &context_ids_);
  // Set at once, so that a failure in the rest of START still leads AbandonUtterance to end the
  // session's utterance.
  utterance_running_ = true;

  Json::Value reply;
  reply["type"] = "server_ready";
  reply["content"] = "ok";
  // Missing conversion support is only a warning: the reply keeps the type server_ready and the
  // utterance goes on.
  if (!recognizer_->IsS2tAvailable() && s2t_requested_) {
    reply["content"] = "warning: current server not support Chinese conversion";
    LOG("INFO") << "con: " << con.get()
                << ", msg_id: " << EscapeForLog(msg_id_)
                << ", client call Chinese conversion, but server do not "
                   "support.";
  }
  SendResult(con, reply);
  metrics_.set_server_ready_time_ms(WallClockMs());
  // From here OnBinary feeds the session instead of caching, and StopRecognition accepts END. It
  // is set last so that neither happens with a half-prepared session.
  has_started_ = true;
}

// Copies the client's options into the session and the config. Most switches have an explicit off
// branch, because the session may still carry the setting of an earlier utterance.
void Pellquist::SetupRecognizer(const Json::Value& root,
                                bool* hotwords_changed) {
  if (ClientString(root, "partial_result") == "enable") {
    config_->set_partial_result(true);
  }
  int nbest = StringToInt(ClientString(root, "nbest"));
  // An absent, zero or negative count becomes 1, so at least one result is always asked for.
  if (nbest < 1) nbest = 1;
  recognizer_->set_nbest(nbest);
  if (ClientString(root, "silence_detection") == "enable") {
    recognizer_->EnableSilenceDetection();
    config_->set_silence_detection(true);
  } else {
    recognizer_->DisableSilenceDetection();
  }
  if (ClientString(root, "itn") == "disable") {
    recognizer_->DisableITN();
  } else {
    recognizer_->EnableITN();
  }
  const std::string s2t = ClientString(root, "s2t");
  if (s2t == "tw") {
    recognizer_->EnableS2TW();
    s2t_requested_ = true;
  } else if (s2t == "th") {
    recognizer_->EnableS2TH();
    s2t_requested_ = true;
  } else {
    recognizer_->DisableS2TW();
    recognizer_->DisableS2TH();
    s2t_requested_ = false;
  }
  if (ClientString(root, "always_on") == "enable") {
    recognizer_->EnableAlwaysOn();
  } else {
    recognizer_->DisableAlwaysOn();
  }
  if (ClientString(root, "live_decoding") == "enable") {
    recognizer_->EnableLiveDecoding();
  } else {
    recognizer_->DisableLiveDecoding();
  }
  if (ClientString(root, "continuous_decoding") == "enable") {
    recognizer_->EnableContinuousDecoding();
    continuous_decoding_ = true;
  } else {
    recognizer_->DisableContinuousDecoding();
    continuous_decoding_ = false;
  }

  const std::string partner = ClientString(root, "partner");
  config_->set_partner(partner);
  // Decided once per utterance from the message id, which the caller must have set already.
  need_metrics_ = NeedLatencyMetrics(msg_id_);
  if (InList(partner, FLAGS_batch_size_partners)) {
    recognizer_->SetBatchSize(FLAGS_offline_decoding_batch_size);
  }

  if (!FLAGS_ios_sdk_source.empty() &&
      ClientString(root, "source") == FLAGS_ios_sdk_source) {
    LOG("INFO") << "Enable iOS silence penalty";
    recognizer_->EnableIOSSilencePenalty();
    config_->set_ios_silence_penalty(true);
  }
  if (ClientString(root, "enable_dictation") == "enable") {
    LOG("INFO") << "EnableDictation";
    recognizer_->EnableDictation();
    config_->set_dictation(true);
  }

  // Presence is kept apart from the value, so that the metrics can show -1 for a silence the
  // client did not send and 0 for one it sent as 0.
  const bool has_start = HasText(root, "start_silence");
  const bool has_end = HasText(root, "end_silence");
  const int start_silence =
      has_start ? StringToInt(ClientString(root, "start_silence")) : 0;
  int end_silence = has_end ? StringToInt(ClientString(root, "end_silence")) : 0;
  const int speech_threshold =
      StringToInt(ClientString(root, "speech_threshold"));
  const int energy_threshold =
      HasText(root, "energy_threshold")
          ? StringToInt(ClientString(root, "energy_threshold"))
          : -1;
  // Recorded before the flag below may replace end_silence, so the metrics hold what the client
  // asked for.
  metrics_.set_start_silence(has_start ? start_silence : -1);
  metrics_.set_end_silence(has_end ? end_silence : -1);
  if (FLAGS_use_large_end_silence_threshold) {
    const std::string scene = ClientString(root, "scene");
    if (scene == "contact_only") {
      LOG("INFO") << "Use end silence threshold: " << end_silence << " ms"
                  << " for " << EscapeForLog(scene) << " scene.";
    } else {
      // With the flag on, the client's end silence counts only in the contact_only scene.
      // Otherwise a start silence of 3000 with an end silence of 500 gives 3000, and without a
      // positive start silence the flag's value is used.
      end_silence = start_silence > 0 ? start_silence
                                      : FLAGS_large_end_silence_threshold;
      LOG("INFO") << "Use large end silence threshold: " << end_silence
                  << " ms";
    }
  }
  // Zero means unset for the first three, but energy_threshold uses -1 for that, so an energy
  // threshold of 0 still triggers the call. The silences change from milliseconds to seconds: 800
  // becomes 0.8.
  if (start_silence != 0 || speech_threshold != 0 || end_silence != 0 ||
      energy_threshold >= 0) {
    recognizer_->SetCustomVadConfig(start_silence / 1000.0,
                                    end_silence / 1000.0, energy_threshold,
                                    speech_threshold, 0.3);
  }
  const float sensitivity = StringToFloat(ClientString(root, "vad_sensitivity"));
  if (sensitivity > 0.0f) recognizer_->SetVadSensitivity(sensitivity);

  const std::vector<std::string> hotword_list =
      SplitNonEmpty(ClientString(root, kHotwordKey), ',');
  // The set sorts the words and drops repeats: "b,a,b" becomes a, b. The config is filled from
  // such a set, so the element-wise comparison below is independent of the order the client used.
  const std::set<std::string> hotwords(hotword_list.begin(),
                                       hotword_list.end());
  const bool same =
      static_cast<int>(hotwords.size()) == config_->hotwords_size() &&
      std::equal(hotwords.begin(), hotwords.end(), config_->hotwords().begin());
  // Clearing a list that had words is a change too, and the grammar is then compiled from an empty
  // list.
  if (!same) {
    *hotwords_changed = true;
    config_->clear_hotwords();
    for (const std::string& word : hotwords) config_->add_hotwords(word);
  }

  appkey_ = ClientString(root, "appkey");
  ParseLocation(root);
}

// Reads province, city, latitude and longitude from fields 1, 2, 6 and 7, counted from 0, of a
// comma-separated address. If argv2 is present it is used even when empty, and device_address is
// not consulted.
void Pellquist::ParseLocation(const Json::Value& root) {
  const std::string text = root.isMember("argv2")
                               ? ClientString(root, "argv2")
                               : ClientString(root, "device_address");
  if (text.empty()) return;
  std::vector<std::string> fields;
  SplitStringToVector(text, ",", false, &fields);
  // Exactly eight fields are required, which also keeps the fixed indexes below within range.
  if (fields.size() != 8) {
    LOG("WARNING") << "Invalid address format: " << EscapeForLog(text);
    return;
  }
  province_ = fields[1];
  city_ = fields[2];
  latitude_ = StringToFloat(fields[6]);
  longitude_ = StringToFloat(fields[7]);
  // The lookup from coordinates happens only when both names are missing; a city alone keeps the
  // province empty. Note that the longitude is passed first.
  if (province_.empty() && city_.empty()) {
    province_ =
        PoiModelSelector::Instance()->GetGpsProvinceName(longitude_, latitude_);
  }
  config_->set_province(province_);
  config_->set_city(city_);
  config_->set_latitude(latitude_);
  config_->set_longitude(longitude_);
}

// Collects the context words of this query and the ids of the app's context. The words come out
// sorted and without repeats, since they pass through a set.
void Pellquist::SetupContext(const Json::Value& root,
                             std::vector<std::string>* words,
                             std::vector<uint16_t>* ids) {
  const std::vector<std::string> query =
      SplitNonEmpty(ClientString(root, "query_context"), ',');
  const std::set<std::string> distinct(query.begin(), query.end());
  words->assign(distinct.begin(), distinct.end());
  LOG("INFO") << "con: " << con_.get()
              << " Apply query context with words: " << words->size();

  // The shared pointer keeps this context alive while its ids are copied, even if the cache lets
  // go of it meanwhile.
  std::shared_ptr<const AppContext> app =
      AppContextCache::GetInstance()->GetAppContext(appkey_);
  if (app != nullptr) {
    ids->insert(ids->begin(), app->Get().begin(), app->Get().end());
  }
  const std::string app_context = ClientString(root, "app_context");
  if (!app_context.empty()) {
    const std::vector<std::string> app_words = SplitNonEmpty(app_context, ',');
    std::vector<uint16_t> app_ids;
    recognizer_->SegmentContext(app_words, &app_ids);
    // The last id of the app's list makes way for the client's ids: 5, 9, 2 followed by 7, 8
    // becomes 5, 9, 7, 8. An empty list is left alone, as pop_back on it is undefined.
    if (!ids->empty()) ids->pop_back();
    ids->insert(ids->end(), app_ids.begin(), app_ids.end());
  }
}

// ---------------------------------------------------------------------------
// User information and contact grammars.

void Pellquist::SetUserInfoId(const Json::Value& root) {
  const char* key = FLAGS_id_field.c_str();
  std::string id;
  // An empty value is treated like an absent one, and both fall back to device-id. If that is
  // empty as well, the user id stays as it was.
  if (root.isMember(key) && !ClientString(root, key).empty()) {
    id = ClientString(root, key);
  } else {
    LOG("WARNING") << "con: " << con_.get() << " No field: " << FLAGS_id_field
                   << " is sent!";
    id = ClientString(root, "device-id");
  }
  if (id.empty()) {
    LOG("WARNING") << "con: " << con_.get() << " No user id is sent!";
    return;
  }
  user_info_id_ = id;
}

// Tries the shared cache first and the remote service only on a miss or an expired entry. When
// neither has anything, the utterance simply goes on without a new contact grammar.
void Pellquist::GetUserInfo() {
  if (user_info_id_.empty()) {
    LOG("WARNING") << "Empty user_info_id.";
    return;
  }
  const std::string id = EscapeForLog(user_info_id_);
  if (GetUserInfoCache(user_info_id_)) {
    LOG("INFO") << "Get user info from local cache: " << id;
  } else if (FetchUserInfo(user_info_id_)) {
    LOG("INFO") << "Get user info from remote cache server: " << id;
  } else {
    LOG("WARNING") << "Failed to fetch user info: " << id;
  }
}

bool Pellquist::GetUserInfoCache(const std::string& id) {
  // Held until return, because both the iterator and the entry it leads to belong to the shared
  // cache.
  MutexLock lock(user_info_mutex_);
  auto it = user_info_cache_->Get(id);
  if (it == user_info_cache_->end()) return false;
  const UserInfo& entry = *it->second;
  // An entry stores only the symbols its contacts added, so the full table is rebuilt from a copy
  // of the shared word table. The copy keeps one user's names out of the table that all handlers
  // use.
  if (resource_manager_ != nullptr &&
      resource_manager_->word_symbols() != nullptr) {
    contact_fst_ = entry.fst;
    contact_symbols_.reset(resource_manager_->word_symbols()->Copy());
    if (entry.symbols != nullptr) contact_symbols_->AddTable(*entry.symbols);
  }
  // The members are set before this check, so an expired grammar still serves the utterance if the
  // fetch compiles no new one. Erasing the entry does not free that grammar, as contact_fst_
  // shares ownership. Nothing may use entry after the Erase.
  if (time(nullptr) - entry.timestamp >=
      static_cast<time_t>(FLAGS_local_user_contact_max_duration)) {
    LOG("INFO") << "Local model expired, fetch model for user "
                << EscapeForLog(id);
    user_info_cache_->Erase(id);
    return false;
  }
  return true;
}

bool Pellquist::FetchUserInfo(const std::string& id) {
  if (!FLAGS_use_contact) return false;
  util::HttpClient client(0);
  client.SetFollowLocation(true);
  client.SetFetchTimeout(FLAGS_user_info_timeout);
  const std::string url =
      FLAGS_user_info_url + "?user_id=" + util::UrlEncodeString(id);
  LOG("INFO") << "Try to get user info : " << EscapeForLog(url);
  std::string body;
  // The flag counts all attempts, not extra ones: 3 allows three requests. With 0 no request is
  // made and the empty body yields no contacts.
  for (int attempt = 0; attempt < FLAGS_user_info_retry_times; ++attempt) {
    const TimeTicks start = TimeTicks::Now();
    client.FetchUrl(url, false);
    body = client.ResponseBody();
    LOG("INFO") << "User info service takes time: "
                << (TimeTicks::Now() - start).InMilliseconds() << "ms"
                << ", model size : " << body.size();
    const int status = client.ResponseCode();
    // A 404 is a definite answer, a user without stored contacts, so only other failures are tried
    // again.
    if (status == 200 || status == 404) break;
    LOG("WARNING") << "User info http service failed, error code: " << status;
  }

  const std::string logged_id = EscapeForLog(id);
  std::vector<std::string> names;
  Json::Value root;
  ParseClientJson(body, &root);
  // The second pointer marks the end of the key, so 8 must stay the length of "contacts". The
  // lookup runs only on an object because find is not defined for other kinds of value.
  const Json::Value* contacts =
      root.isObject() ? root.find("contacts", "contacts" + 8) : nullptr;
  if (contacts != nullptr && !contacts->empty()) {
    if (contacts->isArray()) {
      const size_t limit =
          static_cast<size_t>(std::max(0, FLAGS_maximum_contacts_number));
      for (const Json::Value& contact : *contacts) {
        if (names.size() >= limit) break;
        // asString throws on arrays and objects, so such a contact is skipped here and the rest of
        // the list is kept.
        if (contact.isArray() || contact.isObject()) {
          LOG("WARNING") << "Contact of user " << logged_id
                         << " is not text, skipped";
          continue;
        }
        const std::string name = contact.asString();
        // The length is counted in bytes, so a Chinese character in UTF-8 usually takes three.
        if (static_cast<int64_t>(name.size()) > FLAGS_maximum_contact_length) {
          LOG("WARNING") << "Contact too long: " << EscapeForLog(name);
          continue;
        }
        names.push_back(name);
        if (names.size() == limit) {
          LOG("WARNING") << "user " << logged_id << " : contacts more than "
                         << FLAGS_maximum_contacts_number;
        }
      }
    }
  } else {
    LOG("WARNING") << "Contacts for user: " << logged_id << " not found!";
  }

  // Runs without the lock, like the compilation in START. A user without contacts gets an entry
  // too, which spares later utterances the request until the entry expires.
  std::unique_ptr<UserInfo> entry = CompileAndUpdateContactModel(names);
  MutexLock lock(user_info_mutex_);
  user_info_cache_->Put(id, std::move(entry));
  return true;
}

// Compiles the names into a grammar, points this utterance's members at it and returns an entry
// for the cache. The caller owns the entry and must hold no lock it would not want held during
// compilation.
std::unique_ptr<UserInfo> Pellquist::CompileAndUpdateContactModel(
    const std::vector<std::string>& names) {
  auto entry = std::make_unique<UserInfo>();
  entry->fst = std::make_shared<fst::VectorFst<fst::StdArc>>();
  entry->symbols = std::make_shared<fst::SymbolTable>();
  entry->timestamp = time(nullptr);
  if (grammar_compiler_ == nullptr || resource_manager_ == nullptr ||
      resource_manager_->word_symbols() == nullptr) {
    // Without a compiler or word table the entry has an empty grammar and no symbols but is never
    // null, so the caller can cache it. The utterance's own contact members are left unchanged.
    return entry;
  }
  auto symbols = std::make_shared<fst::SymbolTable>();
  std::map<std::string, std::vector<std::string>> slots;
  slots["CONTACT"] = names;
  grammar_compiler_->Compile(slots, *resource_manager_, entry->fst.get(),
                             symbols.get());
  // Positions below base are taken as the shared words and the rest as words the contacts added:
  // with a base of 1000 and 1003 compiled symbols, the entry keeps three.
  const int64_t base = resource_manager_->word_symbols()->NumSymbols();
  for (int64_t i = base; i < static_cast<int64_t>(symbols->NumSymbols());
       ++i) {
    // The loop index is a position and not a key. The original key is stored with the symbol,
    // since the grammar's arcs refer to symbols by key.
    const int64_t key = symbols->GetNthKey(i);
    entry->symbols->AddSymbol(symbols->Find(key), key);
  }
  // The entry and this handler share one grammar, so it survives if another handler erases the
  // entry during the utterance.
  contact_fst_ = entry->fst;
  contact_symbols_ = symbols;
  return entry;
}

// ---------------------------------------------------------------------------
// Audio, stop and results.

void Pellquist::OnBinary(ConnectionPtr con, const std::string& bytes) {
  // Tested before has_started_, which stays true after END; otherwise late audio would reach a
  // finished session.
  if (ready_to_exit_) {
    LOG("WARNING") << "msg: " << EscapeForLog(msg_id_) << ", con: "
                   << con.get()
                   << ", ignore binary data arrived after signal END/CANCEL"
                   << ", ready_to_exit_: " << 1
                   << ", has_started_: " << Bit(has_started_);
    return;
  }
  if (!has_started_) {
    LOG("INFO") << "con: " << con.get() << " cache audio";
    // Once anything has been dropped, later messages are dropped too, so the cached audio stays
    // one piece without a gap.
    if (pending_audio_dropped_) return;
    // Cannot wrap below zero, because the cache never grows past the maximum. A message that does
    // not fit is cut to the room left.
    const size_t room = kMaxPendingAudioBytes - pending_audio_.size();
    if (bytes.size() > room) {
      LOG("WARNING") << "con: " << con.get()
                     << " audio before START exceeds " << kMaxPendingAudioBytes
                     << " bytes: dropped from a message of " << bytes.size()
                     << " bytes on";
      pending_audio_.append(bytes, 0, room);
      pending_audio_dropped_ = true;
      return;
    }
    pending_audio_ += bytes;
    return;
  }
  if (bytes.empty()) {
    const std::string text =
        StringPrintf("Receive empty binary data on connection: 0x%lx",
                     reinterpret_cast<unsigned long>(con.get()));
    LOG("ERROR") << text << ", con_: " << con.get();
    SendEmail(text);
    return;
  }
  if (FLAGS_v >= 1) {
    LOG("INFO") << "con: " << con.get() << " audio type: " << audio_info_.type;
  }
  std::string pcm;
  // Audio cached before START goes in front of the first non-empty message after it, and both are
  // converted in one call, so the order of the stream is kept.
  if (pending_audio_.empty()) {
    audio_converter_->ToWave(bytes, audio_info_, &pcm);
  } else {
    pending_audio_ += bytes;
    audio_converter_->ToWave(pending_audio_, audio_info_, &pcm);
    // Swapping with an empty string gives the memory back; clear would usually keep the buffer.
    std::string().swap(pending_audio_);
  }

  // Created with the first audio after START and restarted by every later message that has audio,
  // so it fires when the client pauses for longer than the timeout.
  if (streaming_timer_ == nullptr) {
    const void* address = con.get();
    streaming_timer_ = std::make_unique<Timer>(
        FLAGS_streaming_timeout * TimeoutUnitSeconds(),
        [this, address] {
          LOG("WARNING") << "con: " << address
                         << " Audio data streaming timeout is fired.";
          PushTimeout();
        },
        false);
  } else {
    streaming_timer_->Restart();
  }

  // Zero means no audio yet. The time is taken once and serves as the start for the speed check
  // and for the partial latency.
  if (first_audio_time_ms_ == 0) {
    first_audio_time_ms_ = WallClockMs();
    metrics_.set_first_audio_time_ms(first_audio_time_ms_);
  }

  // The session is fed even byte counts, and a left-over byte waits in odd_byte_. For messages of
  // 5, 4 and 3 bytes it gets 4 and holds one, gets the held byte plus 3 and holds one, then gets
  // the held byte plus 3 and holds none.
  if (!has_odd_byte_) {
    if (pcm.size() % 2 == 0) {
      recognizer_->ReceiveFrames(pcm.data(), static_cast<int>(pcm.size()));
    } else {
      LOG("INFO") << "OnBinary: received odd bytes.";
      odd_byte_ = pcm.back();
      has_odd_byte_ = true;
      recognizer_->ReceiveFrames(pcm.data(),
                                 static_cast<int>(pcm.size() - 1));
    }
  } else if (!pcm.empty()) {
    std::string fed(1, odd_byte_);
    if (pcm.size() % 2 == 0) {
      fed.append(pcm, 0, pcm.size() - 1);
      odd_byte_ = pcm.back();
    } else {
      LOG("INFO") << "OnBinary: received odd bytes.";
      fed += pcm;
      has_odd_byte_ = false;
    }
    recognizer_->ReceiveFrames(fed.data(), static_cast<int>(fed.size()));
  }

  const int64_t now = WallClockMs();
  MutexLock lock(&frames_mutex_);
  pending_bytes_ += static_cast<int64_t>(pcm.size());
  // Each whole frame gets the arrival time of the message that completed it. If a frame were 320
  // bytes, 700 pending bytes would add two frames with the same time and leave 60 bytes for the
  // next message.
  while (pending_bytes_ >= kFrameSizeInBytes) {
    frame_times_.push_back(now);
    pending_bytes_ -= kFrameSizeInBytes;
    const int64_t frames = static_cast<int64_t>(frame_times_.size());
    const int64_t duration = now - first_audio_time_ms_;
    // Checked every 50 frames to limit the logging. The test for a positive duration prevents a
    // division by zero when the frames come within the first millisecond.
    if (frames % 50 == 0 && duration > 0) {
      const int64_t offset = frames * kFrameSizeInBytes;
      LOG("INFO") << "msg: " << EscapeForLog(msg_id_) << ", con: " << con.get()
                  << ", offset: " << offset << ", duration: " << duration
                  << ", speed: " << offset / duration << " KB/s";
      // The measured rate in bytes per second, raised by half, must reach 32000. An offset of
      // 32000 after 1500 ms gives exactly 32000 and passes; after 2000 ms it gives 24000 and
      // counts as slow. One slow check marks the whole utterance.
      if (offset * 1000 * 1.5 / duration < 32000.0) {
        metrics_.set_streaming_speed_ok(false);
        LOG("WARNING") << "con: " << con.get()
                       << " streaming data is too slow.";
      }
    }
  }
}

// Ends the utterance for END, CANCEL and timeouts: stops the timers, takes the result from the
// session, corrects the text and sends one closing reply. It blocks the handler's thread while the
// session finishes and while the query checker answers.
void Pellquist::StopRecognition(bool cancel) {
  // A timer may have posted its message just before END was handled. That message arrives here
  // afterwards and is dropped by this test, so the client gets only one closing reply.
  if (ready_to_exit_ || !has_started_) {
    LOG("WARNING") << "msg: " << EscapeForLog(msg_id_)
                   << ", ignore duplicate signal: END, ready_to_exit_: "
                   << Bit(ready_to_exit_)
                   << ", has_started_: " << Bit(has_started_);
    return;
  }
  if (streaming_timer_ != nullptr) streaming_timer_->Cancel();
  if (downstream_ == 0 && interaction_timer_ != nullptr) {
    interaction_timer_->Cancel();
  }
  if (!cancel) {
    LOG("INFO") << "msg: " << EscapeForLog(msg_id_) << ", con:" << con_.get()
                << ", get END signal";
  } else {
    LOG("INFO") << "msg: " << EscapeForLog(msg_id_) << ", con:" << con_.get()
                << ", get CANCEL signal";
    // Interrupting comes before the finishing call below, which is made for CANCEL as well so that
    // the session's utterance is properly ended.
    recognizer_->InterruptDecoding();
  }
  DecoderResult result = recognizer_->FinishDecodingAndGetResult();
  utterance_running_ = false;
  // Guarantees a first result, so the reference below is valid and silence is reported as empty
  // text.
  if (result.results.empty()) result.results.emplace_back();
  RecognizerResult& best = result.results[0];
  TrimAllTags(&best.text);
  // At most one correction runs. Places are tested before music, and the general correction
  // applies only to clients with downstream_ equal to 0.
  if (query_corrector_.IsPoi(best.text)) {
    query_corrector_.CorrectPoi(province_, city_, latitude_, longitude_,
                                user_info_id_, msg_id_, appkey_, &best.text);
  } else if (query_corrector_.IsMusic(best.text)) {
    query_corrector_.CorrectMusic(user_info_id_, msg_id_, appkey_, &best.text);
  } else if (downstream_ == 0) {
    query_corrector_.CorrectQuery(appkey_, "", &best.text);
  }
  // For the listed appkeys, a result that is nothing but the wake phrase is reported as empty
  // text. The comparison uses the text after tag trimming and correction.
  if (!FLAGS_blank_wake_phrase.empty() &&
      best.text == FLAGS_blank_wake_phrase &&
      InList(appkey_, FLAGS_blank_wake_phrase_appkeys)) {
    best.text.clear();
  }
  ready_to_exit_ = true;
  LOG("INFO") << "msg: " << EscapeForLog(msg_id_) << ", con:" << con_.get()
              << ", used time:" << recognizer_->get_process_time()
              << " ms, result: " << best.text
              << ", raw result: " << best.raw_text
              << ", phone sequence: " << best.phones
              << ", user_info_id: " << EscapeForLog(user_info_id_)
              << ", noise_score: " << result.noise_score;
  metrics_.set_noise_score(result.noise_score);

  if (cancel) {
    Json::Value reply;
    reply["type"] = "speech_cancel";
    reply["content"] = "";
    SendResult(con_, reply);
    return;
  }

  // A copy, so the query checker changes only what is sent as content, and the result list stays
  // as it was.
  RecognizerResult final_result = best;
  if (FLAGS_enable_query_checker && downstream_ == 0) {
    const std::string url = StringPrintf(
        "%s?query=%s&appkey=%s", FLAGS_query_checker_url.c_str(),
        util::UrlEncodeString(final_result.text).c_str(),
        util::UrlEncodeString(appkey_).c_str());
    Json::Value answer;
    if (util::GetUrlAsJson(url, &answer) && answer.isObject()) {
      // The end pointer relies on "candidates" having 10 characters.
      const Json::Value* candidates =
          answer.find("candidates", "candidates" + 10);
      // Any answer without a usable first candidate leaves the text unchanged. The convertibility
      // test comes first because asString would throw on an array or object.
      if (candidates != nullptr && candidates->isArray() &&
          !candidates->empty() &&
          (*candidates)[0].isConvertibleTo(Json::stringValue)) {
        const std::string corrected = (*candidates)[0].asString();
        LOG("INFO") << "corrected query: \"" << final_result.text
                    << "\" v.s. \"" << EscapeForLog(corrected) << "\"";
        final_result.text = corrected;
      }
    }
  }
  LOG("INFO") << "msg: " << EscapeForLog(msg_id_)
              << ", appkey: " << EscapeForLog(appkey_)
              << ", raw result: " << final_result.raw_text
              << ", final result: " << EscapeForLog(final_result.text)
              << ", confidence: " << final_result.confidence;
  const std::string tagged = GetFinalResultWithTag(
      final_result.text, event_handler_ != nullptr
                             ? event_handler_->short_pause_partials()
                             : std::vector<std::string>());

  Json::Value reply;
  reply["type"] = "speech_end";
  reply["content"] = final_result.text;
  // The list starts at index 1, since the best result is already the content: three results give
  // two entries, and a single one leaves the member out.
  if (result.results.size() >= 2) {
    Json::Value nbest(Json::arrayValue);
    for (size_t i = 1; i < result.results.size(); ++i) {
      nbest.append(result.results[i].text);
    }
    reply["nbest"] = nbest;
  }
  reply["raw_content"] = final_result.raw_text;
  if (!final_result.phones.empty()) {
    reply["phone_sequence"] = final_result.phones;
  }
  reply["content_with_tag"] = tagged;
  // A score of -1 or below is left out of the reply, though it is still written to the metrics.
  if (result.noise_score > -1.0f) reply["noise_score"] = result.noise_score;
  if (!result.alignments.empty()) {
    Json::Value stamps(Json::arrayValue);
    for (const Alignment& alignment : result.alignments) {
      Json::Value stamp;
      stamp["Word"] = alignment.word;
      stamp["Start"] = alignment.start_frame;
      stamp["Length"] = alignment.duration;
      stamp["Peak"] = alignment.peak;
      stamps.append(stamp);
    }
    reply["time_stamp"] = stamps;
  }
  metrics_.set_result_time_ms(WallClockMs());
  LOG("INFO") << "con: " << con_.get() << ", msg: " << EscapeForLog(msg_id_)
              << ", final_result_with_tag : " << EscapeForLog(tagged)
              << ", raw_result: " << final_result.raw_text;
  // With continuous decoding the closing reply has empty content; the text, its tags and the other
  // details appear only in the log.
  if (continuous_decoding_) {
    Json::Value empty_reply;
    empty_reply["type"] = "speech_end";
    empty_reply["content"] = "";
    SendResult(con_, empty_reply);
  } else {
    SendResult(con_, reply);
  }
  RecordRecognitionDelay();
}

// ---------------------------------------------------------------------------
// Latency.

void Pellquist::RecordRecognitionDelay() {
  if (!FLAGS_enable_latency_metrics_log) return;
  // Taken before the session call and the lock, so that waiting for either does not add to the
  // latency.
  const int64_t now = WallClockMs();
  const int eos = recognizer_->GetEndOfSpeechFrame();
  if (eos < 0 || latency_recorded_) return;
  MutexLock lock(&frames_mutex_);
  // The end-of-speech frame may lie beyond the frames counted here, and then it has no arrival
  // time to index.
  if (eos >= static_cast<int64_t>(frame_times_.size())) return;
  // Tested again under the lock, so of two overlapping calls only one records.
  if (latency_recorded_) return;
  // If frame eos arrived at 10000 and now is 10850, the latency is 850 ms.
  const int latency = static_cast<int>(now - frame_times_[eos]);
  const int64_t first_partial =
      event_handler_ != nullptr ? event_handler_->first_partial_time_ms() : 0;
  // Measured from the first audio and not from the end of speech; 0 stands for an utterance
  // without partial results, for which no partial record is pushed.
  const int partial_latency =
      first_partial != 0 ? static_cast<int>(first_partial - first_audio_time_ms_)
                         : 0;
  LOG("INFO") << "msg: " << EscapeForLog(msg_id_)
              << ", appkey: " << EscapeForLog(appkey_)
              << ", latency: " << latency
              << ", partial_latency: " << partial_latency
              << ", eos_frame: " << eos;
  // Set before the sampling test, so an utterance that is not sampled is also logged only once.
  latency_recorded_ = true;
  if (!need_metrics_) return;
  GenerateLatencyMessage(latency, false);
  if (first_partial != 0) GenerateLatencyMessage(partial_latency, true);
  VLOG(1) << "Push metrics data into queue, latency:" << latency;
  // Reached only for sampled utterances, so a slow one outside the sample leaves no warning here.
  if (latency >= FLAGS_normal_latency_threshold) {
    if (msg_id_.empty() || request_.empty()) {
      LOG("WARNING") << "Invalid msg_id or request";
    } else {
      LOG("WARNING") << "Latency exceeds debug threshold,"
                     << " latency: " << latency
                     << " msg_id: " << EscapeForLog(msg_id_)
                     << " request: " << EscapeForLog(request_);
      LOG("WARNING") << "marlo url: "
                     << EscapeForLog(StringPrintf("%s&%s=%s",
                                                  FLAGS_marlo_url.c_str(),
                                                  kMsgIdKey, msg_id_.c_str()));
    }
  }
}

void Pellquist::GenerateLatencyMessage(int latency, bool partial) {
  // The config is created in Run, so it is tested for null before its dictation setting selects
  // the metric group.
  PushLatencyRecord(appkey_, msg_id_, config_ != nullptr && config_->dictation(),
                    latency, partial);
}

}  // namespace zelvar
