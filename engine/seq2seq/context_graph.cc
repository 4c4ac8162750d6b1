/*
 * Turns a list of bias phrases into a word-level graph and steps a decoder through it, one word
 * per call. Building splits each phrase into words of the symbol table, lays them out as a loop
 * that leaves the root and returns to it, and determinizes the result; stepping afterwards only
 * reads the graph. The word arcs, epsilon arcs and final weights laid down while building are what
 * stepping reports as bonus, refund and phrase end. The string-vector hash at the end does not
 * touch the graph.
 */
#include "engine/seq2seq/context_graph.h"

#include <cstring>
#include <utility>

#include "base/flags_lite.h"
#include "base/log_lite.h"
#include "base/string_util.h"
#include "engine/fstext/std_algorithms.h"
#include "util/utf8/rune.h"

DECLARE_double(context_score);

namespace zelvar {

void ContextGraph::BuildContextGraph(
    const std::vector<std::string>& contexts,
    const std::shared_ptr<fst::SymbolTable>& symbols) {
  symbols_ = symbols;
  context_score_ = static_cast<float>(FLAGS_context_score);
  start_tag_ = static_cast<int32_t>(symbols_->AddSymbol("<context>"));
  end_tag_ = static_cast<int32_t>(symbols_->AddSymbol("</context>"));
  // The tags are registered before this return, so they have ids even when no phrase is given. The
  // reset also drops a graph left by an earlier build.
  if (contexts.empty()) {
    graph_.reset();
    return;
  }

  fst::StdVectorFst graph;
  // The first state added gets id 0, the number GetNextState falls back to.
  const int root = graph.AddState();
  graph.SetStart(root);
  graph.SetFinal(root, fst::TropicalWeight::One());
  LOG("INFO") << "Contexts count size: " << contexts.size();

  int32_t count = 0;
  for (const std::string& context : contexts) {
    // Length is counted in bytes and before trimming. A phrase skipped here does not use up
    // max_contexts_, whereas one rejected below for an unknown word does.
    if (context.size() > static_cast<size_t>(max_context_length_)) {
      LOG("INFO") << "Skip long context: " << context;
      continue;
    }
    if (++count > max_contexts_) break;
    std::string phrase;
    TrimWhitespaceASCII(context, TRIM_ALL, &phrase);
    std::vector<std::string> words;
    if (!SplitContext(phrase, &words)) {
      LOG("WARNING") << "Ignore unknown word found during compilation.";
      continue;
    }
    // Path root -> q1 -> ... -> q(n-1) -> root; each q_k returns to the root
    // by epsilon, taking back the bonus earned on the way to it.
    int from = root;
    float earned = 0.0f;
    for (size_t k = 0; k < words.size(); ++k) {
      const int label = static_cast<int>(symbols_->Find(words[k]));
      const float bonus = static_cast<float>(util::utflen(words[k].c_str())) *
                          context_score_;
      // With three one-character words and a score of 3, the epsilon arcs of q1 and q2 carry -3
      // and -6. The last word enters the root without a refund, so a finished phrase keeps its 9.
      earned += bonus;
      const bool last = k + 1 == words.size();
      const int to = last ? root : graph.AddState();
      graph.AddArc(from, fst::StdArc(label, label, bonus, to));
      if (!last) graph.AddArc(to, fst::StdArc(0, 0, -earned, root));
      from = to;
    }
  }

  auto determinized = std::make_unique<fst::StdVectorFst>();
  // Phrases with a common beginning share their arcs after this. GetNextState takes the first arc
  // that matches and so relies on a state having one arc per word.
  fst::DeterminizeStd(graph, determinized.get());
  graph_ = std::move(determinized);
}

int ContextGraph::GetNextState(int state, int word, float* score,
                               bool* phrase_start, bool* phrase_end) const {
  if (graph_ == nullptr) return 0;  // built from an empty phrase list
  for (fst::ArcIterator<fst::StdVectorFst> aiter(*graph_, state);
       !aiter.Done(); aiter.Next()) {
    const fst::StdArc& arc = aiter.Value();
    // An epsilon arc does not end the search: its refund stands only if no later arc matches the
    // word, and is overwritten otherwise.
    if (arc.ilabel == 0) {
      *score = arc.weight.Value();
    } else if (arc.ilabel == word) {
      *score = arc.weight.Value();
      if (state == 0) *phrase_start = true;
      // Building makes just the root final, so a final target means that some phrase ends with
      // this word.
      if (graph_->Final(arc.nextstate) == fst::TropicalWeight::One()) {
        *phrase_end = true;
      }
      return arc.nextstate;
    }
  }
  return 0;
}

bool ContextGraph::SplitContext(const std::string& phrase,
                                std::vector<std::string>* words) const {
  std::vector<std::string> chars;
  if (!SplitUTF8String(phrase, &chars)) return false;
  bool complete = true;
  const size_t n = chars.size();
  size_t i = 0;
  while (i < n) {
    bool found = false;
    // The longest candidate is tried first and a choice is not revisited: with the words "ab", "a"
    // and "bc", the phrase "abc" yields "ab" and then fails on "c".
    for (size_t j = n; j > i; --j) {
      std::string candidate;
      for (size_t k = i; k < j; ++k) candidate += chars[k];
      if (symbols_->Find(candidate) != fst::kNoSymbol) {
        words->push_back(std::move(candidate));
        i = j;
        found = true;
        break;
      }
    }
    // Scanning goes on after an unknown character, so each one is logged and `words` still
    // receives the matches that follow.
    if (!found) {
      LOG("WARNING") << chars[i] << " is oov.";
      complete = false;
      ++i;
    }
  }
  return complete;
}

namespace {

inline void Mix(uint32_t& a, uint32_t& b, uint32_t& c) {
  a -= b; a -= c; a ^= (c >> 13);
  b -= c; b -= a; b ^= (a << 8);
  c -= a; c -= b; c ^= (b >> 13);
  a -= b; a -= c; a ^= (c >> 12);
  b -= c; b -= a; b ^= (a << 16);
  c -= a; c -= b; c ^= (b >> 5);
  a -= b; a -= c; a ^= (c >> 3);
  b -= c; b -= a; b ^= (a << 10);
  c -= a; c -= b; c ^= (b >> 15);
}

// A byte taken as a signed 8-bit value, widened to 32 bits.
inline uint32_t Byte(const char* k, size_t i) {
  // Byte 0xc3 becomes 0xffffffc3, so adding it unshifted also changes the upper bytes of the sum.
  // Reading bytes as unsigned would change the hashes of non-ASCII strings.
  return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(k[i])));
}

uint32_t Lookup2(const char* k, size_t length) {
  uint32_t a = 0x9e3779b9u;
  uint32_t b = 0x9e3779b9u;
  uint32_t c = 0xfd12deffu;
  size_t len = length;
  while (len >= 12) {
    a += Byte(k, 0) + (Byte(k, 1) << 8) + (Byte(k, 2) << 16) + (Byte(k, 3) << 24);
    b += Byte(k, 4) + (Byte(k, 5) << 8) + (Byte(k, 6) << 16) + (Byte(k, 7) << 24);
    c += Byte(k, 8) + (Byte(k, 9) << 8) + (Byte(k, 10) << 16) +
         (Byte(k, 11) << 24);
    Mix(a, b, c);
    k += 12;
    len -= 12;
  }
  // The full length goes into the lowest byte of `c` upwards, which is why the tail bytes 9 to 11
  // are shifted by 8, 16 and 24 and not by 0.
  c += static_cast<uint32_t>(length);
  switch (len) {  // every case falls through
    case 11: c += Byte(k, 10) << 24; [[fallthrough]];
    case 10: c += Byte(k, 9) << 16; [[fallthrough]];
    case 9: c += Byte(k, 8) << 8; [[fallthrough]];
    case 8: b += Byte(k, 7) << 24; [[fallthrough]];
    case 7: b += Byte(k, 6) << 16; [[fallthrough]];
    case 6: b += Byte(k, 5) << 8; [[fallthrough]];
    case 5: b += Byte(k, 4); [[fallthrough]];
    case 4: a += Byte(k, 3) << 24; [[fallthrough]];
    case 3: a += Byte(k, 2) << 16; [[fallthrough]];
    case 2: a += Byte(k, 1) << 8; [[fallthrough]];
    case 1: a += Byte(k, 0); [[fallthrough]];
    default: break;
  }
  Mix(a, b, c);
  return c;
}

}  // namespace

// Boundaries between strings leave no trace in the hash, so {"ab", "c"} and {"a", "bc"} collide
// and a container must tell them apart by equality.
size_t StringVectorHasher::operator()(
    const std::vector<std::string>& strings) const {
  std::string joined;
  for (const std::string& s : strings) joined += s;
  return static_cast<size_t>(Lookup2(joined.c_str(), strlen(joined.c_str())));
}

}  // namespace zelvar
