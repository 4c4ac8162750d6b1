/*
 * Maps a phone in its context window, together with a pdf class, to a pdf id by asking a decision
 * tree, and lists which pdfs the phones can reach. Queries are events, lists of (key, value)
 * sorted by key, where key -1 holds the pdf class and keys from 0 up hold window positions.
 * Compute fills in the whole window and gets one answer; the GetPdfInfo overloads leave positions
 * out and collect the answers of all contexts that fit. All of these queries need a tree, set by
 * the constructor or by Read.
 */
#include "engine/tree/context-dep.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string>

#include "util/io-funcs.h"
#include "util/kaldi-error.h"

namespace kaldi {

// `phoneseq` must hold at least context_width_ phones, as its size is not checked. With width 3,
// phones {5, 7, 9} and class 0, the event is (-1, 0), (0, 5), (1, 7), (2, 9), already in key
// order.
bool ContextDependency::Compute(const std::vector<int32_t>& phoneseq,
                                int32_t pdf_class, int32_t* pdf_id) const {
  EventType event;
  event.reserve(context_width_ + 1);
  event.emplace_back(-1, pdf_class);
  for (int32_t i = 0; i < context_width_; ++i) {
    event.emplace_back(i, phoneseq[i]);
  }
  return pdf_map_->Map(event, pdf_id);
}

int32_t ContextDependency::NumPdfs() const {
  if (pdf_map_ == nullptr) return 0;
  // Pdf ids count from 0, so a highest answer of 9 means 10 pdfs. A negative maximum is reported
  // as no pdfs.
  const int32_t num_pdfs = pdf_map_->MaxResult() + 1;
  return num_pdfs < 0 ? 0 : num_pdfs;
}

// The caller owns the returned object, which gets its own copy of the tree.
ContextDependencyInterface* ContextDependency::Copy() const {
  return new ContextDependency(
      context_width_, central_position_,
      pdf_map_ == nullptr ? nullptr : pdf_map_->Copy());
}

// Read expects these tokens and values in exactly this order, so the two must change together.
void ContextDependency::Write(std::ostream& os, bool binary) const {
  WriteToken(os, binary, "ContextDependency");
  WriteBasicType(os, binary, context_width_);
  WriteBasicType(os, binary, central_position_);
  WriteToken(os, binary, "ToPdf");
  EventMap::Write(os, binary, pdf_map_.get());
  WriteToken(os, binary, "EndContextDependency");
}

void ContextDependency::Read(std::istream& is, bool binary) {
  // The old tree goes first and the new one is stored only after the end token has been read. A
  // read that throws midway therefore leaves no tree, though width and position may already be
  // overwritten.
  pdf_map_.reset();
  ExpectToken(is, binary, "ContextDependency");
  ReadBasicType(is, binary, &context_width_);
  ReadBasicType(is, binary, &central_position_);
  std::string token;
  ReadToken(is, binary, &token);
  if (token == "ToLength") {
    // An old section that this system has no use for.
    std::unique_ptr<EventMap> to_length(EventMap::Read(is, binary));
    ReadToken(is, binary, &token);
  }
  if (token != "ToPdf") {
    KALDI_ERR << "Got unexpected token " << token
              << " reading context-dependency object.";
  }
  std::unique_ptr<EventMap> pdf_map(EventMap::Read(is, binary));
  ExpectToken(is, binary, "EndContextDependency");
  pdf_map_ = std::move(pdf_map);
}

void ContextDependency::GetPdfInfo(
    const std::vector<int32_t>& phones,
    const std::vector<int32_t>& num_pdf_classes,
    std::vector<std::vector<std::pair<int32_t, int32_t>>>* pdf_info) const {
  pdf_info->clear();
  pdf_info->resize(NumPdfs());
  for (int32_t phone : phones) {
    for (int32_t pdf_class = 0; pdf_class < num_pdf_classes[phone];
         ++pdf_class) {
      // Only the class and the central phone are given, so MultiMap returns the pdfs of every left
      // and right context.
      const EventType event = {{-1, pdf_class}, {central_position_, phone}};
      std::vector<EventAnswerType> pdfs;
      pdf_map_->MultiMap(event, &pdfs);
      // Several contexts can lead to the same pdf; without this the pair would be listed more than
      // once under it.
      SortAndUniq(&pdfs);
      if (pdfs.empty()) {
        KALDI_WARN << "ContextDependency::GetPdfInfo, no pdfs returned for "
                      "position "
                   << pdf_class << " of phone " << phone
                   << ".   Continuing but this is a serious error.";
      }
      for (EventAnswerType pdf : pdfs) {
        (*pdf_info)[pdf].emplace_back(phone, pdf_class);
      }
    }
  }
  for (auto& list : *pdf_info) std::sort(list.begin(), list.end());
}

// Fills pdf_info[phone][j] with the sorted (forward pdf, self-loop pdf) pairs that can occur
// together for the j-th class pair of that phone. The outer vector is indexed by phone id: phones
// {2, 5} give 6 entries, of which 0, 1, 3 and 4 stay empty.
void ContextDependency::GetPdfInfo(
    const std::vector<int32_t>& phones,
    const std::vector<std::vector<std::pair<int32_t, int32_t>>>&
        pdf_class_pairs,
    std::vector<std::vector<std::vector<std::pair<int32_t, int32_t>>>>*
        pdf_info) const {
  pdf_info->clear();
  if (phones.empty()) return;
  pdf_info->resize(
      static_cast<size_t>(*std::max_element(phones.begin(), phones.end())) + 1);
  // -1 marks a window position as not yet fixed; only the centre is set before the search starts.
  std::vector<int32_t> window(context_width_, -1);
  for (int32_t phone : phones) {
    const auto& class_pairs = pdf_class_pairs[phone];
    (*pdf_info)[phone].resize(class_pairs.size());
    for (size_t j = 0; j < class_pairs.size(); ++j) {
      window[central_position_] = phone;
      std::unordered_set<std::pair<int32_t, int32_t>, PairHasher<int32_t>>
          pairs;
      // The class pair holds the forward class first, but EnumeratePairs takes the self-loop class
      // first, hence second before first.
      EnumeratePairs(phones, class_pairs[j].second, class_pairs[j].first,
                     window, &pairs);
      auto& out = (*pdf_info)[phone][j];
      out.assign(pairs.begin(), pairs.end());
      std::sort(out.begin(), out.end());
    }
  }
}

// Adds to `pairs` each pair of pdfs that one and the same context can give, fixing one more window
// position per level of recursion until at least one side has a single answer. The set absorbs
// pairs reached through several contexts.
void ContextDependency::EnumeratePairs(
    const std::vector<int32_t>& phones, int32_t self_loop_pdf_class,
    int32_t forward_pdf_class, const std::vector<int32_t>& window,
    std::unordered_set<std::pair<int32_t, int32_t>, PairHasher<int32_t>>* pairs)
    const {
  EventType context;
  for (int32_t i = 0; i < context_width_; ++i) {
    if (window[i] >= 0) context.emplace_back(i, window[i]);
  }
  // Key -1 sorts before every window position.
  EventType forward_event = {{-1, forward_pdf_class}};
  forward_event.insert(forward_event.end(), context.begin(), context.end());
  EventType self_loop_event = {{-1, self_loop_pdf_class}};
  self_loop_event.insert(self_loop_event.end(), context.begin(), context.end());
  std::vector<EventAnswerType> forward_pdfs, self_loop_pdfs;
  pdf_map_->MultiMap(forward_event, &forward_pdfs);
  pdf_map_->MultiMap(self_loop_event, &self_loop_pdfs);
  SortAndUniq(&forward_pdfs);
  SortAndUniq(&self_loop_pdfs);
  // Refining a window only narrows its answers: with one list empty no
  // context below this one has a pair.
  if (forward_pdfs.empty() || self_loop_pdfs.empty()) return;
  // With one side down to a single pdf, each pdf of the other side occurs with it, so the product
  // is exact. With {1, 2} and {3, 4} it could invent pairs: perhaps only (1, 3) and (2, 4) share a
  // context.
  if (forward_pdfs.size() == 1 || self_loop_pdfs.size() == 1) {
    for (int32_t forward_pdf : forward_pdfs) {
      for (int32_t self_loop_pdf : self_loop_pdfs) {
        pairs->emplace(forward_pdf, self_loop_pdf);
      }
    }
    return;
  }
  // The unset position nearest the centre, the lowest index on ties.
  int32_t position = -1;
  int32_t best_distance = std::numeric_limits<int32_t>::max();
  for (int32_t i = 0; i < context_width_; ++i) {
    if (window[i] != -1) continue;
    const int32_t distance = std::abs(central_position_ - i);
    // For width 3 and centre 1, positions 0 and 2 are both at distance 1; the strict comparison
    // keeps 0, and 2 follows one level down.
    if (distance < best_distance) {
      best_distance = distance;
      position = i;
    }
  }
  // KALDI_ERR throws, so the index -1 is not used below.
  if (position == -1) {
    KALDI_ERR << "ContextDependency::EnumeratePairs, the pdfs of phone "
              << window[central_position_] << " with forward pdf class "
              << forward_pdf_class << " and self-loop pdf class "
              << self_loop_pdf_class
              << " are still ambiguous with every window position set (does "
                 "the tree ask about a key outside the window?)";
  }
  std::vector<int32_t> refined = window;
  // Value 0 is tried besides the listed phones; Kaldi uses it for positions beyond the ends of an
  // utterance.
  refined[position] = 0;
  EnumeratePairs(phones, self_loop_pdf_class, forward_pdf_class, refined,
                 pairs);
  for (int32_t phone : phones) {
    refined[position] = phone;
    EnumeratePairs(phones, self_loop_pdf_class, forward_pdf_class, refined,
                   pairs);
  }
}

}  // namespace kaldi
