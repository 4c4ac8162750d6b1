/*
 * Checks the base class defaults, the type factory and the record readers. Three minimal
 * subclasses expose the base behaviour without any layer arithmetic. Most reader cases are
 * functions that fill a RecordBuilder, so that one table can be run in both text and binary mode;
 * the result is then compared by returned token, by kept statistics or by writing the component
 * again. Failures are captured as text with ErrorOf and matched on the stable parts of the
 * message.
 */
#include "engine/nnet3/nnet-component-itf.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/nnet3/nnet-simple-component.h"
#include "engine/nnet3/record_builder_for_test.h"
#include "matrix/matrix-test-util.h"
#include "util/io-funcs.h"

namespace kaldi {
namespace nnet3 {
namespace {

using matrix_test::ErrorOf;

// The least concrete component: the base behaviours stay as they are.
class PlainComponent : public Component {
 public:
  void Propagate(const ComponentPrecomputedIndexes*, const MatrixBase<float>&,
                 MatrixBase<float>*) const override {}
  std::string Type() const override { return "PlainComponent"; }
  // Input and output dimensions differ so that Info() would show it if the two were swapped.
  int32_t InputDim() const override { return 3; }
  int32_t OutputDim() const override { return 4; }
  int32_t Properties() const override { return kSimpleComponent; }
  Component* Copy() const override { return new PlainComponent(); }
  void Read(std::istream&, bool) override {}
  void Write(std::ostream&, bool) const override {}
};

// Supplies the Type() from which ReadUpdatableCommon and WriteUpdatableCommon build the tag
// "<PlainUpdatable>". Its own Read consumes nothing; the tests call the shared helpers directly.
class PlainUpdatable : public UpdatableComponent {
 public:
  void Propagate(const ComponentPrecomputedIndexes*, const MatrixBase<float>&,
                 MatrixBase<float>*) const override {}
  std::string Type() const override { return "PlainUpdatable"; }
  int32_t InputDim() const override { return 1; }
  int32_t OutputDim() const override { return 1; }
  int32_t Properties() const override { return kUpdatableComponent; }
  Component* Copy() const override { return new PlainUpdatable(); }
  void Read(std::istream& is, bool binary) override {}
  void Write(std::ostream&, bool) const override {}
};

// Leaves dimensions, Read, Write and Info to NonlinearComponent, which makes them testable alone.
// The base copy constructor is protected, but the implicit one of this class is public, so Copy()
// and return by value work.
class PlainNonlinear : public NonlinearComponent {
 public:
  void Propagate(const ComponentPrecomputedIndexes*, const MatrixBase<float>&,
                 MatrixBase<float>*) const override {}
  std::string Type() const override { return "PlainNonlinear"; }
  int32_t Properties() const override { return kSimpleComponent; }
  Component* Copy() const override { return new PlainNonlinear(*this); }
};

// Pins the numeric values, each a separate bit, so that flags can be combined in one Properties()
// value without overlapping.
TEST(ComponentPropertiesTest, FlagValues) {
  const std::pair<int32_t, int32_t> cases[] = {
      {kSimpleComponent, 0x1},      {kUpdatableComponent, 0x2},
      {kLinearInInput, 0x4},        {kLinearInParameters, 0x8},
      {kPropagateInPlace, 0x10},    {kPropagateAdds, 0x20},
      {kReordersIndexes, 0x40},     {kBackpropAdds, 0x80},
      {kBackpropNeedsInput, 0x100}, {kBackpropNeedsOutput, 0x200},
      {kBackpropInPlace, 0x400},    {kStoresStats, 0x800},
      {kInputContiguous, 0x1000},   {kOutputContiguous, 0x2000},
  };
  for (const auto& c : cases) EXPECT_EQ(c.first, c.second);
}

TEST(ComponentTest, BaseIndexFunctions) {
  const PlainComponent c;
  const MiscComputationInfo misc;
  // Starts with two unrelated entries to show that the result replaces the old content and is not
  // appended to it.
  std::vector<Index> desired = {Index(1, 1, 1), Index(2, 2, 2)};
  c.GetInputIndexes(misc, Index(0, 5, 0), &desired);
  EXPECT_EQ(desired, std::vector<Index>{Index(0, 5, 0)});

  ComputationGraph graph;
  bool is_new;
  // The graph holds a single entry, and `status` has one element to match it. Index(0, 5, 0) is
  // thus the available row, and Index(0, 6, 0) serves as the missing one.
  graph.GetCindexId(Cindex(0, Index(0, 5, 0)), true, &is_new);
  const std::vector<char> status = {ComputationGraphBuilder::kComputable};
  const IndexSet available(graph, status, 0, false);

  // Index(9, 9, 9) is a marker: it must be gone after a successful call and still be there after a
  // failed one.
  std::vector<Index> used = {Index(9, 9, 9)};
  EXPECT_TRUE(c.IsComputable(misc, Index(0, 5, 0), available, &used));
  EXPECT_EQ(used, std::vector<Index>{Index(0, 5, 0)});
  used = {Index(9, 9, 9)};
  EXPECT_FALSE(c.IsComputable(misc, Index(0, 6, 0), available, &used));
  EXPECT_EQ(used, std::vector<Index>{Index(9, 9, 9)});
  // Without a vector to fill, the answer must be the same for the available and for the missing
  // row.
  EXPECT_TRUE(c.IsComputable(misc, Index(0, 5, 0), available, nullptr));
  EXPECT_FALSE(c.IsComputable(misc, Index(0, 6, 0), available, nullptr));

  // Both lists are in descending order and differ from each other, so sorting or swapping them
  // would be noticed.
  std::vector<Index> in = {Index(0, 2, 0), Index(0, 1, 0)};
  std::vector<Index> out = {Index(0, 1, 0), Index(0, 0, 0)};
  c.ReorderIndexes(&in, &out);
  EXPECT_EQ(in, (std::vector<Index>{Index(0, 2, 0), Index(0, 1, 0)}));
  EXPECT_EQ(out, (std::vector<Index>{Index(0, 1, 0), Index(0, 0, 0)}));
  EXPECT_EQ(c.PrecomputeIndexes(misc, in, out, false), nullptr);
}

TEST(ComponentTest, InfoAndUnsupportedConfig) {
  PlainComponent c;
  EXPECT_EQ(c.Info(), "PlainComponent, input-dim=3, output-dim=4");
  ConfigLine line;
  const std::string error = ErrorOf([&] { c.InitFromConfig(&line); });
  // Only the function name and the end of the message are compared, which leaves the text around
  // them free to change.
  EXPECT_NE(error.find("InitFromConfig():"), std::string::npos) << error;
  const std::string tail = ") Unsupported.";
  EXPECT_EQ(error.substr(error.size() - tail.size()), tail);
  std::set<void*> cache;
  c.SetMatrixCacheData(&cache);
  // The default hook ignores its argument, so null is accepted and the set from the call before
  // stays empty.
  c.SetMatrixCacheData(nullptr);
  EXPECT_TRUE(cache.empty());
}

TEST(ComponentPrecomputedIndexesTest, NoTypeIsKnown) {
  EXPECT_EQ(ComponentPrecomputedIndexes::NewComponentPrecomputedIndexesOfType(
                "DistributeComponentPrecomputedIndexes"),
            nullptr);
  for (bool binary : {false, true}) {
    std::istringstream is(RecordBuilder(binary).Token("<Foo>").str());
    // The message names Foo without brackets, which shows that the tag was stripped before the
    // lookup.
    EXPECT_NE(ErrorOf([&] { ComponentPrecomputedIndexes::ReadNew(is, binary); })
                  .find("Unknown ComponentPrecomputedIndexes type Foo"),
              std::string::npos);
  }
}

// Each case gives the token that must be returned and the one that must come next in the stream.
// Checking both shows whether the reader took too little or read one token too far.
TEST(UpdatableComponentTest, ReadUpdatableCommonTakesSettingsInOrderOnce) {
  struct Case {
    const char* name;
    std::function<void(RecordBuilder*)> record;
    std::string returned;
    std::string next;  // the token the stream holds afterwards, "" for none
  };
  const Case cases[] = {
      {"all settings",
       [](RecordBuilder* r) {
         // All settings in the order the reader checks them. "<LearningRate>" ends the reading
         // without looking ahead, hence the empty result with "<LinearParams>" still in the
         // stream.
         r->Token("<PlainUpdatable>").Token("<LearningRateFactor>").Float(0.5);
         r->Token("<IsGradient>").Bool(false).Token("<MaxChange>").Float(0.75);
         r->Token("<L2Regularize>").Float(0.1f).Token("<LearningRate>");
         r->Float(0.001f).Token("<LinearParams>");
       },
       "", "<LinearParams>"},
      {"no tag, no settings",
       [](RecordBuilder* r) { r->Token("<LinearParams>").Token("<X>"); },
       "<LinearParams>", "<X>"},
      {"tag only",
       [](RecordBuilder* r) { r->Token("<PlainUpdatable>").Token("<Params>"); },
       "<Params>", ""},
      {"gradient flag only",
       [](RecordBuilder* r) {
         // The settings before and after the flag are missing, so their checks must let the token
         // through unchanged.
         r->Token("<PlainUpdatable>").Token("<IsGradient>").Bool(true);
         r->Token("<LinearParams>");
       },
       "<LinearParams>", ""},
      {"out of order",
       [](RecordBuilder* r) {
         // "<LearningRateFactor>" is checked before "<MaxChange>", so here it comes too late and
         // is returned. It carries no value, as none would be read; "<Y>" follows at once.
         r->Token("<PlainUpdatable>").Token("<MaxChange>").Float(0.75);
         r->Token("<LearningRateFactor>").Token("<Y>");
       },
       "<LearningRateFactor>", "<Y>"},
      {"repeated",
       [](RecordBuilder* r) {
         // The first "<MaxChange>" takes the value 1. The second finds its check already passed
         // and comes back as an ordinary token.
         r->Token("<MaxChange>").Float(1).Token("<MaxChange>").Token("<Z>");
       },
       "<MaxChange>", "<Z>"},
      {"learning rate alone",
       [](RecordBuilder* r) {
         r->Token("<LearningRate>").Float(0.1f).Token("<Foo>");
       },
       "", "<Foo>"},
  };
  for (bool binary : {false, true}) {
    for (const Case& c : cases) {
      RecordBuilder record(binary);
      c.record(&record);
      std::istringstream is(record.str());
      PlainUpdatable component;
      EXPECT_EQ(component.ReadUpdatableCommon(is, binary), c.returned)
          << c.name;
      // An empty `next` means that the record has ended, so there is nothing more to read.
      if (!c.next.empty()) {
        std::string next;
        ReadToken(is, binary, &next);
        EXPECT_EQ(next, c.next) << c.name;
      }
    }
  }
}

TEST(UpdatableComponentTest, WritesTheOpeningTagOnlyAndInfoIsTheType) {
  const PlainUpdatable c;
  std::ostringstream os;
  c.WriteUpdatableCommon(os, false);
  // The token writer puts a blank after the tag, and it is part of the expected text.
  EXPECT_EQ(os.str(), "<PlainUpdatable> ");
  EXPECT_EQ(c.Info(), "PlainUpdatable");
}

// Reads one record into a fresh component, so no statistics carry over from one case to the next.
PlainNonlinear ReadNonlinear(const std::string& record, bool binary) {
  PlainNonlinear c;
  std::istringstream is(record);
  c.Read(is, binary);
  return c;
}

TEST(NonlinearComponentTest, ReadKeepsSumsOfOutputsAndDropsOtherStatistics) {
  struct Case {
    const char* name;
    std::function<void(RecordBuilder*)> body;  // after "<Dim> 2"
    std::vector<double> value_sum;
    double count;
  };
  // The expected sums are the recorded averages times the count: [1.5, -2] times 10 is [15, -20].
  // With no count the factor is 0, so [1, 2] becomes [0, 0]. With no averages the vector stays
  // empty, which is not the same as a vector of zeros.
  const Case cases[] = {
      {"averages times count",
       [](RecordBuilder* r) {
         r->Token("<ValueAvg>").Vec<double>({1.5, -2}).Token("<Count>");
         r->Double(10);
       },
       {15, -20}, 10},
      {"averages without count",
       [](RecordBuilder* r) { r->Token("<ValueAvg>").Vec<double>({1, 2}); },
       {0, 0}, 0},
      {"every statistic and unknown tokens",
       [](RecordBuilder* r) {
         // "<Foo>" has to lead here: right after the dimension the reader peeks for a B, so
         // "<Bar>" in this place would be taken for "<BlockDim>". Further on, "<Bar>" is skipped
         // like any unknown token.
         r->Token("<Foo>").Token("<ValueAvg>").Vec<double>({1, 2});
         r->Token("<DerivAvg>").Vec<double>({5, 5}).Token("<Bar>");
         r->Token("<Count>").Double(2).Token("<OderivRms>");
         // The count of 3 belongs to "<OderivRms>" and must not replace the 2 read before it; the
         // sums are [1, 2] times 2, so [2, 4].
         r->Vec<double>({1, 1}).Token("<OderivCount>").Double(3);
         r->Token("<NumDimsSelfRepaired>").Double(1);
         r->Token("<NumDimsProcessed>").Double(2);
         r->Token("<SelfRepairLowerThreshold>").Float(0.1f);
         r->Token("<SelfRepairUpperThreshold>").Float(0.9f);
         r->Token("<SelfRepairScale>").Float(1e-5f);
       },
       {2, 4}, 2},
      {"no statistics", [](RecordBuilder*) {}, {}, 0},
  };
  for (bool binary : {false, true}) {
    for (const Case& c : cases) {
      RecordBuilder record(binary);
      // The body of each case lands between this fixed start and the closing tag, which is what
      // stops the reader's loop.
      record.Token("<PlainNonlinear>").Token("<Dim>").Int(2);
      c.body(&record);
      record.Token("</PlainNonlinear>");
      const PlainNonlinear component = ReadNonlinear(record.str(), binary);
      EXPECT_EQ(component.InputDim(), 2) << c.name;
      EXPECT_EQ(component.OutputDim(), 2) << c.name;
      EXPECT_EQ(component.Count(), c.count) << c.name;
      EXPECT_EQ(matrix_test::Values(component.ValueSum()), c.value_sum)
          << c.name;
      // Statistics are never written.
      EXPECT_EQ(Written(component, binary),
                RecordBuilder(binary)
                    .Token("<PlainNonlinear>").Token("<Dim>").Int(2)
                    .Token("</PlainNonlinear>").str())
          << c.name;
    }
  }
}

TEST(NonlinearComponentTest, BlockDimIsWrittenAndShownOnlyWhenItDiffers) {
  // The opening tag is left out, as it is when ReadNew has consumed it. A block dimension equal to
  // the dimension is accepted on input but vanishes from the output and from Info().
  const PlainNonlinear same = ReadNonlinear(
      "<Dim> 6 <BlockDim> 6 </PlainNonlinear> ", false);
  EXPECT_EQ(Written(same, false), "<PlainNonlinear> <Dim> 6 </PlainNonlinear> ");
  EXPECT_EQ(same.Info(), "PlainNonlinear, dim=6");

  const PlainNonlinear block = ReadNonlinear(
      "<PlainNonlinear> <Dim> 6 <BlockDim> 2 </PlainNonlinear> ", false);
  const std::string written = Written(block, false);
  EXPECT_EQ(written,
            "<PlainNonlinear> <Dim> 6 <BlockDim> 2 </PlainNonlinear> ");
  EXPECT_EQ(block.Info(), "PlainNonlinear, dim=6, block-dim=2");
  // Writing, reading back and writing again must give identical bytes, here for the case in which
  // the block dimension is stored.
  for (bool binary : {false, true}) {
    const std::string once = Written(block, binary);
    EXPECT_EQ(Written(ReadNonlinear(once, binary), binary), once);
  }
  // The copy keeps the statistics.
  const PlainNonlinear stats = ReadNonlinear(
      "<Dim> 1 <ValueAvg> [ 3 ] <Count> 2 </PlainNonlinear> ", false);
  // Copy() returns a base pointer owned by the caller, and ValueSum() exists only from
  // NonlinearComponent on, hence the cast. The average 3 with count 2 must arrive as the sum 6,
  // not be scaled again.
  std::unique_ptr<Component> copy(stats.Copy());
  const auto* nonlinear = dynamic_cast<const NonlinearComponent*>(copy.get());
  ASSERT_NE(nonlinear, nullptr);
  EXPECT_EQ(matrix_test::Values(nonlinear->ValueSum()),
            std::vector<double>{6});
  EXPECT_EQ(nonlinear->Count(), 2);
}

// "Count>" directly follows the dimension, the only place where a missing bracket is restored. It
// also precedes the averages, so the sum 1 * 4 = 4 shows that the order of the two does not
// matter.
TEST(NonlinearComponentTest, FirstTokenWithoutAngleBracketGetsOne) {
  const PlainNonlinear c =
      ReadNonlinear("<Dim> 1 Count> 4 <ValueAvg> [ 1 ] </PlainNonlinear> ",
                    false);
  EXPECT_EQ(c.Count(), 4);
  EXPECT_EQ(matrix_test::Values(c.ValueSum()), std::vector<double>{4});
}

// Covers the ways out of the loop: a listed stop token, after settings or as the very first token,
// and a closing tag that nobody listed.
TEST(SkipTokensUntilTest, SkipsSettingsWithTheirValues) {
  struct Case {
    const char* name;
    std::function<void(RecordBuilder*)> record;
    std::set<std::string> stop;
    std::string returned;
  };
  const Case cases[] = {
      {"every setting",
       [](RecordBuilder* r) {
         // Each value has the type its setting is read with: float, bool or integer. "<Unknown>"
         // comes without a value, since the reader would not take one for it.
         r->Token("<LearningRateFactor>").Float(1).Token("<MaxChange>");
         r->Float(0.5).Token("<L2Regularize>").Float(0).Token("<LearningRate>");
         r->Float(0.1f).Token("<NumSamplesHistory>").Float(2000);
         r->Token("<Alpha>").Float(4).Token("<MaxChangePerMinibatch>");
         r->Float(1).Token("<IsGradient>").Bool(false).Token("<Rank>");
         r->Int(3).Token("<UpdatePeriod>").Int(4).Token("<Unknown>");
         r->Token("<Params>");
       },
       {"<Scales>", "<Params>"}, "<Params>"},
      {"closing tag that is no stop token",
       [](RecordBuilder* r) {
         // The caller waits for "<Scales>" or "<Params>", yet the record ends first; the closing
         // tag is returned so that it can tell the difference.
         r->Token("<Alpha>").Float(2).Token("</PerElementScaleComponent>");
       },
       {"<Scales>", "<Params>"}, "</PerElementScaleComponent>"},
      {"no stop tokens",
       [](RecordBuilder* r) {
         // With an empty stop set only the closing tag can end the loop, so "</X>" is returned and
         // "<Next>" is not reached.
         r->Token("<Foo>").Token("<Bar>").Token("</X>").Token("<Next>");
       },
       {}, "</X>"},
      {"stop token first",
       [](RecordBuilder* r) { r->Token("<Scales>"); },
       {"<Scales>"}, "<Scales>"},
  };
  for (bool binary : {false, true}) {
    for (const Case& c : cases) {
      RecordBuilder record(binary);
      c.record(&record);
      std::istringstream is(record.str());
      EXPECT_EQ(SkipTokensUntil(is, binary, c.stop), c.returned) << c.name;
    }
  }
}

TEST(ComponentFactoryTest, NamesCreateTheirClasses) {
  // Pairs of the name asked for and the Type() of the object created. They differ only for the two
  // per-element scale names, which both yield a FixedScaleComponent.
  const std::pair<const char*, const char*> cases[] = {
      {"SigmoidComponent", "SigmoidComponent"},
      {"LogSoftmaxComponent", "LogSoftmaxComponent"},
      {"RectifiedLinearComponent", "RectifiedLinearComponent"},
      {"NormalizeComponent", "NormalizeComponent"},
      {"BatchNormComponent", "BatchNormComponent"},
      {"AffineComponent", "AffineComponent"},
      {"LinearComponent", "LinearComponent"},
      {"NaturalGradientAffineComponent", "NaturalGradientAffineComponent"},
      {"FixedAffineComponent", "FixedAffineComponent"},
      {"FixedScaleComponent", "FixedScaleComponent"},
      {"PerElementScaleComponent", "FixedScaleComponent"},
      {"NaturalGradientPerElementScaleComponent", "FixedScaleComponent"},
      {"NoOpComponent", "NoOpComponent"},
      {"FixedPointAffineComponentInt8Int8Int32",
       "FixedPointAffineComponentInt8Int8Int32"},
      {"FixedPointAffineComponentInt16Int16Int32",
       "FixedPointAffineComponentInt16Int16Int32"},
      {"QuantizedAffineComponentInt8", "QuantizedAffineComponentInt8"},
      {"QuantizedAffineComponentInt16", "QuantizedAffineComponentInt16"},
  };
  for (const auto& c : cases) {
    std::unique_ptr<Component> component(Component::NewComponentOfType(c.first));
    // Stops before the dereference below if a name has lost its table entry.
    ASSERT_NE(component, nullptr) << c.first;
    EXPECT_EQ(component->Type(), c.second);
  }
  // Near misses: empty, wrong case, still in brackets, trailing blank. The lookup itself answers
  // null; turning that into an error is left to ReadNew.
  for (const char* unknown : {"", "Foo", "sigmoidcomponent", "<AffineComponent>",
                              "AffineComponent "}) {
    EXPECT_EQ(Component::NewComponentOfType(unknown), nullptr) << unknown;
  }
}

TEST(ComponentFactoryTest, ReadNewCreatesAndReadsTheRecord) {
  for (bool binary : {false, true}) {
    const std::string record = RecordBuilder(binary)
                                   .Token("<NoOpComponent>").Token("<Dim>")
                                   .Int(5).Token("</NoOpComponent>").str();
    // The extra token after the record shows that reading stops right behind the closing tag, as
    // it must when components follow one another in a stream.
    std::istringstream is(record + "<Next> ");
    std::unique_ptr<Component> c(Component::ReadNew(is, binary));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Info(), "NoOpComponent, dim=5");
    std::string next;
    ReadToken(is, binary, &next);
    EXPECT_EQ(next, "<Next>");
  }
  // The enclosing characters are dropped unchecked.
  std::istringstream odd("xNoOpComponenty <Dim> 2 </NoOpComponent> ");
  // "xNoOpComponenty" loses its first and last character and names a known type; Read then begins
  // at "<Dim>" with no opening tag in front.
  std::unique_ptr<Component> c(Component::ReadNew(odd, false));
  EXPECT_EQ(c->Info(), "NoOpComponent, dim=2");
}

TEST(ComponentFactoryTest, ReadNewOfAnUnknownTypeFails) {
  struct Case {
    std::string record;
    std::string tail;
  };
  // "<>" is just long enough to be stripped and leaves an empty name, so its message ends after
  // "type ". "<Bogus>" fails at the lookup, before its dimension is read.
  const Case cases[] = {
      {"<> ", ") Unknown component type "},
      {"<Bogus> <Dim> 3 ", ") Unknown component type Bogus"},
  };
  for (const Case& c : cases) {
    std::istringstream is(c.record);
    const std::string error = ErrorOf([&] { Component::ReadNew(is, false); });
    // Keeps the subtraction below from wrapping around when the message is shorter than the
    // expected tail.
    ASSERT_GE(error.size(), c.tail.size()) << c.record;
    EXPECT_EQ(error.substr(error.size() - c.tail.size()), c.tail);
    EXPECT_NE(error.find("ReadNew():"), std::string::npos);
  }
  // A token too short for the brackets is refused with the toolkit error,
  // not an exception of the string it is stripped from.
  std::istringstream one("x ");
  const std::string error = ErrorOf([&] { Component::ReadNew(one, false); });
  EXPECT_NE(error.find("Expected a component type token such as "
                       "<NoOpComponent>, got \"x\""),
            std::string::npos)
      << error;
}

}  // namespace
}  // namespace nnet3
}  // namespace kaldi
