/*
 * Builds small and random graphs, turns them into fst::CompactConstFst and checks both the bytes
 * that writing produces and the graphs that reading gives back. Written turns a graph into a
 * string, and ReadBytes turns such a string into a graph or null, as if from a file or from a
 * pipe, so tests can cut, rename or patch the bytes in between. The offsets rest on a 73-byte
 * header for tropical graphs and on 12-byte state and arc records. Tests share no state, and the
 * random ones use fixed seeds, so a failure repeats.
 */
#include "engine/fstext/compact_const_fst.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>

#include "engine/fstext/const_fst_io.h"
#include "engine/fstext/fst_for_test.h"
#include "engine/fstext/fst_io.h"

namespace zelvar {
namespace {

using fst_test::HeaderBytes;
using fst_test::PipeBuf;
using fst_test::ReadBytes;
using fst_test::Put;

template <class Arc>
std::string Written(const fst::Fst<Arc>& f, bool align) {
  // A failed write is recorded by EXPECT_TRUE, which does not stop the test, so the caller still
  // gets whatever bytes reached the stream.
  std::ostringstream out;
  fst::FstWriteOptions opts("test");
  opts.align = align;
  EXPECT_TRUE(WriteFst(f, out, opts));
  return out.str();
}


TEST(CompactConstFstTest, OneFinalStateIsTheHeaderAndOneTwelveByteRecord) {
  fst::StdVectorFst source;
  source.AddState();
  source.SetStart(0);
  source.SetFinal(0, fst::TropicalWeight::One());
  const fst::CompactConstFst<fst::StdArc> f(source);
  std::string expected =
      HeaderBytes("compact-const", "standard", 2, 0,
                  f.Properties(fst::kCopyProperties, true) | fst::kExpanded, 0,
                  1, 0);
  // The record is the final weight, the arc position and the arc count. Tropical One is 0.0, so
  // this final state gives twelve zero bytes, while a state that is not final would carry
  // infinity.
  Put<float>(&expected, 0.0f);
  Put<uint32_t>(&expected, 0);
  Put<uint32_t>(&expected, 0);
  EXPECT_EQ(Written<fst::StdArc>(f, false), expected);
}

TEST(CompactConstFstTest, AlignedFileHasItsArraysAtMultiplesOfSixteen) {
  fst::StdVectorFst source;
  for (int s = 0; s < 3; ++s) source.AddState();
  source.SetStart(0);
  source.AddArc(0, fst::StdArc(1, 2, 0.5, 1));
  source.AddArc(1, fst::StdArc(3, 4, 0.25, 2));
  source.SetFinal(2, 1.0);
  const fst::CompactConstFst<fst::StdArc> f(source);
  // Header: 4 + (4 + 13) + (4 + 8) + 40 = 73 bytes.
  const size_t header = 73;
  const std::string plain = Written<fst::StdArc>(f, false);
  const std::string aligned = Written<fst::StdArc>(f, true);
  // 73 + 36 + 24 = 133 bytes: without alignment the states follow the header at once and the arcs
  // follow the states.
  EXPECT_EQ(plain.size(), header + 3 * 12 + 2 * 12);
  // States at 80, 36 bytes of them, arcs at 128; the padding is zero.
  ASSERT_EQ(aligned.size(), 128 + 2 * 12u);
  // Version 1 and the aligned flag at offsets 33 and 37; the rest of the
  // header as unaligned.
  using fst_test::GetAt;
  // Offset 33 is 4 + (4 + 13) + (4 + 8), just past the two length-prefixed type names. Version and
  // flags take four bytes each, so the fields that alignment must not change begin at 41.
  EXPECT_EQ(GetAt<int32_t>(aligned, 33), 1);
  EXPECT_EQ(GetAt<int32_t>(aligned, 37), 4);
  EXPECT_EQ(GetAt<int32_t>(plain, 33), 2);
  EXPECT_EQ(GetAt<int32_t>(plain, 37), 0);
  EXPECT_EQ(aligned.substr(41, header - 41), plain.substr(41, header - 41));
  EXPECT_EQ(aligned.substr(header, 80 - header), std::string(80 - header, 0));
  EXPECT_EQ(aligned.substr(116, 12), std::string(12, 0));
  EXPECT_EQ(GetAt<float>(aligned, 80 + 24), 1.0f);   // state 2's final
  // States 0 and 1 hold one arc each, so state 2 gets position 2 although it has no arcs itself.
  EXPECT_EQ(GetAt<uint32_t>(aligned, 80 + 28), 2u);  // its pos
  EXPECT_EQ(GetAt<uint16_t>(aligned, 128 + 12), 3);  // arc 1's ilabel
  EXPECT_EQ(GetAt<int32_t>(aligned, 128 + 20), 2);   // arc 1's next state
  // The arcs begin at 73 + 36 = 109 in the plain file and at 128 in the aligned one. Alignment
  // moves the 24 bytes but must not change them.
  EXPECT_EQ(aligned.substr(128), plain.substr(header + 36));
}

TEST(CompactConstFstTest, StateWithSeventyThousandArcsRoundTrips) {
  fst::StdVectorFst source;
  source.AddState();
  source.AddState();
  source.SetStart(0);
  source.SetFinal(1, 0.5);
  for (int i = 0; i < 70000; ++i) {
    // The modulus keeps labels within 16 bits, so the arc count alone is out of the ordinary. At i
    // = 65536 both labels wrap round to 0.
    source.AddArc(0, fst::StdArc(i % 65536, (i * 7) % 65536, i % 13, i % 2));
  }
  const fst::CompactConstFst<fst::StdArc> f(source);
  const auto back = ReadBytes(Written<fst::StdArc>(f, false), false);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->Type(), "compact-const");
  EXPECT_EQ(back->NumArcs(0), 70000u);
  EXPECT_TRUE(fst::Equal(*back, source));
  // The const form's state record cannot hold it.
  std::ostringstream out;
  // The refusal is reported on stderr, so the capture must start before the write. The const
  // writer stops in its counting pass because 70000 is above 65535.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(WriteConstFst<fst::StdArc>(source, out, fst::FstWriteOptions("c")));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("state 0 has 70000 arcs"), std::string::npos) << log;
}

TEST(CompactConstFstTest, EpsilonCountsAreCountedFromTheArcs) {
  std::mt19937 rng(2);
  const fst::StdVectorFst source =
      fst_test::RandomFst<fst::StdArc>(&rng, 20, 8, 3);
  const fst::CompactConstFst<fst::StdArc> f(source);
  for (int s = 0; s < source.NumStates(); ++s) {
    // The compact record has no epsilon fields, so the expected numbers are recounted from the
    // source graph. An arc with both labels 0 adds to both counts.
    size_t in = 0, out = 0;
    for (fst::ArcIterator<fst::StdVectorFst> aiter(source, s); !aiter.Done();
         aiter.Next()) {
      in += aiter.Value().ilabel == 0;
      out += aiter.Value().olabel == 0;
    }
    EXPECT_EQ(f.NumInputEpsilons(s), in);
    EXPECT_EQ(f.NumOutputEpsilons(s), out);
  }
}

TEST(CompactConstFstTest, PropertiesAreTheSourcesCopyablePropertiesAndExpanded) {
  std::mt19937 rng(4);
  fst::StdVectorFst source = fst_test::RandomFst<fst::StdArc>(&rng, 6, 3, 5);
  // Sorting gives the source a property that an unsorted graph need not have, so the test can see
  // that it is carried over.
  fst::ArcSort(&source, fst::ILabelCompare<fst::StdArc>());
  const fst::CompactConstFst<fst::StdArc> f(source);
  const uint64_t expected =
      source.Properties(fst::kCopyProperties, true) | fst::kExpanded;
  // Passing false asks for the stored bits without computing missing ones. A property lost in the
  // conversion or in the file would therefore show up here and not be quietly worked out again.
  EXPECT_EQ(f.Properties(fst::kFstProperties, false), expected);
  EXPECT_TRUE(f.Properties(fst::kILabelSorted, false));
  const auto back = ReadBytes(Written<fst::StdArc>(f, false), false);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->Properties(fst::kFstProperties, false), expected);
}

TEST(CompactConstFstTest, CopiesShareTheArcs) {
  fst::StdVectorFst source;
  source.AddState();
  source.SetStart(0);
  source.AddArc(0, fst::StdArc(1, 1, 0.0, 0));
  const fst::CompactConstFst<fst::StdArc> f(source);
  std::unique_ptr<fst::StdFst> copy(f.Copy());
  fst::ArcIteratorData<fst::StdArc> original_data;
  fst::ArcIteratorData<fst::StdArc> copy_data;
  f.InitArcIterator(0, &original_data);
  copy->InitArcIterator(0, &copy_data);
  // Iteration reads the array itself: no iterator object, no virtual call
  // per arc.
  EXPECT_EQ(original_data.base, nullptr);
  // Equal pointers show that Copy did not duplicate the arc array; comparing the arcs' values
  // could not tell the two apart.
  EXPECT_EQ(original_data.arcs, copy_data.arcs);
  EXPECT_EQ(copy->Type(), "compact-const");
}

TEST(CompactConstFstTest, TypeNamesDifferBetweenTropicalAndLogFiles) {
  fst::StdVectorFst tropical;
  tropical.AddState();
  tropical.SetStart(0);
  fst::VectorFst<fst::LogArc> log;
  log.AddState();
  log.SetStart(0);
  std::string tropical_bytes =
      Written<fst::StdArc>(fst::CompactConstFst<fst::StdArc>(tropical), false);
  std::string log_bytes =
      Written<fst::LogArc>(fst::CompactConstFst<fst::LogArc>(log), false);
  EXPECT_EQ(fst::CompactConstFst<fst::LogArc>(log).Type(), "compactconst");
  ASSERT_NE(ReadBytes(tropical_bytes, false), nullptr);
  ASSERT_NE(ReadBytes<fst::LogArc>(log_bytes, false), nullptr);
  // Swap the two names: "compact-const" and "compactconst" differ by a byte.
  const std::string tropical_renamed =
      HeaderBytes("compactconst", "standard", 2, 0, 0, 0, 1, 0) +
      tropical_bytes.substr(73);
  // The log header is 4 + (4 + 12) + (4 + 3) + 40 = 67 bytes, six fewer than the tropical one: one
  // from the graph type's name and five from the arc type's.
  const std::string log_renamed =
      HeaderBytes("compact-const", "log", 2, 0, 0, 0, 1, 0) +
      log_bytes.substr(4 + 4 + 12 + 4 + 3 + 40);
  std::string message;
  // Only the names differ from a readable file, so null here means that the type name is looked up
  // together with the arc type. The message must name both.
  EXPECT_EQ(ReadBytes(tropical_renamed, false, &message), nullptr);
  EXPECT_NE(message.find("Fst::Read: Unknown FST type compactconst (arc type "
                         "= standard): src"),
            std::string::npos)
      << message;
  EXPECT_EQ(ReadBytes<fst::LogArc>(log_renamed, false, &message), nullptr);
  EXPECT_NE(message.find("Fst::Read: Unknown FST type compact-const (arc type "
                         "= log): src"),
            std::string::npos)
      << message;
}

TEST(CompactConstFstTest, WriteShortIsRefused) {
  fst::StdVectorFst source;
  source.AddState();
  source.SetStart(0);
  const fst::CompactConstFst<fst::StdArc> f(source);
  std::ostringstream out;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(WriteShort<fst::StdArc>(f, out, fst::FstWriteOptions("c")));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Fst::Write: No write stream method for compact-const "
                     "Fst type"),
            std::string::npos)
      << log;
  // The refusal has to come before the header, so that no partial file is left in the stream.
  EXPECT_TRUE(out.str().empty());
}

template <class Arc>
class CompactConstRoundTripTest : public testing::Test {};
using ArcTypes = testing::Types<fst::StdArc, fst::LogArc, fst::Log64Arc>;
TYPED_TEST_SUITE(CompactConstRoundTripTest, ArcTypes);

TYPED_TEST(CompactConstRoundTripTest, RandomFstsReadBackEqualAlignedOrNot) {
  using Arc = TypeParam;
  // One generator runs through the twelve trials, so each draws a fresh graph while the whole
  // sequence stays the same from run to run.
  std::mt19937 rng(23);
  for (int trial = 0; trial < 12; ++trial) {
    const fst::VectorFst<Arc> source =
        fst_test::RandomFst<Arc>(&rng, trial % 7, 5, 65535);
    const fst::CompactConstFst<Arc> f(source);
    // Equal wants the same state numbering and arc order, not mere equivalence. Checking the
    // conversion first separates its errors from those of the file round trip below.
    EXPECT_TRUE(fst::Equal(f, source));
    for (const bool align : {false, true}) {
      const std::string bytes = Written<Arc>(f, align);
      // An aligned file is tried without a pipe only, because reading one from a pipe fails with
      // an alignment error, as BrokenFilesReadToNullWithTheirMessages expects.
      for (const bool pipe : align ? std::vector<bool>{false}
                                   : std::vector<bool>{false, true}) {
        const auto back = ReadBytes<Arc>(bytes, pipe);
        ASSERT_NE(back, nullptr) << trial;
        EXPECT_EQ(back->Type(), f.Type());
        EXPECT_TRUE(fst::Equal(*back, source)) << trial << " " << align;
      }
    }
  }
}

TYPED_TEST(CompactConstRoundTripTest, RecordSizesFollowTheWeight) {
  using Arc = TypeParam;
  fst::VectorFst<Arc> one;
  one.AddState();
  one.SetStart(0);
  fst::VectorFst<Arc> two = one;
  two.AddState();
  two.AddArc(0, Arc(1, 1, typename Arc::Weight(0.5), 1));
  const bool wide = sizeof(typename Arc::Weight::ValueType) == 8;
  // Both headers have the same length, so the difference is one state record plus one arc record.
  // A state takes 8 + 4 + 4 = 16 bytes with a 64-bit weight and 4 + 4 + 4 = 12 with a 32-bit one.
  EXPECT_EQ(Written<Arc>(fst::CompactConstFst<Arc>(two), false).size() -
                Written<Arc>(fst::CompactConstFst<Arc>(one), false).size(),
            wide ? 16 + 24u : 12 + 12u);
}

TEST(CompactConstFstTest, BrokenFilesReadToNullWithTheirMessages) {
  fst::StdVectorFst source;
  source.AddState();
  source.AddState();
  source.SetStart(0);
  source.AddArc(0, fst::StdArc(1, 2, 0.5, 1));
  source.AddArc(1, fst::StdArc(3, 4, 0.5, 0));
  const fst::CompactConstFst<fst::StdArc> f(source);
  const std::string whole = Written<fst::StdArc>(f, false);
  const std::string aligned = Written<fst::StdArc>(f, true);
  const size_t header = 73;
  const std::string failed = "CompactConstFst::Read: Read failed: src";
  std::string bad_pos = whole;
  // State 0 has one arc, so state 1 must start at position 1. Clearing the low byte makes it 0,
  // which overlaps state 0's arc.
  bad_pos[header + 12 + 4] = 0;  // state 1's pos
  std::string bad_next = whole;
  // The two state records take 24 bytes, and the next state sits 8 bytes into the arc, after two
  // 16-bit labels and a 4-byte weight.
  bad_next[header + 24 + 8] = 9;  // the first arc's next state
  // The whole file is 73 + 24 + 24 = 121 bytes. A cut at header + 13 leaves one full state record
  // and one byte of the second; the other cut drops just the last byte of the last arc.
  const struct {
    const char* what;
    std::string bytes;
    bool pipe;
    std::string message;
  } cases[] = {
      {"cut in the states", whole.substr(0, header + 13), false, failed},
      {"cut in the states, pipe", whole.substr(0, header + 13), true, failed},
      {"cut in the arcs", whole.substr(0, whole.size() - 1), false, failed},
      {"cut in the arcs, pipe", whole.substr(0, whole.size() - 1), true,
       failed},
      {"aligned file on a pipe", aligned, true,
       "CompactConstFst::Read: Alignment failed: src"},
      {"position out of order", bad_pos, false,
       "the states' arc positions disagree with the 2 arcs: src"},
      {"arc beyond the states", bad_next, false,
       "an arc leads to state 9 of a graph of 2 states: src"},
  };
  for (const auto& c : cases) {
    std::string log;
    EXPECT_EQ(ReadBytes(c.bytes, c.pipe, &log), nullptr) << c.what;
    // The message is matched as a substring, so text logged around it does not matter. The case
    // name tells which row failed.
    EXPECT_NE(log.find(c.message), std::string::npos) << c.what << "\n" << log;
  }
}

}  // namespace
}  // namespace zelvar
