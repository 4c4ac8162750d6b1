/*
 * Holds graph files to an exact byte layout from both sides. Most tests build the expected bytes
 * by hand with the fst_test helpers and compare them with a writer's output, or hand bytes to the
 * readers and compare the resulting graph or the logged message. Byte strings are often read
 * twice, once from a stream that can tell its length and once from a pipe, because the readers may
 * notice the same damage at different points. TwoStates() is the common small graph, and Written()
 * supplies its file for tests that cut, patch or re-head it. Refusal tests also check that nothing
 * reached the output, so a writer must check the whole graph before its first byte.
 */
#include "engine/fstext/fst_io.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/fstext/fst_for_test.h"
#include "engine/fstext/short_arc.h"

namespace zelvar {
namespace {

using fst_test::HeaderBytes;
using fst_test::PipeBuf;
using fst_test::ReadBytes;
using fst_test::Put;

// Bits that describe the vector form itself and not the graph. The writer stores them in the
// header together with the graph's own properties, so expected headers need them too.
constexpr uint64_t kVectorStatic = fst::kExpanded | fst::kMutable;
// The tropical Zero: as a final weight it marks a state that is not final.
const float kInf = std::numeric_limits<float>::infinity();

// The false argument asks only for property bits the FST already knows and computes none. A test
// that compares whole files must therefore take this value from the FST it writes, since an equal
// graph built another way may know different bits.
uint64_t WrittenProperties(const fst::StdFst& f) {
  return f.Properties(fst::kCopyProperties, false) | kVectorStatic;
}

// Two states: 0 --1:2/0.5--> 1, state 1 final with 1.5.
fst::StdVectorFst TwoStates() {
  fst::StdVectorFst f;
  f.AddState();
  f.AddState();
  f.SetStart(0);
  f.AddArc(0, fst::StdArc(1, 2, 0.5, 1));
  f.SetFinal(1, 1.5);
  return f;
}

// Uses EXPECT because ASSERT cannot stand in a function that returns a value. After a failed write
// the test is marked failed but goes on with whatever bytes reached the stream.
std::string Written(const fst::StdFst& f) {
  std::ostringstream out;
  EXPECT_TRUE(WriteFst(f, out, fst::FstWriteOptions("test")));
  return out.str();
}


// One arc with its source state as plain values, so that expected arcs can be written as a brace
// list. Weights are compared exactly, which suits the values used here, such as 0.25 and 0.5, that
// a float holds without rounding.
struct ArcText {
  int state;
  int ilabel;
  int olabel;
  float weight;
  int nextstate;
  bool operator==(const ArcText& o) const {
    return state == o.state && ilabel == o.ilabel && olabel == o.olabel &&
           weight == o.weight && nextstate == o.nextstate;
  }
};

// Lists the arcs state by state, in their stored order. A state without arcs leaves no entry and
// final weights are left out, so callers check those separately.
std::vector<ArcText> ArcsOf(const fst::StdFst& f) {
  std::vector<ArcText> arcs;
  for (fst::StateIterator<fst::StdFst> siter(f); !siter.Done(); siter.Next()) {
    for (fst::ArcIterator<fst::StdFst> aiter(f, siter.Value()); !aiter.Done();
         aiter.Next()) {
      const fst::StdArc& a = aiter.Value();
      arcs.push_back({siter.Value(), a.ilabel, a.olabel, a.weight.Value(),
                      a.nextstate});
    }
  }
  return arcs;
}

// The smallest graph with a state: its body is a 4-byte final weight and an 8-byte arc count, 12
// bytes in all.
TEST(VectorFileTest, OneFinalStateHasTheTwelveByteBody) {
  fst::StdVectorFst f;
  f.AddState();
  f.SetStart(0);
  f.SetFinal(0, 0.0);
  // The numbers after the two type names are version 2, flags 0, the properties, start state 0,
  // one state and no arcs.
  const std::string header =
      HeaderBytes("vector", "standard", 2, 0, WrittenProperties(f), 0, 1, 0);
  std::string expected = header;
  Put<float>(&expected, 0.0f);
  Put<int64_t>(&expected, 0);
  const std::string bytes = Written(f);
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(bytes.size() - header.size(), 12u);
}

TEST(VectorFileTest, SymbolTablesFollowTheHeaderAndArcsTakeTwelveBytes) {
  fst::StdVectorFst f = TwoStates();
  fst::SymbolTable in("in");
  in.AddSymbol("<eps>", 0);
  in.AddSymbol("a", 1);
  fst::SymbolTable out("out");
  out.AddSymbol("<eps>", 0);
  out.AddSymbol("b", 2);
  f.SetInputSymbols(&in);
  f.SetOutputSymbols(&out);

  // Flags 3 announce both symbol tables, bit 1 for input and bit 2 for output. The reader relies
  // on these bits to know that tables stand before the first state.
  std::string expected =
      HeaderBytes("vector", "standard", 2, 3, WrittenProperties(f), 0, 2, 1);
  std::ostringstream tables;
  // The tables are written by the library itself, input first. Only their place in the file is
  // under test here, not their own layout.
  in.Write(tables);
  out.Write(tables);
  expected += tables.str();
  // State 0 is not final, so its record opens with infinity, then one arc. The arc takes 2 + 2 + 4
  // + 4 = 12 bytes: two labels, the weight and the next state.
  Put<float>(&expected, kInf);
  Put<int64_t>(&expected, 1);
  Put<uint16_t>(&expected, 1);
  Put<uint16_t>(&expected, 2);
  Put<float>(&expected, 0.5f);
  Put<int32_t>(&expected, 1);
  Put<float>(&expected, 1.5f);
  Put<int64_t>(&expected, 0);
  const std::string bytes = Written(f);
  EXPECT_EQ(bytes, expected);

  // A pipe cannot tell how many bytes remain, so the limits that the reader takes from the file
  // length are not available there. Both ways must give the same graph and tables.
  for (const bool pipe : {false, true}) {
    const auto back = ReadBytes(bytes, pipe);
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(fst::Equal(*back, f));
    ASSERT_NE(back->InputSymbols(), nullptr);
    ASSERT_NE(back->OutputSymbols(), nullptr);
    EXPECT_EQ(back->InputSymbols()->Find(1), "a");
    EXPECT_EQ(back->OutputSymbols()->Find(2), "b");
  }
}

// A symbol table's string lengths and count are bounded by the bytes that
// follow: a length of 2^31 - 1 in a short file is refused at once, as are a
// negative length and a table cut short; the graph after an intact table
// still reads.
TEST(VectorFileTest, SymbolTablesBeyondTheFileAreRefused) {
  // Announces an input table only, for a graph of 2 states and 1 arc. The cases differ solely in
  // the bytes between this header and the body.
  const std::string header =
      HeaderBytes("vector", "standard", 2, fst::FstHeader::HAS_ISYMBOLS,
                  WrittenProperties(TwoStates()), 0, 2, 1);
  // Builds a table's opening fields with a chosen name length and symbol count, which need not
  // agree with what follows them.
  const auto table = [](int32_t name_length, int64_t count) {
    std::string out;
    Put<int32_t>(&out, 2125658996);  // the symbol table's magic number
    Put<int32_t>(&out, name_length);
    // Only lengths 1 to 99 get that many name bytes. For -1 and 0x7fffffff the length stands
    // alone, so a reader that believed it would run into the fields behind it.
    if (name_length > 0 && name_length < 100) out.append(name_length, 'n');
    Put<int64_t>(&out, 2);  // available key
    Put<int64_t>(&out, count);
    return out;
  };
  // One complete table entry: the text and its 8-byte key. The last case keeps only the first 6
  // bytes, which loses at least part of the key.
  std::string symbol;
  fst_test::PutString(&symbol, "a");
  Put<int64_t>(&symbol, 1);
  std::ostringstream intact_table;
  fst::SymbolTable in("in");
  in.AddSymbol("a", 1);
  in.Write(intact_table);
  // Drops the header to leave the state records. A header's size depends on its two type names and
  // not on its numbers, so zeros serve for measuring it.
  const std::string body = Written(TwoStates()).substr(
      HeaderBytes("vector", "standard", 2, 0, 0, 0, 0, 0).size());
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"name of 2^31 - 1 bytes", header + table(0x7fffffff, 0) + body},
      {"negative name length", header + table(-1, 0) + body},
      {"2^40 symbols", header + table(2, int64_t{1} << 40) + symbol + body},
      {"symbol cut short", header + table(2, 1) + symbol.substr(0, 6)},
  };
  for (const auto& c : cases) {
    for (const bool pipe : {false, true}) {
      std::string log;
      EXPECT_EQ(ReadBytes(c.bytes, pipe, &log), nullptr) << c.what;
      // Looks for the symbol table message in particular: a null result alone could also come from
      // a later failure in the states.
      EXPECT_NE(log.find("FstImpl::ReadHeader: symbol table read failed: src"),
                std::string::npos)
          << c.what << (pipe ? " (pipe)" : "") << "\n" << log;
    }
  }
  // The same header and body with an intact table between them must read, which shows that the
  // refusals above came from the table.
  const auto back = ReadBytes(header + intact_table.str() + body, false);
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(fst::Equal(*back, TwoStates()));
  ASSERT_NE(back->InputSymbols(), nullptr);
  EXPECT_EQ(back->InputSymbols()->Find(1), "a");
}

// The file comes from Python's struct module, so a mistake shared by the C++ writer and the byte
// helpers could not hide here. It also carries version 1, the lowest that the reader accepts,
// where the writers store 2.
TEST(VectorFileTest, FileMadeByPythonReadsToItsArcs) {
  const std::string path = fst_test::TempPath("python.fst");
  // The "<" in each format means little-endian without padding, so "HHfi" is exactly 12 bytes.
  // Properties 3 are the expanded and mutable bits, the same as kVectorStatic.
  fst_test::RunPython(R"(
import struct, sys
def name(t): return struct.pack('<i', len(t)) + t.encode()
head = struct.pack('<i', 2125659606) + name('vector') + name('standard')
head += struct.pack('<iiQqqq', 1, 0, 3, 0, 2, 3)
body = struct.pack('<fq', float('inf'), 3)
body += struct.pack('<HHfi', 0, 1, 0.25, 1)
body += struct.pack('<HHfi', 1, 65535, 0.5, 1)
body += struct.pack('<HHfi', 65535, 0, 1.0, 0)
body += struct.pack('<fq', 2.0, 0)
open(sys.argv[1], 'wb').write(head + body)
)",
                      path);
  const auto f = ReadFst<fst::StdArc>(path);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Type(), "vector");
  EXPECT_EQ(f->Start(), 0);
  EXPECT_EQ(f->Final(1), fst::TropicalWeight(2.0));
  // The infinity in the file has to come back as a state that is not final.
  EXPECT_EQ(f->Final(0), fst::TropicalWeight::Zero());
  // Label 65535 stands once on each side of an arc. Widening it through a signed 16-bit type would
  // give -1 instead.
  const std::vector<ArcText> expected = {{0, 0, 1, 0.25f, 1},
                                         {0, 1, 65535, 0.5f, 1},
                                         {0, 65535, 0, 1.0f, 0}};
  EXPECT_EQ(ArcsOf(*f), expected);
}

// The opposite direction: Python takes the file apart with the layout spelled out in the script.
// Its closing assert on the position catches surplus bytes after the last state.
TEST(VectorFileTest, WrittenFileParsesInPythonToTheSameArcs) {
  fst::StdVectorFst f = TwoStates();
  f.AddArc(1, fst::StdArc(65535, 0, 0.25, 0));
  f.AddArc(1, fst::StdArc(0, 65535, 3.0, 1));
  const std::string path = fst_test::TempPath("written.fst");
  ASSERT_TRUE(WriteFst<fst::StdArc>(f, path));
  const std::string printed = fst_test::RunPython(R"(
import struct, sys
data = open(sys.argv[1], 'rb').read()
pos = 0
def take(fmt):
    global pos
    values = struct.unpack_from(fmt, data, pos)
    pos += struct.calcsize(fmt)
    return values
assert take('<i')[0] == 2125659606
for _ in range(2):
    n = take('<i')[0]
    pos += n
version, flags, props, start, nstates, narcs = take('<iiQqqq')
print('header', version, flags, start, nstates, narcs)
for s in range(nstates):
    final, count = take('<fq')
    print('final', s, '%.9g' % final)
    for _ in range(count):
        i, o, w, n = take('<HHfi')
        print('arc', s, i, o, '%.9g' % w, n)
assert pos == len(data)
)",
                                                  path);
  // Version 2, flags 0, start 0, 2 states and 3 arcs. The properties are read by the script but
  // not printed.
  std::string expected = "header 2 0 0 2 3\nfinal 0 inf\n";
  char line[128];
  for (const ArcText& a : ArcsOf(f)) {
    // ArcsOf() gives no final weights, so state 1's line is put in before its first arc. The
    // search keeps the second arc of state 1 from adding it again. This works only while state 1
    // has at least one arc.
    if (a.state == 1 && expected.find("final 1") == std::string::npos) {
      expected += "final 1 1.5\n";
    }
    // Nine significant digits are enough to tell any two floats apart, and Python's "%.9g" prints
    // them in the same form.
    std::snprintf(line, sizeof(line), "arc %d %d %d %.9g %d\n", a.state,
                  a.ilabel, a.olabel, a.weight, a.nextstate);
    expected += line;
  }
  EXPECT_EQ(printed, expected);
}

template <class Arc>
class RoundTripTest : public testing::Test {};
using ArcTypes = testing::Types<fst::StdArc, fst::LogArc, fst::Log64Arc>;
TYPED_TEST_SUITE(RoundTripTest, ArcTypes);

// Runs once for each of the three arc types. The fixed seed starts the generator from the same
// sequence on each run, so the trial number in a failure message leads back to the same graph. The
// size argument cycles through 0 to 8.
TYPED_TEST(RoundTripTest, RandomFstsReadBackEqual) {
  using Arc = TypeParam;
  std::mt19937 rng(17);
  for (int trial = 0; trial < 20; ++trial) {
    const fst::VectorFst<Arc> f =
        fst_test::RandomFst<Arc>(&rng, trial % 9, 4, 65535);
    std::ostringstream out;
    ASSERT_TRUE(WriteFst(f, out, fst::FstWriteOptions("rt")));
    for (const bool pipe : {false, true}) {
      const auto back = ReadBytes<Arc>(out.str(), pipe);
      ASSERT_NE(back, nullptr) << trial;
      EXPECT_EQ(back->Type(), "vector");
      EXPECT_TRUE(fst::Equal(*back, f)) << trial;
    }
  }
}

// Measures one arc as the difference between a file with two arcs and the same graph with three.
// The header and the state record cancel out, as their sizes do not depend on the arc count. The
// result is 12 bytes for the float weights and 2 + 2 + 8 + 4 = 16 for log64.
TYPED_TEST(RoundTripTest, ArcsTakeTwoShortLabelsTheWeightAndANextState) {
  using Arc = TypeParam;
  fst::VectorFst<Arc> f;
  f.AddState();
  f.SetStart(0);
  f.AddArc(0, Arc(3, 4, typename Arc::Weight(1.0), 0));
  f.AddArc(0, Arc(5, 6, typename Arc::Weight(2.0), 0));
  std::ostringstream one_arc;
  std::ostringstream three_arcs;
  ASSERT_TRUE(WriteFst(f, one_arc, fst::FstWriteOptions("a")));
  f.AddArc(0, Arc(7, 8, typename Arc::Weight(3.0), 0));
  ASSERT_TRUE(WriteFst(f, three_arcs, fst::FstWriteOptions("a")));
  const size_t weight = sizeof(typename Arc::Weight::ValueType);
  EXPECT_EQ(three_arcs.str().size() - one_arc.str().size(),
            2 + 2 + weight + 4);
}

// A graph whose state 0 has `wide_arcs` arcs (all labels, weights and next
// states different from their neighbours'), followed by two small states.
fst::StdVectorFst WideStateGraph(int wide_arcs) {
  fst::StdVectorFst f;
  for (int s = 0; s < 3; ++s) f.AddState();
  f.SetStart(0);
  // Input labels run from 1 to 65535 and then start again, so none is 0. For i = 65535 the arc has
  // input label 1, output label 458745 % 65536 = 65529, weight 24 / 4 = 6 and next state 2.
  // Because neighbours differ, an arc lost or doubled where two read pieces meet shows up in the
  // comparison.
  for (int i = 0; i < wide_arcs; ++i) {
    f.AddArc(0, fst::StdArc(1 + i % 65535, (i * 7) % 65536,
                            static_cast<float>(i % 29) / 4.0f, 1 + i % 2));
  }
  f.AddArc(1, fst::StdArc(3, 0, 0.25f, 2));
  f.AddArc(2, fst::StdArc(0, 5, 0.5f, 0));
  f.SetFinal(2, 1.5f);
  return f;
}

TEST(GraphFileTest, WideStatesRoundTripThroughEveryWriterAndReader) {
  struct Case {
    const char* type;
    int wide_arcs;
    bool has_short;  // the narrow state record holds at most 65535 arcs
  };
  // 5,000 arcs span two read pieces; 70,000 is a language model's start
  // state, beyond the const form's record.
  const Case cases[] = {{"vector", 5000, true},
                        {"const", 5000, true},
                        {"compact-const", 5000, false},
                        {"vector", 70000, true},
                        {"compact-const", 70000, false}};
  // A vector case makes 8 reads: two writers, aligned or not, file or pipe. The const case makes
  // 6, as its aligned files skip the pipe, and a compact-const case makes 3, having no short form
  // to test.
  for (const Case& c : cases) {
    const FstFileType<fst::StdArc>* type =
        FindFstFileType<fst::StdArc>(c.type);
    ASSERT_NE(type, nullptr) << c.type;
    // A type without a converter gets a plain copy of the source. Both branches below hand over a
    // raw pointer, because the conditional needs one common type, and `typed` takes ownership of
    // it.
    const fst::StdVectorFst source = WideStateGraph(c.wide_arcs);
    // The const forms are written from their own in-memory form, as the
    // graph tools do.
    const std::unique_ptr<fst::StdFst> typed(
        type->convert != nullptr ? type->convert(source).release()
                                 : source.Copy());
    for (const bool write_short : {false, true}) {
      if (write_short && !c.has_short) continue;
      const auto writer = write_short ? type->write_short : type->write;
      ASSERT_NE(writer, nullptr) << c.type;
      for (const bool align : {false, true}) {
        fst::FstWriteOptions opts("wide");
        opts.align = align;
        std::ostringstream out;
        ASSERT_TRUE(writer(*typed, out, opts)) << c.type;
        // An aligned file needs a stream that can tell its position.
        for (const bool pipe : {false, true}) {
          if (pipe && align && std::string(c.type) != "vector") continue;
          SCOPED_TRACE(testing::Message()
                       << c.type << " " << c.wide_arcs << " arcs, short "
                       << write_short << " align " << align << " pipe "
                       << pipe);
          const auto back = ReadBytes(out.str(), pipe);
          ASSERT_NE(back, nullptr);
          // The reader chooses the form by the header's type name, so this shows that the file was
          // read in its own form and not merely to an equal graph.
          EXPECT_EQ(back->Type(), c.type);
          // Checked apart from Equal for a clear message: a count cut to 16 bits would turn 70000
          // into 4464.
          EXPECT_EQ(back->NumArcs(0), static_cast<size_t>(c.wide_arcs));
          // Compares with the graph before conversion, so the converter is covered along with the
          // writer and the reader.
          EXPECT_TRUE(fst::Equal(*back, source));
        }
      }
    }
  }
}

// For a vector graph both functions promise one form. The last check ties the named file to the
// stream output, so neither the file name nor the way the file is opened may change a byte.
TEST(VectorFileTest, WriteAndWriteShortGiveTheSameBytes) {
  std::mt19937 rng(5);
  const fst::StdVectorFst f = fst_test::RandomFst<fst::StdArc>(&rng, 6, 3, 9);
  std::ostringstream plain;
  std::ostringstream narrow;
  ASSERT_TRUE(WriteFst(f, plain, fst::FstWriteOptions("x")));
  ASSERT_TRUE(WriteShort(f, narrow, fst::FstWriteOptions("x")));
  EXPECT_EQ(plain.str(), narrow.str());
  const std::string a = fst_test::TempPath("plain.fst");
  const std::string b = fst_test::TempPath("short.fst");
  ASSERT_TRUE(WriteFst<fst::StdArc>(f, a));
  ASSERT_TRUE(WriteShort<fst::StdArc>(f, b));
  EXPECT_EQ(fst_test::ReadFileBytes(a), fst_test::ReadFileBytes(b));
  EXPECT_EQ(fst_test::ReadFileBytes(a), plain.str());
}

// Narrowing these labels without a check would change the graph in silence: 65536 would become 0,
// the epsilon label, and -1 would become 65535.
TEST(VectorFileTest, LabelOutsideSixteenBitsIsRefusedBeforeWriting) {
  const struct {
    int ilabel;
    int olabel;
    const char* message;
  } cases[] = {
      {65536, 0, "label 65536 on an arc of state 1 does not fit"},
      {0, 65536, "label 65536 on an arc of state 1 does not fit"},
      {-1, 0, "label -1 on an arc of state 1 does not fit"},
  };
  for (const auto& c : cases) {
    fst::StdVectorFst f = TwoStates();
    // The bad label sits on the last state, behind a good arc of state 0. A writer that checked
    // labels as it went would already have sent the header and state 0, and the empty-output check
    // below would catch it.
    f.AddArc(1, fst::StdArc(c.ilabel, c.olabel, 0.0, 0));
    for (const bool narrow : {false, true}) {
      std::ostringstream out;
      testing::internal::CaptureStderr();
      const bool ok =
          narrow ? WriteShort(f, out, fst::FstWriteOptions("big.fst"))
                 : WriteFst(f, out, fst::FstWriteOptions("big.fst"));
      const std::string log = testing::internal::GetCapturedStderr();
      EXPECT_FALSE(ok);
      EXPECT_NE(log.find(c.message), std::string::npos) << log;
      EXPECT_NE(log.find("big.fst"), std::string::npos) << log;
      EXPECT_TRUE(out.str().empty());
    }
  }
}

// Each case has one message for a file and one for a pipe. They differ where the file's length
// shows the damage at once but a pipe meets it only in the middle of a value.
TEST(VectorFileTest, BrokenFilesReadToNullWithTheirMessages) {
  const std::string whole = Written(TwoStates());
  const size_t header =
      HeaderBytes("vector", "standard", 2, 0, 0, 0, 0, 0).size();
  const uint64_t props = WrittenProperties(TwoStates());
  std::string bad_magic = whole;
  // Flips a single bit, so the header keeps its length and only the magic number is wrong.
  bad_magic[0] ^= 1;
  // Promises 2^40 states but holds one 12-byte record. The reader has to fail without first making
  // room for the promised number.
  std::string huge_states =
      HeaderBytes("vector", "standard", 2, 0, props, 0, int64_t{1} << 40, 0);
  Put<float>(&huge_states, 0.0f);
  Put<int64_t>(&huge_states, 0);
  // The one state claims 2^40 arcs, with only 8 bytes behind it. That is less than a single
  // 12-byte arc, so the arc read itself comes up short.
  std::string huge_arcs =
      HeaderBytes("vector", "standard", 2, 0, props, 0, 1, 0);
  Put<float>(&huge_arcs, 0.0f);
  Put<int64_t>(&huge_arcs, int64_t{1} << 40);
  Put<int64_t>(&huge_arcs, 0);
  // A type name said to be 2^30 bytes long, followed by six. It must be refused before a string of
  // that size is allocated.
  std::string long_name;
  Put<int32_t>(&long_name, 2125659606);
  Put<int32_t>(&long_name, 1 << 30);
  long_name += "vector";
  // A file's length is known before the states are read: a state count
  // beyond it fails at once. A pipe fails at the short read.
  const std::string eof = "VectorFst::Read: unexpected end of file: src";
  // The cuts are counted from the end of the header. At 12 + 5 bytes, state 0's record is whole
  // and its arc is broken off. Two states need at least 24 bytes and 17 are left, so a file
  // reports the early end while a pipe reports a failed read. At 12 + 12 the stream ends exactly
  // between two states, which gives the end-of-file message both ways.
  const std::string failed = "VectorFst::Read: read failed: src";
  const struct {
    const char* what;
    std::string bytes;
    std::string file_message;
    std::string pipe_message;
  } cases[] = {
      {"cut in the header", whole.substr(0, 10),
       "FstHeader::Read: Read failed: src", "FstHeader::Read: Read failed: src"},
      {"type name longer than the file", long_name,
       "FstHeader::Read: Read failed: src", "FstHeader::Read: Read failed: src"},
      {"bad magic number", bad_magic, "FstHeader::Read: Bad FST header: src",
       "FstHeader::Read: Bad FST header: src"},
      {"no states after the header", whole.substr(0, header), eof, eof},
      {"cut in a final weight", whole.substr(0, header + 2), eof, failed},
      {"cut in an arc", whole.substr(0, header + 12 + 5), eof, failed},
      {"second state missing", whole.substr(0, header + 12 + 12), eof, eof},
      {"2^40 states in a short file", huge_states, eof, eof},
      {"2^40 arcs in a short file", huge_arcs, failed, failed},
  };
  for (const auto& c : cases) {
    for (const bool pipe : {false, true}) {
      std::string log;
      EXPECT_EQ(ReadBytes(c.bytes, pipe, &log), nullptr) << c.what;
      const std::string& message = pipe ? c.pipe_message : c.file_message;
      EXPECT_NE(log.find(message), std::string::npos)
          << c.what << (pipe ? " (pipe)" : "") << "\n" << log;
    }
  }
}

TEST(VectorFileTest, HeaderChecksRefuseWithTheLibrarysMessages) {
  const uint64_t props = WrittenProperties(TwoStates());
  // One complete state without arcs. It matches the headers below, so only the field named in each
  // case can be the reason for a refusal.
  std::string body;
  Put<float>(&body, 0.0f);
  Put<int64_t>(&body, 0);
  const struct {
    const char* what;
    std::string bytes;
    bool log_arc;
    const char* message;
  } cases[] = {
      {"unknown type",
       HeaderBytes("edit", "standard", 2, 0, props, 0, 1, 0) + body, false,
       "Fst::Read: Unknown FST type edit (arc type = standard): src"},
      {"tropical file read as log",
       HeaderBytes("vector", "standard", 2, 0, props, 0, 1, 0) + body, true,
       "FstImpl::ReadHeader: Arc not of type log, found standard: src"},
      {"version 0",
       HeaderBytes("vector", "standard", 0, 0, props, 0, 1, 0) + body, false,
       "FstImpl::ReadHeader: Obsolete vector FST version 0, min_version=1: "
       "src"},
  };
  for (const auto& c : cases) {
    std::string log;
    // The two calls return pointers to different FST types, so the comparison with null is made
    // inside each branch.
    const bool null = c.log_arc ? ReadBytes<fst::LogArc>(c.bytes, false, &log) ==
                                      nullptr
                                : ReadBytes(c.bytes, false, &log) == nullptr;
    EXPECT_TRUE(null) << c.what;
    EXPECT_NE(log.find(c.message), std::string::npos) << c.what << "\n" << log;
    // No shared object is looked for: a file never chooses code to run.
    EXPECT_EQ(log.find("GenericRegister"), std::string::npos) << log;
  }
}

// With one state the only valid id is 0, so id 1 is the nearest wrong value and catches a bound
// that is off by one. The arc and the start state are tried in separate files.
TEST(VectorFileTest, StateIdsOutsideTheGraphAreRefused) {
  const uint64_t props = WrittenProperties(TwoStates());
  std::string arc_beyond =
      HeaderBytes("vector", "standard", 2, 0, props, 0, 1, 1);
  Put<float>(&arc_beyond, 0.0f);
  Put<int64_t>(&arc_beyond, 1);
  Put<uint16_t>(&arc_beyond, 1);
  Put<uint16_t>(&arc_beyond, 1);
  Put<float>(&arc_beyond, 0.0f);
  Put<int32_t>(&arc_beyond, 1);
  std::string start_beyond =
      HeaderBytes("vector", "standard", 2, 0, props, 1, 1, 0);
  Put<float>(&start_beyond, 0.0f);
  Put<int64_t>(&start_beyond, 0);
  const struct {
    std::string bytes;
    const char* message;
  } cases[] = {
      {arc_beyond, "an arc leads to state 1 of a graph of 1 states: src"},
      {start_beyond, "start state 1 of a graph of 1 states: src"},
  };
  for (const auto& c : cases) {
    std::string log;
    EXPECT_EQ(ReadBytes(c.bytes, false, &log), nullptr);
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
  }
}

// A state count of -1 means unknown, so the reader cannot stop by counting and has to take states
// until the stream ends. An end between two records is then the normal finish and not an error.
TEST(VectorFileTest, UnknownStateCountReadsEveryStateOfTheFile) {
  const fst::StdVectorFst f = TwoStates();
  std::string bytes =
      HeaderBytes("vector", "standard", 2, 0, WrittenProperties(f), 0, -1, -1);
  const std::string whole = Written(f);
  // Keeps the state records of a normal file behind the replaced header. Once more only the size
  // of the measuring header matters, not its numbers.
  bytes += whole.substr(HeaderBytes("vector", "standard", 0, 0, 0, 0, 0, 0)
                            .size());
  for (const bool pipe : {false, true}) {
    const auto back = ReadBytes(bytes, pipe);
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(fst::Equal(*back, f));
  }
}

TEST(FstFileNameTest, EmptyNameWritesToStandardOutput) {
  const fst::StdVectorFst f = TwoStates();
  testing::internal::CaptureStdout();
  EXPECT_TRUE(WriteFst<fst::StdArc>(f, ""));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), Written(f));
}

TEST(FstFileNameTest, OpenFailuresAreLoggedWithTheName) {
  // Opening a file does not create its directory, so reading and writing must both fail at the
  // open.
  const std::string missing = fst_test::TempPath("no-such-dir") + "/g.fst";
  testing::internal::CaptureStderr();
  EXPECT_FALSE(WriteFst<fst::StdArc>(TwoStates(), missing));
  EXPECT_FALSE(WriteShort<fst::StdArc>(TwoStates(), missing));
  EXPECT_EQ(ReadFst<fst::StdArc>(missing), nullptr);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Fst::Write: Can't open file: " + missing),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Fst::Read: Can't open file: " + missing),
            std::string::npos)
      << log;
}

// A composition computes its states on demand and has no registered file form, so both writers
// must refuse it by its type name. The wording tells a stream call from a file name call.
TEST(FstFileNameTest, TypesWithoutAFileFormAreRefused) {
  const fst::StdVectorFst f = TwoStates();
  const fst::ComposeFst<fst::StdArc> lazy(f, f);
  const std::string path = fst_test::TempPath("lazy.fst");
  const struct {
    bool narrow;
    bool filename;
    std::string message;
  } cases[] = {
      {false, false, "Fst::Write: No write stream method for compose Fst type"},
      {true, false, "Fst::Write: No write stream method for compose Fst type"},
      {false, true,
       "Fst::Write: No write filename method for compose Fst type"},
      {true, true, "Fst::Write: No write filename method for compose Fst type"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    testing::internal::CaptureStderr();
    bool ok;
    if (c.filename) {
      ok = c.narrow ? WriteShort<fst::StdArc>(lazy, path)
                    : WriteFst<fst::StdArc>(lazy, path);
    } else {
      ok = c.narrow ? WriteShort<fst::StdArc>(lazy, out, fst::FstWriteOptions("l"))
                    : WriteFst<fst::StdArc>(lazy, out, fst::FstWriteOptions("l"));
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok);
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    EXPECT_TRUE(out.str().empty());
    // The type has to be looked up before the file is opened. Otherwise a refused write would
    // leave an empty file behind or wipe an existing one.
    EXPECT_FALSE(std::ifstream(path).good()) << "no file is created";
  }
  // The vector writer itself takes any FST, a lazy one included.
  std::ostringstream out;
  // Calling the vector writer directly bypasses the lookup by type. In f, output label 2 meets no
  // input label 2, so this composition is a single start state that is not final and has no arcs.
  ASSERT_TRUE(WriteVectorFst<fst::StdArc>(lazy, out, fst::FstWriteOptions("l")));
  std::istringstream in(out.str());
  const auto back = ReadVectorFst<fst::StdArc>(in, fst::FstReadOptions("l"));
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(fst::Equal(*back, fst::StdVectorFst(lazy)));
}

// Here the next state takes 16 bits as well, so an arc is 2 + 2 + 4 + 2 = 10 bytes. Three states
// and three arcs make a body of 3 * 12 + 3 * 10 = 66 bytes.
TEST(ShortArcFileTest, ArcsTakeTenBytesAndTheHeaderTheRealStateCount) {
  fst::StdVectorFst f = TwoStates();
  f.AddState();
  f.AddArc(1, fst::StdArc(65535, 7, 0.25, 2));
  f.AddArc(2, fst::StdArc(0, 0, 1.0, 0));
  std::ostringstream out;
  ASSERT_TRUE(WriteShortArcFst(f, out, fst::FstWriteOptions("s")));
  // The arc type in the header is "short_ios" and not "standard", which keeps these narrower arcs
  // from being read as the 12-byte ones.
  std::string expected =
      HeaderBytes("vector", "short_ios", 2, 0, WrittenProperties(f), 0, 3, 3);
  Put<float>(&expected, kInf);
  Put<int64_t>(&expected, 1);
  for (const uint16_t v : {1, 2}) Put<uint16_t>(&expected, v);
  Put<float>(&expected, 0.5f);
  Put<uint16_t>(&expected, 1);
  Put<float>(&expected, 1.5f);
  Put<int64_t>(&expected, 1);
  for (const uint16_t v : {65535, 7}) Put<uint16_t>(&expected, v);
  Put<float>(&expected, 0.25f);
  Put<uint16_t>(&expected, 2);
  // The added state 2 was given no final weight, so it is written as infinity.
  Put<float>(&expected, kInf);
  Put<int64_t>(&expected, 1);
  for (const uint16_t v : {0, 0}) Put<uint16_t>(&expected, v);
  Put<float>(&expected, 1.0f);
  Put<uint16_t>(&expected, 0);
  EXPECT_EQ(out.str(), expected);
}

TEST(ShortArcFileTest, GraphsBeyondSixteenBitsAreRefusedBeforeWriting) {
  fst::StdVectorFst most;  // 65536 states: the last id, 65535, still fits.
  for (int s = 0; s < 65536; ++s) most.AddState();
  most.SetStart(0);
  // Leads to the last state, so the largest id that 16 bits hold is really written and not just
  // counted.
  most.AddArc(0, fst::StdArc(1, 1, 0.0, 65535));
  std::ostringstream fits;
  EXPECT_TRUE(WriteShortArcFst(most, fits, fst::FstWriteOptions("s")));

  // A copy with one state more. Adding to it leaves `most` unchanged, since a vector FST separates
  // from its copies before it is modified.
  fst::StdVectorFst too_many = most;
  too_many.AddState();
  fst::StdVectorFst big_label = TwoStates();
  big_label.AddArc(1, fst::StdArc(0, 70000, 0.0, 0));
  // The cases point to the graphs above instead of copying them, so those graphs must outlive the
  // loop.
  const struct {
    const fst::StdVectorFst* fst;
    const char* message;
  } cases[] = {
      {&too_many, "more than 65536 states"},
      {&big_label, "label 70000 on an arc of state 1"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(WriteShortArcFst(*c.fst, out, fst::FstWriteOptions("s")));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    // Both limits have to be checked before the header goes out, so that a refused graph leaves no
    // partial file.
    EXPECT_TRUE(out.str().empty());
  }
}

}  // namespace
}  // namespace zelvar
