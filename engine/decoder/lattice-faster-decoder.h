// The lattice-faster decoder: a frame-synchronous token-passing beam search
// over a static decoding graph (tropical weights; input labels are the
// transition ids the acoustic model scores, 0 on epsilon arcs; output labels
// are word ids or 0). Every expansion is recorded as a forward link, so the
// tokens and links form a state-level lattice, pruned every prune-interval
// frames with the lattice beam. An attached context graph lowers the graph
// cost of links whose words advance a context phrase and marks the phrase's
// start and end.
//
// The templates are instantiated in the .cc file for fst::Fst, fst::VectorFst
// and fst::ConstFst over fst::StdArc, with StdToken and BackpointerToken.
#ifndef ENGINE_DECODER_LATTICE_FASTER_DECODER_H_
#define ENGINE_DECODER_LATTICE_FASTER_DECODER_H_

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/openfst.h"
#include "engine/decoder/hash-list.h"
#include "engine/decoder/object-pool.h"
#include "engine/fstext/lattice-weight.h"
#include "engine/lattice/determinize-lattice-pruned.h"
#include "util/parse-options.h"

namespace zelvar {
class ContextGraph;
}  // namespace zelvar

namespace kaldi {

class DecodableInterface;

struct LatticeFasterDecoderConfig {
  float beam = 16.0f;
  int32_t max_active = 2147483647;
  int32_t min_active = 200;
  float lattice_beam = 10.0f;
  int32_t prune_interval = 25;
  bool determinize_lattice = true;  // carried for callers
  float beam_delta = 0.5f;
  float hash_ratio = 2.0f;
  float prune_delta_scale = 0.1f;
  float word_penalty = 0.0f;  // carried for callers
  fst::DeterminizeLatticePhonePrunedOptions determinize_options;

  // The determinisation options first, then the search options.
  void Register(OptionsItf* opts);

  // Largest "hash-ratio": the token hash is resized to the live token count
  // times the ratio, so a larger one only allocates buckets nobody fills.
  static constexpr float kMaxHashRatio = 100.0f;

  // Raises the toolkit error, naming the option and its value, for what the
  // search is not defined for: a "beam" or "lattice-beam" that is negative
  // or not finite, a "beam-delta" or "word_penalty" that is not finite, and
  // a "hash-ratio" outside 0 to kMaxHashRatio (the bucket count is the token
  // count times the ratio, converted to a size). Active-token limits and a
  // "prune-interval" below 1 are handled by the search and pass.
  void Check() const;
};

namespace decoder {

template <typename Token>
struct ForwardLink {
  Token* next_token;
  int32_t ilabel;  // transition id; 0 on epsilon links
  int32_t olabel;  // word id or 0
  float graph_cost;     // arc weight minus the context bonus
  float acoustic_cost;  // frame offset minus the log-likelihood
  bool phrase_start;
  bool phrase_end;
  float context_bonus;
  ForwardLink* next;

  ForwardLink(Token* next_token, int32_t ilabel, int32_t olabel,
              float graph_cost, float acoustic_cost, bool phrase_start,
              bool phrase_end, float context_bonus, ForwardLink* next)
      : next_token(next_token), ilabel(ilabel), olabel(olabel),
        graph_cost(graph_cost), acoustic_cost(acoustic_cost),
        phrase_start(phrase_start), phrase_end(phrase_end),
        context_bonus(context_bonus), next(next) {}
};

struct StdToken {
  using ForwardLinkT = ForwardLink<StdToken>;
  using Token = StdToken;

  float total_cost;
  float margin;  // +infinity marks the token for deletion
  int32_t context_state;
  ForwardLinkT* links;  // newest first
  Token* next;          // next token of the same frame

  StdToken(float total_cost, float margin, ForwardLinkT* links, Token* next,
           Token* /*backpointer*/)
      : total_cost(total_cost), margin(margin), context_state(0),
        links(links), next(next) {}
  void SetBackpointer(Token*) {}
};

struct BackpointerToken {
  using ForwardLinkT = ForwardLink<BackpointerToken>;
  using Token = BackpointerToken;

  float total_cost;
  float margin;
  int32_t context_state;
  ForwardLinkT* links;
  Token* next;
  Token* backpointer;  // token total_cost was reached from; null at the start

  BackpointerToken(float total_cost, float margin, ForwardLinkT* links,
                   Token* next, Token* backpointer)
      : total_cost(total_cost), margin(margin), context_state(0),
        links(links), next(next), backpointer(backpointer) {}
  void SetBackpointer(Token* token) { backpointer = token; }
};

}  // namespace decoder

template <typename FST, typename Token = decoder::StdToken>
class LatticeFasterDecoderTpl {
 public:
  using Arc = typename FST::Arc;
  using Label = typename Arc::Label;
  using StateId = typename Arc::StateId;
  using Weight = typename Arc::Weight;
  using ForwardLinkT = decoder::ForwardLink<Token>;

  // Borrows the graph, which must outlive the decoder.
  LatticeFasterDecoderTpl(const FST& fst,
                          const LatticeFasterDecoderConfig& config);
  // Owns the graph.
  LatticeFasterDecoderTpl(const LatticeFasterDecoderConfig& config, FST* fst);
  ~LatticeFasterDecoderTpl();
  LatticeFasterDecoderTpl(const LatticeFasterDecoderTpl&) = delete;
  LatticeFasterDecoderTpl& operator=(const LatticeFasterDecoderTpl&) = delete;

  void SetOptions(const LatticeFasterDecoderConfig& config);
  const LatticeFasterDecoderConfig& GetOptions() const { return options_; }
  // Takes effect at the next cutoff computation.
  void SetBeam(const float& beam) { options_.beam = beam; }
  void SetContextGraph(std::shared_ptr<zelvar::ContextGraph>& context_graph) {
    context_graph_ = context_graph;
  }

  // Decodes a whole utterance and finalises it; true when the last frame
  // holds a token.
  bool Decode(DecodableInterface* decodable);

  // Starts an utterance.
  void InitDecoding();
  // Decodes until the decodable's last frame or max_num_frames more frames
  // (no limit when negative): true. False once a frame of this utterance had
  // no surviving token; every call then decodes at most one frame.
  bool AdvanceDecoding(DecodableInterface* decodable,
                       int32_t max_num_frames = -1);

  int32_t NumFramesDecoded() const {
    return static_cast<int32_t>(frames_.size()) - 1;
  }

  // Final pruning of the whole lattice; freezes the final quantities.
  void FinalizeDecoding();
  // Best cost with final weights minus best cost without, over the newest
  // frame's tokens; +infinity when no token is at a final state.
  float FinalRelativeCost() const;
  bool ReachedFinal() const;

  // Final costs of the newest frame's tokens; each pointer may be null.
  void ComputeFinalCosts(std::unordered_map<Token*, float>* final_costs,
                         float* final_relative_cost,
                         float* final_best_cost) const;

  // Orders the tokens of one frame entry so that every epsilon link goes
  // from a lower to a higher position; positions given up stay null.
  static void TopSortTokens(Token* list, std::vector<Token*>* sorted);

  // The state-level lattice of the tokens and links: input labels transition
  // ids, output labels words (context phrases framed by the context graph's
  // tags), weights (graph cost, acoustic cost) with the frame offsets
  // removed. After FinalizeDecoding only with use_final_probs true. False
  // when a frame has no token.
  bool GetRawLattice(Lattice* ofst, bool use_final_probs) const;
  // The raw lattice determinised to words (transition ids in the weights'
  // strings), pruned to the lattice beam, trimmed to states on a path.
  bool GetLattice(CompactLattice* ofst, bool use_final_probs) const;
  // The single best path of the raw lattice.
  bool GetBestPath(Lattice* olat, bool use_final_probs) const;

 protected:
  using Elem = typename HashList<StateId, Token*>::Elem;

  struct TokenList {
    Token* tokens = nullptr;
    bool prune_links_pending = true;
    bool prune_tokens_pending = true;
  };

  // Frames between incremental prunings: the option, at least 1.
  int32_t PruneInterval() const;
  void WarnOnPruneInterval() const;

  Elem* FindOrAddToken(StateId state, int32_t entry, float total_cost,
                       Token* backpointer, bool* changed);
  float GetCutoff(Elem* list_head, size_t* token_count, float* adaptive_beam,
                  Elem** best_element);
  void PossiblyResizeHash(size_t token_count);
  float ProcessEmitting(DecodableInterface* decodable);
  // Ends the search after `frame` (no token on the next frame, no link into
  // it) with a warning naming the transition id scored NaN.
  void EndOnUndefinedScore(int32_t frame, int32_t label);
  void ProcessNonemitting(float cutoff);
  // Moves the context state along `arc` from `source` into `destination`;
  // lowers *graph_cost by the bonus.
  void ContextStep(const Token* source, const Arc& arc, Token* destination,
                   float* graph_cost, float* bonus, bool* phrase_start,
                   bool* phrase_end) const;

  void PruneActiveTokens(float delta);
  void PruneForwardLinks(int32_t frame, bool* margins_changed,
                         bool* links_pruned, float delta);
  void PruneForwardLinksFinal();
  void PruneTokensForFrame(int32_t frame);
  // Unlinks `link` (after `prev`, or first when prev is null) from the
  // token's list and frees it.
  void DeleteLink(Token* token, ForwardLinkT* prev, ForwardLinkT* link);
  // After pruning that stopped at its bound: removes the frame's links to
  // tokens whose margin is infinite (those PruneTokensForFrame deletes).
  void DropLinksToPrunedTokens(int32_t frame);

  void DeleteForwardLinks(Token* token);
  void DeleteElems(Elem* list);
  void ClearActiveTokens();

  HashList<StateId, Token*> token_hash_;
  std::vector<TokenList> frames_;
  std::vector<Elem*> epsilon_queue_;
  std::vector<float> cutoff_scratch_;
  const FST* graph_;
  bool owns_graph_;
  std::vector<float> frame_offsets_;
  LatticeFasterDecoderConfig options_;
  int32_t num_tokens_ = 0;
  bool no_token_warned_ = false;
  bool finalized_ = false;
  std::unordered_map<Token*, float> final_cost_map_;
  float relative_final_cost_ = 0.0f;
  float best_final_cost_ = 0.0f;
  std::shared_ptr<zelvar::ContextGraph> context_graph_;
  // Tokens and forward links come from these pools, which keep their blocks
  // from frame to frame and from utterance to utterance.
  decoder::ObjectPool<Token> token_pool_;
  decoder::ObjectPool<ForwardLinkT> link_pool_;
};

using LatticeFasterDecoder =
    LatticeFasterDecoderTpl<fst::StdFst, decoder::StdToken>;

}  // namespace kaldi

#endif  // ENGINE_DECODER_LATTICE_FASTER_DECODER_H_
