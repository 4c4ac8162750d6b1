/*
 * Reads, writes and initializes an acoustic model made of a feature type, a network and optional
 * priors over the network's outputs. In a file they come in that order, and the feature type block
 * may be absent. Read and set_priors both end in ComputeLogPriors, which derives the logarithms
 * from the priors. Priors are either empty or expected to have one entry per network output, so
 * the network must be in place before they are checked.
 */
#include "engine/dnn/am-nnet.h"

#include <istream>
#include <ostream>
#include <string>

#include "base/log_lite.h"
#include "matrix/fast_matrix.h"
#include "util/io-funcs.h"
#include "util/kaldi-error.h"

namespace kaldi {

namespace {

// The feature types an nnet1 model file can name.
struct FeatureTypeName {
  zelvar::FeatureType type;
  const char* name;
};
// Read looks types up by name and Write looks names up by type in this one table, so an entry
// added here serves both directions.
constexpr FeatureTypeName kFeatureTypeNames[] = {
    {zelvar::kBatchCMNFbank, "kBatchCMNFbank"},
    {zelvar::kBatchCMNFbankAndOnlinePitch, "kBatchCMNFbankAndOnlinePitch"},
};

}  // namespace

int32_t AmNnet::NumOutputs() const {
  // A network without components counts as having 0 outputs, and its output dimension is not asked
  // for.
  return nnet_.NumComponents() == 0 ? 0 : nnet_.OutputDim();
}

void AmNnet::Read(std::istream& is, bool binary) {
  // The block is told apart from the network ("<Nnet>") by the letter after
  // '<', which needs no seeking, so a model can come from a pipe.
  if (PeekToken(is, binary) == 'F') {
    ExpectToken(is, binary, "<FeatureType>");
    std::string name;
    ReadToken(is, binary, &name);
    bool known = false;
    for (const FeatureTypeName& entry : kFeatureTypeNames) {
      if (name == entry.name) {
        feature_type_ = entry.type;
        known = true;
      }
    }
    if (!known) {
      KALDI_ERR << "Feature type " << name << " is not supported in am-nnet";
    }
    ExpectToken(is, binary, "</FeatureType>");
  } else {
    // A file without the block gets this type. Write puts the block in every file, so saving such
    // a model adds it.
    feature_type_ = zelvar::kBatchCMNFbank;
  }
  nnet_.Read(is, binary);
  // The last argument makes the read replace the vector rather than add to it.
  priors_.Read(is, binary, false);
  // Priors that do not match the network are the file's fault: the read
  // fails rather than the process.
  if (priors_.Dim() != 0 && priors_.Dim() != NumOutputs()) {
    KALDI_ERR << "Priors in neural network doesn't match nnet's output dim. \n"
              << "Num of priors: " << priors_.Dim() << "\n"
              << "Num of nnet outputs: " << NumOutputs();
  }
  ComputeLogPriors();
}

void AmNnet::Write(std::ostream& os, bool binary) const {
  CHECK(feature_type_ != zelvar::kFeatureTypeUnset)
      << ": the model's feature type is not set";
  // The name is settled before the first token goes out, so an unsupported type is caught while
  // the stream is still untouched.
  const char* name = nullptr;
  for (const FeatureTypeName& entry : kFeatureTypeNames) {
    if (feature_type_ == entry.type) name = entry.name;
  }
  if (name == nullptr) {
    LOG("FATAL") << "Feature type " << static_cast<int32_t>(feature_type_)
                 << " is not supported in am-nnet";
  }
  WriteToken(os, binary, "<FeatureType>");
  WriteToken(os, binary, name);
  WriteToken(os, binary, "</FeatureType>");
  nnet_.Write(os, binary);
  priors_.Write(os, binary);
}

void AmNnet::Init(std::istream& config) { nnet_.Init(config); }

void AmNnet::Init(const Nnet& nnet) {
  nnet_ = nnet;
  // Priors of the right size survive a change of network. Otherwise both vectors are emptied
  // together, so that the next set_priors computes the logarithms afresh.
  if (priors_.Dim() != 0 && priors_.Dim() != NumOutputs()) {
    LOG("WARNING") << "Initializing neural net: prior dimension mismatch, "
                   << "discarding old priors and log_priors.";
    priors_.Resize(0);
    log_priors_.Resize(0);
  }
}

void AmNnet::set_priors(const VectorBase<float>& priors) {
  priors_ = priors;
  const int32_t outputs = NumOutputs();
  if (priors_.Dim() > outputs) {
    LOG("ERROR") << "Dimension of priors cannot exceed number of pdfs.";
  } else if (priors_.Dim() > 0 && priors_.Dim() < outputs) {
    LOG("WARNING") << "Dimension of priors is " << priors_.Dim() << " < "
                   << outputs << ": extending with zeros, in case you had "
                   << "unseen pdf's, but this possibly indicates a serious "
                      "problem.";
    // Keeps the given values and fills the rest with zeros: 3 priors for 5 outputs become p0, p1,
    // p2, 0, 0. This has to precede ComputeLogPriors, which requires equal sizes.
    priors_.Resize(outputs, kCopyData);
  }
  ComputeLogPriors();
}

void AmNnet::ComputeLogPriors() {
  if (log_priors_.Dim() != 0 || priors_.Dim() == 0) return;
  // The logarithm is taken in place on this copy, so `priors_` keeps the plain values that Write
  // stores.
  log_priors_ = priors_;
  // A vector longer than the output count, which set_priors only logs, can get this far.
  if (NumOutputs() != log_priors_.Dim()) {
    LOG("FATAL") << "Priors in neural network doesn't match nnet's output "
                    "dim. \n"
                 << "Num of priors: " << priors_.Dim() << "\n"
                 << "Num of nnet outputs: " << NumOutputs();
  }
  zelvar::FastMatrix::ApplyLog(log_priors_.Data(), log_priors_.Dim());
}

}  // namespace kaldi
