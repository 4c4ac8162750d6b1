/*
 * Turns a sequence of ids into frames, one decoder step at a time, on a graph that is split by
 * node names into encoder, decoder, postnet and output lists. Construction builds the lists and
 * reads the frame layout from a planned interpreter. A stream then holds one interpreter: its
 * first step plans it, encodes the ids and sets the decoder's start values. Every step runs the
 * decoder and the output nodes, then either stops, draining the postnet if the stream uses it, or
 * copies its results into the next step's inputs.
 */
#include "nimra/api/taco_model.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nimra/api/recurrent_node.h"
#include "nimra/api/single_interpreter.h"
#include "nimra/api/tensor_io.h"
#include "nimra/core/graph.h"
#include "nimra/core/interpreter.h"
#include "nimra/core/model_session.h"
#include "nimra/core/node.h"
#include "nimra/core/tensor.h"
#include "nimra/core/types.h"
#include "nimra/ops/activation.h"
#include "nimra/ops/const.h"
#include "nimra/ops/dropout.h"
#include "nimra/ops/rnn.h"
#include "nimra/utils/logging.h"

namespace zelvar {
namespace nimra {

// The stream methods are const: what changes from step to step lives in the TacoState and its
// interpreter, so streams share the node lists and the layout read at construction.
class TacoModel::Impl {
 public:
  Impl(const std::string& path, int pool_size, bool use_postnet,
       bool approximate);

  std::shared_ptr<TacoState> CreateState(bool run_postnet) const;
  bool Inference(TacoState* state, const std::vector<int>& ids,
                 std::vector<float>* out, int emotion_id,
                 float emotion_degree) const;

  // Declared first, so it is destroyed after the lists below, whose nodes belong to its graph.
  ModelSession session_;
  std::vector<Node*> encoder_nodes_;
  std::vector<Node*> decoder_nodes_;
  std::vector<Node*> postnet_nodes_;
  // Starts at the postnet's output if the model was built with the postnet, else at the decoder's
  // output.
  std::vector<Node*> output_nodes_;
  // Also the prefix of the attention nodes' names, so it has to be set before the node lists are
  // built.
  std::string attention_mechanism_;
  // The symbol and the model type are only handed out by the getters; no step depends on them.
  std::string symbol_;
  std::string model_type_;
  // Frames per decoder step and values per frame, taken from dims 1 and 2 of the graph's output.
  // Both are zero until ReadShapes has run.
  int32_t reduction_factor_ = 0;
  int32_t frame_dim_ = 0;
  // Counted in decoder steps, not in frames.
  int32_t postnet_delay_ = 0;
  bool use_postnet_;
  bool approximate_;

 private:
  // Node names of the model's graph; the attention nodes are named after the
  // attention kind, a slash and a name of their own.
  static constexpr char kAttentionMechanism[] = "attention_mechanism";
  // Used when the graph has no "attention_mechanism" node; the attention nodes must then carry
  // this prefix.
  static constexpr char kDefaultAttention[] = "LocationSensitiveAttention";
  static constexpr char kModelType[] = "model_type";
  static constexpr char kSymbol[] = "symbol";
  static constexpr char kEncoderInput[] = "encoder/input";
  static constexpr char kEncoderBlstm[] = "encoder/blstm/blstm";
  static constexpr char kDecoderInput[] = "decoder/input";
  static constexpr char kPreAttention[] =
      "decoder/attention_wrapper/pre_attention";
  static constexpr char kEmotionId[] = "emotion_id";
  static constexpr char kEmotionDegree[] = "emotion_degree";
  static constexpr char kDecoderOutput[] = "decoder/output";
  static constexpr char kStop[] = "stop";
  static constexpr char kEmotionOutput[] = "emo_output";
  static constexpr char kPostnetOutput[] = "postnet/output";
  static constexpr char kOutput[] = "output";
  static constexpr const char* kCells[] = {"decoder/zoneout_lstm/cell_0/lstm",
                                           "decoder/zoneout_lstm/cell_1/lstm"};
  static constexpr const char* kPrenetDropouts[] = {
      "decoder/prenet_0/dropout", "decoder/prenet_1/dropout",
      "decoder/prenet_2/dropout"};
  // Attention kinds whose first step attends to the first id alone.
  static constexpr const char* kMonotonicAttentions[] = {
      "BahdanauStepwiseMonotonicAttention_parallel",
      "BahdanauStepwiseMonotonicAttention_hard"};
  // Bounds a stream whose stop score never passes the threshold.
  static constexpr int kMaxSteps = 500;
  static constexpr float kStopThreshold = 0.5f;
  // The streaming postnet's output lags this many frames behind its input,
  // that is kPostnetFrames / reduction factor decoder steps.
  static constexpr int kPostnetFrames = 10;

  // The tensors one decoder step reads and writes.
  struct DecoderTensors {
    Tensor* input;
    Tensor* pre_alignment;
    Tensor* pre_attention;
    Tensor* alignment;
    Tensor* context;
    Tensor* output;
    Tensor* frames;  // the graph's "output"
    Tensor* stop;
    ops::RNN* cells[2];
  };

  // A stream prepares and resets its interpreter at its first step, so a
  // returned interpreter is left as it is.
  static void KeepAsIs(Interpreter*) {}
  static void SetApproximate(const Graph& graph);
  static uint64_t PrenetSeed(const std::vector<int>& ids);
  static void AppendAll(const Tensor& tensor, std::vector<float>* out);

  // For the leaf "key" and the default kind this gives "LocationSensitiveAttention/key".
  std::string Attention(const char* leaf) const {
    return attention_mechanism_ + "/" + leaf;
  }
  bool IsMonotonic() const;
  void BuildNodeLists(bool emotion);
  void ReadShapes();
  void RunEncoder(Interpreter* interpreter, const std::vector<int>& ids) const;
  DecoderTensors LookUp(const Interpreter& interpreter) const;
  void StartDecoder(Interpreter* interpreter, const DecoderTensors& t,
                    const std::vector<int>& ids, int emotion_id,
                    float emotion_degree) const;
  void Deliver(Interpreter* interpreter, const TacoState& state,
               const DecoderTensors& t, std::vector<float>* out) const;
  bool Stopped(const Tensor& stop) const;
  void Flush(Interpreter* interpreter, const DecoderTensors& t,
             std::vector<float>* out) const;
  void Carry(Interpreter* interpreter, const DecoderTensors& t) const;
};

// Switches the recurrent layers and the logistic and tanh activations to
// the approximate kernels; no other node has the flag changed.
void TacoModel::Impl::SetApproximate(const Graph& graph) {
  for (Node* node : graph.order()) {
    switch (node->type()) {
      case OpType::kBLSTM:
      case OpType::kZoneoutLSTM:
        // Both layer kinds are handled through their common RNN type, which holds the flag.
        static_cast<ops::RNN*>(node)->approximate_ = true;
        break;
      case OpType::kTanh:
        static_cast<ops::Tanh*>(node)->set_approximate(true);
        break;
      case OpType::kSigmoid:
        static_cast<ops::Sigmoid*>(node)->set_approximate(true);
        break;
      default:
        break;
    }
  }
}

// The prenet dropouts' seed for the ids: a hash over at most about 16 of
// them, so one text always gets the same dropout masks.
uint64_t TacoModel::Impl::PrenetSeed(const std::vector<int>& ids) {
  const size_t n = ids.size();
  // Starting from the length keeps texts of different lengths apart from the outset. No ids give a
  // seed of 0.
  uint64_t seed = n;
  // With 40 ids the stride is 2 and 20 of them are hashed. Up to 31 ids the stride stays 1 and all
  // of them count.
  const size_t stride = n > 16 ? n / 16 : 1;
  for (size_t i = 0; i < n; i += stride) {
    const uint64_t id = static_cast<uint64_t>(static_cast<int64_t>(ids[i]));
    // Each id is mixed with the seed so far, so the order of the ids matters too. The unsigned
    // arithmetic wraps around, which is well defined.
    seed ^= (seed >> 2) + (seed << 6) + 0x9e3779b9u + id;
  }
  return seed;
}

// Adds to what out already holds, so the frames of successive steps line up in one vector.
void TacoModel::Impl::AppendAll(const Tensor& tensor,
                                std::vector<float>* out) {
  const float* data = tensor.data<float>();
  out->insert(out->end(), data, data + tensor.NumElements());
}

bool TacoModel::Impl::IsMonotonic() const {
  for (const char* kind : kMonotonicAttentions) {
    if (attention_mechanism_ == kind) return true;
  }
  return false;
}

TacoModel::Impl::Impl(const std::string& path, int pool_size,
                      bool use_postnet, bool approximate)
    : session_(path, pool_size),
      use_postnet_(use_postnet),
      approximate_(approximate) {
  const Graph& graph = *session_.graph();
  // Comes before BuildNodeLists, which puts this name in front of the attention nodes' names.
  attention_mechanism_ = graph.GetNode(kAttentionMechanism) != nullptr
                             ? single_interpreter::ConstText(graph, kAttentionMechanism)
                             : kDefaultAttention;
  // The path decides whether the emotion inputs are wired in: the word may stand anywhere in it, a
  // directory name included.
  BuildNodeLists(path.find("emotion") != std::string::npos);
  model_type_ = single_interpreter::ConstText(graph, kModelType);
  symbol_ = single_interpreter::ConstText(graph, kSymbol);
  // The flags sit on the graph's nodes, which the interpreters run in common, so they are set
  // before the first interpreter is popped and before any stream exists.
  if (approximate_) SetApproximate(graph);
  ReadShapes();
}

// Cuts the graph into the parts that a step runs separately. The order of calls in a step follows
// from the cuts: the decoder list needs the encoder's key and memory, and the postnet and output
// lists need the decoder's output.
void TacoModel::Impl::BuildNodeLists(bool emotion) {
  const Graph& graph = *session_.graph();
  encoder_nodes_ = graph.GetNodesBetween(
      {kEncoderInput}, {Attention("key"), Attention("memory")});
  std::vector<std::string> decoder_inputs = {kDecoderInput};
  std::vector<std::string> postnet_inputs = {kDecoderOutput};
  if (emotion) {
    decoder_inputs.insert(decoder_inputs.end(), {kEmotionId, kEmotionDegree});
    // With emotion, the postnet list is cut at a second node besides the decoder output.
    postnet_inputs.push_back(kEmotionOutput);
  }
  decoder_inputs.insert(decoder_inputs.end(),
                        {Attention("pre_alignment"), kPreAttention});
  decoder_nodes_ = graph.GetNodesBetween(
      decoder_inputs, {Attention("alignment"), kDecoderOutput, kStop});
  if (use_postnet_) {
    postnet_nodes_ = graph.GetNodesBetween(postnet_inputs, {kPostnetOutput});
    output_nodes_ = graph.GetNodesBetween({kPostnetOutput}, {kOutput});
  } else {
    output_nodes_ = graph.GetNodesBetween({kDecoderOutput}, {kOutput});
  }
}

// Prepares one interpreter at the declared shapes to read the frame layout,
// and refuses graphs whose shapes or node kinds the steps cannot work with.
void TacoModel::Impl::ReadShapes() {
  std::shared_ptr<Interpreter> interpreter = session_.pool()->Pop(KeepAsIs);
  interpreter->Prepare();
  const Tensor* output = NodeTensor(*interpreter, kOutput);
  // Checked before dims 1 and 2 are read.
  NIMRA_CHECK(output->ndims() >= 3)
      << kOutput << " has " << output->ndims()
      << " dims, not [batch, frames, frame values].";
  reduction_factor_ = output->dim(1);
  frame_dim_ = output->dim(2);
  // Also keeps the division below from dividing by zero.
  NIMRA_CHECK(reduction_factor_ >= 1)
      << kOutput << " makes " << reduction_factor_ << " frames per step.";
  // Two frames per step give a delay of 5 steps, three give 3 by integer division, and more than
  // ten give no delay.
  postnet_delay_ = kPostnetFrames / reduction_factor_;
  const Tensor* stop = NodeTensor(*interpreter, kStop);
  // Stopped reads one score per frame without looking at the tensor's size, so the size is settled
  // here once.
  NIMRA_CHECK(stop->NumElements() >= reduction_factor_)
      << kStop << " holds " << stop->NumElements() << " values for "
      << reduction_factor_ << " frames per step.";
  // Each stream step sets dim 2 of these two tensors to the number of ids, which needs at least
  // three dims.
  for (const std::string& name : {std::string(kEncoderInput),
                                  Attention("pre_alignment")}) {
    NIMRA_CHECK(NodeTensor(*interpreter, name)->ndims() >= 3)
        << name << " has no dim 2 for the number of ids.";
  }
  // The results are dropped: these lookups are made so that a node which is not recurrent shows at
  // construction rather than in the middle of a stream.
  GetRecurrentNode(*interpreter, kEncoderBlstm);
  for (const char* cell : kCells) GetRecurrentNode(*interpreter, cell);
}

std::shared_ptr<TacoState> TacoModel::Impl::CreateState(
    bool run_postnet) const {
  auto state = std::make_shared<TacoState>();
  // The state keeps this interpreter for its whole life. A pool of two therefore serves two open
  // streams, and a third creation waits until one of them is released.
  state->interpreter = session_.pool()->Pop(KeepAsIs);
  state->run_postnet = run_postnet;
  return state;
}

// Makes one decoder step and appends its frames to out. True asks for another call. False ends the
// stream, though the call that meets the stop has still appended its own frames and any flushed
// ones.
bool TacoModel::Impl::Inference(TacoState* state, const std::vector<int>& ids,
                                std::vector<float>* out, int emotion_id,
                                float emotion_degree) const {
  // A call on a stream that is over returns here and leaves out as it was.
  if (state->finished || state->step >= kMaxSteps) return false;
  Interpreter* interpreter = state->interpreter.get();
  const int n = static_cast<int>(ids.size());
  const bool first = state->step == 0;
  if (first) {
    state->num_ids = n;
  } else {
    // The encoder ran for the first call's ids and the alignment is sized to their number. Only
    // the count is compared; later ids are not encoded again.
    NIMRA_CHECK(n == state->num_ids)
        << "The stream started with " << state->num_ids
        << " ids and now has " << n << ".";
  }
  // On the first step both sizes must be set before RunEncoder, whose Prepare plans the graph for
  // n ids.
  NodeTensor(*interpreter, kEncoderInput)->SetDim(2, n);
  NodeTensor(*interpreter, Attention("pre_alignment"))->SetDim(2, n);
  if (first) RunEncoder(interpreter, ids);
  // The state stores none of these pointers; each call looks them up again, on the first step
  // after the interpreter has been planned.
  const DecoderTensors t = LookUp(*interpreter);
  if (first) StartDecoder(interpreter, t, ids, emotion_id, emotion_degree);
  interpreter->Run(decoder_nodes_);
  // Comes before the stop test, so the frames of the stopping step are delivered as well.
  Deliver(interpreter, *state, t, out);
  if (Stopped(*t.stop)) {
    if (state->run_postnet) Flush(interpreter, t, out);
    state->finished = true;
    return false;
  }
  // Skipped when the stream stops, as no further step would read the carried values.
  Carry(interpreter, t);
  // Raised after the step, so Deliver sees the number of steps completed before the current one.
  ++state->step;
  return true;
}

void TacoModel::Impl::RunEncoder(Interpreter* interpreter,
                                 const std::vector<int>& ids) const {
  // The ids fill the whole input: any other size of it would read past them
  // or leave stale ids.
  Tensor* input = NodeTensor(*interpreter, kEncoderInput);
  // Seven ids need 28 bytes. An input with a batch of two would hold 56 and end the process here.
  NIMRA_CHECK(input->NumBytes() ==
              static_cast<int>(ids.size() * sizeof(int32_t)))
      << kEncoderInput << " holds " << input->NumBytes() << " bytes for "
      << ids.size() << " ids.";
  // Planning comes after the caller has set the sizes and before the ids are copied in. The reset
  // clears what an earlier stream left on this interpreter.
  interpreter->Prepare();
  interpreter->Reset();
  input->CopyFrom(ids.data(), 0);
  // The node is shared through the graph while its state belongs to one interpreter, which is why
  // the context is passed in.
  GetRecurrentNode(*interpreter, kEncoderBlstm)
      ->ResetState(interpreter->context());
  // Runs once per stream; the later decoder steps go on reading the key and memory it leaves in
  // the interpreter.
  interpreter->Run(encoder_nodes_);
}

TacoModel::Impl::DecoderTensors TacoModel::Impl::LookUp(
    const Interpreter& interpreter) const {
  DecoderTensors t;
  t.input = NodeTensor(interpreter, kDecoderInput);
  t.pre_alignment = NodeTensor(interpreter, Attention("pre_alignment"));
  t.pre_attention = NodeTensor(interpreter, kPreAttention);
  t.alignment = NodeTensor(interpreter, Attention("alignment"));
  t.context = NodeTensor(interpreter, Attention("context"));
  t.output = NodeTensor(interpreter, kDecoderOutput);
  t.frames = NodeTensor(interpreter, kOutput);
  t.stop = NodeTensor(interpreter, kStop);
  for (int i = 0; i < 2; ++i) t.cells[i] = GetRecurrentNode(interpreter, kCells[i]);
  return t;
}

// Gives the decoder the inputs that Carry supplies on later steps: the previous frame, alignment,
// attention context and cell states. It also sets the values that hold for the whole stream,
// namely emotion and dropout seeds.
void TacoModel::Impl::StartDecoder(Interpreter* interpreter,
                                   const DecoderTensors& t,
                                   const std::vector<int>& ids, int emotion_id,
                                   float emotion_degree) const {
  // A negative id leaves both emotion inputs untouched, the degree included.
  if (emotion_id >= 0) {
    NodeTensor(*interpreter, kEmotionId)->CopyFrom(&emotion_id, 0);
    NodeTensor(*interpreter, kEmotionDegree)->CopyFrom(&emotion_degree, 0);
  }
  t.input->SetZero();
  if (IsMonotonic()) {
    // With no ids the alignment would be empty and the write to its first element out of bounds.
    NIMRA_CHECK(!ids.empty())
        << attention_mechanism_ << " attention needs at least one id.";
    std::vector<float> alignment(t.pre_alignment->NumElements(), 0.0f);
    // For four ids the alignment starts as 1, 0, 0, 0, all weight on the first id.
    alignment[0] = 1.0f;
    t.pre_alignment->CopyFrom(alignment.data(), 0);
  } else {
    t.pre_alignment->SetZero();
  }
  t.pre_attention->SetZero();
  for (ops::RNN* cell : t.cells) cell->ResetState(interpreter->context());
  // The seed depends on the ids alone, not on the interpreter or on earlier streams, so it is the
  // same whichever interpreter of the pool serves the text.
  const uint64_t seed = PrenetSeed(ids);
  for (const char* name : kPrenetDropouts) {
    const ops::Dropout* dropout = interpreter->GetDropout(name);
    // A dropout that comes back null is skipped, so a graph need not have all three.
    if (dropout != nullptr) dropout->SetSeed(interpreter->context(), seed);
  }
}

// Turns the decoder's output into frames. Without the postnet they are appended at once; with it
// they come out postnet_delay_ steps late, and Flush makes up for the gap at the end.
void TacoModel::Impl::Deliver(Interpreter* interpreter, const TacoState& state,
                              const DecoderTensors& t,
                              std::vector<float>* out) const {
  if (!state.run_postnet) {
    interpreter->Run(output_nodes_);
    AppendAll(*t.frames, out);
    return;
  }
  // A stream that asks for the postnet on a model built without it gets this far; CreateState does
  // not compare the two settings.
  if (!use_postnet_) NIMRA_LOG("FATAL") << "Model file doesn't contain postnet";
  interpreter->Run(postnet_nodes_);
  interpreter->Run(output_nodes_);
  // The early passes still run, because they fill the postnet's state, but their frames are
  // dropped. With a delay of 5, a stream of eight steps appends the frames of steps 5, 6 and 7
  // here and five more passes in Flush, eight steps' worth in all.
  if (state.step >= postnet_delay_) AppendAll(*t.frames, out);
}

// Any of the step's frames may stop it; a NaN score does not.
bool TacoModel::Impl::Stopped(const Tensor& stop) const {
  // Reads the first reduction_factor_ scores, one per frame. A score of exactly 0.5 lets the
  // stream go on.
  for (int i = 0; i < reduction_factor_; ++i) {
    if (*stop.data_at<float>(i) > kStopThreshold) return true;
  }
  return false;
}

// Drains the postnet's delay: each pass feeds it silent frames in place of
// the decoder's, which would run on past the stop.
void TacoModel::Impl::Flush(Interpreter* interpreter, const DecoderTensors& t,
                            std::vector<float>* out) const {
  // The postnet list starts at the decoder output's node; running it again
  // would overwrite the silent frames.
  std::vector<Node*> postnet;
  for (Node* node : postnet_nodes_) {
    if (node->name() != kDecoderOutput) postnet.push_back(node);
  }
  for (int pass = 0; pass < postnet_delay_; ++pass) {
    // Nothing is carried between passes, so the previous frame, alignment and context inputs stay
    // those of the stopping step.
    interpreter->Run(decoder_nodes_);
    // Has to follow the decoder run, which writes this tensor, and come before the postnet reads
    // it.
    t.output->SetZero();
    interpreter->Run(postnet);
    interpreter->Run(output_nodes_);
    AppendAll(*t.frames, out);
  }
}

// Feeds this step's results back as the next step's inputs. It runs after Deliver and the stop
// test, once the step's outputs are final.
void TacoModel::Impl::Carry(Interpreter* interpreter,
                            const DecoderTensors& t) const {
  // A byte offset to the last frame of the step. With 2 frames of 80 four-byte values it is 1 * 80
  // * 4 = 320, so the second frame becomes the next input; with one frame per step it is 0.
  const int last_frame =
      (reduction_factor_ - 1) * frame_dim_ * t.output->element_size();
  t.input->CopyFrom(*t.output, last_frame);
  for (ops::RNN* cell : t.cells) cell->CarryState(interpreter->context());
  // The alignment and the context are outputs of this step under one name and inputs of the next
  // under another.
  t.pre_alignment->CopyFrom(*t.alignment, 0);
  t.pre_attention->CopyFrom(*t.context, 0);
}

TacoModel::TacoModel(const std::string& path, int pool_size, bool use_postnet,
                     bool approximate)
    : impl_(std::make_unique<Impl>(path, pool_size, use_postnet,
                                   approximate)) {}

TacoModel::~TacoModel() = default;

int TacoModel::ReductionFactor() const { return impl_->reduction_factor_; }
int TacoModel::FrameDim() const { return impl_->frame_dim_; }
// The returned reference points into the model and is valid as long as the model is.
const std::string& TacoModel::AttentionMechanism() const {
  return impl_->attention_mechanism_;
}
const std::string& TacoModel::ModelType() const { return impl_->model_type_; }
const std::string& TacoModel::Symbol() const { return impl_->symbol_; }
bool TacoModel::UsePostnet() const { return impl_->use_postnet_; }

std::shared_ptr<TacoState> TacoModel::CreateTacoState(bool run_postnet) const {
  return impl_->CreateState(run_postnet);
}

// The pointer is taken by value, so the state and its interpreter last through the call even if
// the caller's copy is reset meanwhile. Nothing here locks the state, so steps of one stream have
// to follow one another.
bool TacoModel::Inference(std::shared_ptr<TacoState> state,
                          const std::vector<int>& ids, std::vector<float>* out,
                          int emotion_id, float emotion_degree) {
  NIMRA_CHECK(state != nullptr) << "Inference without a stream state.";
  return impl_->Inference(state.get(), ids, out, emotion_id, emotion_degree);
}

// Runs a whole stream on a state of its own. The state is released on return, which gives the
// interpreter back to the pool.
void TacoModel::Inference(const std::vector<int>& ids, std::vector<float>* out,
                          bool run_postnet, int emotion_id,
                          float emotion_degree) {
  std::shared_ptr<TacoState> state = CreateTacoState(run_postnet);
  // The body is empty because each call already appends its frames. The loop ends at the stop or
  // once kMaxSteps steps are done.
  while (Inference(state, ids, out, emotion_id, emotion_degree)) {
  }
}

}  // namespace nimra
}  // namespace zelvar
