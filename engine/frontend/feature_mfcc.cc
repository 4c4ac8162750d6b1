/*
 * Computes cepstra from log mel rows. The constructor prepares the DCT rows and the lifter once;
 * streaming reads through GetFrame and the batch Compute then both pass filterbank rows to
 * ComputeCepstra, so they share the same arithmetic. Audio input, end of input and readiness
 * queries go to the filterbank stream, and the read cursor kept here moves only when GetFrame
 * succeeds.
 */
#include "engine/frontend/feature_mfcc.h"

#include <cmath>

#include "base/log_lite.h"
#include "matrix/fast_matrix.h"
#include "matrix/matrix-functions.h"
#include "util/kaldi-error.h"
#include "util/parse-options.h"

namespace kaldi {

void MfccOptions::Register(OptionsItf* opts) {
  fbank_opts.Register(opts);
  opts->Register("num-ceps", &num_ceps,
                 "Number of cepstra in MFCC computation (including C0)");
  opts->Register("cepstral-lifter", &cepstral_lifter,
                 "Constant that controls scaling of MFCCs");
}

void MfccOptions::Check() const {
  fbank_opts.Check();
  const int32_t num_bins = fbank_opts.mel_opts.num_bins;
  if (num_ceps < 1 || num_ceps > num_bins) {
    KALDI_ERR << "num-ceps " << num_ceps
              << " must lie between 1 and num-mel-bins (" << num_bins << ")";
  }
  // Rejects NaN as well as both infinities.
  if (!std::isfinite(cepstral_lifter)) {
    KALDI_ERR << "\"cepstral-lifter\" " << cepstral_lifter
              << " is not finite";
  }
}

Mfcc::Mfcc(const MfccOptions& opts,
           const std::shared_ptr<zelvar::FeatureInterface>& source)
    : opts_(opts) {
  const int32_t num_bins = opts_.fbank_opts.mel_opts.num_bins;
  const int32_t num_ceps = opts_.num_ceps;
  // Fewer than 3 bins is a mel option error, raised by the filterbank at the
  // first row; the DCT is then left empty since no row will reach it.
  const bool bins_valid = num_bins >= 3;
  CHECK(num_ceps >= 1 && (!bins_valid || num_ceps <= num_bins))
      << " num-ceps " << num_ceps << " must lie between 1 and num-mel-bins ("
      << num_bins << ")";
  if (bins_valid) {
    // The square DCT is built in full and only its leading rows are kept: with 23 bins and 13
    // cepstra, 23 x 23 is cut to 13 x 23.
    Matrix<float> dct(num_bins, num_bins);
    ComputeDctMatrix(&dct);
    dct_matrix_.Resize(num_ceps, num_bins);
    dct_matrix_.CopyFromMat(dct.RowRange(0, num_ceps));
  }
  // NaN counts as a lifter.
  if (!(opts_.cepstral_lifter == 0.0f)) {
    lifter_coeffs_.Resize(num_ceps);
    ComputeLifterCoeffs(opts_.cepstral_lifter, &lifter_coeffs_);
  }
  fbank_.reset(new Fbank(opts_.fbank_opts, source));
}

Mfcc::~Mfcc() = default;

int Mfcc::Dim() const { return opts_.num_ceps; }

bool Mfcc::Read(VectorBase<float>* frame) {
  // The cursor is advanced inside GetFrame; advancing it here as well would skip rows.
  return GetFrame(next_frame_, frame);
}

void Mfcc::AcceptWaveform(const Vector<float>& wave) {
  fbank_->AcceptWaveform(wave);
}

int Mfcc::NumFramesReady() const { return fbank_->NumFramesReady(); }

bool Mfcc::IsLastFrame(int frame) { return fbank_->IsLastFrame(frame); }

float Mfcc::FrameShiftInSeconds() const {
  return fbank_->FrameShiftInSeconds();
}

void Mfcc::InputFinished() { fbank_->InputFinished(); }

void Mfcc::Terminate() { fbank_->Terminate(); }

bool Mfcc::GetFrame(int frame, VectorBase<float>* feat) {
  CHECK(feat != nullptr && feat->Dim() == Dim())
      << " output of dimension " << (feat == nullptr ? -1 : feat->Dim())
      << ", stream dimension " << Dim();
  const int fbank_dim = fbank_->Dim();
  if (fbank_row_.Dim() != fbank_dim) fbank_row_.Resize(fbank_dim);
  fbank_row_.SetZero();
  // Nothing has been written to `feat` yet, as the filterbank fills only the scratch row, so a
  // failure leaves the caller's vector as it was.
  if (!fbank_->GetFrame(frame, &fbank_row_)) return false;
  ComputeCepstra(fbank_row_, feat);
  // Moves by one, not to frame + 1: with the cursor at 1, asking for frame 4 makes it 2. Frames
  // before the cursor leave it in place.
  if (frame >= next_frame_) ++next_frame_;
  return true;
}

void Mfcc::Compute(const VectorBase<float>& wave, float vtln_warp,
                   Matrix<float>* output, Vector<float>* wave_remainder) {
  CHECK(output != nullptr);
  Matrix<float> fbank_rows;
  fbank_->Compute(wave, vtln_warp, &fbank_rows, wave_remainder);
  const int32_t rows = fbank_rows.NumRows();
  if (rows == 0) {
    output->Resize(0, 0);
    return;
  }
  output->Resize(rows, Dim());
  for (int32_t r = 0; r < rows; ++r) {
    SubVector<float> cepstra = output->Row(r);
    // Uses local rows, leaving the streaming cursor and scratch row untouched.
    ComputeCepstra(fbank_rows.Row(r), &cepstra);
  }
}

void Mfcc::ComputeCepstra(const VectorBase<float>& fbank_row,
                          VectorBase<float>* cepstra) const {
  // Taken from the DCT so that the offset below follows the row: 24 - 23 = 1 skips a leading
  // energy, 23 - 23 = 0 skips nothing.
  const int32_t num_bins = dct_matrix_.NumCols();
  // With "use-energy" the energy comes first; the cepstra are taken over the
  // log mel values only.
  const SubVector<float> mel(fbank_row, fbank_row.Dim() - num_bins, num_bins);
  // The product reads the old contents even with factor 0: clear them so
  // that whatever the caller's vector held cannot leak in.
  cepstra->SetZero();
  zelvar::FastMatrix::AddMatVec(1.0f, dct_matrix_, mel, 0.0f, cepstra, true);
  // Scales in place after the product. Without a lifter the length is 0 and the cepstra stay as
  // they are.
  zelvar::FastMatrix::ApplyRescale(lifter_coeffs_.Data(), lifter_coeffs_.Dim(),
                                   cepstra->Data());
}

}  // namespace kaldi
