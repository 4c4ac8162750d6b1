/*
 * Checks how a NimraAcousticModel is filled from a model file and what it refuses. The tests build
 * a small network in memory, set its constants case by case, serialise it, and read it back either
 * behind a transition model in a temporary file or alone from a string stream. Good input must
 * give the expected accessor values and a network that still computes; bad input must make the
 * read itself fail. Matching the error's text pins down which check fired.
 */
#include "engine/nimra/nimra_acoustic_model.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <functional>
#include <string>
#include <vector>

#include "engine/hmm/hmm_model_for_test.h"
#include "engine/hmm/transition-model.h"
#include "engine/nimra/nimra_model_for_test.h"
#include "matrix/matrix-test-util.h"
#include "nimra/api/e2e_model.h"
#include "nimra/api/model_files_for_test.h"
#include "util/kaldi-io.h"

namespace zelvar {
namespace {

using nimra_test::NimraModelFile;
using nimra_test::NimraTestNet;
using nimra_test::WriteNimraNetwork;

// Loads the file the way the model loader does: a token-stream input, the
// transition model, then the engine part from the same stream.
void LoadNimraFile(const std::string& bytes, kaldi::TransitionModel* trans,
                   NimraAcousticModel* model) {
  // The temporary file has to outlive the input opened on it, so it is a named local and the input
  // is closed before the function ends.
  const nimra::TempModelFile file(bytes);
  bool binary = false;
  kaldi::Input input(file.path(), &binary);
  // Opening the input sets the flag from the file's leading binary mark, and both reads below
  // depend on it. A failed ASSERT leaves this helper but not the test that called it.
  ASSERT_TRUE(binary);
  trans->Read(input.Stream(), binary);
  model->Read(input.Stream(), binary);
  input.Close();
}

// Reads the engine part alone from a stream holding two bytes and the net.
void ReadNimraNet(const NimraTestNet& net, NimraAcousticModel* model) {
  // The two letters stand where a model file has its two skipped bytes.
  std::istringstream in("ab" + WriteNimraNetwork(net));
  model->Read(in, true);
}

// The default test network with the given constants.
NimraTestNet NetWithConstants(const std::vector<int32_t>& subsampling,
                              const std::vector<int32_t>& contexts,
                              const std::string& feature_type) {
  NimraTestNet net;
  // This sets the constants alone; the input dims follow net.subsampling, which a caller has to
  // set as well when the network is meant to fit.
  net.subsampling_values = subsampling;
  net.contexts = contexts;
  net.feature_type = feature_type;
  return net;
}

// An unread model answers -1 for the contexts because 0 is a legal context and could not be told
// apart from a real value.
TEST(NimraAcousticModelTest, ValuesBeforeRead) {
  NimraAcousticModel model;
  EXPECT_EQ(model.GetAcousticModelType(), kAcousticModelNimra);
  EXPECT_EQ(model.GetFeatureType(), kFeatureTypeUnset);
  EXPECT_EQ(model.model(), nullptr);
  EXPECT_EQ(model.subsampling(), -1);
  EXPECT_EQ(model.left_context(), -1);
  EXPECT_EQ(model.right_context(), -1);
}

TEST(NimraAcousticModelTest, LoadsThroughTheTransitionModelsInput) {
  const kaldi::TransitionModel committed = kaldi::hmm_test::CommittedModel();
  struct Case {
    const char* skipped;
    std::vector<int32_t> subsampling, contexts;
    std::string feature_type;
    FeatureType want_type;
  };
  // Lists longer than needed are legal: of {1, 9} the first value is the subsampling, and of {7,
  // 0, 4} the first two are the contexts. A type name ends at its first zero byte, so the one
  // followed by "junk" still reads as kFbank. The explicit lengths keep those zero bytes, which a
  // plain C string would cut off.
  const Case cases[] = {
      {"xy", {3}, {2, 5}, std::string("kFbank\0", 7), kFbank},
      {"\xff\xff", {1, 9}, {0, 0}, std::string("kFbankAndOnlinePitch\0", 21),
       kFbankAndOnlinePitch},
      {"\0B", {2}, {7, 0, 4}, std::string("kFbank\0junk", 11), kFbank},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.feature_type);
    NimraTestNet net =
        NetWithConstants(c.subsampling, c.contexts, c.feature_type);
    // Rows of as many frames as the constant says, as the decodable feeds.
    net.subsampling = c.subsampling[0];
    kaldi::TransitionModel trans;
    NimraAcousticModel model;
    // The length 2 is spelled out because one case starts with a zero byte and would otherwise
    // become an empty string.
    LoadNimraFile(NimraModelFile(committed, WriteNimraNetwork(net),
                                 std::string(c.skipped, 2)),
                  &trans, &model);
    EXPECT_EQ(trans.NumPdfs(), committed.NumPdfs());
    EXPECT_EQ(trans.NumTransitionIds(), committed.NumTransitionIds());
    ASSERT_NE(model.model(), nullptr);
    EXPECT_EQ(model.subsampling(), c.subsampling[0]);
    EXPECT_EQ(model.left_context(), c.contexts[0]);
    EXPECT_EQ(model.right_context(), c.contexts[1]);
    EXPECT_EQ(model.GetFeatureType(), c.want_type);
    EXPECT_EQ(model.NumOutputs(), net.outputs);
    // With subsampling 3 the batch of 6 frames of 3 values appears as dims [2,3,3], 2 rows of 3
    // frames each, while BatchSize still counts 6 frames.
    EXPECT_EQ(model.model()->GetInputDims(),
              (std::vector<int>{net.batch / net.subsampling, net.subsampling,
                                net.dim}));
    EXPECT_EQ(model.BatchSize(), net.batch);
    EXPECT_EQ(model.InputDim(), net.dim);
  }
}

// The bytes behind the transition model, written out by hand: the two
// skipped bytes, then the engine model's version string as its 64-bit
// little-endian length and its text.
TEST(NimraAcousticModelTest, FileLayoutBehindTheTransitionModel) {
  const kaldi::TransitionModel committed = kaldi::hmm_test::CommittedModel();
  std::ostringstream trans_bytes;
  committed.Write(trans_bytes, true);
  const std::string file =
      NimraModelFile(committed, WriteNimraNetwork(NimraTestNet()));
  // The 2 is the file's own binary mark, which comes before the transition model's bytes.
  const size_t engine_part = 2 + trans_bytes.str().size();
  ASSERT_GT(file.size(), engine_part + 24);
  EXPECT_EQ(file.substr(0, 2), std::string("\0B", 2));
  // 2 skipped bytes, 8 of length and 14 of text make 24, and 0x0e is that 14. The literal is split
  // before the text because a zero escape followed directly by the digit 0 would be read as one
  // octal escape and lose a byte.
  const std::string dump("xy\x0e\0\0\0\0\0\0\0" "0.4.4-20210510", 24);
  EXPECT_EQ(file.substr(engine_part, 24), dump);
}

TEST(NimraAcousticModelTest, SetFeatureTypeAfterReadChangesOnlyTheType) {
  NimraTestNet net;
  net.feature_type = std::string("kFbankAndOnlinePitch\0", 21);
  NimraAcousticModel model;
  ReadNimraNet(net, &model);
  // Comparing addresses later shows that the network object itself was kept, not replaced by an
  // equal one.
  const nimra::E2EModel* network = model.model().get();
  model.SetFeatureType(kFbank);
  EXPECT_EQ(model.GetFeatureType(), kFbank);
  EXPECT_EQ(model.model().get(), network);
  // Inference runs on a copy, as it does in the decodable, so the model's own network takes no
  // part in it.
  nimra::E2EModel copy(*model.model());
  std::vector<float> batch(static_cast<size_t>(net.batch) * net.dim);
  // Each value in the batch is different, row 1 being 3, 4, 5 for a width of 3, so an output taken
  // from the wrong row would not match.
  for (size_t i = 0; i < batch.size(); ++i) batch[i] = static_cast<float>(i);
  const std::vector<float> out = copy.Inference(batch);
  ASSERT_EQ(out.size(), static_cast<size_t>(net.batch) * net.outputs);
  for (int row = 0; row < net.batch; ++row) {
    const std::vector<float> frame(batch.begin() + row * net.dim,
                                   batch.begin() + (row + 1) * net.dim);
    for (int n = 0; n < net.outputs; ++n) {
      EXPECT_EQ(out[row * net.outputs + n], NimraTestNet::OutputOf(frame, n))
          << row << " " << n;
    }
  }
}

// Each case breaks one constant and leaves the others valid, so the error can be traced to a
// single check.
TEST(NimraAcousticModelTest, BrokenConstantsFailTheRead) {
  struct Case {
    const char* name;
    std::vector<int32_t> subsampling, contexts;
    std::string feature_type;
    const char* message;
  };
  const Case cases[] = {
      {"unsupported type", {1}, {0, 0}, std::string("kBatchCMNFbank\0", 15),
       "Unsupported feature type in nimra acoustic model: kBatchCMNFbank"},
      {"one context", {1}, {3}, std::string("kFbank\0", 7),
       "Constant \"contexts\" of the nimra acoustic model must hold at least "
       "2 values of type kInt32, not 1 of type kInt32"},
      {"no subsampling", {}, {0, 0}, std::string("kFbank\0", 7),
       "Constant \"subsampling\" of the nimra acoustic model must hold at "
       "least 1 values of type kInt32, not 0"},
      {"unterminated type", {1}, {0, 0}, "kFbank",
       "Constant \"feature_type\" of the nimra acoustic model has no zero "
       "byte within its 6 characters"},
      {"subsampling 0", {0}, {0, 0}, std::string("kFbank\0", 7),
       "Constant \"subsampling\" of the nimra acoustic model must be "
       "positive, not 0"},
      {"negative left context", {1}, {-1, 0}, std::string("kFbank\0", 7),
       "Constant \"contexts\" of the nimra acoustic model must not be "
       "negative, not -1 and 0"},
      {"negative right context", {1}, {0, -2}, std::string("kFbank\0", 7),
       "Constant \"contexts\" of the nimra acoustic model must not be "
       "negative, not 0 and -2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NimraTestNet net =
        NetWithConstants(c.subsampling, c.contexts, c.feature_type);
    // The model is built inside the lambda, so each case starts from an unread one. The message is
    // searched for as a substring, which leaves room for any text the toolkit puts around it.
    const std::string error = kaldi::matrix_test::ErrorOf([&] {
      NimraAcousticModel model;
      ReadNimraNet(net, &model);
    });
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

// Networks that read but that the decodable could not feed or score, each
// changed in one way: the read fails with the toolkit error (or the
// engine's own check, thrown while the model loads) saying what does not
// fit, where decoding would have ended the process.
TEST(NimraAcousticModelTest, NetworksThatDoNotFitTheDecodableFailTheRead) {
  struct Case {
    const char* name;
    // A function is used because these cases also change the dims and the data type, not just the
    // constants.
    std::function<void(NimraTestNet*)> change;
    std::string message;
  };
  // In the first case 6 rows of 4 frames would need 24 frames, but the input holds 18 floats, less
  // than one per frame.
  const Case cases[] = {
      {"input of no whole frames",
       [](NimraTestNet* net) { net->subsampling_values = {4}; },
       "The input \"input\" of the nimra acoustic model holds 18 floats "
       "(dims [6,1,3]), no whole number of frames for 6 rows of "
       "\"subsampling\" 4 frames"},
      {"input without rows", [](NimraTestNet* net) { net->batch = 0; },
       "The input \"input\" of the nimra acoustic model must declare "
       "positive dims, not [0,1,3]"},
      {"int8 input", [](NimraTestNet* net) {
         net->input_dtype = nimra::DataType::kInt8;
       },
       "Dense output.affine multiplies kInt8 by kFloat32."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NimraTestNet net;
    // The change is applied to a fresh default network, so cases do not build on each other.
    c.change(&net);
    const std::string error = kaldi::matrix_test::ErrorOf([&] {
      NimraAcousticModel model;
      ReadNimraNet(net, &model);
    });
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace zelvar
