/*
 * Exercises kaldi::Nnet through its public calls: building from vectors and configuration lines,
 * dimensions and contexts, both stream forms, copying, scaling, ownership, and the two ways a bad
 * network is turned down. Helpers allocate components with new, and a network takes them over
 * through Init, Append or SetComponent, so the tests do not delete what they hand over. A network
 * assembled in memory with mismatched dimensions ends the process, which needs a death test; one
 * read from a stream raises an error that is caught and compared by its ending.
 */
#include "engine/dnn/nnet-nnet.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/dnn/nnet_for_test.h"
#include "matrix/matrix-test-util.h"
#include "util/io-funcs.h"

namespace kaldi {
namespace {

using matrix_test::Make;
using matrix_test::Values;
using nnet_test::ExpectErrorEndsWith;
using nnet_test::RandomMatrix;
using nnet_test::WriteToString;

// A float affine component of random weights.
AffineComponent* Affine(int32_t in_dim, int32_t out_dim, unsigned seed) {
  auto* a = new AffineComponent;
  // The weights have one row per output and one column per input: Affine(9, 4, 1) draws a 4x9
  // matrix and maps 9 values to 4.
  Matrix<float> w = RandomMatrix(out_dim, in_dim, seed);
  // The bias is row 0 of a one-row matrix. A different seed is needed because the same one would
  // repeat the first weights as biases.
  Matrix<float> b = RandomMatrix(1, out_dim, seed + 100);
  a->SetParams(b.Row(0), w);
  return a;
}

// Fills the statistics with nonzero values, so that scaling, clearing or copying them leaves a
// visible difference. 1.5, -2 and 4 are exact in binary, which lets the tests compare halves such
// as 0.75 with EXPECT_EQ. The caller owns the returned component.
template <class C>
C* Nonlinear(int32_t dim) {
  auto* c = new C;
  c->dim_ = dim;
  c->value_sum_ = Make<double>(std::vector<double>(dim, 1.5));
  c->deriv_sum_ = Make<double>(std::vector<double>(dim, -2.0));
  c->count_ = 4.0;
  return c;
}

// With no constant part the output has (left + 1 + right) * dim columns: Splice(3, 1, 1) turns 3
// columns into 9. The component that follows must take that many. The caller owns the result.
SpliceComponent* Splice(int32_t dim, int32_t left, int32_t right) {
  auto* s = new SpliceComponent;
  s->Init(dim, left, right, 0);
  return s;
}

// splice(+-1 over 3) -> shift -> rescale -> affine 9x4 -> sigmoid -> sum
// groups 1:3 -> fixed affine 2x3 -> softmax.
Nnet MixedNetwork() {
  // Dimensions along the chain run 3, 9, 9, 9, 4, 4, 2, 3, 3. Neighbours must agree or Init ends
  // the process, so a size changed here has to be carried into the next component. Tests below
  // also rely on the count of 8 and on the first and last types.
  std::vector<Component*> components;
  components.push_back(Splice(3, 1, 1));
  auto* shift = new AddShiftComponent;
  shift->shift_ = Make<float>(std::vector<float>(9, 0.25f));
  components.push_back(shift);
  auto* rescale = new RescaleComponent;
  rescale->scale_ = Make<float>(std::vector<float>(9, 1.5f));
  components.push_back(rescale);
  components.push_back(Affine(9, 4, 1));
  components.push_back(Nonlinear<SigmoidComponent>(4));
  auto* sum = new SumGroupComponent;
  // Groups of 1 and 3 columns use up the 4 sigmoid outputs and leave 2 sums.
  sum->Init({1, 3});
  components.push_back(sum);
  auto* fixed = new FixedAffineComponent;
  // Three rows give 3 outputs; of the three columns, two weight the 2 sums and one is the bias.
  fixed->Init(RandomMatrix(3, 3, 7));
  components.push_back(fixed);
  components.push_back(Nonlinear<SoftmaxComponent>(3));
  Nnet nnet;
  nnet.Init(&components);
  // The network owns the components now. A pointer left in the vector would give a component two
  // owners.
  EXPECT_TRUE(components.empty());
  return nnet;
}

TEST(NnetTest, InitFromConfigurationLines) {
  // Four of the six lines must be skipped: a comment, a line of blanks and a tab, an empty line,
  // and a comment behind leading spaces. The remaining two give the two components counted below.
  std::istringstream config(
      "# a comment line\n"
      "SigmoidComponent dim=512\n"
      "   \t\n"
      "\n"
      "  # indented comment\n"
      "SoftmaxComponent dim=512\n");
  Nnet nnet;
  nnet.Init(config);
  ASSERT_EQ(nnet.NumComponents(), 2);
  EXPECT_EQ(nnet.GetComponent(0).Type(), "SigmoidComponent");
  EXPECT_EQ(nnet.GetComponent(1).Type(), "SoftmaxComponent");
  EXPECT_EQ(nnet.InputDim(), 512);
  EXPECT_EQ(nnet.OutputDim(), 512);
}

TEST(NnetTest, DimensionsContextsAndCounts) {
  const Nnet nnet = MixedNetwork();
  EXPECT_EQ(nnet.NumComponents(), 8);
  EXPECT_EQ(nnet.InputDim(), 3);
  EXPECT_EQ(nnet.OutputDim(), 3);
  EXPECT_EQ(nnet.LeftContext(), 1);
  EXPECT_EQ(nnet.RightContext(), 1);
  // The affine component is the one that counts as updatable; the fixed affine one does not.
  EXPECT_EQ(nnet.NumUpdatableComponents(), 1);

  // The first splice turns 2 columns into 2 * 3 = 6, which is why the second takes 6. Contexts add
  // up along the chain: left 2 + 1 = 3, right 0 + 3 = 3.
  std::vector<Component*> two_splices = {Splice(2, 2, 0), Splice(6, 1, 3)};
  Nnet contexts;
  contexts.Init(&two_splices);
  EXPECT_EQ(contexts.LeftContext(), 3);
  EXPECT_EQ(contexts.RightContext(), 3);
}

TEST(NnetTest, RoundTripsByteExactly) {
  const Nnet nnet = MixedNetwork();
  for (bool binary : {false, true}) {
    const std::string first = WriteToString(nnet, binary);
    std::istringstream is(first);
    Nnet read;
    read.Read(is, binary);
    EXPECT_EQ(read.NumComponents(), 8);
    // Comparing the second writing with the first covers parameters and statistics alike, without
    // naming a field. In text form it also shows that the printed numbers read back to values that
    // print the same.
    EXPECT_EQ(WriteToString(read, binary), first);
  }
  const std::string text = WriteToString(nnet, false);
  // rfind with start position 0 can match at the very beginning and nowhere else, so this is a
  // prefix test.
  EXPECT_EQ(text.rfind("<Nnet> <NumComponents> 8 <Components> <SpliceComponent> ",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("</SpliceComponent> \n<AddShiftComponent> "),
            std::string::npos);
  EXPECT_NE(text.find("</SoftmaxComponent> \n</Components> </Nnet> "),
            std::string::npos);
}

TEST(NnetTest, CopiesAreDeep) {
  Nnet nnet = MixedNetwork();
  const std::string bytes = WriteToString(nnet, true);
  Nnet copy(nnet);
  Nnet assigned;
  std::istringstream config("SigmoidComponent dim=2\n");
  // The assignment target already holds a component, so the assignment must replace old contents
  // and not merely fill an empty network.
  assigned.Init(config);
  assigned = nnet;
  nnet.Scale(0.5f);
  // Shows that scaling really altered the original. Without this, the two equalities below would
  // also hold if the copies shared their components and Scale did nothing.
  EXPECT_NE(WriteToString(nnet, true), bytes);
  EXPECT_EQ(WriteToString(copy, true), bytes);
  EXPECT_EQ(WriteToString(assigned, true), bytes);
}

TEST(NnetTest, ScalingAndZeroing) {
  // Updatable components at 1 and 4.
  std::vector<Component*> components = {
      Nonlinear<SigmoidComponent>(2), Affine(2, 2, 1),
      Nonlinear<RectifiedLinearComponent>(2),
      Nonlinear<SoftmaxComponent>(2), Affine(2, 2, 2)};
  Nnet nnet;
  nnet.Init(&components);
  auto& a1 = dynamic_cast<AffineComponent&>(nnet.GetComponent(1));
  auto& a4 = dynamic_cast<AffineComponent&>(nnet.GetComponent(4));
  // Copies taken before any scaling; a1 and a4 refer to the live components and change with the
  // network.
  const Matrix<float> w1 = a1.linear_params_, w4 = a4.linear_params_;
  const Vector<float> b4 = a4.bias_params_;
  // Element k belongs to the k-th updatable component, not to component k: 0.5 goes to component 1
  // and 2.0 to component 4. Both factors are powers of two, so the products are exact and
  // EXPECT_EQ is enough.
  nnet.ScaleComponents(Make<float>({0.5f, 2.0f}));
  for (int r = 0; r < 2; ++r) {
    for (int c = 0; c < 2; ++c) {
      EXPECT_EQ(a1.linear_params_(r, c), w1(r, c) * 0.5f);
      EXPECT_EQ(a4.linear_params_(r, c), w4(r, c) * 2.0f);
    }
    EXPECT_EQ(a4.bias_params_(r), b4(r) * 2.0f);
  }
  const auto& sigmoid =
      dynamic_cast<const SigmoidComponent&>(nnet.GetComponent(0));
  EXPECT_EQ(sigmoid.count_, 4.0);  // untouched by ScaleComponents

  // Unlike ScaleComponents, this reaches the statistics too: the count goes from 4 to 2 and the
  // sums from 1.5 to 0.75. For component 4 it cancels the earlier factor, 2.0 * 0.5 = 1, so its
  // weights are back at the saved values.
  nnet.Scale(0.5f);
  EXPECT_EQ(sigmoid.count_, 2.0);
  EXPECT_EQ(Values(sigmoid.value_sum_), (std::vector<double>{0.75, 0.75}));
  EXPECT_EQ(a4.linear_params_(0, 0), w4(0, 0));

  nnet.ZeroStats();
  EXPECT_EQ(sigmoid.count_, 0.0);
  EXPECT_EQ(Values(sigmoid.deriv_sum_), (std::vector<double>{0.0, 0.0}));
  // Clearing statistics must leave the weights alone.
  EXPECT_NE(a4.linear_params_(0, 0), 0.0f);

  // Zeroing as a gradient clears the parameters, marks the component as a gradient and leaves its
  // learning rate at 1.
  nnet.SetZero(true);
  EXPECT_TRUE(a1.linear_params_.IsZero(0.0f));
  EXPECT_TRUE(a4.is_gradient_);
  EXPECT_EQ(a4.learning_rate_, 1.0f);
}

// Counts the live instances, to see which components a network deletes.
class CountedComponent : public SigmoidComponent {
 public:
  // Setting dim_ is enough for the dimension check to accept the component; the statistics stay
  // empty. Instances are expected to be made through this constructor, since a copy would not
  // raise the count while its destructor would lower it.
  explicit CountedComponent(int32_t dim) {
    dim_ = dim;
    ++live;
  }
  ~CountedComponent() override { --live; }
  static int live;
};
int CountedComponent::live = 0;

TEST(NnetTest, ResizeDeletesTailAndGrowsWithEmptyEntries) {
  {
    std::vector<Component*> components = {new CountedComponent(2),
                                          new CountedComponent(2),
                                          new CountedComponent(2)};
    Nnet nnet;
    nnet.Init(&components);
    EXPECT_EQ(CountedComponent::live, 3);
    // Three components shrink to one, so two destructors must run.
    nnet.Resize(1);
    EXPECT_EQ(nnet.NumComponents(), 1);
    EXPECT_EQ(CountedComponent::live, 1);
    // The two new entries are null, hence the size is 3 while one instance lives. They must be
    // filled before anything calls GetComponent on them, as it dereferences the entry unchecked.
    nnet.Resize(3);
    EXPECT_EQ(nnet.NumComponents(), 3);
    EXPECT_EQ(CountedComponent::live, 1);
    // The empty entries take components.
    nnet.SetComponent(2, new CountedComponent(2));
    // Entry 2 was filled while entry 1 was still null, so the dimension check run by SetComponent
    // has to accept a null neighbour.
    nnet.SetComponent(1, new CountedComponent(2));
    EXPECT_EQ(CountedComponent::live, 3);
    nnet.SetComponent(1, new CountedComponent(2));  // replaces: one deleted
    EXPECT_EQ(CountedComponent::live, 3);
    nnet.Append(new CountedComponent(2));
    EXPECT_EQ(CountedComponent::live, 4);
  }
  // Leaving the block destroyed the network, which must have deleted all four remaining
  // components.
  EXPECT_EQ(CountedComponent::live, 0);
}

TEST(NnetDeathTest, CheckEndsTheProcessOnMismatch) {
  // EXPECT_EXIT runs the lambda in a child process, so the failed check ends the child and the
  // test program goes on. The pattern is a regular expression matched against the child's standard
  // error, hence the escaped parentheses.
  const auto append = [] {
    Nnet nnet;
    nnet.Append(Nonlinear<SigmoidComponent>(4));
    nnet.Append(Nonlinear<SigmoidComponent>(5));
  };
  EXPECT_EXIT(append(), testing::ExitedWithCode(1),
              "Check failed at .*nnet-nnet.cc:[0-9]+: component 0 "
              "\\(SigmoidComponent\\) has output dimension 4 but component 1 "
              "\\(SigmoidComponent\\) has input dimension 5");
  // The network starts out valid (3 to 4, then 4 to 4), so Init passes and the failure must come
  // from the check after the replacement, where 4 outputs meet 6 inputs.
  const auto set = [] {
    std::vector<Component*> c = {Affine(3, 4, 1), Nonlinear<SigmoidComponent>(4)};
    Nnet nnet;
    nnet.Init(&c);
    nnet.SetComponent(1, Nonlinear<SigmoidComponent>(6));
  };
  EXPECT_EXIT(set(), testing::ExitedWithCode(1),
              "Check failed at .*component 0 \\(AffineComponent\\) has output "
              "dimension 4 but component 1 \\(SigmoidComponent\\) has input "
              "dimension 6");
  const auto config = [] {
    std::istringstream is("SigmoidComponent dim=3\nSoftmaxComponent dim=2\n");
    Nnet nnet;
    nnet.Init(is);
  };
  EXPECT_EXIT(config(), testing::ExitedWithCode(1), "Check failed at ");
}

TEST(NnetTest, ReadRefusesNetworksThatWouldPropagateOutOfBounds) {
  struct Case {
    std::string components;
    int32_t count;
    std::string error;
  };
  // The splice rows each break one rule. Contexts -1 and 2 still make -1 + 1 + 2 = 2 frames, so
  // testing the output width alone would miss them. A constant part of 5 exceeds 4 inputs. A left
  // context of 2000000000 over 1000 columns would need about 2 * 10^12 output columns, far more
  // than an int32_t holds.
  const Case cases[] = {
      {"<SigmoidComponent> <Dim> 4 </SigmoidComponent> "
       "<SigmoidComponent> <Dim> 5 </SigmoidComponent> ",
       2,
       "Component 0 (SigmoidComponent) has output dimension 4 but component "
       "1 (SigmoidComponent) has input dimension 5"},
      {"<SpliceComponent> <InputDim> 4 <LeftContext> -1 <RightContext> 2 "
       "<ConstComponentDim> 0 </SpliceComponent> ",
       1,
       "Component 0 (SpliceComponent): left context -1, right context 2, "
       "constant dimension 0 and input dimension 4 do not make a splice"},
      {"<SigmoidComponent> <Dim> 4 </SigmoidComponent> "
       "<SpliceComponent> <InputDim> 4 <LeftContext> 1 <RightContext> -3 "
       "<ConstComponentDim> 0 </SpliceComponent> ",
       2,
       "Component 1 (SpliceComponent): left context 1, right context -3, "
       "constant dimension 0 and input dimension 4 do not make a splice"},
      {"<SpliceComponent> <InputDim> 4 <LeftContext> 1 <RightContext> 1 "
       "<ConstComponentDim> 5 </SpliceComponent> ",
       1,
       "Component 0 (SpliceComponent): left context 1, right context 1, "
       "constant dimension 5 and input dimension 4 do not make a splice"},
      {"<SpliceComponent> <InputDim> 4 <LeftContext> 1 <RightContext> 1 "
       "<ConstComponentDim> -1 </SpliceComponent> ",
       1,
       "Component 0 (SpliceComponent): left context 1, right context 1, "
       "constant dimension -1 and input dimension 4 do not make a splice"},
      {"<SpliceComponent> <InputDim> 1000 <LeftContext> 2000000000 "
       "<RightContext> 0 <ConstComponentDim> 0 </SpliceComponent> ",
       1,
       "Component 0 (SpliceComponent): left context 2000000000, right "
       "context 0, constant dimension 0 and input dimension 1000 do not make "
       "a splice"},
      {"<FixedAffineComponent> <LinearParams> [\n  1 2 \n  3 4 ]\n"
       "<BiasParams> [ 1 2 3 ]\n</FixedAffineComponent> ",
       1,
       "Component 0 (FixedAffineComponent): the bias has 3 elements but the "
       "weights have 2 rows"},
      {"<SumGroupComponent> <Sizes> [ 2 -1 3 ]\n<SumGroupComponent> ", 1,
       "Component 0 (SumGroupComponent): group 1 has the negative size -1"},
      {"", -2, "Nnet::Read: negative number of components -2"},
      // A false count fails where the stream ends, without allocating.
      {"<SigmoidComponent> <Dim> 4 </SigmoidComponent> ", 2000000000,
       "Unknown component type /Components"},
  };
  for (const Case& c : cases) {
    // Each case runs in both forms, and the expected message is the same, so the checks must not
    // depend on the encoding.
    for (bool binary : {false, true}) {
      SCOPED_TRACE(c.error + (binary ? " (binary)" : " (text)"));
      std::string stream =
          "<Nnet> <NumComponents> " + std::to_string(c.count) +
          " <Components> " + c.components + "</Components> </Nnet> ";
      if (binary) {
        // The same network in binary form: read as text, write as binary
        // component by component (the text form is read without checks).
        std::istringstream text_in(c.components);
        std::ostringstream os;
        WriteToken(os, true, "<Nnet>");
        WriteToken(os, true, "<NumComponents>");
        // The count comes from the case, not from the number of components written, so that the
        // false counts -2 and 2000000000 reach the binary reader too.
        WriteBasicType(os, true, c.count);
        WriteToken(os, true, "<Components>");
        // Skipping white space first keeps the trailing blank from being taken for another
        // component. With an empty component text the loop writes nothing.
        while (text_in >> std::ws && text_in.peek() != EOF) {
          std::unique_ptr<Component> comp(Component::ReadNew(text_in, false));
          comp->Write(os, true);
        }
        WriteToken(os, true, "</Components>");
        WriteToken(os, true, "</Nnet>");
        stream = os.str();
      }
      std::istringstream is(stream);
      Nnet nnet;
      ExpectErrorEndsWith([&] { nnet.Read(is, binary); }, c.error);
    }
  }
}

// A sum-group component lists its input columns one by one: its sizes are
// checked against the previous component's output dimension, or for the
// first component against the bytes left in the stream when it begins,
// before anything is listed. (Both networks are written token by token:
// reading the component on its own, with no limit, would list 2^31 - 1
// columns.)
TEST(NnetTest, SumGroupSizesBeyondTheirInputAreRefusedBeforeListing) {
  // The first case has no predecessor, so its limit is the number of bytes left. In the second, 3
  // + 2 = 5 columns are asked of a sigmoid component with 4 outputs.
  const struct {
    bool after_sigmoid;
    std::vector<int32_t> sizes;
  } cases[] = {{false, {2147483647}}, {true, {3, 2}}};
  for (const auto& c : cases) {
    for (bool binary : {false, true}) {
      std::ostringstream head;
      WriteToken(head, binary, "<Nnet>");
      WriteToken(head, binary, "<NumComponents>");
      WriteBasicType(head, binary, c.after_sigmoid ? 2 : 1);
      WriteToken(head, binary, "<Components>");
      // Kept apart from the head so that its length gives the bytes that remain when the first
      // component begins, closing tokens included.
      std::ostringstream components;
      if (c.after_sigmoid) {
        std::unique_ptr<Component> sigmoid(Nonlinear<SigmoidComponent>(4));
        sigmoid->Write(components, binary);
      }
      WriteToken(components, binary, "<SumGroupComponent>");
      WriteToken(components, binary, "<Sizes>");
      WriteIntegerVector(components, binary, c.sizes);
      WriteToken(components, binary, "<SumGroupComponent>");
      WriteToken(components, binary, "</Components>");
      WriteToken(components, binary, "</Nnet>");
      const size_t limit = c.after_sigmoid ? 4 : components.str().size();
      // Summed in 64 bits, because one size already fills an int32_t and a further one would
      // overflow it.
      int64_t total = 0;
      for (int32_t size : c.sizes) total += size;
      const std::string error =
          "SumGroupComponent: the group sizes add up to " +
          std::to_string(total) + " columns, more than the " +
          std::to_string(limit) + " its input can have";
      SCOPED_TRACE(error + (binary ? " (binary)" : " (text)"));
      std::istringstream is(head.str() + components.str());
      Nnet nnet;
      ExpectErrorEndsWith([&] { nnet.Read(is, binary); }, error);
    }
  }
}

}  // namespace
}  // namespace kaldi
