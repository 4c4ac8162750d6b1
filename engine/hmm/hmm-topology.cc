/*
 * Reads, checks, writes and queries the table that maps phones to shared HMM entries. Read
 * consumes the opening token, hands the rest to ReadText or ReadBinary and finishes with Check, so
 * a Read that returns normally leaves an object that passed the rules. Three members carry
 * everything: the phone list, a map from phone id to entry index, and the entries. Queries go from
 * the phone through the map to an entry; IsHmm and NumPdfClasses reach their states by way of
 * TopologyForPhone. Write asks IsHmm which of two layouts to use, and both readers accept both
 * layouts.
 */
#include "engine/hmm/hmm-topology.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "util/io-funcs.h"
#include "util/kaldi-error.h"

// Messages of the reader and of Check carry the public function's name, also
// where the work is done by a private helper.
#define TOPOLOGY_ERR(func) \
  ::kaldi::KaldiErrorMessage(func, __FILE__, __LINE__).stream()
#define TOPOLOGY_WARN(func) \
  ::kaldi::KaldiWarnMessage(func, __FILE__, __LINE__).stream()

namespace kaldi {
namespace {

// Parses a whole token as a decimal int32 (an optional sign allowed).
bool ParseInt32(const std::string& token, int32_t* out) {
  // strtoll skips leading white space by itself, so a token that starts with a space has to be
  // refused here. An empty token holds no digits and is refused too.
  if (token.empty() || std::isspace(static_cast<unsigned char>(token[0]))) {
    return false;
  }
  const char* begin = token.c_str();
  char* end = nullptr;
  // strtoll reports overflow through errno but does not reset it, so a value left by an earlier
  // call would look like an overflow.
  errno = 0;
  const long long value = std::strtoll(begin, &end, 10);
  // The end pointer must reach the end of the token, so 2x fails although 2 was parsed. 3000000000
  // fits a long long but exceeds the int32 maximum 2147483647, which the range comparison catches.
  // On failure the output keeps its value.
  if (end != begin + token.size() || errno == ERANGE ||
      value < std::numeric_limits<int32_t>::min() ||
      value > std::numeric_limits<int32_t>::max()) {
    return false;
  }
  *out = static_cast<int32_t>(value);
  return true;
}

// One white-space-delimited token of the text form; a stream without one is
// a read error (the outer loop, which may meet the end of the stream, reads
// its tokens itself).
std::string ReadTextToken(std::istream& is) {
  std::string token;
  if (!(is >> token)) {
    TOPOLOGY_ERR("Read") << "Reading HmmTopology object, unexpected end of "
                            "file.";
  }
  return token;
}

// A count of the binary form; negative counts are refused. Elements are then
// read one by one, so a false count fails on the short read.
int32_t ReadCount(std::istream& is, const char* what) {
  int32_t n = 0;
  ReadBasicType(is, true, &n);
  // Refused at once, because a loop bounded by a negative count would run zero times and take the
  // element for an empty one.
  if (n < 0) {
    TOPOLOGY_ERR("Read") << "Reading HmmTopology object, negative " << what
                         << " " << n;
  }
  return n;
}

}  // namespace

void HmmTopology::Read(std::istream& is, bool binary) {
  ExpectToken(is, binary, "<Topology>");
  if (binary) {
    ReadBinary(is);
  } else {
    ReadText(is);
  }
  // The readers test only what they need for parsing and leave destinations, probabilities and pdf
  // class numbering to this call. They fill the members as they go, so after an error the object
  // may hold partial content.
  Check();
}

void HmmTopology::ReadText(std::istream& is) {
  // The loop below appends to these, so leftovers of an earlier Read would make its phones look
  // like duplicates.
  phone_list_.clear();
  phone_to_entry_.clear();
  topology_entries_.clear();
  std::string token;
  // The end of the stream is accepted only here, between entries, which makes the closing token
  // optional in text. Inside an entry it is an error.
  while (is >> token) {
    if (token == "</Topology>") break;
    if (token != "<TopologyEntry>") {
      TOPOLOGY_ERR("Read") << "Reading HmmTopology object, expected "
                              "</Topology> or <TopologyEntry>, got "
                           << token;
    }
    ExpectToken(is, false, "<ForPhones>");
    std::vector<int32_t> phones;
    while (true) {
      std::string s;
      if (!(is >> s)) {
        TOPOLOGY_ERR("Read") << "Reading HmmTopology object, unexpected end "
                                "of file while expecting phones.";
      }
      if (s == "</ForPhones>") break;
      int32_t phone = 0;
      if (!ParseInt32(s, &phone)) {
        TOPOLOGY_ERR("Read") << "Reading HmmTopology object, expected "
                                "integer, got instead "
                             << s;
      }
      // Phone ids index phone_to_entry_.
      if (phone < 0) {
        TOPOLOGY_ERR("Read") << "Reading HmmTopology object, negative phone "
                                "id "
                             << phone;
      }
      phones.push_back(phone);
    }

    TopologyEntry entry;
    token = ReadTextToken(is);
    while (token != "</TopologyEntry>") {
      if (token != "<State>") {
        TOPOLOGY_ERR("Read") << "Expected </TopologyEntry> or <State>, got "
                                "instead "
                             << token;
      }
      int32_t state = 0;
      ReadBasicType(is, false, &state);
      // The size so far is the index the next state gets, so the numbers must run 0, 1, 2.
      // Transitions name states by these numbers; a gap would make them point at the wrong
      // element.
      if (state != static_cast<int32_t>(entry.size())) {
        TOPOLOGY_ERR("Read") << "States are expected to be in order from "
                                "zero, expected "
                             << entry.size() << ", got " << state;
      }
      // From here on token is one word of lookahead: each branch reads past what it used, so the
      // next comparison sees the first word not yet consumed.
      token = ReadTextToken(is);
      HmmState hmm_state;  // non-emitting unless a pdf class follows
      if (token == "<PdfClass>") {
        int32_t pdf_class = 0;
        ReadBasicType(is, false, &pdf_class);
        hmm_state = HmmState(pdf_class);
        token = ReadTextToken(is);
        // Gets its own message here; otherwise it would reach the test for the state's closing
        // token and be reported as merely unexpected.
        if (token == "<SelfLoopPdfClass>") {
          TOPOLOGY_ERR("Read") << "pdf classes should be defined using "
                                  "<PdfClass> or "
                                  "<ForwardPdfClass>/<SelfLoopPdfClass> pair";
        }
      } else if (token == "<ForwardPdfClass>") {
        int32_t forward = 0, self_loop = 0;
        ReadBasicType(is, false, &forward);
        ReadTextToken(is);  // "<SelfLoopPdfClass>", not compared
        ReadBasicType(is, false, &self_loop);
        hmm_state = HmmState(forward, self_loop);
        token = ReadTextToken(is);
      }
      // Destinations are stored unchecked, since a forward transition can name a state that has
      // not been read yet. Check tests them once everything is in place.
      while (token == "<Transition>") {
        int32_t dest = 0;
        float prob = 0.0f;
        ReadBasicType(is, false, &dest);
        ReadBasicType(is, false, &prob);
        hmm_state.transitions.emplace_back(dest, prob);
        token = ReadTextToken(is);
      }
      if (token == "<Final>") {
        TOPOLOGY_ERR("Read") << "You are trying to read old-format topology "
                                "with new Kaldi.";
      }
      if (token != "</State>") {
        TOPOLOGY_ERR("Read")
            << "Reading HmmTopology,  unexpected token " << token;
      }
      entry.push_back(hmm_state);
      token = ReadTextToken(is);
    }

    const int32_t entry_index = static_cast<int32_t>(topology_entries_.size());
    topology_entries_.push_back(entry);
    for (size_t i = 0; i < phones.size(); ++i) {
      const int32_t phone = phones[i];
      if (static_cast<size_t>(phone) >= phone_to_entry_.size()) {
        // Grows the map just far enough and fills the new slots with -1. Phones 1 and 2 in entry 0
        // and phone 4 in entry 1 give -1, 0, 0, -1, 1.
        phone_to_entry_.resize(static_cast<size_t>(phone) + 1, -1);
      }
      // The slot is written in this same loop, so a phone repeated within one list is caught just
      // like one claimed by an earlier entry.
      if (phone_to_entry_[phone] != -1) {
        TOPOLOGY_ERR("Read") << "Phone with index " << i
                             << " appears in multiple topology entries.";
      }
      phone_to_entry_[phone] = entry_index;
      phone_list_.push_back(phone);
    }
  }
  // Phones were appended in file order, entry by entry, while GetPhones promises ascending order.
  std::sort(phone_list_.begin(), phone_list_.end());
}

void HmmTopology::ReadBinary(std::istream& is) {
  // The sequence of reads must mirror the binary branch of Write. Both vectors are taken as
  // stored; Check compares them afterwards.
  ReadIntegerVector(is, true, &phone_list_);
  ReadIntegerVector(is, true, &phone_to_entry_);
  // The entry count, or the pair-form marker -1 and then the entry count.
  bool pair_form = false;
  int32_t num_entries = 0;
  ReadBasicType(is, true, &num_entries);
  // A real count cannot be negative, so the marker is unambiguous: -1 then 2 means two entries in
  // pair form, a plain 2 means two entries with one class per state.
  if (num_entries == -1) {
    pair_form = true;
    ReadBasicType(is, true, &num_entries);
  }
  if (num_entries < 0) {
    TOPOLOGY_ERR("Read") << "Reading HmmTopology object, negative number of "
                            "entries "
                         << num_entries;
  }
  topology_entries_.clear();
  for (int32_t e = 0; e < num_entries; ++e) {
    TopologyEntry entry;
    const int32_t num_states = ReadCount(is, "number of states");
    for (int32_t j = 0; j < num_states; ++j) {
      HmmState state;
      ReadBasicType(is, true, &state.forward_pdf_class);
      if (pair_form) {
        ReadBasicType(is, true, &state.self_loop_pdf_class);
      } else {
        state.self_loop_pdf_class = state.forward_pdf_class;
      }
      const int32_t num_transitions = ReadCount(is, "number of transitions");
      for (int32_t t = 0; t < num_transitions; ++t) {
        int32_t dest = 0;
        float prob = 0.0f;
        ReadBasicType(is, true, &dest);
        ReadBasicType(is, true, &prob);
        state.transitions.emplace_back(dest, prob);
      }
      entry.push_back(std::move(state));
    }
    topology_entries_.push_back(std::move(entry));
  }
  ExpectToken(is, true, "</Topology>");
}

void HmmTopology::Write(std::ostream& os, bool binary) const {
  // Decided once for the whole object, because the binary marker precedes the entries. A single
  // state with two different classes puts all states in pair form.
  const bool is_hmm = IsHmm();
  WriteToken(os, binary, "<Topology>");
  if (binary) {
    WriteIntegerVector(os, true, phone_list_);
    WriteIntegerVector(os, true, phone_to_entry_);
    if (!is_hmm) WriteBasicType(os, true, static_cast<int32_t>(-1));
    WriteBasicType(os, true, static_cast<int32_t>(topology_entries_.size()));
    for (const TopologyEntry& entry : topology_entries_) {
      WriteBasicType(os, true, static_cast<int32_t>(entry.size()));
      for (const HmmState& state : entry) {
        WriteBasicType(os, true, state.forward_pdf_class);
        if (!is_hmm) WriteBasicType(os, true, state.self_loop_pdf_class);
        WriteBasicType(os, true,
                       static_cast<int32_t>(state.transitions.size()));
        for (const auto& transition : state.transitions) {
          WriteBasicType(os, true, transition.first);
          WriteBasicType(os, true, transition.second);
        }
      }
    }
  } else {
    os << "\n";
    for (size_t e = 0; e < topology_entries_.size(); ++e) {
      WriteToken(os, false, "<TopologyEntry>");
      os << "\n";
      WriteToken(os, false, "<ForPhones>");
      os << "\n";
      // Scanning the phone list gives each entry's phones in list order, so phones read from text
      // as 2 1 are written as 1 2.
      for (int32_t phone : phone_list_) {
        if (phone_to_entry_[phone] == static_cast<int32_t>(e)) {
          WriteBasicType(os, false, phone);
        }
      }
      os << "\n";
      WriteToken(os, false, "</ForPhones>");
      os << "\n";
      const TopologyEntry& entry = topology_entries_[e];
      for (size_t j = 0; j < entry.size(); ++j) {
        const HmmState& state = entry[j];
        WriteToken(os, false, "<State>");
        WriteBasicType(os, false, static_cast<int32_t>(j));
        // A non-emitting state gets no class token; ReadText then leaves the default -1 in both
        // classes.
        if (state.forward_pdf_class != -1) {
          if (is_hmm) {
            WriteToken(os, false, "<PdfClass>");
            WriteBasicType(os, false, state.forward_pdf_class);
          } else {
            WriteToken(os, false, "<ForwardPdfClass>");
            WriteBasicType(os, false, state.forward_pdf_class);
            WriteToken(os, false, "<SelfLoopPdfClass>");
            WriteBasicType(os, false, state.self_loop_pdf_class);
          }
        }
        for (const auto& transition : state.transitions) {
          WriteToken(os, false, "<Transition>");
          WriteBasicType(os, false, transition.first);
          WriteBasicType(os, false, transition.second);
        }
        WriteToken(os, false, "</State>");
        os << "\n";
      }
      WriteToken(os, false, "</TopologyEntry>");
      os << "\n";
    }
  }
  WriteToken(os, binary, "</Topology>");
  if (!binary) os << "\n";
}

void HmmTopology::Check() const {
  if (topology_entries_.empty() || phone_list_.empty() ||
      phone_to_entry_.empty()) {
    TOPOLOGY_ERR("Check") << "HmmTopology::Check(), empty object.";
  }
  std::vector<bool> is_used(topology_entries_.size(), false);
  for (int32_t phone : phone_list_) {
    // The phone is bounded first because it indexes the map. The cast turns an entry index of -1
    // into 4294967295, so one comparison rejects both uncovered phones and indexes past the
    // entries.
    if (phone < 0 || static_cast<size_t>(phone) >= phone_to_entry_.size() ||
        static_cast<uint32_t>(phone_to_entry_[phone]) >=
            topology_entries_.size()) {
      TOPOLOGY_ERR("Check") << "HmmTopology::Check(), phone has no valid "
                               "index.";
    }
    is_used[phone_to_entry_[phone]] = true;
  }
  for (size_t e = 0; e < topology_entries_.size(); ++e) {
    const TopologyEntry& entry = topology_entries_[e];
    if (!is_used[e]) {
      TOPOLOGY_ERR("Check") << "HmmTopoloy::Check(), entry with no "
                               "corresponding phones.";
    }
    const int32_t num_states = static_cast<int32_t>(entry.size());
    // Also covers an entry without states, which the calls to back() below rely on.
    if (num_states < 2) {
      TOPOLOGY_ERR("Check") << "HmmTopology::Check(), cannot only have one "
                               "state (i.e., must have at least one emitting "
                               "state).";
    }
    if (!entry.back().transitions.empty()) {
      TOPOLOGY_ERR("Check") << "HmmTopology::Check(), last state must have no "
                               "transitions.";
    }
    if (entry.back().forward_pdf_class != -1) {
      TOPOLOGY_ERR("Check") << "HmmTopology::Check(), last state must not be "
                               "emitting.";
    }
    std::vector<bool> has_input(num_states, false);
    std::vector<int32_t> pdf_classes;
    for (int32_t j = 0; j < num_states; ++j) {
      const HmmState& state = entry[j];
      const bool emitting = state.forward_pdf_class != -1;
      if (emitting) {
        // Both classes count towards the numbering rule, so one state with classes 0 and 1 can
        // satisfy it alone. An emitting state with self-loop class -1 fails it, as the smallest
        // class is then not 0.
        pdf_classes.push_back(state.forward_pdf_class);
        pdf_classes.push_back(state.self_loop_pdf_class);
      }
      std::vector<bool> seen_dest(num_states, false);
      float total = 0.0f;
      for (const auto& transition : state.transitions) {
        const int32_t dest = transition.first;
        total += transition.second;
        if (transition.second <= 0.0f) {
          TOPOLOGY_ERR("Check") << "HmmTopology::Check(), negative or zero "
                                   "transition prob.";
        }
        if (!emitting && dest == num_states - 1) {
          TOPOLOGY_ERR("Check")
              << "We do not allow any state to be nonemitting and have a "
                 "transition to the final-state (this would stop the "
                 "SplitToPhones function from identifying the last state of "
                 "a phone.";
        }
        // Has to precede the two vector accesses below, which use the destination as an index.
        if (dest < 0 || dest >= num_states) {
          TOPOLOGY_ERR("Check")
              << "HmmTopology::Check(), invalid dest state " << dest;
        }
        if (seen_dest[dest]) {
          TOPOLOGY_ERR("Check") << "HmmTopology::Check(), duplicate "
                                   "transition found.";
        }
        seen_dest[dest] = true;
        has_input[dest] = true;
      }
      // The last state is exempt, since it has no transitions and sums to 0. A sum of 0.995 is
      // within the tolerance, 0.98 gives the warning.
      if (j + 1 < num_states && std::fabs(total - 1.0f) > 0.01f) {
        TOPOLOGY_WARN("Check")
            << "Total probability for state " << j << " in topology entry is "
            << static_cast<double>(total);
      }
    }
    for (int32_t j = 1; j < num_states; ++j) {
      if (!has_input[j]) {
        TOPOLOGY_ERR("Check") << "HmmTopology::Check, state " << j
                              << " has no input transitions.";
      }
    }
    std::sort(pdf_classes.begin(), pdf_classes.end());
    pdf_classes.erase(std::unique(pdf_classes.begin(), pdf_classes.end()),
                      pdf_classes.end());
    // Distinct sorted integers starting at 0 are contiguous exactly when the last equals their
    // count minus one: 0, 1, 2 ends at 2 as required, while 0, 2 would have to end at 1. An empty
    // list means that no state emits.
    if (pdf_classes.empty() || pdf_classes.front() != 0 ||
        pdf_classes.back() != static_cast<int32_t>(pdf_classes.size()) - 1) {
      TOPOLOGY_ERR("Check") << "HmmTopology::Check(), pdf_classes are "
                               "expected to be contiguous and start from "
                               "zero.";
    }
  }
}

bool HmmTopology::IsHmm() const {
  for (int32_t phone : phone_list_) {
    // Goes by phone, so a shared entry is compared once per phone. After Check each entry has a
    // phone and none is missed. Non-emitting states compare -1 with -1.
    for (const HmmState& state : TopologyForPhone(phone)) {
      if (state.forward_pdf_class != state.self_loop_pdf_class) return false;
    }
  }
  return true;
}

// Returns a reference into the stored entries: phones of one entry get the same object, and a
// later Read on this topology invalidates it.
const HmmTopology::TopologyEntry& HmmTopology::TopologyForPhone(
    int32_t phone) const {
  // An entry index outside the entries (possible only in a binary file that
  // maps a phone outside its phone list) counts as not covered.
  if (phone < 0 || static_cast<size_t>(phone) >= phone_to_entry_.size() ||
      static_cast<uint32_t>(phone_to_entry_[phone]) >=
          topology_entries_.size()) {
    KALDI_ERR << "TopologyForPhone(), phone " << phone << " not covered.";
  }
  return topology_entries_[phone_to_entry_[phone]];
}

int32_t HmmTopology::NumPdfClasses(int32_t phone) const {
  // Starting at 0 keeps the -1 of non-emitting states out of the result. Classes 0, 1, 2 and a
  // final -1 give 3. Since Check requires contiguous classes from 0, this is also the number of
  // distinct classes.
  int32_t max_pdf_class = 0;
  for (const HmmState& state : TopologyForPhone(phone)) {
    max_pdf_class = std::max(max_pdf_class, state.forward_pdf_class);
    max_pdf_class = std::max(max_pdf_class, state.self_loop_pdf_class);
  }
  return max_pdf_class + 1;
}

}  // namespace kaldi
