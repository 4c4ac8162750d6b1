// The HMM topology of every phone: for each topology entry its states, the
// pdf classes they emit on their forward and self-loop transitions, and the
// transition probabilities. Read once (text or binary token form, as the
// first member of a transition model) and read-only afterwards.
//
//   HmmTopology topo;
//   topo.Read(is, binary);
//   const HmmTopology::TopologyEntry& entry = topo.TopologyForPhone(phone);
#ifndef ENGINE_HMM_HMM_TOPOLOGY_H_
#define ENGINE_HMM_HMM_TOPOLOGY_H_

#include <cstdint>
#include <istream>
#include <ostream>
#include <utility>
#include <vector>

namespace kaldi {

class HmmTopology {
 public:
  // One state of a phone's HMM. A pdf class of -1 marks a non-emitting
  // state; a transition whose destination is the state itself is its
  // self-loop.
  struct HmmState {
    int32_t forward_pdf_class = -1;
    int32_t self_loop_pdf_class = -1;
    // (destination state, probability), in the order read.
    std::vector<std::pair<int32_t, float>> transitions;

    HmmState() = default;
    explicit HmmState(int32_t pdf_class)
        : forward_pdf_class(pdf_class), self_loop_pdf_class(pdf_class) {}
    HmmState(int32_t forward_pdf_class, int32_t self_loop_pdf_class)
        : forward_pdf_class(forward_pdf_class),
          self_loop_pdf_class(self_loop_pdf_class) {}

    bool operator==(const HmmState& other) const {
      return forward_pdf_class == other.forward_pdf_class &&
             self_loop_pdf_class == other.self_loop_pdf_class &&
             transitions == other.transitions;
    }
  };

  // The states of one entry, indexed by HMM state number from 0; the last
  // one is the non-emitting final state.
  typedef std::vector<HmmState> TopologyEntry;

  // Replaces the content with the topology in the stream, then runs Check.
  // A malformed token ends the process (FATAL line); other errors throw.
  void Read(std::istream& is, bool binary);

  // Writes the single pdf-class form when IsHmm(), else the pair form.
  void Write(std::ostream& os, bool binary) const;

  // Raises an error at the first violated rule of a valid topology; warns
  // about a state whose outgoing probabilities do not sum to about 1.
  void Check() const;

  // True when every state of every phone's entry has equal forward and
  // self-loop pdf classes.
  bool IsHmm() const;

  // The phone's entry; raises an error for a phone that no entry covers.
  const TopologyEntry& TopologyForPhone(int32_t phone) const;

  // 1 + the largest pdf class of the phone's entry.
  int32_t NumPdfClasses(int32_t phone) const;

  // The covered phones, ascending.
  const std::vector<int32_t>& GetPhones() const { return phone_list_; }

 private:
  void ReadText(std::istream& is);
  void ReadBinary(std::istream& is);

  std::vector<int32_t> phone_list_;
  // Entry index per phone id; -1 for a phone that no entry covers.
  std::vector<int32_t> phone_to_entry_;
  std::vector<TopologyEntry> topology_entries_;
};

}  // namespace kaldi

#endif  // ENGINE_HMM_HMM_TOPOLOGY_H_
