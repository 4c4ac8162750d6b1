#include "engine/nnet3/nnet-computation.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "matrix/matrix-test-util.h"

namespace kaldi {
namespace nnet3 {
namespace {

using matrix_test::ErrorOf;

TEST(IoSpecificationTest, ConstructorListsFramesOfTheRange) {
  const IoSpecification spec("input", -2, 2);
  EXPECT_EQ(spec.name, "input");
  EXPECT_FALSE(spec.has_deriv);
  EXPECT_EQ(spec.indexes,
            (std::vector<Index>{{0, -2, 0}, {0, -1, 0}, {0, 0, 0}, {0, 1, 0}}));
  EXPECT_TRUE(IoSpecification("input", 3, 3).indexes.empty());
  EXPECT_TRUE(IoSpecification("input", 4, 3).indexes.empty());
}

TEST(IoSpecificationTest, SwapExchangesAllFields) {
  IoSpecification a("a", 0, 2);
  IoSpecification b("b", 5, 6);
  b.has_deriv = true;
  const IoSpecification a_copy = a, b_copy = b;
  a.Swap(&b);
  EXPECT_EQ(a, b_copy);
  EXPECT_EQ(b, a_copy);
}

TEST(IoSpecificationTest, EqualityComparesEveryField) {
  const IoSpecification base("output", 0, 3);
  IoSpecification other_name = base;
  other_name.name = "output2";
  IoSpecification other_deriv = base;
  other_deriv.has_deriv = true;
  IoSpecification other_index = base;
  other_index.indexes[2].x = 1;
  IoSpecification shorter = base;
  shorter.indexes.pop_back();
  EXPECT_EQ(base, IoSpecification("output", 0, 3));
  for (const IoSpecification* s :
       {&other_name, &other_deriv, &other_index, &shorter}) {
    EXPECT_FALSE(base == *s);
  }
}

TEST(IoSpecificationTest, WriteReadRoundTripsInBothModes) {
  IoSpecification spec("ivector", -3, 4);
  spec.indexes.emplace_back(2, 100, 7);
  spec.has_deriv = true;
  for (bool binary : {false, true}) {
    std::ostringstream os;
    spec.Write(os, binary);
    std::istringstream is(os.str());
    IoSpecification read;
    read.Read(is, binary);
    EXPECT_EQ(read, spec);
  }
}

TEST(IoSpecificationTest, TextFormListsTokensInOrder) {
  IoSpecification spec("x", 0, 2);
  spec.has_deriv = true;
  std::ostringstream os;
  spec.Write(os, false);
  EXPECT_EQ(os.str(),
            "<IoSpecification> \nx <NumIndexes> 2 <Indexes> <I1V> 2 "
            "<I1> 0 0 0 <I1> 0 1 0 <HasDeriv> T \n</IoSpecification> \n");
}

TEST(IoSpecificationTest, ReadIgnoresTheStoredCount) {
  std::istringstream is(
      "<IoSpecification> x <NumIndexes> 99 <Indexes> <I1V> 1 <I1> 0 4 0 "
      "<HasDeriv> F </IoSpecification> ");
  IoSpecification spec;
  spec.Read(is, false);
  EXPECT_EQ(spec.name, "x");
  EXPECT_EQ(spec.indexes, std::vector<Index>{Index(0, 4, 0)});
}

TEST(IoSpecificationTest, PrintsNameDerivAndIndexes) {
  std::ostringstream os;
  IoSpecification("output", 0, 3).Print(os);
  EXPECT_EQ(os.str(), "name=output, has-deriv=false, indexes=[(0,0:2)]\n");
}

ComputationRequest TwoInputRequest() {
  ComputationRequest request;
  request.inputs.emplace_back("input", -5, 10);
  request.inputs.emplace_back("ivector", 0, 1);
  request.outputs.emplace_back("output", 0, 5);
  return request;
}

TEST(ComputationRequestTest, IndexForNameReturnsLastMatchOrMinusOne) {
  ComputationRequest request = TwoInputRequest();
  EXPECT_EQ(request.IndexForInput("input"), 0);
  EXPECT_EQ(request.IndexForInput("ivector"), 1);
  EXPECT_EQ(request.IndexForInput("output"), -1);
  EXPECT_EQ(request.IndexForOutput("output"), 0);
  request.inputs.emplace_back("input", 0, 1);
  EXPECT_EQ(request.IndexForInput("input"), 2);
  EXPECT_EQ(ComputationRequest().IndexForOutput("output"), -1);
}

TEST(ComputationRequestTest, EqualityCases) {
  const ComputationRequest base = TwoInputRequest();
  ComputationRequest swapped_inputs = base;
  std::swap(swapped_inputs.inputs[0], swapped_inputs.inputs[1]);
  ComputationRequest stats = base;
  stats.store_component_stats = true;
  ComputationRequest model_deriv = base;
  model_deriv.need_model_derivative = true;
  ComputationRequest extra_output = base;
  extra_output.outputs.emplace_back("output2", 0, 5);
  ComputationRequest other_frames = base;
  other_frames.outputs[0] = IoSpecification("output", 0, 6);
  struct Case {
    const char* name;
    const ComputationRequest& request;
    bool equal;
  };
  const Case cases[] = {
      {"copy", TwoInputRequest(), true},
      {"inputs in another order", swapped_inputs, false},
      {"store_component_stats", stats, false},
      {"need_model_derivative", model_deriv, false},
      {"extra output", extra_output, false},
      {"other output frames", other_frames, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base == c.request, c.equal) << c.name;
    EXPECT_EQ(c.request == base, c.equal) << c.name;
  }
}

TEST(ComputationRequestTest, NeedDerivatives) {
  ComputationRequest request = TwoInputRequest();
  EXPECT_FALSE(request.NeedDerivatives());
  // An output derivative alone asks for nothing.
  request.outputs[0].has_deriv = true;
  EXPECT_FALSE(request.NeedDerivatives());
  request.inputs[1].has_deriv = true;
  EXPECT_TRUE(request.NeedDerivatives());
  request.inputs[1].has_deriv = false;
  request.need_model_derivative = true;
  EXPECT_TRUE(request.NeedDerivatives());

  const std::string message =
      "You requested model derivatives or input derivatives, but provide no "
      "derivatives at the output.";
  request.outputs[0].has_deriv = false;
  EXPECT_NE(ErrorOf([&request] { request.NeedDerivatives(); }).find(message),
            std::string::npos);
  request.need_model_derivative = false;
  request.inputs[0].has_deriv = true;
  EXPECT_NE(ErrorOf([&request] { request.NeedDerivatives(); }).find(message),
            std::string::npos);
}

TEST(ComputationRequestTest, PrintListsInputsOutputsAndFlags) {
  ComputationRequest request;
  request.inputs.emplace_back("input", -1, 2);
  request.outputs.emplace_back("output", 0, 1);
  request.store_component_stats = true;
  std::ostringstream os;
  request.Print(os);
  EXPECT_EQ(os.str(),
            " # Computation request:\n"
            "input-0: name=input, has-deriv=false, indexes=[(0,-1:1)]\n"
            "output-0: name=output, has-deriv=false, indexes=[(0,0)]\n"
            "need-model-derivative: false\n"
            "store-component-stats: true\n");
}

}  // namespace
}  // namespace nnet3
}  // namespace kaldi
