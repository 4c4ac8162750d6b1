/*
 * Holds the steps a network post-processor runs around its model, without any state of its own:
 * the rows belong to the caller. CheckNoiseFiles and ReadNormRows serve loading; per result,
 * IsScorable and RowsMisfit decide whether NormalizeFeatures may run, and CutNoiseText applies a
 * verdict of noise. The row count selects the formula, so the same count also decides which rows
 * RowsMisfit looks at.
 */
#include "engine/post_processor/noise_filt/noise_filt_util.h"

#include <sstream>
#include <utility>

#include "base/file/file.h"
#include "base/log_lite.h"
#include "base/string_util.h"
#include "engine/online/result/decoder_result.h"
#include "engine/post_processor/post_processor.pb.h"
#include "engine/util/engine_util.h"

namespace zelvar {
namespace noise_filt {
namespace {

// A result decoded for a contact context is never judged noise.
constexpr char kContactContext[] = "<context><contact>";

// Rows the normalisation uses: all of them when there are two or three.
bool RowsInUse(const NormRows& rows) {
  return rows.size() == 2 || rows.size() == 3;
}

}  // namespace

void CheckNoiseFiles(const NoiseFilterParams& params) {
  LOG("INFO") << "noise_model: " << params.noise_model()
              << ", config: " << params.model_params();
  CHECK(File::Exists(params.noise_model()))
      << ": the noise model " << params.noise_model() << " does not exist";
  CHECK(File::Exists(params.model_params()))
      << ": the noise model parameters " << params.model_params()
      << " do not exist";
}

void ReadNormRows(const std::string& path, NormRows* rows) {
  std::vector<std::string> lines;
  CHECK(File::ReadFileToLines(path, &lines))
      << ": cannot read the noise model parameters " << path;
  // Clearing lets a second load replace the earlier rows instead of adding to them.
  rows->clear();
  for (const std::string& line : lines) {
    std::vector<std::string> fields;
    // The `true` drops the empty fields between adjacent spaces, so "  1   2  " gives two values,
    // not zeros in between.
    SplitStringToVector(line, " ", true, &fields);
    std::vector<float> row;
    row.reserve(fields.size());
    for (const std::string& field : fields) row.push_back(StringToFloat(field));
    rows->push_back(std::move(row));
  }
}

bool IsScorable(const DecoderResult& result, const NormRows& rows) {
  // Has to come first: front() on an empty vector is undefined.
  if (result.results.empty()) return false;
  const RecognizerResult& best = result.results.front();
  return !best.text.empty() &&
         best.raw_text.find(kContactContext) == std::string::npos &&
         !result.noise_features.empty() && result.context_size == 0 &&
         !rows.empty();
}

bool LongerThan(const std::string& text, int32_t count) {
  // Strictly more: a text of three characters is not longer than 3.
  return GetRuneNumWithoutTag(text) > count;
}

std::string RowsMisfit(const NormRows& rows, size_t feature_count) {
  // With one row, or four, NormalizeFeatures reads no row, so their lengths do not matter.
  if (!RowsInUse(rows)) return "";
  for (size_t r = 0; r < rows.size(); ++r) {
    // A longer row fits, since its extra values are not read; a shorter one would be indexed past
    // its end in NormalizeFeatures.
    if (rows[r].size() < feature_count) {
      std::ostringstream why;
      why << "normalisation row " << r << " holds " << rows[r].size()
          << " values for " << feature_count << " features";
      return why.str();
    }
  }
  return "";
}

std::vector<float> NormalizeFeatures(const NormRows& rows,
                                     const std::vector<float>& features,
                                     std::ostream* log) {
  std::vector<float> out(features);
  if (rows.size() == 3) {
    for (size_t i = 0; i < out.size(); ++i) {
      *log << features[i] << ' ';
      // With x = 2 and column values 1, 3, 1 this gives (2 - 1) / (3 - 1) = 0.5.
      out[i] = (features[i] - rows[0][i]) / (rows[1][i] - rows[2][i]);
    }
  } else if (rows.size() == 2) {
    for (size_t i = 0; i < out.size(); ++i) {
      out[i] = (features[i] - rows[0][i]) * rows[1][i];
      *log << out[i] << ' ';
    }
  }
  return out;
}

void CutNoiseText(std::string* text) {
  const size_t comma = text->rfind(',');
  // For "a,b,c" the last comma is at 3, so erasing from 4 leaves "a,b,". A comma at the very end
  // makes the position equal to the size, which erase accepts and removes nothing.
  text->erase(comma == std::string::npos ? 0 : comma + 1);
}

}  // namespace noise_filt
}  // namespace zelvar
