// A recording session for tests of the websocket session handler: every
// call is kept as one line of text ("set_nbest(1)", "EnableITN",
// "SetCustomVadConfig(0.5,0.9,-1,0,0.3)", "Reset(hotword=-,contact=2,
// symbols=6,context=a|b,ids=3|4)", "ReceiveFrames(4)", ...), the bytes fed
// are kept in order, and the final result is scripted. A call can be made to
// throw, to test how the handler survives a failing session.
#ifndef SERVER_PELLQUIST_RECORDING_SESSION_FOR_TEST_H_
#define SERVER_PELLQUIST_RECORDING_SESSION_FOR_TEST_H_

#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "server/pellquist/pellquist_session.h"

namespace zelvar {
namespace testing {

// What a recording session saw and what it answers; shared between the
// test and the session (which the handler owns), guarded by its mutex.
struct SessionScript {
  // Mutable so that the const readers below can lock it. The session writes from the handler's
  // thread while the test reads from its own.
  mutable Mutex mutex;
  std::vector<std::string> calls;
  std::string fed;                      // every byte given to ReceiveFrames
  std::vector<int> feed_sizes;          // the size of every ReceiveFrames
  DecoderResult result;                 // what FinishDecodingAndGetResult gives
  int eos_frame = -1;
  // Read by the session without the lock, like `s2t_available`, so set both before the handler
  // runs.
  bool oneshot = false;
  bool s2t_available = true;
  // A word that is not in the map gets no id.
  std::map<std::string, uint16_t> word_ids;  // for SegmentContext
  std::string throw_on;                 // a call holding this text throws
  // Not owned. It is the pointer last given to SetRecognizerEventHandler and is valid only as long
  // as the object behind it.
  RecognizerEventInterface* handler = nullptr;
  // The contact graph and word table of the last Reset.
  std::shared_ptr<PellquistSession::Graph> last_contact;
  std::shared_ptr<fst::SymbolTable> last_symbols;

  // Records the call before it may throw, so a failing call is still in the list. The lock is
  // released as the exception leaves.
  void Add(const std::string& call) {
    MutexLock lock(&mutex);
    calls.push_back(call);
    // The empty case needs its own test: find("") succeeds on any text, so every call would throw.
    if (!throw_on.empty() && call.find(throw_on) != std::string::npos) {
      throw std::runtime_error("session failure in " + call);
    }
  }
  // Returns a copy made under the lock, so a test can walk through it while the handler goes on
  // recording.
  std::vector<std::string> Calls() const {
    MutexLock lock(&mutex);
    return calls;
  }
  // The calls whose text starts with `prefix`.
  std::vector<std::string> CallsStartingWith(const std::string& prefix) const {
    // This is a prefix match, so "FinishDecoding" also finds "FinishDecodingAndGetResult". Include
    // the bracket, as in "Reset(", to pick out a single method.
    MutexLock lock(&mutex);
    std::vector<std::string> found;
    for (const std::string& call : calls) {
      if (call.compare(0, prefix.size(), prefix) == 0) found.push_back(call);
    }
    return found;
  }
  std::string Fed() const {
    MutexLock lock(&mutex);
    return fed;
  }
  std::vector<int> FeedSizes() const {
    MutexLock lock(&mutex);
    return feed_sizes;
  }
};

// Keeps no state but the pointer to the script. Methods that record a call do so through Add, and
// apart from Reset they do it first, so a scripted throw leaves the other fields of the script
// untouched. The plain getters are not recorded and do not appear in an expected call list.
class RecordingSession : public PellquistSession {
 public:
  // The script must not be null, because the methods use it without checking.
  explicit RecordingSession(std::shared_ptr<SessionScript> script)
      : script_(std::move(script)) {}

  bool IsOneshotEnabled() const override { return script_->oneshot; }
  bool IsS2tAvailable() const override { return script_->s2t_available; }
  // Appends to `labels` without clearing it, so ids already there stay in front. With x = 11 and y
  // = 12, the words x, z, y add 11 and 12.
  void SegmentContext(const std::vector<std::string>& contexts,
                      std::vector<uint16_t>* labels) const override {
    script_->Add("SegmentContext(" + Join(contexts) + ")");
    for (const std::string& word : contexts) {
      auto it = script_->word_ids.find(word);
      if (it != script_->word_ids.end()) labels->push_back(it->second);
    }
  }

  // The ids are left out of the text, so a test can compare this call without knowing them.
  void SetCpuId(const std::vector<int>& cpu_ids) override {
    script_->Add("SetCpuId");
  }
  void SetRecognizerEventHandler(RecognizerEventInterface* handler) override {
    script_->Add("SetRecognizerEventHandler");
    // Taken only after Add has returned, since Add locks the same mutex.
    MutexLock lock(&script_->mutex);
    script_->handler = handler;
  }
  void SetBatchSize(int batch_size) override {
    script_->Add("SetBatchSize(" + std::to_string(batch_size) + ")");
  }
  void set_nbest(int n) override {
    script_->Add("set_nbest(" + std::to_string(n) + ")");
  }
  void EnableSilenceDetection() override {
    script_->Add("EnableSilenceDetection");
  }
  void DisableSilenceDetection() override {
    script_->Add("DisableSilenceDetection");
  }
  void EnableITN() override { script_->Add("EnableITN"); }
  void DisableITN() override { script_->Add("DisableITN"); }
  void EnableS2TW() override { script_->Add("EnableS2TW"); }
  void DisableS2TW() override { script_->Add("DisableS2TW"); }
  void EnableS2TH() override { script_->Add("EnableS2TH"); }
  void DisableS2TH() override { script_->Add("DisableS2TH"); }
  void EnableAlwaysOn() override { script_->Add("EnableAlwaysOn"); }
  void DisableAlwaysOn() override { script_->Add("DisableAlwaysOn"); }
  void EnableLiveDecoding() override { script_->Add("EnableLiveDecoding"); }
  void DisableLiveDecoding() override { script_->Add("DisableLiveDecoding"); }
  void EnableContinuousDecoding() override {
    script_->Add("EnableContinuousDecoding");
  }
  void DisableContinuousDecoding() override {
    script_->Add("DisableContinuousDecoding");
  }
  void EnableIOSSilencePenalty() override {
    script_->Add("EnableIOSSilencePenalty");
  }
  void EnableDictation() override { script_->Add("EnableDictation"); }
  void SetCustomVadConfig(float start_silence_s, float end_silence_s,
                          int energy_threshold, int speech_threshold,
                          float short_pause_s) override {
    // A stream prints 0.5 as "0.5" and 4 as "4", which is the form the tests expect;
    // std::to_string would give "0.500000".
    std::ostringstream call;
    call << "SetCustomVadConfig(" << start_silence_s << "," << end_silence_s
         << "," << energy_threshold << "," << speech_threshold << ","
         << short_pause_s << ")";
    script_->Add(call.str());
  }
  void SetVadSensitivity(float sensitivity) override {
    std::ostringstream call;
    call << "SetVadSensitivity(" << sensitivity << ")";
    script_->Add(call.str());
  }

  void Reset(const std::shared_ptr<Graph>& hotword_fst,
             const std::shared_ptr<Graph>& contact_fst,
             const std::shared_ptr<fst::SymbolTable>& symbols,
             const std::vector<std::string>& context,
             const std::vector<uint16_t>* context_ids) override {
    std::ostringstream call;
    call << "Reset(hotword=" << Arcs(hotword_fst)
         << ",contact=" << Arcs(contact_fst) << ",symbols="
         << (symbols == nullptr ? std::string("-")
                                : std::to_string(symbols->NumSymbols()))
         << ",context=" << Join(context) << ",ids=";
    // A null list prints "-" and an empty one prints nothing, so "ids=-" and "ids=" are different
    // calls to a test.
    if (context_ids == nullptr) {
      call << "-";
    } else {
      for (size_t i = 0; i < context_ids->size(); ++i) {
        call << (i == 0 ? "" : "|") << (*context_ids)[i];
      }
    }
    call << ")";
    {
      // Stored before Add, so a Reset that is made to throw still leaves its graph and symbols to
      // look at. The inner block ends the lock first because Add takes it again.
      MutexLock lock(&script_->mutex);
      script_->last_contact = contact_fst;
      script_->last_symbols = symbols;
    }
    script_->Add(call.str());
  }
  void ReceiveFrames(const char* data, int size) override {
    script_->Add("ReceiveFrames(" + std::to_string(size) + ")");
    MutexLock lock(&script_->mutex);
    // Appended by size, so audio with zero bytes is kept whole. When Add throws, neither the bytes
    // nor the size are recorded.
    script_->fed.append(data, size);
    script_->feed_sizes.push_back(size);
  }
  void InterruptDecoding() override { script_->Add("InterruptDecoding"); }
  std::string FinishDecoding() override {
    script_->Add("FinishDecoding");
    MutexLock lock(&script_->mutex);
    // Gives the text of the first scripted result, or "" when none is scripted.
    return script_->result.results.empty() ? ""
                                           : script_->result.results[0].text;
  }
  DecoderResult FinishDecodingAndGetResult() override {
    script_->Add("FinishDecodingAndGetResult");
    MutexLock lock(&script_->mutex);
    return script_->result;
  }
  double get_process_time() const override { return 12.5; }
  int GetEndOfSpeechFrame() const override {
    MutexLock lock(&script_->mutex);
    return script_->eos_frame;
  }

 private:
  static std::string Join(const std::vector<std::string>& words) {
    std::string joined;
    for (size_t i = 0; i < words.size(); ++i) {
      // Puts "|" between words only: a and b give "a|b", and an empty list gives "".
      joined += (i == 0 ? "" : "|") + words[i];
    }
    return joined;
  }
  // "-" for no graph, else its arc count.
  static std::string Arcs(const std::shared_ptr<Graph>& graph) {
    // A graph without arcs gives "0", so a missing graph and an empty one can be told apart.
    if (graph == nullptr) return "-";
    size_t arcs = 0;
    for (int s = 0; s < graph->NumStates(); ++s) arcs += graph->NumArcs(s);
    return std::to_string(arcs);
  }

  std::shared_ptr<SessionScript> script_;
};

}  // namespace testing
}  // namespace zelvar

#endif  // SERVER_PELLQUIST_RECORDING_SESSION_FOR_TEST_H_
