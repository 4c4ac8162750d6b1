/*
 * Checks the const file format from both sides: the bytes the writers produce, and what the reader
 * makes of good and damaged bytes. Graphs are built in memory, turned into a string by
 * WrittenConst, and then parsed by an independent Python script, compared with the output of the
 * other writers, or passed to ReadBytes as a seekable stream or as a pipe. Further cases pin the
 * field limits at which a write is refused or ends the process. The damaged inputs are made by
 * patching or cutting the bytes of Small(), so their offsets depend on that graph and on its arc
 * type.
 */
#include "engine/fstext/const_fst_io.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>

#include "engine/fstext/fst_for_test.h"
#include "engine/fstext/fst_io.h"

namespace zelvar {
namespace {

using fst_test::PipeBuf;
using fst_test::ReadBytes;

// 0 -1:2/0.5-> 1, 0 -0:3/1-> 1, 1 -0:0/2-> 0; state 1 final 1.5.
fst::StdVectorFst Small() {
  // The two states have different epsilon counts, 1 input and 0 output against 1 and 1, so swapped
  // count fields would show. The weights are exact in binary, which lets the Python test compare
  // printed text. Changing this graph means changing the expected records and the patched offsets
  // below.
  fst::StdVectorFst f;
  f.AddState();
  f.AddState();
  f.SetStart(0);
  f.AddArc(0, fst::StdArc(1, 2, 0.5, 1));
  f.AddArc(0, fst::StdArc(0, 3, 1.0, 1));
  f.AddArc(1, fst::StdArc(0, 0, 2.0, 0));
  f.SetFinal(1, 1.5);
  return f;
}

template <class Arc>
std::string WrittenConst(const fst::Fst<Arc>& f, bool align) {
  std::ostringstream out;
  fst::FstWriteOptions opts("test");
  opts.align = align;
  // A failed write is recorded without stopping, so the caller still gets whatever bytes reached
  // the stream.
  EXPECT_TRUE(WriteConstFst(f, out, opts));
  return out.str();
}


// A Python reading of the const layout: header, padding to 16 bytes when
// aligned, 12-byte states, padding again, 12-byte arcs.
constexpr char kParseConst[] = R"(
import struct, sys
for path in sys.argv[1:]:
    data = open(path, 'rb').read()
    pos = 0
    def take(fmt):
        global pos
        values = struct.unpack_from(fmt, data, pos)
        pos += struct.calcsize(fmt)
        return values
    assert take('<i')[0] == 2125659606
    names = []
    for _ in range(2):
        n = take('<i')[0]
        names.append(data[pos:pos + n].decode())
        pos += n
    version, flags, props, start, nstates, narcs = take('<iiQqqq')
    aligned = version == 1
    print(names[0], names[1], version, start, nstates, narcs)
    if aligned:
        pos = (pos + 15) // 16 * 16
        print('states at', pos)
    for s in range(nstates):
        print('state', '%.9g %d %d %d %d' % take('<fIHBB'))
    if aligned:
        pos = (pos + 15) // 16 * 16
        print('arcs at', pos)
    for a in range(narcs):
        print('arc', '%d %d %.9g %d' % take('<HHfi'))
    assert pos == len(data), (pos, len(data))
)";

TEST(ConstFileTest, PythonReadsTheLayoutAlignedAndUnaligned) {
  const fst::StdVectorFst f = Small();
  const std::string plain = fst_test::TempPath("plain.fst");
  const std::string aligned = fst_test::TempPath("aligned.fst");
  fst_test::WriteFileBytes(plain, WrittenConst<fst::StdArc>(f, false));
  fst_test::WriteFileBytes(aligned, WrittenConst<fst::StdArc>(f, true));
  const std::string printed =
      fst_test::RunPython(kParseConst, plain + " " + aligned);
  // Columns are final weight, index of the first arc, arc count, input epsilons and output
  // epsilons. A state that is not final holds infinity, the tropical zero. State 1 starts at arc 2
  // because state 0 owns arcs 0 and 1.
  const std::string records =
      "state inf 0 2 1 0\n"
      "state 1.5 2 1 1 1\n";
  const std::string arcs =
      "arc 1 2 0.5 1\n"
      "arc 0 3 1 1\n"
      "arc 0 0 2 0\n";
  // The header takes 4 + 9 + 12 + 40 bytes: states at 65 -> 80 when
  // aligned; arcs after 80 + 24 = 104 -> 112.
  const std::string expected = "const standard 2 0 2 3\n" + records + arcs +
                               "const standard 1 0 2 3\n" + "states at 80\n" +
                               records + "arcs at 112\n" + arcs;
  EXPECT_EQ(printed, expected);
}

TEST(ConstFileTest, WriteAndWriteShortGiveTheSameBytes) {
  std::mt19937 rng(3);
  const fst::ConstFst<fst::StdArc> f(
      fst_test::RandomFst<fst::StdArc>(&rng, 12, 5, 40));
  for (const bool align : {false, true}) {
    // WrittenConst uses the source name "test", so the last comparison also requires that the name
    // stays out of the bytes.
    fst::FstWriteOptions opts("x");
    opts.align = align;
    std::ostringstream plain;
    std::ostringstream narrow;
    ASSERT_TRUE(WriteFst<fst::StdArc>(f, plain, opts));
    ASSERT_TRUE(WriteShort<fst::StdArc>(f, narrow, opts));
    EXPECT_EQ(plain.str(), narrow.str());
    EXPECT_EQ(plain.str(), WrittenConst<fst::StdArc>(f, align));
  }
}

// One state with `count` arcs whose input (or output) label is 0.
fst::StdVectorFst Epsilons(int count, bool input) {
  fst::StdVectorFst f;
  f.AddState();
  f.SetStart(0);
  f.SetFinal(0, 0.0);
  for (int i = 0; i < count; ++i) {
    // The label that is not 0 is 1, so only one of the two epsilon counts grows: Epsilons(255,
    // true) has 255 input and 0 output epsilons.
    f.AddArc(0, fst::StdArc(input ? 0 : 1, input ? 1 : 0, 0.0, 0));
  }
  return f;
}

TEST(ConstFileDeathTest, WriteShortEndsTheProcessBeyondTheNarrowLimits) {
  const struct {
    fst::StdVectorFst fst;
    const char* message;
  } cases[] = {
      {Epsilons(255, true), ", #iepsilon : 255"},
      {Epsilons(255, false), ", #oepsilon : 255"},
      {Epsilons(65536, true), ", #arcs : 65536"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    // The call runs in a child process, so its exit with code 1 does not end the test run. The
    // message is searched for as a fragment of the child's stderr; the third case has 65536 input
    // epsilons too, but is checked by its arc count.
    EXPECT_EXIT(WriteShortConstFst<fst::StdArc>(c.fst, out,
                                                fst::FstWriteOptions("s")),
                testing::ExitedWithCode(1), c.message);
  }
}

TEST(ConstFileTest, EpsilonCountsUpToTheLimitsAreWritten) {
  for (const bool input : {true, false}) {
    std::ostringstream narrow;
    // 254 is the last count WriteShortConstFst takes, one less than the 8-bit field could hold.
    EXPECT_TRUE(WriteShortConstFst<fst::StdArc>(
        Epsilons(254, input), narrow, fst::FstWriteOptions("s")));
    // Write's own limit is the 8-bit field.
    const fst::StdVectorFst most = Epsilons(255, input);
    const auto back = ReadBytes(WrittenConst<fst::StdArc>(most, false), false);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(input ? back->NumInputEpsilons(0) : back->NumOutputEpsilons(0),
              255u);
  }
}

TEST(ConstFileTest, StatesBeyondTheRecordAreRefusedBeforeWriting) {
  const struct {
    fst::StdVectorFst fst;
    const char* message;
  } cases[] = {
      {Epsilons(70000, false), "state 0 has 70000 arcs, 0 input and 70000 output"},
      {Epsilons(256, true), "state 0 has 256 arcs, 256 input and 0 output"},
      {Epsilons(256, false), "state 0 has 256 arcs, 0 input and 256 output"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(WriteConstFst<fst::StdArc>(c.fst, out,
                                            fst::FstWriteOptions("big")));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    EXPECT_NE(log.find("write compact-const): big"), std::string::npos) << log;
    // Not even the header may be written, so a refusal leaves no partial output behind.
    EXPECT_TRUE(out.str().empty());
  }
}

template <class Arc>
class ConstRoundTripTest : public testing::Test {};
using ArcTypes = testing::Types<fst::StdArc, fst::LogArc, fst::Log64Arc>;
TYPED_TEST_SUITE(ConstRoundTripTest, ArcTypes);

TYPED_TEST(ConstRoundTripTest, RandomFstsReadBackEqualAlignedOrNot) {
  using Arc = TypeParam;
  std::mt19937 rng(11);
  for (int trial = 0; trial < 12; ++trial) {
    const fst::VectorFst<Arc> f =
        fst_test::RandomFst<Arc>(&rng, trial % 7, 5, 65535);
    for (const bool align : {false, true}) {
      const std::string bytes = WrittenConst<Arc>(f, align);
      // An aligned file needs a stream that can tell its position.
      for (const bool pipe : align ? std::vector<bool>{false}
                                   : std::vector<bool>{false, true}) {
        const auto back = ReadBytes<Arc>(bytes, pipe);
        ASSERT_NE(back, nullptr) << trial;
        EXPECT_EQ(back->Type(), "const");
        EXPECT_TRUE(fst::Equal(*back, f)) << trial << " " << align;
        // Equal compares only the graphs, whatever their classes, so the type name and this cast
        // are what show that the reader built a ConstFst.
        EXPECT_NE(dynamic_cast<const fst::ConstFst<Arc>*>(back.get()),
                  nullptr);
      }
    }
  }
}

TYPED_TEST(ConstRoundTripTest, RecordSizesFollowTheWeight) {
  using Arc = TypeParam;
  fst::VectorFst<Arc> one;
  one.AddState();
  one.SetStart(0);
  // Copied before the second state is added, so one keeps a single state and the two graphs differ
  // by exactly one state and one arc.
  fst::VectorFst<Arc> two = one;
  two.AddState();
  two.AddArc(0, Arc(1, 1, typename Arc::Weight(0.5), 1));
  const bool wide = sizeof(typename Arc::Weight::ValueType) == 8;
  const size_t state = wide ? 16 : 12;
  const size_t arc = wide ? 24 : 12;
  // Subtracting cancels the header, which has the same length in both, and unaligned files have no
  // padding. What remains is 12 + 12 = 24 bytes for float weights and 16 + 24 = 40 for double.
  EXPECT_EQ(WrittenConst<Arc>(two, false).size() -
                WrittenConst<Arc>(one, false).size(),
            state + arc);
}

TEST(ConstFileTest, BrokenFilesReadToNullWithTheirMessages) {
  const std::string whole = WrittenConst<fst::StdArc>(Small(), false);
  const std::string aligned = WrittenConst<fst::StdArc>(Small(), true);
  // Valid only for unaligned files of this arc type: the header holds the type names, so a name of
  // another length would shift each offset below.
  const size_t header = 65;
  const std::string failed = "ConstFst::Read: Read failed: src";
  std::string bad_pos = whole;
  // Each patch sets the low byte of a little-endian field whose other bytes are 0. Here byte 65 +
  // 12 + 4 = 81 goes from 2 to 3, although state 0 has only two arcs.
  bad_pos[header + 12 + 4] = 3;  // state 1's pos
  std::string bad_eps = whole;
  bad_eps[header + 10] = 0;  // state 0's input-epsilon count
  std::string bad_next = whole;
  // The arcs start after two 12-byte states, and the next state follows two 2-byte labels and a
  // 4-byte weight, so byte 97 changes from 1 to 7.
  bad_next[header + 24 + 8] = 7;  // the first arc's next state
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
       "ConstFst::Read: Alignment failed: src"},
      {"position out of order", bad_pos, false,
       "the arc position of state 1 disagrees with the arc counts: src"},
      {"wrong epsilon count", bad_eps, false,
       "the epsilon counts of state 0 disagree with its arcs: src"},
      {"arc beyond the states", bad_next, false,
       "an arc leads to state 7 of a graph of 2 states: src"},
  };
  for (const auto& c : cases) {
    std::string log;
    EXPECT_EQ(ReadBytes(c.bytes, c.pipe, &log), nullptr) << c.what;
    EXPECT_NE(log.find(c.message), std::string::npos) << c.what << "\n" << log;
  }
}

TEST(ConstFileTest, ArcsAreIteratedFromTheArrayWithoutAVirtualCallPerArc) {
  const auto f = ReadBytes(WrittenConst<fst::StdArc>(Small(), false), false);
  ASSERT_NE(f, nullptr);
  fst::ArcIteratorData<fst::StdArc> data;
  f->InitArcIterator(0, &data);
  // With a null base, ArcIterator walks the plain arcs pointer; a non-null base would send each
  // step through virtual calls. The pointer refers to memory of f, which must outlive data.
  EXPECT_EQ(data.base, nullptr);
  ASSERT_EQ(data.narcs, 2u);
  EXPECT_EQ(data.arcs[1].olabel, 3);
}

}  // namespace
}  // namespace zelvar
