// The CLG session decoder: the session decoder of the main recognition path,
// over the CLG dynamic search (a CLG cascade expanded on the fly, with an
// optional rescoring lattice). One decoder lives for a whole session; the
// session resets it before every later utterance and drives it with
// Decode(), reading partial texts in between:
//
//   OnlineClgDecoder decoder(resource, words, search_options, frontend,
//                            decodable, nullptr, nullptr, nullptr);
//   while (decoder.Decode() != DecoderInterface::kInputEnded) {
//     std::string partial = decoder.GetBestHypothesis();
//   }
//   decoder.Reset(frontend, nullptr, new std::vector<uint16_t>, next, ...);
//
// The endpointer is chosen by the frontend's VAD type. A hotword graph
// makes the search pick its best state without regard to finality until
// the hotword has been passed. All calls come from the session's decoding
// thread.
#ifndef ENGINE_ONLINE_ONLINE_CLG_DECODER_H_
#define ENGINE_ONLINE_ONLINE_CLG_DECODER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "engine/decoder/decoder_interface.h"

namespace kaldi {
class DecodableInterface;
}  // namespace kaldi

namespace zelvar {

class ClgDecoderResource;
class ConfidencePredictorInterface;
class EndpointerInterface;
class RecognizerFrontend;
struct SegmenterConfig;
enum VadType : int32_t;

namespace dcd {
class ClgDecoder;
class HMMTransitionModel;
class Lattice;
struct SearchOptions;
}  // namespace dcd

class OnlineClgDecoder : public DecoderInterface {
 public:
  // A best path of the search: linear, one arc per state that matters.
  typedef fst::VectorFst<fst::StatsArc> BestPath;

  // Output labels of a best path that mark a context phrase.
  static constexpr int32_t kContextOpen = 65535;
  static constexpr int32_t kContextClose = 65534;
  // Frame of a best-path arc that consumes no frame.
  static constexpr int32_t kNoFrame = 0xfff9;

  // `manager`, `word_symbols`, `options`, the frontend and `decodable` must
  // outlive the decoder (the decodable until the next Reset); the segmenter
  // configuration is read here only. `lattice` (may be null: the search
  // then keeps its own) is handed to the search. A graph composed lazily
  // is searched through a private copy. Ends the process when
  // "use-rescoring" is set and the resource has no rescorer, and for an
  // unsupported VAD type.
  OnlineClgDecoder(const ClgDecoderResource& manager,
                   const fst::SymbolTable& word_symbols,
                   const dcd::SearchOptions& options,
                   const RecognizerFrontend& frontend,
                   kaldi::DecodableInterface* decodable,
                   SegmenterConfig* segmenter_config,
                   const ConfidencePredictorInterface* confidence_predictor,
                   dcd::Lattice* lattice);
  ~OnlineClgDecoder() override;
  OnlineClgDecoder(const OnlineClgDecoder&) = delete;
  OnlineClgDecoder& operator=(const OnlineClgDecoder&) = delete;

  // Prepares the next utterance: the search is cleaned up, `nbest` taken
  // when positive, then Init. The keyword counters persist.
  void Reset(const RecognizerFrontend& frontend,
             const std::vector<uint16_t>* app_context,
             std::vector<uint16_t>* query_context,
             kaldi::DecodableInterface* decodable,
             SegmenterConfig* segmenter_config, bool segmenter_switch,
             bool silence_detection, int32_t nbest);
  // Per-utterance set-up. `app_context` stays the caller's;
  // `query_context` (owned from here on) replaces the search's list. A
  // given segmenter configuration, then with `segmenter_switch` the VAD
  // configuration's long-silence thresholds, go to the endpointer.
  void Init(const RecognizerFrontend& frontend,
            const std::vector<uint16_t>* app_context,
            std::vector<uint16_t>* query_context,
            kaldi::DecodableInterface* decodable,
            SegmenterConfig* segmenter_config, bool segmenter_switch,
            bool silence_detection);
  // Builds the endpointer for the VAD type: the frontend's own (2), a
  // decoder-based one over this decoder (4), or both combined (5). With
  // type 2 and a frontend without an endpointer there is none: only the
  // end of the input then ends an utterance.
  void SetupEndpointer(const VadType& vad_type,
                       const RecognizerFrontend& frontend,
                       float frame_shift_seconds);

  // A hello-prefixed keyword that must not widen the beam in keyword
  // spotting; empty unless a deployment sets it.
  void set_wake_phrase(const std::string& phrase) { wake_phrase_ = phrase; }
  const std::string& wake_phrase() const { return wake_phrase_; }

  // Decodes up to "clg-silence-detection-interval" frames; kInputEnded
  // (the frame after the decoded ones is the input's last), kEndpoint,
  // kShortPause or kContinue. In keyword spotting the partial text is then
  // the detected keyword or empty.
  int32_t Decode() override;
  // The text of the current best path, computed once per decoded frame
  // count (the rescored path with "use-rescoring").
  std::string GetBestHypothesis() const override;
  // The pronunciations of the kept best path, joined by commas.
  std::string GetCurrentBestPhoneSequence() const override;
  // The final result: the word table, then the kept path's word timings
  // ("output-time-stamp"), the 1-best text (nbest 1), or the n best paths
  // of the search's lattice with confidences ("determinize-lattice-for-clg"
  // computes them); the 1-best text when the lattice has no path.
  void GetDecoderResult(DecoderResult* result) const override;
  // Not provided: the lattice stays as it is.
  void GetPhoneLevelLattice(
      fst::VectorFst<CompactLatticeArc>* lattice) const override;
  int32_t NumFramesDecoded() const override;
  int32_t NumFramesDecodedFromForceStart() const override;
  float FinalRelativeCost() const override;
  // Whether a best-path arc carries speech: its arc type is an emitting
  // HMM that is not one of the silence phone's (known from the silence
  // labels of the arc-type file). Type 0 and non-emitting HMMs do not.
  bool CarriesSpeech(const fst::StatsArc& arc) const;
  // Frames since the last speech unit of the acoustic best path; 0 when
  // the path ends in speech.
  int32_t TrailingSilenceLength() const override;
  // Frame in which the first speech unit of the acoustic best path begins
  // (the frame after the pause before it; that unit's own frame, its last,
  // where the path opens with it); 0 right after a restart or without one.
  int32_t SpeechStartFrame() const override;
  // Where the words of the keyword that the last Decode step matched end
  // on the acoustic best path (the path TrailingSilenceLength reads), once
  // the path has gone on into silence or the next word; when the path does
  // not hold them, as the interface's default. Where the path's words all
  // have pronunciations, the key's last word ends at its last phone (see
  // PronouncedWords); otherwise a label on an arc without speech is
  // followed by its word's speech.
  int32_t KeywordEndFrame(std::string* keyword) const override;
  void SetContinuousDecoding() override;
  void ResetEndpointStatus() override;
  void SetDynamicSilenceThreshold(int32_t threshold) override;
  void ForceToGraphStart() override;
  void SetDynamicBeam(float beam) override;
  // Frame span (input frames) and costs of the recognised query, from a
  // newly computed best path (first pass) or the kept one (second pass;
  // false and the record untouched without one).
  bool GetFirstPassQueryAlignment(Alignment* alignment) override;
  bool GetSecondPassQueryAlignment(Alignment* alignment) override;
  // One record per word of a newly computed / the kept best path (the list
  // stays untouched when no path is kept).
  void GetFirstPassWordAlignment(std::vector<Alignment>* alignments) override;
  void GetSecondPassWordAlignment(std::vector<Alignment>* alignments) override;

  // The query span of a path: its first and last framed arcs, in input
  // frames; false with an error when the path has none.
  bool GetQueryAlignment(const BestPath& path, Alignment* alignment) const;
  // Replaces `alignments` with one record per word of the path; returns the
  // kept hypothesis text. Where the path's words all have pronunciations
  // that fit it (see PronouncedWords) a word spans its own phones, from the
  // end of the word before it or, after a pause, from the frame after the
  // pause; otherwise a word whose label is on an arc that extends no word
  // opens at the next arc that does.
  std::string GetTimestampForWords(const BestPath& path,
                                   std::vector<Alignment>* alignments) const;
  // One word's record from its first and last arc: frames times the
  // decodable's subsampling factor, the costs of the arcs in between. A
  // negative duration is reported and kept.
  Alignment GenerateTimestamp(const BestPath& path, const fst::StatsArc& start,
                              const fst::StatsArc& end, int32_t word) const;

  // Words of a best path: context marks as "<context>" and "</context>",
  // pronunciation-variant suffixes removed, a missing symbol as
  // "MISSING_WORD_SYM" (with a warning); pronunciations, joined by commas,
  // into `phones` when given.
  std::string GetWordSequence(const BestPath& path, std::string* phones) const;
  // Words of a linear lattice path; its total weight into `weight`.
  std::string GetWordSequence(const fst::VectorFst<kaldi::LatticeArc>& path,
                              fst::LatticeWeightTpl<float>* weight,
                              std::string* phones) const;
  // Strips a pronunciation-variant suffix: "DDDD" and one more character.
  void RemoveMultipronSuffix(std::string* word) const;
  // One INFO line per arc of the path.
  void PrintBestPathStats(const BestPath& path) const;
  // Hook on the final 1-best text; leaves it unchanged.
  void FilterFalseTrigging(std::string* text) const;

  // Where a keyword's units (`key`, separated by single spaces) lie in a
  // path: (last frame, first frame, acoustic cost) of the span from the
  // no-frame arc before the key to the one after it; (-1, -1, 0) with a
  // warning when the key is not on the path. Where the path's words all
  // have pronunciations the frames are those of the first phone of the
  // key's first word and of the last phone of its last (see
  // PronouncedWords), the cost that of the path from the last arc without
  // speech before the key through that phone (the window of
  // GetWeightFromFrame, which the keyword check weighs it against).
  // Otherwise a word label on an arc without speech names the speech after
  // it (the compiler's context composition puts a word's label on the
  // silence before it): the span then opens at that speech, or closes after
  // it. Either way it is (-1, -1, 0) without a warning while the key's
  // speech is not on the path yet.
  std::tuple<int32_t, int32_t, float> GetAlignedWeight(
      const BestPath& path, const std::string& key) const;
  // Acoustic cost of the path from the last arc without speech (no input
  // or silence) before the frame span [start, end] through the span.
  float GetWeightFromFrame(const BestPath& path, int32_t start,
                           int32_t end) const;
  // The duration rule of the keyword checks (see EngineUtil::CheckDuration).
  bool CheckDuration(const std::string& word, int32_t duration,
                     const std::unordered_map<std::string, float>& table,
                     float keyword_low, float keyword_high, float count_low,
                     float count_high) const;

 protected:
  // Hotword state: 1 initial, 2 a hotword mark seen, 3 the hotword passed.
  void UpdateHotwordState(const std::string& hypothesis);
  // Keyword spotting on the hypothesis of a Decode step: sets the partial
  // text to the detected keyword or empties it. `pause`: the step ended in
  // a pause, an endpoint or the end of the input.
  void SpotKeyword(const std::string& hypothesis, bool pause);
  // Keyword mode: a hello-prefixed keyword other than the wake phrase widens
  // the beam by one.
  void WidenBeamForGreetings();
  // Per-keyword table i of the search options (empty when absent).
  const std::unordered_map<std::string, float>& KeywordTable(size_t i) const;
  // A newly computed first-pass best path (empty when there is none); the
  // acoustic best when the kept text is all single-byte characters.
  BestPath NewBestPath() const;
  // Steps of GetDecoderResult: the search's lattice (determinised when so
  // configured, into `clat`) and the entries of its n best paths.
  void GetLattice(kaldi::Lattice* lattice, kaldi::CompactLattice* clat) const;
  void AddLatticeEntries(kaldi::CompactLattice* clat,
                         const std::vector<kaldi::Lattice>& paths,
                         DecoderResult* result) const;
  // The word's text without a pronunciation-variant suffix.
  std::string WordText(int32_t word) const;
  // The word's pronunciation from the search options' map, "" without one.
  std::string Pronunciation(int32_t word) const;
  // Appends the word's pronunciation and a comma, when it has one.
  void AppendPronunciation(int32_t word, std::string* phones) const;

  // A word of a best path and where its speech lies: indexes into the
  // path's arcs in walk order.
  struct PathWord {
    static constexpr size_t kNone = static_cast<size_t>(-1);
    int32_t word;  // its label
    size_t label;  // the arc that carries the label
    size_t first;  // its first speech arc; kNone while none is on the path
    size_t last;   // its last speech arc on the path (kNone with `first`)
    bool whole;    // every phone of its pronunciation is on the path
  };
  // The words of a path (`arcs` in walk order) with their speech, read from
  // the words' pronunciations (phones separated by spaces). Every speech
  // arc of a CLG path is one context-dependent phone and a path holds every
  // phone of each word on it (but at its end), so the k-th word's speech is
  // the run of speech arcs after the phones of the words before it,
  // wherever the compiler put the word's label (before the word with right
  // context, on a later phone where the lexicon shares the first ones with
  // another word). False, with `words` empty, when some word of the path
  // has no pronunciation, or when the pronunciations do not fit the path
  // (reported once per decoder, see ReportUnfitTable): a word's label lies
  // beyond the arcs next to the phones counted out for it, a word before
  // the last lacks phones, or speech the words do not account for (or a
  // last word cut short) is followed by a pause. The bounds are then read
  // from the labels. `rescored`: a path of the rescoring lattice, whose
  // input labels are words and whose arcs without speech have no frame.
  bool PronouncedWords(const std::vector<fst::StatsArc>& arcs, bool rescored,
                       std::vector<PathWord>* words) const;
  // Whether an arc of such a path is one of a pause: it takes frames and
  // holds no phone (on the search's path an emitting HMM without speech; on
  // the rescored path, whose arcs without speech have no frame, one with an
  // acoustic cost). Context marks and graph epsilons are not.
  bool IsPauseArc(const fst::StatsArc& arc, bool rescored) const;
  // Whether the path goes on into a pause after the phone arc `phone`.
  bool PausedAfter(const std::vector<fst::StatsArc>& arcs, size_t phone,
                   bool rescored) const;
  // The one warning of a decoder whose phone-sequence table does not fit
  // one of its paths, naming the table.
  void ReportUnfitTable() const;
  // The first frame of a word's speech after a pause (or from the path's
  // start): the frame after the pause's last arc. The rescored path has no
  // frame on its pause arcs: there the pause ends after the last pause arc
  // of the search's own path between the phone before the word (or the
  // path's start) and the word's first phone, or right after that phone
  // where the search's path has none.
  // `search_pauses`: the frames of the pause arcs of the search's own path
  // (SearchPathPauseFrames), read on the rescored path only.
  int32_t SpeechAfterPause(const std::vector<fst::StatsArc>& arcs,
                           const PathWord& word, bool rescored,
                           const std::vector<int32_t>& search_pauses) const;
  // The frames of the pause arcs of the search's own best path, in path
  // order.
  std::vector<int32_t> SearchPathPauseFrames() const;
  // GetAlignedWeight's span from the pronounced words of a path (`arcs` in
  // walk order, `states` their source states): the frames of the first
  // phone of the key's first word (its label at state `first_word`) and of
  // the last phone on the path of its last (label at `last_word`), and the
  // acoustic cost from the arc after the last one without speech before the
  // key through that last phone; (-1, -1, 0) while either word has no
  // speech on the path.
  std::tuple<int32_t, int32_t, float> PronouncedSpan(
      const std::vector<fst::StatsArc>& arcs, const std::vector<int>& states,
      const std::vector<PathWord>& words, int first_word, int last_word,
      bool rescored) const;
  // Whether an arc of such a path is a phone of speech.
  bool IsPhoneArc(const fst::StatsArc& arc, bool rescored) const;
  // GetTimestampForWords over a path of the given kind (the first-pass path
  // is the search's own also when the options rescore): from the words'
  // pronunciations where the path's words all have one, otherwise from the
  // labels (whose rules read the kind from the options).
  std::string WordTimes(const BestPath& path, bool rescored,
                        std::vector<Alignment>* alignments) const;
  // One pronounced word's record: from the end of the word right before it
  // (or, after a pause, the frame after it) to its last phone on the path,
  // with the costs of its arcs and its label's LM cost.
  Alignment PronouncedWordTime(const BestPath& path,
                               const std::vector<fst::StatsArc>& arcs,
                               const PathWord& word, bool rescored,
                               const std::vector<int32_t>& search_pauses) const;
  // The word records of a path read from its labels: a word opens at its
  // label (or, for a label on an arc that extends no word, at the next arc
  // that does) and closes at the next label or arc that closes words.
  void LabelledWordTimes(const BestPath& path,
                         std::vector<Alignment>* alignments) const;

  const dcd::HMMTransitionModel* hmm_model_;
  const fst::SymbolTable* word_symbols_;
  const dcd::SearchOptions* options_;
  std::unique_ptr<dcd::ClgDecoder> decoder_;
  kaldi::DecodableInterface* decodable_;
  int32_t hotword_state_ = 1;
  std::shared_ptr<EndpointerInterface> endpointer_;
  bool has_hotword_graph_;
  mutable std::string phone_sequence_;
  mutable std::unique_ptr<BestPath> best_path_;
  mutable std::string hypothesis_;
  mutable int32_t hypothesis_frames_ = 0;
  int32_t repeat_count_ = 0;
  int32_t match_count_ = 0;
  int32_t nbest_;
  std::string last_hypothesis_;
  // The key (words separated by blanks) of the keyword that the last
  // Decode step matched; empty when it matched none.
  std::string keyword_key_;
  const ConfidencePredictorInterface* confidence_predictor_;
  std::string wake_phrase_;
  // Whether ReportUnfitTable has warned.
  mutable bool unfit_table_reported_ = false;
};

}  // namespace zelvar

#endif  // ENGINE_ONLINE_ONLINE_CLG_DECODER_H_
