/*
 * Turns a token id sequence into three integer vectors by running a graph on an interpreter taken
 * from a pool. The public class forwards to Impl, which keeps nothing but the session between
 * calls. Each call sizes its interpreter to the sequence, clears what an earlier call left, runs,
 * and copies the outputs out.
 */
#include "nimra/api/prosody_model.h"

#include "nimra/api/recurrent_node.h"
#include "nimra/api/tensor_io.h"
#include "nimra/core/interpreter.h"
#include "nimra/core/model_session.h"
#include "nimra/core/node.h"
#include "nimra/core/tensor.h"
#include "nimra/ops/rnn.h"
#include "nimra/utils/logging.h"

namespace zelvar {
namespace nimra {
namespace {

constexpr char kProsodyInput[] = "input";

// The recurrent encoders of the three levels, whose state every call zeroes
// in this order.
constexpr const char* kProsodyRecurrentNodes[] = {
    "en_lstm_iph/bmlstm/blstm",   "en_lstm_iph/bmlstm/bw/lstm",
    "en_lstm_iph/bmlstm/fw/lstm", "en_lstm_pph/bmlstm/blstm",
    "en_lstm_pph/bmlstm/bw/lstm", "en_lstm_pph/bmlstm/fw/lstm",
    "en_lstm_pw/bmlstm/blstm",    "en_lstm_pw/bmlstm/bw/lstm",
    "en_lstm_pw/bmlstm/fw/lstm",
};

// The outputs in the order of the result.
constexpr const char* kProsodyOutputs[] = {"pw", "pph", "iph"};

void ResetRecurrentState(Interpreter* interpreter) {
  Context* context = interpreter->context();
  for (const char* name : kProsodyRecurrentNodes) {
    GetRecurrentNode(*interpreter, name)->ResetState(context);
  }
}

}  // namespace

class ProsodyModel::Impl {
 public:
  Impl(const std::string& path, int pool_size) : session_(path, pool_size) {}

  void Inference(const std::vector<int>& ids,
                 std::vector<std::vector<int>>* out) {
    // Held until the outputs are copied, because the tensors below are reached through this
    // interpreter.
    std::shared_ptr<Interpreter> interpreter = session_.pool()->Pop();
    Tensor* input = NodeTensor(*interpreter, kProsodyInput);
    // Must come before Prepare, which readies the graph for this length: 7 ids make dim 0 equal 7.
    SetInputDim(kProsodyInput, 0, static_cast<int>(ids.size()), input);
    interpreter->Prepare();
    interpreter->Reset();
    CopyIntsIn(kProsodyInput, ids, input);
    // A graph lacking one of the nine nodes ends the process here, not at construction.
    ResetRecurrentState(interpreter.get());
    interpreter->Run();
    out->clear();
    for (const char* name : kProsodyOutputs) {
      out->push_back(
          TensorBytesAsInts(*NodeTensor(*interpreter, name)));
    }
  }

 private:
  ModelSession session_;
};

ProsodyModel::ProsodyModel(const std::string& path, int pool_size)
    : impl_(std::make_unique<Impl>(path, pool_size)) {}

// Defined here because unique_ptr needs the complete Impl to delete it.
ProsodyModel::~ProsodyModel() = default;

void ProsodyModel::Inference(const std::vector<int>& ids,
                             std::vector<std::vector<int>>* out) {
  impl_->Inference(ids, out);
}

}  // namespace nimra
}  // namespace zelvar
