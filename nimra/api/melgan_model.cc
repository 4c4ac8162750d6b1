#include "nimra/api/melgan_model.h"

#include <cstdint>

#include "nimra/api/dict_model.h"
#include "nimra/api/solid_model.h"
#include "nimra/utils/logging.h"

namespace zelvar {
namespace nimra {
namespace {

constexpr int kMelGanBins = 80;
constexpr int kMelGanHop = 200;
// The generator's output covers (T − 6) frames of T; the fixed form skips
// the first 7 frames' samples. Its input has 20 frames of context around
// the frames it returns.
constexpr int kMelGanLostFrames = 6;
constexpr int kMelGanFixedSkip = 7;
constexpr int kMelGanFixedContext = 20;

const char kMelGanInput[] = "input";
const char kMelGanOutput[] = "generator.14/tanh";

// Placeholders whose dims alone tell the generator's upsampling stages how
// many rows to keep: rows per kept frame and channels of each stage.
struct MelGanSliceSize {
  const char* name;
  int rows_per_frame;
  int channels;
};
constexpr MelGanSliceSize kMelGanSliceSizes[] = {
    {"generator.6/slice_size", 40, 128},
    {"generator.9/slice_size", kMelGanHop, 64},
};

void CheckMelGanCounts(int64_t first_frame, int64_t frames) {
  NIMRA_CHECK(first_frame >= 0 && frames >= 0)
      << "Window of " << frames << " frames after " << first_frame
      << " frames: neither may be negative.";
}

// Samples [first_frame, first_frame + frames) × 200 of the generator output
// y; a negative count or a window beyond y ends the process.
std::vector<float> MelGanWindow(const std::vector<float>& y,
                                int64_t first_frame, int64_t frames) {
  CheckMelGanCounts(first_frame, frames);
  const int64_t begin = first_frame * kMelGanHop;
  const int64_t end = (first_frame + frames) * kMelGanHop;
  NIMRA_CHECK(end <= static_cast<int64_t>(y.size()))
      << "Window of frames " << first_frame << " to " << first_frame + frames
      << " ends beyond the generator output of " << y.size() << " samples.";
  return std::vector<float>(y.begin() + begin, y.begin() + end);
}

}  // namespace

struct MelGANModel::Impl {
  Impl(const std::string& path, int pool_size)
      : dict_model(path, pool_size),
        solid_model(path, kMelGanInput, kMelGanOutput, pool_size),
        default_chunk_size(DeclaredChunkSize(solid_model)) {}

  static int DeclaredChunkSize(const SolidModel& model) {
    const std::vector<int> dims = model.GetInputDims();
    NIMRA_CHECK(dims.size() >= 2) << "Input " << kMelGanInput << " declares "
                                  << dims.size() << " dims, at least 2 needed.";
    return dims[1] - kMelGanFixedContext;
  }

  std::vector<float> Inference(const std::vector<float>& mel, int chunk_size,
                               int left_context) {
    CheckMelGanCounts(left_context, chunk_size);
    const int frames = static_cast<int>(mel.size() / kMelGanBins);
    NIMRA_CHECK(frames > kMelGanLostFrames)
        << "Mel input holds " << frames << " frames, at least "
        << kMelGanLostFrames + 1 << " needed.";
    const int kept = frames - kMelGanLostFrames;
    DictModel::VectorFeedDict feeds = {
        {kMelGanInput, {{1, 1, frames, kMelGanBins}, &mel}}};
    for (const MelGanSliceSize& slice : kMelGanSliceSizes) {
      feeds[slice.name] = {{1, 1, kept * slice.rows_per_frame, slice.channels},
                           nullptr};
    }
    std::vector<float> y;
    DictModel::FetchDict fetches = {{kMelGanOutput, &y}};
    dict_model.Inference(feeds, &fetches);
    return MelGanWindow(y, left_context, chunk_size);
  }

  // Destroyed in reverse order: the solid model first.
  DictModel dict_model;
  SolidModel solid_model;
  const int default_chunk_size;
};

MelGANModel::MelGANModel(const std::string& path, int pool_size)
    : impl_(std::make_unique<Impl>(path, pool_size)) {}

MelGANModel::~MelGANModel() = default;

int MelGANModel::DefaultChunkSize() const { return impl_->default_chunk_size; }

std::vector<float> MelGANModel::Inference(const std::vector<float>& mel) {
  return MelGanWindow(impl_->solid_model.Inference(mel), kMelGanFixedSkip,
                      impl_->default_chunk_size);
}

std::vector<float> MelGANModel::Inference(const std::vector<float>& mel,
                                          int chunk_size, int left_context) {
  return impl_->Inference(mel, chunk_size, left_context);
}

}  // namespace nimra
}  // namespace zelvar
