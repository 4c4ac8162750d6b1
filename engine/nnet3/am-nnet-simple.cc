#include "engine/nnet3/am-nnet-simple.h"

#include <string>

#include "base/flags_lite.h"
#include "base/log_lite.h"
#include "engine/nnet3/nnet-utils.h"
#include "util/io-funcs.h"
#include "util/kaldi-error.h"

DECLARE_string(feature_type);

namespace kaldi {
namespace nnet3 {
namespace {

// The feature types an nnet3 model can name, in its file or in the flag.
struct FeatureTypeName {
  zelvar::FeatureType type;
  const char* name;
};
constexpr FeatureTypeName kFeatureTypeNames[] = {
    {zelvar::kFbank, "kFbank"},
    {zelvar::kFbankAndOnlinePitch, "kFbankAndOnlinePitch"},
};

// The type of `name`; an unsupported name (from the model file or the flag
// that overrides it) raises the toolkit error, so that the model's load
// fails instead of the process.
zelvar::FeatureType FeatureTypeOfName(const std::string& name) {
  for (const FeatureTypeName& entry : kFeatureTypeNames) {
    if (name == entry.name) return entry.type;
  }
  KALDI_ERR << "Feature type " << name << " is not supported in AmNnetSimple.";
  return zelvar::kFeatureTypeUnset;
}

}  // namespace

void AmNnetSimple::Read(std::istream& is, bool binary) {
  std::string token;
  PeekFullToken(is, binary, &token);
  if (token != "<FeatureType>") {
    feature_type_ = zelvar::kFbankAndOnlinePitch;
  } else {
    ExpectToken(is, binary, "<FeatureType>");
    std::string name;
    ReadToken(is, binary, &name);
    feature_type_ = FeatureTypeOfName(name);
    ExpectToken(is, binary, "</FeatureType>");
  }
  if (!FLAGS_feature_type.empty()) {
    feature_type_ = FeatureTypeOfName(FLAGS_feature_type);
  }
  nnet_.Read(is, binary);
  ExpectToken(is, binary, "<LeftContext>");
  ReadBasicType(is, binary, &left_context_);
  ExpectToken(is, binary, "<RightContext>");
  ReadBasicType(is, binary, &right_context_);
  // The numbers in the file are required but the network decides.
  SetContext();
  ExpectToken(is, binary, "<Priors>");
  priors_.Read(is, binary, false);
}

void AmNnetSimple::Write(std::ostream& os, bool binary) const {
  CHECK(feature_type_ != zelvar::kFeatureTypeUnset);
  if (feature_type_ != zelvar::kFbankAndOnlinePitch) {
    if (feature_type_ != zelvar::kFbank) {
      LOG("FATAL") << "Feature type " << static_cast<int32_t>(feature_type_)
                   << " is not supported in AmNnetSimple.";
    }
    WriteToken(os, binary, "<FeatureType>");
    WriteToken(os, binary, "kFbank");
    WriteToken(os, binary, "</FeatureType>");
  }
  nnet_.Write(os, binary);
  WriteToken(os, binary, "<LeftContext>");
  WriteBasicType(os, binary, left_context_);
  WriteToken(os, binary, "<RightContext>");
  WriteBasicType(os, binary, right_context_);
  WriteToken(os, binary, "<Priors>");
  priors_.Write(os, binary);
}

void AmNnetSimple::SetNnet(const Nnet& nnet) {
  nnet_ = nnet;
  SetContext();
  const int32_t num_pdfs = NumPdfs();
  if (priors_.Dim() != 0 && priors_.Dim() != num_pdfs) {
    KALDI_WARN << "Removing priors since there is a dimension mismatch after "
                  "changing the nnet: "
               << priors_.Dim() << " vs. " << num_pdfs;
    priors_.Resize(0);
  }
}

void AmNnetSimple::SetPriors(const VectorBase<float>& priors) {
  // Checked before the copy, so that a rejected vector leaves the model's
  // priors as they were.
  const int32_t num_pdfs = NumPdfs();
  if (priors.Dim() != 0 && priors.Dim() != num_pdfs) {
    KALDI_ERR << "Dimension mismatch when setting priors: priors have dim "
              << priors.Dim() << ", model expects " << num_pdfs;
  }
  priors_.Resize(priors.Dim());
  priors_.CopyFromVec(priors);
}

void AmNnetSimple::SetContext() {
  if (!IsSimpleNnet(nnet_)) {
    KALDI_ERR << "Class AmNnetSimple is only intended for a restricted type "
                 "of nnet, and this one does not meet the conditions.";
  }
  ComputeSimpleNnetContext(nnet_, &left_context_, &right_context_);
}

}  // namespace nnet3
}  // namespace kaldi
