#include "engine/fstext/lookahead_fst_io.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "engine/fstext/fst_for_test.h"
#include "engine/fstext/fst_io.h"
#include "engine/fstext/lookahead_fst_for_test.h"
#include "engine/fstext/std_algorithms.h"

namespace zelvar {
namespace {

// A small CLG-like transducer: phone sequences in, words out, the word on
// the first arc of each pronunciation, epsilons elsewhere, a loop back to
// the start after each word.
fst::StdVectorFst Lexicon() {
  const struct {
    int word;
    std::vector<int> phones;
  } entries[] = {{1, {1, 2}}, {2, {1, 3, 4}}, {3, {5}}, {4, {2, 2, 5}}};
  fst::StdVectorFst f;
  const int start = f.AddState();
  f.SetStart(start);
  f.SetFinal(start, 0.0);
  for (const auto& e : entries) {
    int from = start;
    for (size_t i = 0; i < e.phones.size(); ++i) {
      const bool last = i + 1 == e.phones.size();
      const int to = last ? start : f.AddState();
      f.AddArc(from, fst::StdArc(e.phones[i], i == 0 ? e.word : 0,
                                 0.25 * (e.word + i), to));
      from = to;
    }
  }
  fst::ArcSort(&f, fst::OLabelCompare<fst::StdArc>());
  return f;
}

std::unique_ptr<fst::StdFst> ReadBytes(const std::string& bytes,
                                       std::string* log = nullptr) {
  std::istringstream in(bytes);
  testing::internal::CaptureStderr();
  std::unique_ptr<fst::StdFst> result =
      ReadFst<fst::StdArc>(in, fst::FstReadOptions("la.fst"));
  const std::string err = testing::internal::GetCapturedStderr();
  if (log != nullptr) *log = err;
  return result;
}

using Reachability = fst::LabelReachableData<int>;

// The relabelling table is compared only where the data keep it (asking
// for a table that was not kept is a library error).
void ExpectSameReachability(const Reachability* a, const Reachability* b,
                            bool with_table = false) {
  ASSERT_EQ(a == nullptr, b == nullptr);
  if (a == nullptr) return;
  EXPECT_EQ(a->ReachInput(), b->ReachInput());
  EXPECT_EQ(a->FinalLabel(), b->FinalLabel());
  if (with_table) {
    EXPECT_EQ(*a->Label2Index(), *b->Label2Index());
  }
  ASSERT_EQ(a->NumIntervalSets(), b->NumIntervalSets());
  for (int s = 0; s < a->NumIntervalSets(); ++s) {
    EXPECT_TRUE(a->GetIntervalSet(s) == b->GetIntervalSet(s)) << s;
  }
}

template <class LookAheadFst, bool label_data>
void ExpectRoundTrip() {
  const LookAheadFst converted(Lexicon());
  const std::string bytes = fst_test::NarrowLookAheadFile(converted);
  const std::unique_ptr<fst::StdFst> back = ReadBytes(bytes);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->Type(), converted.Type());
  EXPECT_TRUE(fst::Equal(*back, converted));
  const auto* typed = dynamic_cast<const LookAheadFst*>(back.get());
  ASSERT_NE(typed, nullptr);
  if constexpr (label_data) {
    ExpectSameReachability(converted.GetAddOn()->First(),
                           typed->GetAddOn()->First());
    ExpectSameReachability(converted.GetAddOn()->Second(),
                           typed->GetAddOn()->Second());
  }
}

TEST(LookAheadFileTest, EachTypeReadsBackAsTheConvertedFst) {
  ExpectRoundTrip<fst::StdArcLookAheadFst, false>();
  ExpectRoundTrip<fst::StdILabelLookAheadFst, true>();
  ExpectRoundTrip<fst::StdOLabelLookAheadFst, true>();
}

// The output-label look-ahead FST of the lexicon with reachability data
// that keep their relabelling table (the library's conversion drops it), so
// that a grammar can be relabelled from the FST read back.
fst::StdOLabelLookAheadFst KeepingTable(const fst::StdVectorFst& lexicon) {
  const fst::StdConstFst source(lexicon);
  fst::LabelReachable<fst::StdArc> reachable(source, false, nullptr, true);
  return fst::StdOLabelLookAheadFst(
      source, std::make_shared<fst::AddOnPair<Reachability, Reachability>>(
                  nullptr, reachable.GetSharedData()));
}

TEST(LookAheadFileTest, NoLabelKeyOfTheRelabellingTableIsStoredAs65535) {
  // The table's key for the final states is the library's no-label.
  const fst::StdOLabelLookAheadFst converted = KeepingTable(Lexicon());
  const Reachability* table_data = converted.GetAddOn()->Second();
  ASSERT_NE(table_data, nullptr);
  ASSERT_EQ(table_data->Label2Index()->count(fst::kNoLabel), 1u);
  const std::string bytes = fst_test::NarrowLookAheadFile(converted);
  // No other field of this small graph holds 65535.
  EXPECT_NE(bytes.find(std::string("\xff\xff", 2)), std::string::npos);
  const auto back = ReadBytes(bytes);
  const auto* typed =
      dynamic_cast<const fst::StdOLabelLookAheadFst*>(back.get());
  ASSERT_NE(typed, nullptr);
  ExpectSameReachability(table_data, typed->GetAddOn()->Second(), true);
  EXPECT_TRUE(fst::Equal(*typed, converted));
}

TEST(LookAheadFileTest, ComposesAsThePlainCompositionOfTheOriginals) {
  const fst::StdVectorFst lexicon = Lexicon();
  // A grammar over the words: 1 2* (3 | 4).
  fst::StdVectorFst grammar;
  for (int s = 0; s < 3; ++s) grammar.AddState();
  grammar.SetStart(0);
  grammar.AddArc(0, fst::StdArc(1, 1, 0.5, 1));
  grammar.AddArc(1, fst::StdArc(2, 2, 1.0, 1));
  grammar.AddArc(1, fst::StdArc(3, 3, 0.75, 2));
  grammar.AddArc(1, fst::StdArc(4, 4, 1.5, 2));
  grammar.SetFinal(2, 0.125);

  const auto back =
      ReadBytes(fst_test::NarrowLookAheadFile(KeepingTable(lexicon)));
  const auto* lookahead =
      dynamic_cast<const fst::StdOLabelLookAheadFst*>(back.get());
  ASSERT_NE(lookahead, nullptr);
  fst::StdVectorFst relabelled = grammar;
  fst::LabelLookAheadRelabeler<fst::StdArc>::Relabel(&relabelled, *lookahead,
                                                     true);
  fst::ArcSort(&relabelled, fst::ILabelCompare<fst::StdArc>());
  const fst::StdVectorFst composed(
      fst::ComposeFst<fst::StdArc>(*lookahead, relabelled));

  fst::StdVectorFst sorted_grammar = grammar;
  fst::ArcSort(&sorted_grammar, fst::ILabelCompare<fst::StdArc>());
  fst::StdVectorFst plain;
  fst::ComposeStd(lexicon, sorted_grammar, &plain);
  ASSERT_GT(plain.NumStates(), 0);
  // The look-ahead filters push weights through the library's fast log
  // accumulator, which is approximate: about 1e-4 per word on a path.
  EXPECT_TRUE(zelvar::fst_test::RandEquivalent<fst::StdArc>(composed, plain,
                                                            200, 1e-2, 7, 20));
}

TEST(LookAheadFileTest, BrokenFilesReadToNullNamingTheSource) {
  const std::string whole = fst_test::NarrowLookAheadFile(
      fst::StdOLabelLookAheadFst(Lexicon()));
  const size_t header =
      fst_test::HeaderBytes("olabel_lookahead", "standard", 0, 0, 0, 0, 0, 0)
          .size();
  std::string bad_magic = whole;
  bad_magic[header] ^= 1;
  const struct {
    const char* what;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"wrong magic number", bad_magic,
       "AddOnImpl::Read: Bad add-on header: la.fst"},
      {"cut in the inner FST", whole.substr(0, header + 4 + 80),
       "ConstFst::Read: Read failed: la.fst"},
      {"cut in the reachability data", whole.substr(0, whole.size() - 3),
       "LookAheadFst::Read: Read failed: la.fst"},
  };
  for (const auto& c : cases) {
    std::string log;
    EXPECT_EQ(ReadBytes(c.bytes, &log), nullptr) << c.what;
    EXPECT_NE(log.find(c.message), std::string::npos) << c.what << "\n" << log;
  }
}

// The first bytes of the 16-bit file of `lookahead`: the header, the add-on
// magic number and the inner graph, everything before the add-on section.
std::string BeforeAddOn(const fst::StdFst& lookahead,
                        const fst::StdConstFst& inner) {
  std::ostringstream inner_bytes;
  EXPECT_TRUE(WriteConstFst<fst::StdArc>(inner, inner_bytes,
                                         fst::FstWriteOptions("narrow")));
  const size_t header =
      fst_test::HeaderBytes(lookahead.Type(), "standard", 0, 0, 0, 0, 0, 0)
          .size();
  return fst_test::NarrowLookAheadFile(lookahead).substr(
      0, header + 4 + inner_bytes.str().size());
}

// One side's reachability data without a relabelling table: the final
// label, then per set its intervals (begin, end) and point count.
std::string ReachabilityBytes(
    const std::vector<std::vector<std::pair<uint16_t, uint16_t>>>& sets) {
  std::string out;
  fst_test::Put<bool>(&out, false);  // reach_input
  fst_test::Put<bool>(&out, false);  // no relabelling table
  fst_test::Put<uint16_t>(&out, 65535);
  fst_test::Put<int64_t>(&out, static_cast<int64_t>(sets.size()));
  for (const auto& set : sets) {
    fst_test::Put<int64_t>(&out, static_cast<int64_t>(set.size()));
    for (const auto& [begin, end] : set) {
      fst_test::Put<uint16_t>(&out, begin);
      fst_test::Put<uint16_t>(&out, end);
    }
    fst_test::Put<uint16_t>(&out, 1);
  }
  return out;
}

// Composition takes the matcher's data from the add-on and indexes the
// interval sets by state without looking: files that lack the add-on or
// hold fewer sets than states, or unsorted intervals, are refused.
TEST(LookAheadFileTest, AddOnDataThatCompositionCannotUseAreRefused) {
  const fst::StdArcLookAheadFst arc(Lexicon());
  const fst::StdOLabelLookAheadFst olabel(Lexicon());
  const std::string arc_start = BeforeAddOn(arc, arc.GetFst());
  const std::string olabel_start = BeforeAddOn(olabel, olabel.GetFst());
  const int num_states = olabel.GetFst().NumStates();
  const std::string no_addon(1, '\0');
  // Add-on present, input side absent, output side present.
  const std::string output_side("\1\0\1", 3);
  std::vector<std::vector<std::pair<uint16_t, uint16_t>>> sets(num_states);
  auto unsorted = sets;
  unsorted[0] = {{5, 7}, {1, 2}};
  auto reversed = sets;
  reversed[1] = {{4, 3}};
  const std::string no_data = "the file holds no look-ahead data";
  const std::string not_sorted =
      "an interval set is not sorted or an interval ends before it begins";
  const struct {
    const char* what;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"arc look-ahead without add-on", arc_start + no_addon, no_data},
      {"label look-ahead without add-on", olabel_start + no_addon, no_data},
      {"one interval set for every state but one",
       olabel_start + output_side +
           ReachabilityBytes(decltype(sets)(num_states - 1)),
       "the reachability data do not hold one interval set per state"},
      {"unsorted intervals",
       olabel_start + output_side + ReachabilityBytes(unsorted), not_sorted},
      {"interval ending before its start",
       olabel_start + output_side + ReachabilityBytes(reversed), not_sorted},
  };
  for (const auto& c : cases) {
    std::string log;
    EXPECT_EQ(ReadBytes(c.bytes, &log), nullptr) << c.what;
    EXPECT_NE(log.find("LookAheadFst::Read: " + c.message + ": la.fst"),
              std::string::npos)
        << c.what << "\n" << log;
  }
  // The same frame with sorted sets, one per state, reads.
  sets[0] = {{1, 2}, {2, 5}};
  EXPECT_NE(ReadBytes(olabel_start + output_side + ReachabilityBytes(sets)),
            nullptr);
}

}  // namespace
}  // namespace zelvar
