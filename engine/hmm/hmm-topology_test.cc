/*
 * Exercises the topology object through its public interface with small texts and hand-built
 * binary streams. Text input goes through the ReadText helper, which parses and checks in one
 * call; the tests then look up entries, write the object back or compare error messages. Binary
 * input that the writer would not produce, such as a negative count, is assembled value by value
 * with the same token and number functions the writer uses. Messages are matched as substrings,
 * since the error text also names the function that raised it.
 */
#include "engine/hmm/hmm-topology.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "matrix/matrix-test-util.h"
#include "util/io-funcs.h"

namespace kaldi {
namespace {

using matrix_test::ErrorOf;

// A three-state left-to-right entry and a one-state entry, single pdf-class
// form.
const char kHmmTopology[] =
    "<Topology>\n"
    "<TopologyEntry> <ForPhones> 1 2 </ForPhones>\n"
    "<State> 0 <PdfClass> 0 <Transition> 0 0.75 <Transition> 1 0.25 </State>\n"
    "<State> 1 <PdfClass> 1 <Transition> 1 0.75 <Transition> 2 0.25 </State>\n"
    "<State> 2 <PdfClass> 2 <Transition> 2 0.75 <Transition> 3 0.25 </State>\n"
    "<State> 3 </State>\n"
    "</TopologyEntry>\n"
    "<TopologyEntry> <ForPhones> 4 </ForPhones>\n"
    "<State> 0 <PdfClass> 0 <Transition> 0 0.5 <Transition> 1 0.5 </State>\n"
    "<State> 1 </State>\n"
    "</TopologyEntry>\n"
    "</Topology>\n";

// The same with one pair-form state in the second entry.
const char kPairTopology[] =
    "<Topology>\n"
    "<TopologyEntry> <ForPhones> 2 1 </ForPhones>\n"
    "<State> 0 <PdfClass> 0 <Transition> 0 0.75 <Transition> 1 0.25 </State>\n"
    "<State> 1 </State>\n"
    "</TopologyEntry>\n"
    "<TopologyEntry> <ForPhones> 4 </ForPhones>\n"
    "<State> 0 <ForwardPdfClass> 0 <SelfLoopPdfClass> 1 "
    "<Transition> 1 0.5 <Transition> 0 0.5 </State>\n"
    "<State> 1 </State>\n"
    "</TopologyEntry>\n"
    "</Topology>\n";

// Read ends with Check, so only a topology that passes the rules is returned; errors of either
// step propagate to the caller, which the error tests rely on.
HmmTopology ReadText(const std::string& text) {
  std::istringstream is(text);
  HmmTopology topo;
  topo.Read(is, false);
  return topo;
}

// The string also carries the binary form: it keeps embedded zero bytes, and comparing two strings
// covers their full length.
std::string Written(const HmmTopology& topo, bool binary) {
  std::ostringstream os;
  topo.Write(os, binary);
  return os.str();
}

// The same phones, each with an equal entry.
void ExpectSameTopology(const HmmTopology& a, const HmmTopology& b) {
  // A failed ASSERT returns from this helper at once. That keeps the loop from asking b for a
  // phone it does not cover, which would raise an error instead of a readable test failure.
  ASSERT_EQ(a.GetPhones(), b.GetPhones());
  for (int32_t phone : a.GetPhones()) {
    EXPECT_EQ(a.TopologyForPhone(phone), b.TopologyForPhone(phone))
        << "phone " << phone;
  }
  EXPECT_EQ(a.IsHmm(), b.IsHmm());
}

TEST(HmmTopologyTest, ReadsEntriesStatesAndTransitions) {
  const HmmTopology topo = ReadText(kHmmTopology);
  // Phone 3 is missing from the list although the map from phones to entries has a slot for it,
  // because phone 4 is larger.
  EXPECT_EQ(topo.GetPhones(), (std::vector<int32_t>{1, 2, 4}));
  const HmmTopology::TopologyEntry& entry = topo.TopologyForPhone(2);
  ASSERT_EQ(entry.size(), 4u);
  EXPECT_EQ(entry[1].forward_pdf_class, 1);
  EXPECT_EQ(entry[1].self_loop_pdf_class, 1);
  // 0.75 and 0.25 are exact in binary floating point, so the parsed values can be compared for
  // equality.
  EXPECT_EQ(entry[1].transitions,
            (std::vector<std::pair<int32_t, float>>{{1, 0.75f}, {2, 0.25f}}));
  // State 3 has no class token in the text and therefore keeps the default -1 for both classes.
  EXPECT_EQ(entry[3].forward_pdf_class, -1);
  EXPECT_EQ(entry[3].self_loop_pdf_class, -1);
  EXPECT_TRUE(entry[3].transitions.empty());
  // Compares addresses: phones 1 and 2 stand in one phone list and must share one stored entry,
  // not own equal copies.
  EXPECT_EQ(&topo.TopologyForPhone(1), &entry);
  EXPECT_EQ(topo.TopologyForPhone(4).size(), 2u);
  EXPECT_TRUE(topo.IsHmm());
}

TEST(HmmTopologyTest, RoundTripsInTextAndBinary) {
  // A topology that ends without "</Topology>" is read to the end of the
  // stream.
  std::string unterminated = kHmmTopology;
  // With only a position given, erase removes everything up to the end, so the text stops right
  // after the last entry.
  unterminated.erase(unterminated.find("</Topology>"));
  const struct {
    const char* name;
    std::string text;
  } kCases[] = {{"pdf-class form", kHmmTopology},
                {"pair form", kPairTopology},
                {"without closing token", unterminated}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const HmmTopology topo = ReadText(c.text);
    for (bool binary : {false, true}) {
      const std::string written = Written(topo, binary);
      std::istringstream is(written);
      HmmTopology back;
      // The mode is passed in by the caller, so it has to be the one used for writing.
      back.Read(is, binary);
      ExpectSameTopology(topo, back);
      // Writing the object that was read back must reproduce the same bytes. This also catches
      // differences the comparison by phone cannot see, such as a changed order of entries.
      EXPECT_EQ(Written(back, binary), written) << "binary " << binary;
    }
  }
  ExpectSameTopology(ReadText(unterminated), ReadText(kHmmTopology));
}

TEST(HmmTopologyTest, WritesTheDocumentedTextLayout) {
  // A space follows each token and number, hence the space before most line ends. The first entry
  // has equal classes but still appears in pair form, because the second has classes 0 and 1 and
  // the form holds for the whole topology. Its phones were given as 2 1 and come out ascending.
  const char kExpected[] =
      "<Topology> \n"
      "<TopologyEntry> \n<ForPhones> \n1 2 \n</ForPhones> \n"
      "<State> 0 <ForwardPdfClass> 0 <SelfLoopPdfClass> 0 "
      "<Transition> 0 0.75 <Transition> 1 0.25 </State> \n"
      "<State> 1 </State> \n"
      "</TopologyEntry> \n"
      "<TopologyEntry> \n<ForPhones> \n4 \n</ForPhones> \n"
      "<State> 0 <ForwardPdfClass> 0 <SelfLoopPdfClass> 1 "
      "<Transition> 1 0.5 <Transition> 0 0.5 </State> \n"
      "<State> 1 </State> \n"
      "</TopologyEntry> \n"
      "</Topology> \n";
  EXPECT_EQ(Written(ReadText(kPairTopology), false), kExpected);
  const std::string hmm_text = Written(ReadText(kHmmTopology), false);
  EXPECT_NE(hmm_text.find("<State> 0 <PdfClass> 0 <Transition> 0 0.75 "),
            std::string::npos);
  // The first topology has equal classes in all its states, so the pair tokens must not appear
  // anywhere in its text.
  EXPECT_EQ(hmm_text.find("<ForwardPdfClass>"), std::string::npos);
}

// The binary form holds the pair-form marker -1 right after the two integer
// vectors only when a state has two different pdf classes.
TEST(HmmTopologyTest, BinaryMarkerOnlyForPairForm) {
  const struct {
    const char* text;
    bool marker;
  } kCases[] = {{kHmmTopology, false}, {kPairTopology, true}};
  for (const auto& c : kCases) {
    const HmmTopology topo = ReadText(c.text);
    std::ostringstream expected_head;
    WriteToken(expected_head, true, "<Topology>");
    // Slots 0 and 3 belong to phones without an entry, phones 1 and 2 use entry 0 and phone 4 uses
    // entry 1. Both texts give this map, so the two expected heads differ only in the marker.
    std::vector<int32_t> phone_to_entry = {-1, 0, 0, -1, 1};
    WriteIntegerVector(expected_head, true, topo.GetPhones());
    WriteIntegerVector(expected_head, true, phone_to_entry);
    if (c.marker) WriteBasicType(expected_head, true, int32_t{-1});
    WriteBasicType(expected_head, true, int32_t{2});
    const std::string head = expected_head.str();
    // Comparing up to the entry count is enough: a missing or extra marker would shift that count
    // and break the equality.
    EXPECT_EQ(Written(topo, true).substr(0, head.size()), head)
        << "marker " << c.marker;
  }
}

TEST(HmmTopologyTest, BinaryWithoutMarkerCopiesForwardClassToSelfLoop) {
  std::ostringstream os;
  WriteToken(os, true, "<Topology>");
  WriteIntegerVector(os, true, std::vector<int32_t>{3});
  // Phone 3 needs a map of four slots; the first three are -1 and the last one names entry 0.
  WriteIntegerVector(os, true, std::vector<int32_t>{-1, -1, -1, 0});
  // One entry of two states; state 0 has pdf class 0 and one transition.
  for (int32_t v : {1, 2, 0, 1, 1}) WriteBasicType(os, true, v);
  // Completes the transition begun by the loop, which wrote one entry, two states, class 0, one
  // transition and destination 1. The two values after this one form the final state: class -1 and
  // no transitions.
  WriteBasicType(os, true, 1.0f);
  WriteBasicType(os, true, int32_t{-1});
  WriteBasicType(os, true, int32_t{0});
  WriteToken(os, true, "</Topology>");
  std::istringstream is(os.str());
  HmmTopology topo;
  topo.Read(is, true);
  const HmmTopology::TopologyEntry& entry = topo.TopologyForPhone(3);
  ASSERT_EQ(entry.size(), 2u);
  EXPECT_EQ(entry[0].forward_pdf_class, 0);
  EXPECT_EQ(entry[0].self_loop_pdf_class, 0);
  EXPECT_EQ(entry[0].transitions,
            (std::vector<std::pair<int32_t, float>>{{1, 1.0f}}));
  EXPECT_TRUE(topo.IsHmm());
}

TEST(HmmTopologyTest, ForwardPdfClassSkipsTheTokenBeforeTheSelfLoopClass) {
  // The reader consumes the word between the two classes without comparing it, so any word can
  // stand there. Classes 0 and 1 differ, which makes IsHmm false.
  const HmmTopology topo = ReadText(
      "<Topology> <TopologyEntry> <ForPhones> 1 </ForPhones> "
      "<State> 0 <ForwardPdfClass> 0 <AnyToken> 1 "
      "<Transition> 0 0.5 <Transition> 1 0.5 </State> <State> 1 </State> "
      "</TopologyEntry> </Topology>");
  const HmmTopology::HmmState& state = topo.TopologyForPhone(1)[0];
  EXPECT_EQ(state.forward_pdf_class, 0);
  EXPECT_EQ(state.self_loop_pdf_class, 1);
  EXPECT_FALSE(topo.IsHmm());
}

// Wraps states into a one-entry topology for phone 1.
std::string OneEntry(const std::string& states) {
  // The states are inserted as raw text, so a case can break them at any point while the phone
  // list around them stays valid.
  return "<Topology> <TopologyEntry> <ForPhones> 1 </ForPhones> " + states +
         " </TopologyEntry> </Topology> ";
}

// These states pass Check on their own, with probabilities 0.5 + 0.5 = 1, so the cases that use
// them fail only because of the phone lists.
const char kGoodStates[] =
    "<State> 0 <PdfClass> 0 <Transition> 0 0.5 <Transition> 1 0.5 </State> "
    "<State> 1 </State>";

// Parser cases may stop in the middle of an entry, because the error comes before the missing rest
// is needed. Cases for Check need complete text that obeys the rules tested earlier: the one where
// state 1 has no input still has valid destinations and sums of 1. The phone 3000000000 consists
// of digits only and is refused for exceeding the int32 range.
TEST(HmmTopologyTest, BadTextGivesTheReadOrCheckError) {
  const struct {
    std::string text;
    const char* error;
  } kCases[] = {
      {"<Topology> <Foo>",
       "Reading HmmTopology object, expected </Topology> or "
       "<TopologyEntry>, got <Foo>"},
      {"<Topology> <TopologyEntry> <ForPhones> 1 2",
       "Reading HmmTopology object, unexpected end of file while expecting "
       "phones."},
      {"<Topology> <TopologyEntry> <ForPhones> 1 x </ForPhones>",
       "Reading HmmTopology object, expected integer, got instead x"},
      {"<Topology> <TopologyEntry> <ForPhones> 1 3000000000 </ForPhones>",
       "Reading HmmTopology object, expected integer, got instead 3000000000"},
      {"<Topology> <TopologyEntry> <ForPhones> 1 2x </ForPhones>",
       "Reading HmmTopology object, expected integer, got instead 2x"},
      {"<Topology> <TopologyEntry> <ForPhones> -3 </ForPhones>",
       "Reading HmmTopology object, negative phone id -3"},
      {OneEntry("<Foo>"),
       "Expected </TopologyEntry> or <State>, got instead "
       "<Foo>"},
      {OneEntry("<State> 1 </State>"),
       "States are expected to be in order from zero, expected 0, got 1"},
      {OneEntry("<State> 0 <PdfClass> 2 <SelfLoopPdfClass> 2 </State>"),
       "pdf classes should be defined using <PdfClass> or "
       "<ForwardPdfClass>/<SelfLoopPdfClass> pair"},
      {OneEntry("<State> 0 <PdfClass> 0 <Final> 0.5 </State>"),
       "You are trying to read old-format topology with new Kaldi."},
      {OneEntry("<State> 0 <PdfClass> 0 <Transition> 1 0.5 <Bogus>"),
       "Reading HmmTopology,  unexpected token <Bogus>"},
      {"<Topology> <TopologyEntry> <ForPhones> 1 1 </ForPhones> " +
           std::string(kGoodStates) + " </TopologyEntry> </Topology>",
       "Phone with index 1 appears in multiple topology entries."},
      {"<Topology> <TopologyEntry> <ForPhones> 2 </ForPhones> " +
           std::string(kGoodStates) +
           " </TopologyEntry> <TopologyEntry> <ForPhones> 3 4 2 </ForPhones> " +
           kGoodStates + " </TopologyEntry> </Topology>",
       "Phone with index 2 appears in multiple topology entries."},
      {"<Topology> </Topology>", "HmmTopology::Check(), empty object."},
      {"<Topology> <TopologyEntry> <ForPhones> 2 </ForPhones> " +
           std::string(kGoodStates) +
           " </TopologyEntry> <TopologyEntry> <ForPhones> </ForPhones> " +
           kGoodStates + " </TopologyEntry> </Topology>",
       "HmmTopoloy::Check(), entry with no corresponding phones."},
      {OneEntry("<State> 0 </State>"),
       "HmmTopology::Check(), cannot only have one state (i.e., must have at "
       "least one emitting state)."},
      {OneEntry("<State> 0 <PdfClass> 0 <Transition> 1 1.0 </State> "
                "<State> 1 <Transition> 0 1.0 </State>"),
       "HmmTopology::Check(), last state must have no transitions."},
      {OneEntry("<State> 0 <PdfClass> 0 <Transition> 1 1.0 </State> "
                "<State> 1 <PdfClass> 1 </State>"),
       "HmmTopology::Check(), last state must not be emitting."},
      {OneEntry("<State> 0 <PdfClass> 0 <Transition> 0 0 "
                "<Transition> 1 1.0 </State> <State> 1 </State>"),
       "HmmTopology::Check(), negative or zero transition prob."},
      {OneEntry("<State> 0 <PdfClass> 0 <Transition> 1 1.0 </State> "
                "<State> 1 <Transition> 2 1.0 </State> <State> 2 </State>"),
       "We do not allow any state to be nonemitting and have a transition to "
       "the final-state (this would stop the SplitToPhones function from "
       "identifying the last state of a phone."},
      {OneEntry("<State> 0 <PdfClass> 0 <Transition> 5 0.5 "
                "<Transition> 1 0.5 </State> <State> 1 </State>"),
       "HmmTopology::Check(), invalid dest state 5"},
      {OneEntry("<State> 0 <PdfClass> 0 <Transition> 1 0.5 "
                "<Transition> 1 0.5 </State> <State> 1 </State>"),
       "HmmTopology::Check(), duplicate transition found."},
      {OneEntry("<State> 0 <PdfClass> 0 <Transition> 2 1.0 </State> "
                "<State> 1 <PdfClass> 1 <Transition> 2 1.0 </State> "
                "<State> 2 </State>"),
       "HmmTopology::Check, state 1 has no input transitions."},
      {OneEntry("<State> 0 <PdfClass> 1 <Transition> 1 1.0 </State> "
                "<State> 1 </State>"),
       "HmmTopology::Check(), pdf_classes are expected to be contiguous and "
       "start from zero."},
  };
  for (const auto& c : kCases) {
    const std::string error = ErrorOf([&] { ReadText(c.text); });
    EXPECT_NE(error.find(c.error), std::string::npos)
        << "input: " << c.text << "\nerror: " << error;
  }
  // Reader errors name the function Read, those of Check the function Check.
  EXPECT_NE(ErrorOf([] { ReadText("<Topology> <Foo>"); }).find("Read()"),
            std::string::npos);
  // Without any entry the text still parses, so the failure can only come from Check.
  EXPECT_NE(ErrorOf([] { ReadText("<Topology> </Topology>"); }).find("Check()"),
            std::string::npos);
}

TEST(HmmTopologyTest, BinaryPhoneOutsideThePhoneMapFailsCheck) {
  std::ostringstream os;
  WriteToken(os, true, "<Topology>");
  WriteIntegerVector(os, true, std::vector<int32_t>{5});
  // The map has two slots, so phone 5 from the list lies outside it and must be rejected before it
  // is used as an index.
  WriteIntegerVector(os, true, std::vector<int32_t>{-1, 0});
  // The rest is well formed, one entry with an emitting and a final state, so reading gets as far
  // as Check.
  for (int32_t v : {1, 2, 0, 1}) WriteBasicType(os, true, v);
  WriteBasicType(os, true, int32_t{1});
  WriteBasicType(os, true, 1.0f);
  WriteBasicType(os, true, int32_t{-1});
  WriteBasicType(os, true, int32_t{0});
  WriteToken(os, true, "</Topology>");
  std::istringstream is(os.str());
  HmmTopology topo;
  EXPECT_NE(ErrorOf([&] {
              topo.Read(is, true);
            }).find("HmmTopology::Check(), phone has no valid index."),
            std::string::npos);
}

// A phone outside the phone list that a binary file maps past the entries
// is not covered (the map is not trusted to index the entries).
TEST(HmmTopologyTest, BinaryMapPastTheEntriesIsNotCovered) {
  std::ostringstream os;
  WriteToken(os, true, "<Topology>");
  WriteIntegerVector(os, true, std::vector<int32_t>{1});
  // Phone 2 maps to entry 5 although there is only one entry. It is not in the phone list, so
  // Check does not look at it and Read succeeds.
  WriteIntegerVector(os, true, std::vector<int32_t>{-1, 0, 5});
  for (int32_t v : {1, 2, 0, 1, 1}) WriteBasicType(os, true, v);
  WriteBasicType(os, true, 1.0f);
  WriteBasicType(os, true, int32_t{-1});
  WriteBasicType(os, true, int32_t{0});
  WriteToken(os, true, "</Topology>");
  std::istringstream is(os.str());
  HmmTopology topo;
  topo.Read(is, true);
  EXPECT_EQ(topo.TopologyForPhone(1).size(), 2u);
  // The lookup itself has to notice the index, as nothing before it did.
  EXPECT_NE(ErrorOf([&] {
              topo.TopologyForPhone(2);
            }).find("TopologyForPhone(), phone 2 not covered."),
            std::string::npos);
}

TEST(HmmTopologyTest, BinaryNegativeCountIsAReadError) {
  std::ostringstream os;
  WriteToken(os, true, "<Topology>");
  WriteIntegerVector(os, true, std::vector<int32_t>{1});
  WriteIntegerVector(os, true, std::vector<int32_t>{-1, 0});
  WriteBasicType(os, true, int32_t{1});
  // One entry announces -7 states. The stream can end here because the count is refused before any
  // state is read.
  WriteBasicType(os, true, int32_t{-7});
  std::istringstream is(os.str());
  HmmTopology topo;
  EXPECT_NE(ErrorOf([&] { topo.Read(is, true); })
                .find("Reading HmmTopology object, negative number of states "
                      "-7"),
            std::string::npos);
}

TEST(HmmTopologyTest, WarnsOnlyForBadlyNormalisedNonFinalStates) {
  // The sums are 0.995, 0.98 and 0.5, against a tolerance of 0.01 around 1. The final state sums
  // to 0 in each case and must not cause a warning.
  const struct {
    const char* probs;  // of state 0's two transitions
    bool warns;
  } kCases[] = {{"0.5 <Transition> 1 0.495", false},
                {"0.5 <Transition> 1 0.48", true},
                {"0.25 <Transition> 1 0.25", true}};
  for (const auto& c : kCases) {
    // The inserted piece supplies the probability of the self-loop and then the whole transition
    // to state 1.
    const std::string text =
        OneEntry(std::string("<State> 0 <PdfClass> 0 <Transition> 0 ") +
                 c.probs + " </State> <State> 1 </State>");
    // Capturing has to start before the read, because the warning is printed while Check runs
    // inside it. Fetching the output ends the capture, so each round can start a new one.
    testing::internal::CaptureStderr();
    ReadText(text);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("Total probability for state 0 in topology entry is ") !=
                  std::string::npos,
              c.warns)
        << c.probs << ": " << err;
  }
  testing::internal::CaptureStderr();
  ReadText(OneEntry(
      "<State> 0 <PdfClass> 0 <Transition> 0 0.5 <Transition> 1 0.48 </State> "
      "<State> 1 </State>"));
  // Checks the reported value as well: 0.5 + 0.48 must show up as 0.98.
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "Total probability for state 0 in topology entry is 0.98"),
            std::string::npos);
}

TEST(HmmTopologyTest, PhonesWithoutEntryAreNotCovered) {
  const HmmTopology topo = ReadText(kHmmTopology);
  // Phones 0 and 3 have map slots that hold -1, 5 is the first id past the five slots, and -1 and
  // 1000 lie further outside on either side.
  for (int32_t phone : {0, 3, 5, -1, 1000}) {
    EXPECT_NE(ErrorOf([&] { topo.TopologyForPhone(phone); })
                  .find("TopologyForPhone(), phone " + std::to_string(phone) +
                        " not covered."),
              std::string::npos)
        << phone;
    // NumPdfClasses gets its states through TopologyForPhone, so it must fail in the same way and
    // not return a default count.
    EXPECT_NE(ErrorOf([&] { topo.NumPdfClasses(phone); }).find("not covered."),
              std::string::npos)
        << phone;
  }
}

TEST(HmmTopologyTest, NumPdfClassesIsOnePlusTheLargestClass) {
  const HmmTopology hmm = ReadText(kHmmTopology);
  // The largest class in this entry is 2, which gives 3; the -1 of the final state has no
  // influence.
  EXPECT_EQ(hmm.NumPdfClasses(1), 3);
  EXPECT_EQ(hmm.NumPdfClasses(4), 1);
  const HmmTopology pair = ReadText(kPairTopology);
  // The forward class is 0 and the self-loop class 1, so the result is 2 only if both are
  // considered; the forward class alone would give 1.
  EXPECT_EQ(pair.NumPdfClasses(4), 2);
  EXPECT_EQ(pair.NumPdfClasses(2), 1);
}

}  // namespace
}  // namespace kaldi
