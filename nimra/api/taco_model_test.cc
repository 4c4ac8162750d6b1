/*
 * Builds small acoustic graphs with hand-set weights, writes each to a temporary model file and
 * checks what TacoModel makes of them. TacoNetOptions picks a graph's variations or faults,
 * TacoNetBytes serializes the graph, TacoFixture keeps file and model together, and TacoRun steps
 * a stream to its end. TacoReference recomputes the frames in double arithmetic, so the graph's
 * weights, the channel constants and the reference share one channel layout and must change
 * together. A stream holds an interpreter until its state is released, and a fixture's default
 * pool has one, so a test must drop one stream before opening the next.
 */
#include "nimra/api/taco_model.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cereal/archives/binary.hpp>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "nimra/api/pooled_model_for_test.h"
#include "nimra/core/interpreter.h"
#include "nimra/core/node_for_test.h"
#include "nimra/core/tensor.h"
#include "nimra/core/types.h"
#include "nimra/ops/activation.h"
#include "nimra/ops/arithmetic.h"
#include "nimra/ops/cast.h"
#include "nimra/ops/concat.h"
#include "nimra/ops/const_values_for_test.h"
#include "nimra/ops/dense.h"
#include "nimra/ops/dropout.h"
#include "nimra/ops/embedding.h"
#include "nimra/ops/lstm.h"
#include "nimra/ops/matmul.h"
#include "nimra/ops/output.h"
#include "nimra/ops/placeholder.h"
#include "nimra/ops/reshape.h"
#include "nimra/ops/rnn.h"
#include "nimra/ops/transpose.h"

namespace zelvar {
namespace nimra {
namespace {

// The test network. Ids index a one-hot table of kTacoVocab columns, so the
// attention memory row of a position is the one-hot of its id and the
// context holds the alignment summed per id. The decoder's projection copies
// into every frame, channel by channel:
//   0                 counter: the carried frame's counter + frame number + 1
//                     (so frame f of the utterance holds f + 1);
//   1 .. V            context (alignment = previous alignment + 1);
//   V + 1 .. 2V       the previous step's context (pre-attention);
//   2V + 1, 2V + 2    the hidden outputs of cell 0 and cell 1 (zero weights,
//                     so they follow the carried cell state alone);
//   2V + 3            the sum of the prenet dropouts' output (all ones
//                     before dropout);
//   2V + 4, 2V + 5    emotion id and degree (emotion graphs).
// "stop" = stop_weights · frame + stop_bias per frame; the postnet maps a
// frame x to 2x + 0.25 (plus kTacoEmotionPostnet times the emotion inputs).
constexpr int kTacoVocab = 6;
// The id count written into the placeholders' dims. Tests also run 1, 2 and 5 ids on such graphs,
// so nothing built from the ids may rely on this value; the reshapes use -1 for that axis.
constexpr int kTacoDeclaredIds = 3;
constexpr int kTacoPrenetWidth = 3;
constexpr int kTacoEncoderHidden = 2;
constexpr float kTacoZoneout = 0.75f;
// One row per cell, in the order TacoReference reads them: input gate, candidate, forget gate,
// output gate. With zero weights these biases are the whole input of the gates.
constexpr float kTacoCellBias[2][4] = {{1.0f, 0.8f, 0.5f, 1.2f},
                                       {-0.3f, 1.5f, 1.0f, 0.4f}};
constexpr float kTacoEmotionPostnet = 0.5f;
constexpr int kTacoCounter = 0;
constexpr int kTacoCell0 = 2 * kTacoVocab + 1;
constexpr int kTacoDropoutSum = 2 * kTacoVocab + 3;
// Holds the id, with the degree in the channel after it. These channels exist only in emotion
// graphs, where a frame has 18 values; a plain frame has 16 and ends at the dropout sum.
constexpr int kTacoEmotion = 2 * kTacoVocab + 4;

constexpr char kTacoHard[] = "BahdanauStepwiseMonotonicAttention_hard";
constexpr char kTacoParallel[] = "BahdanauStepwiseMonotonicAttention_parallel";
constexpr char kTacoDefault[] = "LocationSensitiveAttention";

// The defaults describe a valid graph of two frames per step without postnet or emotion inputs,
// whose stop output does not fire. Tests change single fields, and the fault fields break one rule
// of the node contract each.
struct TacoNetOptions {
  int r = 2;
  std::string attention;  // empty: no "attention_mechanism" constant
  bool emotion = false;
  bool postnet = false;
  bool dropouts = true;
  // stop = weights · frame + bias (no weights: all zero).
  std::vector<float> stop_weights;
  // With the default zero weights the stop value is this bias in each frame, far below the
  // threshold, so such a stream runs to the step limit.
  float stop_bias = -1e6f;
  // Faults: "stop" over the decoder input (one value), a Reshape named as
  // the encoder BLSTM, "symbol" as a placeholder.
  bool short_stop = false;
  // Gives the encoder BLSTM's node name to the Reshape before it and renames the real BLSTM, so
  // the name lookup succeeds but finds a node of the wrong kind.
  bool blstm_misnamed = false;
  bool symbol_placeholder = false;
  // When set, "output" is a placeholder of these dims, and the declared dims
  // of the encoder input and the pre-alignment.
  std::vector<int> output_dims;
  std::vector<int> encoder_input_dims = {1, 1, kTacoDeclaredIds};
  std::vector<int> pre_alignment_dims = {1, 1, kTacoDeclaredIds};
};

int TacoFrameDim(bool emotion) { return 2 * kTacoVocab + (emotion ? 6 : 4); }

// Stops at step `step` (0-based) when the counter rises by r per step.
TacoNetOptions TacoStopAt(int r, int step) {
  // Weight 1 falls on the counter channel, so a frame's stop value is its counter minus step * r.
  // For r = 2 and step 3 the bias is -6: step 2 has counters 5 and 6, giving -1 and 0, and step 3
  // has 7 and 8, giving 1 and 2. The stream therefore makes step + 1 steps.
  TacoNetOptions o;
  o.r = r;
  o.stop_weights = {1.0f};
  o.stop_bias = -static_cast<float>(step * r);
  return o;
}

// Stores a text as a char constant with one element per character and no terminating zero, so the
// dims alone carry its length.
std::unique_ptr<Node> TacoText(const std::string& name,
                               const std::string& text) {
  return ops::ConstOf<char>(name, DataType::kChar,
                            {static_cast<int>(text.size())},
                            std::vector<char>(text.begin(), text.end()));
}

std::unique_ptr<Node> TacoZoneout(const std::string& name,
                                  const std::vector<Edge*>& inputs) {
  // The operator is constructed from an archive here, so the zoneout factor is first written as
  // raw float bytes and then read back through cereal. The stream must outlive the archive that
  // reads from it.
  std::istringstream field(Bytes().F32(kTacoZoneout).data);
  cereal::BinaryInputArchive archive(field);
  return std::make_unique<ops::ZoneoutLSTM>(archive, name, inputs);
}

std::vector<float> TacoFill(size_t n, float value) {
  return std::vector<float>(n, value);
}

// Adds the nodes in dependency order, each consumer after the edges it reads, and returns the
// serialized graph. Node names are the interface to the model: it finds inputs, outputs and
// carried states by them, so renaming a node changes what is tested. The attention nodes are
// prefixed with the attention kind.
std::string TacoNetBytes(const TacoNetOptions& o) {
  const std::string a =
      o.attention.empty() ? std::string(kTacoDefault) : o.attention;
  const int V = kTacoVocab, F = TacoFrameDim(o.emotion), r = o.r;
  const int H = kTacoEncoderHidden, K = kTacoPrenetWidth;
  PooledTestGraph g;
  g.Add(TacoText("model_type", "taco-test"));
  if (o.symbol_placeholder) {
    g.Add(std::make_unique<ops::Placeholder>("symbol", DataType::kFloat32,
                                             std::vector<int>{1}));
  } else {
    g.Add(TacoText("symbol", "abc"));
  }
  if (!o.attention.empty()) g.Add(TacoText("attention_mechanism", a));

  // Encoder.
  Edge* ids = g.Add(std::make_unique<ops::Placeholder>(
      "encoder/input", DataType::kInt32, o.encoder_input_dims));
  // An identity matrix as embedding table: id 2 becomes the row 0 0 1 0 0 0. This lets the context
  // be read directly as an alignment sum per id.
  std::vector<float> table(V * V, 0.0f);
  for (int v = 0; v < V; ++v) table[v * V + v] = 1.0f;
  Edge* emb = g.Add(std::make_unique<ops::Embedding>(
      "encoder/embedding", ids, g.AddConst("encoder/table", {V, V}, table)));
  Edge* seq = g.Add(std::make_unique<ops::Reshape>(
      o.blstm_misnamed ? "encoder/blstm/blstm" : "encoder/sequence", emb,
      std::vector<int>{-1, 1, V}));
  Edge* bh = g.Add(std::make_unique<ops::Placeholder>(
      "encoder/blstm/h", DataType::kFloat32, std::vector<int>{2, 1, H}));
  Edge* bc = g.Add(std::make_unique<ops::Placeholder>(
      "encoder/blstm/c", DataType::kFloat32, std::vector<int>{2, 1, H}));
  Edge* fxw = g.AddConst("encoder/fxw", {4, H, V},
                         PooledTestValues(4 * H * V, 1, 0.5f));
  Edge* fhw = g.AddConst("encoder/fhw", {4, H, H},
                         PooledTestValues(4 * H * H, 2, 0.5f));
  Edge* bxw = g.AddConst("encoder/bxw", {4, H, V},
                         PooledTestValues(4 * H * V, 3, 0.5f));
  Edge* bhw = g.AddConst("encoder/bhw", {4, H, H},
                         PooledTestValues(4 * H * H, 4, 0.5f));
  Edge* bb = g.AddConst("encoder/b", {2, 4, H},
                        PooledTestValues(8 * H, 5, 0.2f));
  Edge* blstm = g.Add(std::make_unique<ops::BLSTM>(
      o.blstm_misnamed ? "encoder/blstm/layer" : "encoder/blstm/blstm", seq,
      bh, bc, fxw, fhw, bxw, bhw, bb));
  // The BLSTM's result goes into this key and from there to an Output alone, so encoder weights
  // have no influence on the frames. TacoReference can leave the BLSTM out for that reason.
  Edge* key = g.Add(std::make_unique<ops::Dense>(
      a + "/key_dense", blstm,
      g.AddConst(a + "/key_w", {2, 2 * H}, PooledTestValues(4 * H, 6, 0.5f)),
      g.AddConst(a + "/key_b", {2}, {0.0f, 0.0f})));
  g.Add(std::make_unique<ops::Output>(a + "/key", key));
  Edge* rows = g.Add(std::make_unique<ops::Reshape>(
      "encoder/rows", emb, std::vector<int>{-1, V}));
  // The memory is stored with one row per id value and one column per position. Context value v is
  // then the product of the alignment with row v, that is the sum of the alignment over the
  // positions holding id v.
  Edge* rows_t = g.Add(std::make_unique<ops::Transpose>(
      "encoder/memory_t", rows, std::vector<int>{1, 0}));
  Edge* memory = g.Add(std::make_unique<ops::Output>(a + "/memory", rows_t));

  // Decoder inputs.
  Edge* input = g.Add(std::make_unique<ops::Placeholder>(
      "decoder/input", DataType::kFloat32, std::vector<int>{1, F}));
  // No edge leads from the alignment or the context back to these two placeholders; the model must
  // carry them from step to step. If the alignment were not carried, the context would repeat its
  // first value at each step, which the comparison with TacoReference would show.
  Edge* pre_alignment = g.Add(std::make_unique<ops::Placeholder>(
      a + "/pre_alignment", DataType::kFloat32, o.pre_alignment_dims));
  Edge* pre_attention = g.Add(std::make_unique<ops::Placeholder>(
      "decoder/attention_wrapper/pre_attention", DataType::kFloat32,
      std::vector<int>{1, V}));
  Edge* emotion = nullptr;
  Edge* emo_output = nullptr;
  if (o.emotion) {
    Edge* id = g.Add(std::make_unique<ops::Placeholder>(
        "emotion_id", DataType::kInt32, std::vector<int>{1, 1}));
    Edge* degree = g.Add(std::make_unique<ops::Placeholder>(
        "emotion_degree", DataType::kFloat32, std::vector<int>{1, 1}));
    Edge* id_float = g.Add(
        std::make_unique<ops::Cast>("emotion/id_float", id, DataType::kFloat32));
    // Joins id and degree into one row of two values, which needs a common type, hence the cast of
    // the id. The row feeds both the decoder's projection and, in postnet graphs, the postnet.
    emotion = g.Add(
        std::make_unique<ops::Concat>("emotion/inputs", id_float, degree));
    emo_output = g.Add(std::make_unique<ops::Output>("emo_output", emotion));
  }

  // Prenet: ones, through the dropouts, summed.
  Edge* prenet = g.Add(std::make_unique<ops::Dense>(
      "decoder/prenet_0/dense", input,
      g.AddConst("decoder/prenet_0/w", {K, F}, TacoFill(K * F, 0.0f)),
      g.AddConst("decoder/prenet_0/b", {K}, TacoFill(K, 1.0f))));
  // Each dropout keeps a value with probability 1/2 and doubles it, so a one that survives three
  // of them becomes 8. The sum over three units is then 0, 8, 16 or 24, against 3 without
  // dropouts.
  if (o.dropouts) {
    for (int i = 0; i < 3; ++i) {
      prenet = g.Add(std::make_unique<ops::Dropout>(
          "decoder/prenet_" + std::to_string(i) + "/dropout", prenet, 0.5f));
    }
  }
  Edge* prenet_sum = g.Add(std::make_unique<ops::Dense>(
      "decoder/prenet_sum", prenet,
      g.AddConst("decoder/prenet_sum/w", {1, K}, TacoFill(K, 1.0f)),
      g.AddConst("decoder/prenet_sum/b", {1}, {0.0f})));

  // Attention.
  Edge* alignment = g.Add(std::make_unique<ops::Add>(
      a + "/alignment_add", pre_alignment,
      g.AddConst(a + "/alignment_step", {1}, {1.0f})));
  g.Add(std::make_unique<ops::Output>(a + "/alignment", alignment));
  Edge* alignment_row = g.Add(std::make_unique<ops::Reshape>(
      a + "/alignment_row", alignment, std::vector<int>{1, -1}));
  Edge* context = g.Add(std::make_unique<ops::Output>(
      a + "/context", g.Add(std::make_unique<ops::Matmul>(
                          a + "/context_mm", alignment_row, memory))));

  // The two cells.
  Edge* cell_x = g.Add(std::make_unique<ops::Reshape>(
      "decoder/cell_input", input, std::vector<int>{1, 1, F}));
  std::vector<Edge*> cell_rows;
  for (int i = 0; i < 2; ++i) {
    const std::string p = "decoder/zoneout_lstm/cell_" + std::to_string(i);
    // Cell 0 reads the whole input frame and cell 1 the single output of cell 0. The weights are
    // zero in both, so the widths matter for the shapes but not for the values.
    const int D = i == 0 ? F : 1;
    Edge* h = g.Add(std::make_unique<ops::Placeholder>(
        p + "/h", DataType::kFloat32, std::vector<int>{1, 1}));
    Edge* c = g.Add(std::make_unique<ops::Placeholder>(
        p + "/c", DataType::kFloat32, std::vector<int>{1, 1}));
    Edge* xw = g.AddConst(p + "/xw", {4, 1, D}, TacoFill(4 * D, 0.0f));
    Edge* hw = g.AddConst(p + "/hw", {4, 1, 1}, TacoFill(4, 0.0f));
    Edge* b = g.AddConst(
        p + "/b", {4, 1},
        std::vector<float>(kTacoCellBias[i], kTacoCellBias[i] + 4));
    // Reusing cell_x chains the cells: the output of this cell is the input of the next one.
    cell_x = g.Add(TacoZoneout(p + "/lstm", {cell_x, h, c, xw, hw, b}));
    cell_rows.push_back(g.Add(std::make_unique<ops::Reshape>(
        p + "/row", cell_x, std::vector<int>{1, 1})));
  }

  // The projection into r frames.
  std::vector<Edge*> parts = {input,        context,      pre_attention,
                              cell_rows[0], cell_rows[1], prenet_sum};
  if (o.emotion) parts.push_back(emotion);
  Edge* z = parts[0];
  for (size_t i = 1; i < parts.size(); ++i) {
    z = g.Add(std::make_unique<ops::Concat>(
        "decoder/z" + std::to_string(i), z, parts[i]));
  }
  // The width of the joined vector: the input frame, two contexts, three single values and, with
  // emotion, two more. That is 16 + 12 + 3 = 31 for a plain graph and 18 + 12 + 3 + 2 = 35 with
  // emotion. It has to match the parts joined above.
  const int Z = F + 2 * V + 3 + (o.emotion ? 2 : 0);
  std::vector<float> w(r * F * Z, 0.0f), b(r * F, 0.0f);
  for (int j = 0; j < r; ++j) {
    // The weights hold one row per output value, and row j * F + c makes value c of frame j. Value
    // 0 copies the carried counter and the bias adds j + 1, so a carried 2 gives 3 and 4 for r =
    // 2.
    w[(j * F) * Z + 0] = 1.0f;
    b[j * F] = static_cast<float>(j + 1);
    // Skips the F values of the input frame and copies the rest in order. With F = 16, frame value
    // 1 reads position 16, the first context value, and frame value 15 reads position 30, the
    // prenet sum.
    for (int c = 1; c < F; ++c) w[(j * F + c) * Z + F + c - 1] = 1.0f;
  }
  Edge* projection = g.Add(std::make_unique<ops::Dense>(
      "decoder/projection", z, g.AddConst("decoder/projection/w", {r * F, Z}, w),
      g.AddConst("decoder/projection/b", {r * F}, b)));
  Edge* frames = g.Add(std::make_unique<ops::Reshape>(
      "decoder/frames", projection, std::vector<int>{1, r, F}));
  // A node that computes, so that running it again would overwrite what
  // the model writes into its tensor; the Output keeps its buffer.
  Edge* decoder_output = g.Add(std::make_unique<ops::Add>(
      "decoder/output", frames,
      g.AddConst("decoder/output_zero", {1}, {0.0f})));
  g.Add(std::make_unique<ops::Output>("decoder/output_kept", decoder_output));

  // Weights not given stay zero, so a test that lists a single weight makes the stop value depend
  // on the counter channel alone.
  std::vector<float> stop_w(F, 0.0f);
  const std::vector<float> given =
      o.stop_weights.empty() ? std::vector<float>{0.0f} : o.stop_weights;
  std::copy(given.begin(), given.end(), stop_w.begin());
  Edge* stop = g.Add(std::make_unique<ops::Dense>(
      "stop/dense", o.short_stop ? input : decoder_output,
      g.AddConst("stop/w", {1, F}, stop_w),
      g.AddConst("stop/b", {1}, {o.stop_bias})));
  g.Add(std::make_unique<ops::Output>("stop", stop));

  // A placeholder named "output" takes precedence over the postnet, which lets a test declare dims
  // that the decoder's own shapes would not produce.
  if (!o.output_dims.empty()) {
    g.Add(std::make_unique<ops::Placeholder>("output", DataType::kFloat32,
                                             o.output_dims));
  } else if (o.postnet) {
    std::vector<float> pw(F * F, 0.0f);
    for (int c = 0; c < F; ++c) pw[c * F + c] = 2.0f;
    Edge* post = g.Add(std::make_unique<ops::Dense>(
        "postnet/dense", decoder_output, g.AddConst("postnet/w", {F, F}, pw),
        g.AddConst("postnet/b", {F}, TacoFill(F, 0.25f))));
    if (o.emotion) {
      Edge* emo_row = g.Add(std::make_unique<ops::Reshape>(
          "postnet/emo_row", emo_output, std::vector<int>{1, 1, 2}));
      std::vector<float> ew(F * 2, 0.0f);
      // Even channels get the emotion id and odd ones the degree, each times 0.5. For id 2 and
      // degree 0.5 the even channels rise by 1 and the odd ones by 0.25.
      for (int c = 0; c < F; ++c) ew[c * 2 + c % 2] = kTacoEmotionPostnet;
      Edge* emo = g.Add(std::make_unique<ops::Dense>(
          "postnet/emo_dense", emo_row, g.AddConst("postnet/emo_w", {F, 2}, ew),
          g.AddConst("postnet/emo_b", {F}, TacoFill(F, 0.0f))));
      post = g.Add(std::make_unique<ops::Add>("postnet/sum", post, emo));
    }
    Edge* post_out =
        g.Add(std::make_unique<ops::Output>("postnet/output", post));
    g.Add(std::make_unique<ops::Output>("output", post_out));
  } else {
    g.Add(std::make_unique<ops::Output>("output", decoder_output));
  }

  // Nodes outside every list whose approximate flags the tests read: two
  // that the model switches and two of other kinds that it leaves alone.
  Edge* aux = g.Add(std::make_unique<ops::Placeholder>(
      "aux/x", DataType::kFloat32, std::vector<int>{1, 1, 2}));
  Edge* tanh = g.Add(std::make_unique<ops::Tanh>("aux/tanh", aux));
  Edge* sigmoid = g.Add(std::make_unique<ops::Sigmoid>("aux/sigmoid", tanh));
  g.Add(std::make_unique<ops::Output>(
      "aux/softmax_out",
      g.Add(std::make_unique<ops::Softmax>("aux/softmax", sigmoid))));
  Edge* lh = g.Add(std::make_unique<ops::Placeholder>(
      "aux/h", DataType::kFloat32, std::vector<int>{1, 1}));
  Edge* lc = g.Add(std::make_unique<ops::Placeholder>(
      "aux/c", DataType::kFloat32, std::vector<int>{1, 1}));
  g.Add(std::make_unique<ops::Output>(
      "aux/lstm_out",
      g.Add(std::make_unique<ops::LSTM>(
          "aux/lstm", aux, lh, lc, g.AddConst("aux/xw", {4, 1, 2}, TacoFill(8, 0.1f)),
          g.AddConst("aux/hw", {4, 1, 1}, TacoFill(4, 0.1f)),
          g.AddConst("aux/b", {4, 1}, TacoFill(4, 0.0f))))));
  return g.Bytes();
}

// A model file in a fresh directory of the test's temporary directory whose
// name contains `dir_word` (so a path may contain "emotion" or not).
class TacoModelFile {
 public:
  TacoModelFile(const std::string& bytes, const std::string& dir_word) {
    std::string pattern = ::testing::TempDir() + dir_word + "_XXXXXX";
    // mkdtemp replaces the six X in place, so it needs a writable buffer, and the real directory
    // name can be read from the pattern only afterwards.
    EXPECT_NE(mkdtemp(&pattern[0]), nullptr) << pattern;
    dir_ = pattern;
    path_ = dir_ + "/model.nimra";
    // The stream is closed when the constructor returns, so the bytes are flushed before a model
    // opens the path.
    std::ofstream out(path_, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  ~TacoModelFile() {
    // The file goes first because rmdir removes only an empty directory.
    std::remove(path_.c_str());
    rmdir(dir_.c_str());
  }
  TacoModelFile(const TacoModelFile&) = delete;
  TacoModelFile& operator=(const TacoModelFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

// Serves the usual test: one graph, one file, one model, with the postnet switched on in the model
// exactly when the graph has one. A test that needs the two to differ passes its own flag when it
// runs the stream.
struct TacoFixture {
  explicit TacoFixture(const TacoNetOptions& o, int pool = 1,
                       bool approximate = false,
                       const std::string& dir_word = "voice")
      : file(TacoNetBytes(o), dir_word),
        model(file.path(), pool, o.postnet, approximate) {}
  // Must be declared before the model: members are initialized in this order and the model's
  // constructor reads the path. Destruction runs in reverse, so the model goes before its file is
  // deleted.
  TacoModelFile file;
  TacoModel model;
};

// Steps a stream until it answers false; per call, the number of floats
// appended.
std::vector<int> TacoRun(TacoModel* model, const std::shared_ptr<TacoState>& s,
                         const std::vector<int>& ids, std::vector<float>* out,
                         int emotion_id = -1, float emotion_degree = 0.0f) {
  // The last entry belongs to the call that answered false, so the size is the number of calls.
  // That call may append nothing, as at the step limit, or several blocks, as when the postnet is
  // flushed.
  std::vector<int> appended;
  bool more = true;
  while (more) {
    const size_t before = out->size();
    more = model->Inference(s, ids, out, emotion_id, emotion_degree);
    appended.push_back(static_cast<int>(out->size() - before));
  }
  return appended;
}

// The decoder frames of steps 0 .. steps - 1 in double precision, from the
// initial alignment a0; the dropout channel is left at 0 (not compared).
std::vector<double> TacoReference(const std::vector<int>& ids,
                                  std::vector<double> alignment, int r,
                                  bool emotion, int steps,
                                  const std::vector<double>& emotion_values) {
  const int V = kTacoVocab, F = TacoFrameDim(emotion);
  std::vector<double> frames;
  std::vector<double> pre_attention(V, 0.0);
  double cell_c[2] = {0.0, 0.0};
  for (int k = 0; k < steps; ++k) {
    std::vector<double> context(V, 0.0);
    for (size_t p = 0; p < ids.size(); ++p) {
      // The alignment grows before it is used, as in the graph. From zeros, ids 2 0 3 give 1 in
      // context values 0, 2 and 3 at step 0 and 2 at step 1; an id that occurs twice collects both
      // of its positions.
      alignment[p] += 1.0;
      context[ids[p]] += alignment[p];
    }
    double cell_h[2];
    for (int i = 0; i < 2; ++i) {
      const float* b = kTacoCellBias[i];
      const double in = 1.0 / (1.0 + std::exp(-b[0]));
      const double g = std::tanh(b[1]);
      const double f = 1.0 / (1.0 + std::exp(-b[2]));
      const double out = 1.0 / (1.0 + std::exp(-b[3]));
      const double c = in * g + f * cell_c[i];
      // The output uses the full new cell state, while the state carried on is a blend with the
      // old one. For cell 0 the first step gives c = 0.731 * 0.664 = 0.485 and carries 0.75 *
      // 0.485 = 0.364. Blending before the output would change the hidden values.
      cell_h[i] = out * std::tanh(c);
      cell_c[i] = kTacoZoneout * c + (1.0 - kTacoZoneout) * cell_c[i];
    }
    for (int j = 0; j < r; ++j) {
      std::vector<double> frame(F, 0.0);
      frame[kTacoCounter] = k * r + j + 1;
      for (int v = 0; v < V; ++v) {
        frame[1 + v] = context[v];
        frame[1 + V + v] = pre_attention[v];
      }
      frame[kTacoCell0] = cell_h[0];
      frame[kTacoCell0 + 1] = cell_h[1];
      for (size_t e = 0; e < emotion_values.size(); ++e) {
        frame[kTacoEmotion + e] = emotion_values[e];
      }
      frames.insert(frames.end(), frame.begin(), frame.end());
    }
    // Set after the frames are made, so each frame shows the context of the step before and step 0
    // shows zeros.
    pre_attention = context;
  }
  return frames;
}

std::vector<double> TacoZeroAlignment(size_t n) {
  return std::vector<double>(n, 0.0);
}

std::vector<double> TacoFirstIdAlignment(size_t n) {
  std::vector<double> a(n, 0.0);
  a[0] = 1.0;
  return a;
}

// Compares every channel but the dropout sum.
void ExpectTacoFrames(const std::vector<float>& got,
                      const std::vector<double>& want, int frame_dim,
                      const std::string& what) {
  // A wrong size ends this helper here and keeps the loop from reading past the shorter vector;
  // the calling test itself goes on.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    if (static_cast<int>(i % frame_dim) == kTacoDropoutSum) continue;
    EXPECT_NEAR(got[i], want[i], 1e-5) << what << " at " << i;
  }
}

// The ids are neither sorted nor equal to their positions, so a mix-up of id and position would
// move values to other context channels.
const std::vector<int> kTacoIds = {2, 0, 3};

// The two stepwise monotonic kinds start with the weight 1 on the first id, other kinds with
// zeros. For ids 2 0 3 the first step's context is then 2 at id 2 and 1 at ids 0 and 3, instead of
// 1 at each. An unknown kind is accepted and reported under its own name.
TEST(TacoModelTest, AttentionKindSetsTheInitialAlignment) {
  const struct {
    std::string constant;
    std::string kind;
    bool first_id;
  } cases[] = {
      {"", kTacoDefault, false},
      {kTacoHard, kTacoHard, true},
      {kTacoParallel, kTacoParallel, true},
      {"GmmAttention", "GmmAttention", false},
  };
  for (const auto& c : cases) {
    TacoNetOptions o = TacoStopAt(2, 3);
    o.attention = c.constant;
    TacoFixture t(o);
    EXPECT_EQ(t.model.AttentionMechanism(), c.kind);
    EXPECT_EQ(t.model.ModelType(), "taco-test");
    EXPECT_EQ(t.model.Symbol(), "abc");
    EXPECT_FALSE(t.model.UsePostnet());
    std::vector<float> out;
    TacoRun(&t.model, t.model.CreateTacoState(false), kTacoIds, &out);
    const std::vector<double> a0 = c.first_id ? TacoFirstIdAlignment(3)
                                              : TacoZeroAlignment(3);
    ExpectTacoFrames(out, TacoReference(kTacoIds, a0, 2, false, 4, {}),
                     TacoFrameDim(false), c.kind);
  }
}

// The same bytes are loaded from two directories, so the path alone decides whether the emotion
// values reach the frames. Both runs pass id 3 and degree 0.75.
TEST(TacoModelTest, EmotionPathStartsTheDecoderAtTheEmotionInputs) {
  TacoNetOptions o = TacoStopAt(2, 1);
  o.emotion = true;
  o.postnet = false;
  const std::string bytes = TacoNetBytes(o);
  for (const bool emotion_dir : {true, false}) {
    TacoModelFile file(bytes, emotion_dir ? "emotion_voices" : "voices");
    TacoModel model(file.path(), 1, false, false);
    std::vector<float> out;
    TacoRun(&model, model.CreateTacoState(false), kTacoIds, &out, 3, 0.75f);
    // Outside an emotion path the emotion nodes never run: their values
    // stay as the interpreter's reset left them.
    const std::vector<double> emotion =
        emotion_dir ? std::vector<double>{3.0, 0.75}
                    : std::vector<double>{0.0, 0.0};
    ExpectTacoFrames(
        out, TacoReference(kTacoIds, TacoZeroAlignment(3), 2, true, 2, emotion),
        TacoFrameDim(true), file.path());
  }
}

// The expected delays equal 10 / r in whole numbers: 10 for r = 1, 3 for r = 3 and 0 from r = 11
// on.
TEST(TacoModelTest, PostnetDelayFollowsTheReductionFactor) {
  const struct {
    int r;
    int delay;
  } cases[] = {{1, 10}, {2, 5}, {3, 3}, {11, 0}, {12, 0}};
  for (const auto& c : cases) {
    // Lies beyond the longest delay of 10 steps, so even r = 1 delivers one block in an ordinary
    // call before the stopping call.
    const int stop_step = 11;
    TacoNetOptions o = TacoStopAt(c.r, stop_step);
    o.postnet = true;
    TacoFixture t(o);
    EXPECT_EQ(t.model.ReductionFactor(), c.r);
    EXPECT_EQ(t.model.FrameDim(), TacoFrameDim(false));
    std::vector<float> out;
    const std::vector<int> appended =
        TacoRun(&t.model, t.model.CreateTacoState(true), kTacoIds, &out);
    const int block = c.r * TacoFrameDim(false);
    std::vector<int> want;
    for (int k = 0; k <= stop_step; ++k) want.push_back(k >= c.delay ? block : 0);
    // The stopping call delivers its own block and then one block for each delayed step. For r = 3
    // that makes three empty calls, eight of one block and a last one of four, 12 blocks for 12
    // steps.
    want.back() += c.delay * block;
    EXPECT_EQ(appended, want) << "r " << c.r;
  }
}

// The comparison is strict: exactly 0.5 goes on, the slightly larger float stops, and NaN goes on
// because comparisons with it are false. Streams that do not stop make 500 steps and end with call
// 501.
TEST(TacoModelTest, StopFiresOnlyAboveOneHalf) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    std::vector<float> weights;
    float bias;
    int calls;  // calls until false
  } cases[] = {
      {{0.0f}, 0.5f, 501},
      {{0.0f}, 0.5000001f, 1},
      {{0.0f}, nan, 501},
      // The second frame of step 2 (counter 6) is the first above 0.5.
      {{1.0f}, -5.0f, 3},
  };
  for (const auto& c : cases) {
    TacoNetOptions o;
    o.stop_weights = c.weights;
    o.stop_bias = c.bias;
    TacoFixture t(o);
    std::vector<float> out;
    const std::vector<int> appended =
        TacoRun(&t.model, t.model.CreateTacoState(false), kTacoIds, &out);
    ASSERT_EQ(static_cast<int>(appended.size()), c.calls) << c.bias;
    const int block = 2 * TacoFrameDim(false);
    // The step limit ends without running: the 501st call appends nothing.
    EXPECT_EQ(appended.back(), c.calls == 501 ? 0 : block);
    EXPECT_EQ(out.size(), static_cast<size_t>(std::min(c.calls, 500) * block));
  }
}

TEST(TacoModelTest, StreamMakesTheReferenceFramesAndStaysFinished) {
  TacoFixture t(TacoStopAt(2, 5));
  std::shared_ptr<TacoState> s = t.model.CreateTacoState(false);
  std::vector<float> out;
  const std::vector<int> appended = TacoRun(&t.model, s, kTacoIds, &out);
  EXPECT_EQ(appended.size(), 6u);
  ExpectTacoFrames(
      out, TacoReference(kTacoIds, TacoZeroAlignment(3), 2, false, 6, {}),
      TacoFrameDim(false), "stream");
  const size_t size = out.size();
  // One more call on the finished state must answer false again and leave the output untouched.
  EXPECT_FALSE(t.model.Inference(s, kTacoIds, &out, -1, 0.0f));
  EXPECT_EQ(out.size(), size);
}

// With r = 3 the delay is three steps, and the stop at step 5 gives six calls. The test postnet
// has no memory, so a delivered block is the mapping of the current step's frames, and those of
// steps 0 to 2 do not appear in the output.
TEST(TacoModelTest, PostnetStreamDeliversLateBlocksAndSilentFlushBlocks) {
  for (const bool emotion : {false, true}) {
    TacoNetOptions o = TacoStopAt(3, 5);
    o.emotion = emotion;
    o.postnet = true;
    TacoFixture t(o, 1, false, emotion ? "emotion" : "voice");
    std::vector<float> out;
    const std::vector<int> appended = TacoRun(
        &t.model, t.model.CreateTacoState(true), kTacoIds, &out,
        emotion ? 2 : -1, 0.5f);
    const int F = TacoFrameDim(emotion), block = 3 * F;
    EXPECT_EQ(appended, (std::vector<int>{0, 0, 0, block, block, 4 * block}));
    // The postnet's frames of steps 3 to 5, then three blocks of its output
    // for zero frames.
    const std::vector<double> emotion_values =
        emotion ? std::vector<double>{2.0, 0.5} : std::vector<double>{};
    const std::vector<double> frames = TacoReference(
        kTacoIds, TacoZeroAlignment(3), 3, emotion, 6, emotion_values);
    std::vector<double> want;
    for (size_t i = 3 * block; i < frames.size(); ++i) {
      want.push_back(2.0 * frames[i] + 0.25);
    }
    for (int i = 0; i < 3 * block; ++i) want.push_back(0.25);
    if (emotion) {
      for (size_t i = 0; i < want.size(); ++i) {
        // Takes the channel's parity, matching the postnet's weights: id on even channels, degree
        // on odd ones. The flushed blocks get the same addition, since the emotion inputs stay set
        // during the flush.
        want[i] += kTacoEmotionPostnet * emotion_values[i % F % 2];
      }
    }
    ExpectTacoFrames(out, want, F, emotion ? "emotion" : "plain");
  }
}

// The seed that the dropout's next run draws its mask from: its second
// internal tensor.
uint64_t TacoSeedOf(const TacoState& s, const std::string& dropout) {
  const Node* node = s.interpreter->GetNode(dropout);
  const Tensor* seed =
      s.interpreter->context()->GetTensor(node->internal_edges()[1]);
  return *seed->data<uint64_t>();
}

TEST(TacoModelTest, PrenetDropoutsAreSeededFromTheIds) {
  TacoFixture t(TacoStopAt(2, 2));
  const struct {
    std::vector<int> ids;
    uint64_t seed;
  } cases[] = {{{1, 2}, 175247760497ull}, {{5}, 2654435839ull}};
  for (const auto& c : cases) {
    // Declared inside the loop so that the interpreter goes back to the pool of one before the
    // next case asks for it; a state kept longer would make that request wait forever.
    std::shared_ptr<TacoState> s = t.model.CreateTacoState(false);
    std::vector<float> out;
    ASSERT_TRUE(t.model.Inference(s, c.ids, &out, -1, 0.0f));
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(TacoSeedOf(*s, "decoder/prenet_" + std::to_string(i) +
                                   "/dropout"),
                c.seed);
    }
  }
}

// Both runs use the one pooled interpreter, so exact equality, dropout channel included, requires
// that the second stream starts with fresh states and the same dropout seed. Five ids also exceed
// the three declared in the graph.
TEST(TacoModelTest, SameIdsGiveTheSameFrames) {
  TacoFixture t(TacoStopAt(2, 4));
  const std::vector<int> ids = {1, 3, 3, 0, 2};
  std::vector<float> first, second;
  t.model.Inference(ids, &first, false, -1, 0.0f);
  t.model.Inference(ids, &second, false, -1, 0.0f);
  EXPECT_EQ(first, second);
  // The masked ones sum to a multiple of 8 (three dropouts keeping 1/2).
  const double sum = first[kTacoDropoutSum];
  EXPECT_EQ(std::fmod(sum, 8.0), 0.0) << sum;
}

TEST(TacoModelTest, GraphWithoutPrenetDropoutsRuns) {
  TacoNetOptions o = TacoStopAt(2, 2);
  o.dropouts = false;
  TacoFixture t(o);
  std::vector<float> out;
  TacoRun(&t.model, t.model.CreateTacoState(false), kTacoIds, &out);
  ExpectTacoFrames(
      out, TacoReference(kTacoIds, TacoZeroAlignment(3), 2, false, 3, {}),
      TacoFrameDim(false), "no dropouts");
  // ExpectTacoFrames skips this channel, so it is checked here: three undropped ones sum to 3.
  EXPECT_EQ(out[kTacoDropoutSum], static_cast<float>(kTacoPrenetWidth));
}

// The default branch casts without a check, so a name passed here must belong to a tanh, sigmoid,
// softmax or recurrent node.
bool TacoFlag(const Interpreter& interpreter, const std::string& name) {
  Node* node = interpreter.GetNode(name);
  switch (node->type()) {
    case OpType::kTanh:
      return static_cast<ops::Tanh*>(node)->approximate();
    case OpType::kSigmoid:
      return static_cast<ops::Sigmoid*>(node)->approximate();
    case OpType::kSoftmax:
      return static_cast<ops::Softmax*>(node)->approximate();
    default:
      return static_cast<ops::RNN*>(node)->approximate_;
  }
}

// The flags are read before the first step, so they must already be set when a stream is handed
// out. Softmax and the plain LSTM keep the exact kernels in both runs, and the frames of the two
// runs must be identical.
TEST(TacoModelTest, ApproximateSwitchesRecurrentLayersTanhAndSigmoid) {
  const struct {
    const char* name;
    bool switched;
  } nodes[] = {{"encoder/blstm/blstm", true},
               {"decoder/zoneout_lstm/cell_0/lstm", true},
               {"decoder/zoneout_lstm/cell_1/lstm", true},
               {"aux/tanh", true},
               {"aux/sigmoid", true},
               {"aux/softmax", false},
               {"aux/lstm", false}};
  std::vector<std::vector<float>> frames;
  for (const bool approximate : {false, true}) {
    TacoFixture t(TacoStopAt(2, 3), 1, approximate);
    std::shared_ptr<TacoState> s = t.model.CreateTacoState(false);
    for (const auto& n : nodes) {
      EXPECT_EQ(TacoFlag(*s->interpreter, n.name), approximate && n.switched)
          << n.name;
    }
    frames.emplace_back();
    TacoRun(&t.model, s, kTacoIds, &frames.back());
  }
  EXPECT_EQ(frames[0], frames[1]);
}

TEST(TacoModelTest, OneShotGivesTheSteppedFrames) {
  for (const bool postnet : {false, true}) {
    TacoNetOptions o = TacoStopAt(3, 4);
    o.postnet = postnet;
    TacoFixture t(o);
    std::vector<float> stepped, one_shot;
    // The stream is a temporary that dies at the end of this statement, which frees the only
    // interpreter for the one-shot call below.
    TacoRun(&t.model, t.model.CreateTacoState(postnet), kTacoIds, &stepped);
    t.model.Inference(kTacoIds, &one_shot, postnet, -1, 0.0f);
    EXPECT_EQ(one_shot, stepped) << postnet;
    // Without this, two empty results would count as equal.
    EXPECT_FALSE(one_shot.empty());
  }
}

TEST(TacoModelTest, StreamsOnManyThreadsGiveTheirSingleThreadFrames) {
  TacoNetOptions o = TacoStopAt(2, 6);
  o.postnet = true;
  // Two interpreters serve the calls of all threads, so streams have to wait for each other and
  // reuse interpreters that last ran a text of another length. Leftover states or sizes would show
  // up as mismatches.
  TacoFixture t(o, 2);
  // The texts travel as floats through the shared threading helper.
  const std::vector<std::vector<float>> texts = {{1, 2, 3}, {3, 3, 0, 1, 2}};
  const std::vector<int> mismatches =
      ThreadedMismatches(texts, [&t](const std::vector<float>& text) {
        const std::vector<int> ids(text.begin(), text.end());
        std::vector<float> out;
        t.model.Inference(ids, &out, true, -1, 0.0f);
        return out;
      });
  EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}

// ---- Refused uses ----

TEST(TacoModelDeathTest, PostnetStreamOnAModelBuiltWithoutPostnet) {
  // The graph and the model both lack a postnet, while the call below asks for one. EXPECT_EXIT
  // runs its statement in a child process, so the exit leaves the test program running.
  TacoFixture t(TacoStopAt(2, 3));
  std::vector<float> out;
  EXPECT_EXIT(t.model.Inference(kTacoIds, &out, true, -1, 0.0f),
              ::testing::ExitedWithCode(1),
              "Model file doesn't contain postnet");
}

TEST(TacoModelDeathTest, LaterCallWithAnotherIdCount) {
  TacoFixture t(TacoStopAt(2, 3));
  std::shared_ptr<TacoState> s = t.model.CreateTacoState(false);
  std::vector<float> out;
  // The first call fixes the id count at 3. The stop is set for step 3, so the stream is still
  // running when the second call passes two ids.
  ASSERT_TRUE(t.model.Inference(s, kTacoIds, &out, -1, 0.0f));
  EXPECT_EXIT(t.model.Inference(s, {1, 2}, &out, -1, 0.0f),
              ::testing::ExitedWithCode(1),
              "The stream started with 3 ids and now has 2");
}

TEST(TacoModelDeathTest, MonotonicAttentionWithoutIds) {
  TacoNetOptions o = TacoStopAt(2, 3);
  o.attention = kTacoHard;
  TacoFixture t(o);
  std::vector<float> out;
  // These kinds put the initial weight on the first id, which an empty utterance does not have.
  EXPECT_EXIT(t.model.Inference({}, &out, false, -1, 0.0f),
              ::testing::ExitedWithCode(1),
              std::string(kTacoHard) + " attention needs at least one id");
}

TEST(TacoModelDeathTest, EncoderInputHoldingMoreThanTheIds) {
  TacoNetOptions o = TacoStopAt(2, 3);
  // Only the last dim follows the number of ids, so the leading 2 doubles the tensor: 2 * 1 * 3
  // int32 values are 24 bytes, where 3 ids need 12. The pre-alignment below is declared for the
  // six positions, so the attention's shapes still agree.
  o.encoder_input_dims = {2, 1, kTacoDeclaredIds};
  o.pre_alignment_dims = {1, 1, 2 * kTacoDeclaredIds};
  TacoFixture t(o);
  std::vector<float> out;
  EXPECT_EXIT(t.model.Inference(kTacoIds, &out, false, -1, 0.0f),
              ::testing::ExitedWithCode(1),
              "encoder/input holds 24 bytes for 3 ids");
}

// Each case starts from a valid graph, changes one thing and expects the constructor itself to end
// the process with a message naming the node. The messages are regular expressions, hence the
// escaped brackets.
TEST(TacoModelDeathTest, GraphsBreakingTheNodeContract) {
  const struct {
    void (*change)(TacoNetOptions*);
    std::string message;
  } cases[] = {
      {[](TacoNetOptions* o) { o->short_stop = true; },
       "stop holds 1 values for 2 frames per step"},
      {[](TacoNetOptions* o) { o->blstm_misnamed = true; },
       "Node encoder/blstm/blstm is a k[A-Za-z]+ node, not a recurrent operator"},
      {[](TacoNetOptions* o) { o->symbol_placeholder = true; },
       "Node symbol is a kPlaceholder node, not a constant"},
      {[](TacoNetOptions* o) { o->output_dims = {1, 0, 4}; },
       "output makes 0 frames per step"},
      {[](TacoNetOptions* o) { o->output_dims = {2, 4}; },
       "output has 2 dims, not \\[batch, frames, frame values\\]"},
      {[](TacoNetOptions* o) { o->encoder_input_dims = {1, 3}; },
       "encoder/input has no dim 2 for the number of ids"},
  };
  for (const auto& c : cases) {
    TacoNetOptions o = TacoStopAt(2, 3);
    c.change(&o);
    TacoModelFile file(TacoNetBytes(o), "voice");
    // The file is written before the child process starts and removed by this process afterwards,
    // so the exit in the constructor leaves no directory behind.
    EXPECT_EXIT(TacoModel(file.path(), 1, false, false),
                ::testing::ExitedWithCode(1), c.message);
  }
}

}  // namespace
}  // namespace nimra
}  // namespace zelvar
