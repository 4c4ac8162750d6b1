/*
 * Runs a pooled model whose inputs and outputs are named anew on each call. Both Inference forms
 * go through Impl::Run and differ only in the function that writes a feed into its tensor. Run
 * borrows one interpreter from the session's pool for the whole call, so concurrent calls share
 * the graph but not tensors. The order inside Run is fixed: resize, Prepare, Reset, fill, Run,
 * then fetch.
 */
#include "nimra/api/dict_model.h"

#include "nimra/api/tensor_io.h"
#include "nimra/core/graph.h"
#include "nimra/core/interpreter.h"
#include "nimra/core/model_session.h"
#include "nimra/core/node.h"
#include "nimra/core/tensor.h"
#include "nimra/core/types.h"
#include "nimra/ops/placeholder.h"
#include "nimra/utils/logging.h"

namespace zelvar {
namespace nimra {
namespace {

// The pool's handles put the interpreter back untouched: the next call
// resizes, prepares and resets it anyway.
void KeepAsIs(Interpreter*) {}

}  // namespace

struct DictModel::Impl {
  // A template so that a path and a stream share one constructor. The session must exist before
  // the body runs, because the default feeds are collected from its graph.
  template <typename Source>
  Impl(Source& source, int pool_size) : session(source, pool_size) {
    for (const Node* node : session.graph()->order()) {
      if (node->type() != OpType::kPlaceholder) continue;
      const auto* placeholder = static_cast<const ops::Placeholder*>(node);
      default_feeds.emplace(node->name(),
                            std::make_pair(placeholder->dims(), nullptr));
    }
  }

  // Pops an interpreter, resizes the fed placeholders, prepares and resets,
  // lets `fill` write the inputs, runs and fills the fetches. The handle
  // gives the interpreter back however the call ends.
  template <typename Feeds, typename Fill>
  void Run(const Feeds& feeds, FetchDict* fetches, Fill fill) {
    std::shared_ptr<Interpreter> interpreter = session.pool()->Pop(KeepAsIs);
    // All feeds are resized before the single Prepare, so the map's iteration order does not
    // matter. Feeds with null data are resized too; only the copy below skips them.
    for (const auto& feed : feeds) {
      NodeTensor(*interpreter, feed.first)->Resize(feed.second.first);
    }
    interpreter->Prepare();
    interpreter->Reset();
    // Filling comes after Prepare and Reset, so that neither can undo what was written. A
    // placeholder skipped here runs on what those calls left, which the tests expect to be zeros.
    for (const auto& feed : feeds) {
      if (feed.second.second == nullptr) continue;
      fill(feed.first, feed.second.second,
           NodeTensor(*interpreter, feed.first));
    }
    interpreter->Run();
    for (auto& fetch : *fetches) {
      NIMRA_CHECK(fetch.second != nullptr)
          << "Fetch " << fetch.first << " has no vector.";
      std::vector<float> values =
          TensorBytesAsFloats(*NodeTensor(*interpreter, fetch.first));
      // Swapping hands over the new storage along with its capacity, so pointers the caller took
      // into the old vector no longer belong to it.
      fetch.second->swap(values);
    }
  }

  ModelSession session;
  VectorFeedDict default_feeds;
};

DictModel::DictModel(const std::string& path, int pool_size)
    : impl_(std::make_unique<Impl>(path, pool_size)) {}

DictModel::DictModel(std::istream& in, int pool_size)
    : impl_(std::make_unique<Impl>(in, pool_size)) {}

// Defined here because destroying the unique_ptr needs the complete Impl.
DictModel::~DictModel() = default;

void DictModel::Inference(const FeedDict& feeds, FetchDict* fetches) {
  impl_->Run(feeds, fetches,
             [](const std::string&, const void* data, Tensor* tensor) {
               tensor->CopyFrom(data, 0);
             });
}

void DictModel::Inference(const VectorFeedDict& feeds, FetchDict* fetches) {
  impl_->Run(feeds, fetches,
             [](const std::string& name, const std::vector<float>* values,
                Tensor* tensor) { CopyFloatsIn(name, *values, tensor); });
}

// Prepares without running, so no input is needed. The shapes are those the borrowed interpreter
// last had, or the declared ones if it is new. The method can be const because the constness of
// impl_ does not extend to the Impl it points to.
int DictModel::GetFeatDim(const std::string& name) const {
  std::shared_ptr<Interpreter> interpreter =
      impl_->session.pool()->Pop(KeepAsIs);
  interpreter->Prepare();
  const Tensor* tensor = NodeTensor(*interpreter, name);
  NIMRA_CHECK(tensor->ndims() > 0)
      << "Output of " << name << " has no dimensions.";
  return tensor->dims().back();
}

DictModel::VectorFeedDict DictModel::GetDefaultFeedDict() const {
  return impl_->default_feeds;
}

}  // namespace nimra
}  // namespace zelvar
