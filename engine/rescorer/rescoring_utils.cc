/*
 * Ends the process on a bad history index and inserts phrases into the Aho-Corasick tree.
 * Insertion first checks the labels, the length and the room left without writing, then walks the
 * phrase again to create nodes. It leaves the failure links untouched.
 */
#include "engine/rescorer/rescoring_utils.h"

#include <string>

#include "base/log_lite.h"

namespace zelvar {
namespace internal {

void HistoryIndexOutOfRange() {
  LOG("FATAL") << "Out of range!";
  // A FATAL message ends the process when it is written.
  std::abort();
}

}  // namespace internal

namespace {

std::string PhraseText(const std::vector<uint16_t>& phrase) {
  std::string text = "(";
  for (size_t i = 0; i < phrase.size(); ++i) {
    if (i > 0) text += " ";
    text += std::to_string(phrase[i]);
  }
  return text + ")";
}

}  // namespace

bool AhoCorasickTree::InsertPhrase(const std::vector<uint16_t>& phrase) {
  // Checked before any node is made: a half-inserted phrase would leave
  // prefix nodes whose depths read as matches.
  int shared = 0;
  uint16_t node = 0;
  for (uint16_t label : phrase) {
    if (label >= kLabels) {
      LOG("ERROR") << "Aho-Corasick phrase " << PhraseText(phrase)
                   << " left out: label " << label << " is not below " << kLabels;
      return false;
    }
  }
  if (phrase.size() > 255) {
    LOG("ERROR") << "Aho-Corasick phrase " << PhraseText(phrase) << " left out: "
                 << phrase.size() << " words are more than a depth of 255 holds";
    return false;
  }
  // Counts the leading words that earlier phrases already hold; with 1 8 8 in the tree, 1 8 9
  // shares two nodes and adds one.
  for (uint16_t label : phrase) {
    if (transitions[node][label] == 0) break;
    node = transitions[node][label];
    ++shared;
  }
  const int added = static_cast<int>(phrase.size()) - shared;
  // The root takes id 0 of the 2000, so new ids may run up to 1999.
  if (node_count + added > kMaxNodes - 1) {
    LOG("ERROR") << "Aho-Corasick phrase " << PhraseText(phrase) << " left out: its "
                 << added << " new nodes would take the tree past "
                 << kMaxNodes - 1 << " nodes";
    return false;
  }
  node = 0;
  for (size_t i = 0; i < phrase.size(); ++i) {
    // A reference, so that assigning the new id also writes the parent's edge.
    uint16_t& child = transitions[node][phrase[i]];
    if (child == 0) child = ++node_count;
    node = child;
    depth[node] = static_cast<uint8_t>(i + 1);
  }
  // An empty phrase skips the loop and marks the root.
  end[node] = 1;
  return true;
}

}  // namespace zelvar
