// What the two network post-processors (LMEmbedding, NoiseFilter) share:
// loading the normalisation rows, the tests that decide whether a result is
// scored at all, the normalisation of the utterance features and the cut of a
// text judged noise.
#ifndef ENGINE_POST_PROCESSOR_NOISE_FILT_NOISE_FILT_UTIL_H_
#define ENGINE_POST_PROCESSOR_NOISE_FILT_NOISE_FILT_UTIL_H_

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace zelvar {

struct DecoderResult;
class NoiseFilterParams;

namespace noise_filt {

// The score recorded when the network gives no value; it keeps the result.
constexpr float kNoScore = -2.0f;

// The rows of the parameter file, one per non-empty line.
using NormRows = std::vector<std::vector<float>>;

// Logs the two paths at INFO and ends the process unless both files exist.
void CheckNoiseFiles(const NoiseFilterParams& params);

// Replaces *rows with one row per non-empty line of the file: values
// separated by runs of spaces, each read as a decimal number (a field that
// is not one reads as 0); a line of spaces gives a row without values. Ends
// the process when the file cannot be read.
void ReadNormRows(const std::string& path, NormRows* rows);

// The conditions both networks put on a result before scoring it: a first
// hypothesis with a non-empty text and no contact context in its raw text,
// utterance features, no context phrases, and normalisation rows.
bool IsScorable(const DecoderResult& result, const NormRows& rows);

// True when the text has more than `count` characters once tags are removed.
bool LongerThan(const std::string& text, int32_t count);

// Empty when every row the normalisation uses holds at least one value per
// feature; else what does not fit, with the sizes.
std::string RowsMisfit(const NormRows& rows, size_t feature_count);

// The features as the network takes them: with three rows (x - r0) /
// (r1 - r2), with two rows (x - r0) * r1, else unchanged. Writes to *log
// every value, each followed by a space: before normalisation with three
// rows, after it with two, none otherwise. The rows must fit (RowsMisfit).
std::vector<float> NormalizeFeatures(const NormRows& rows,
                                     const std::vector<float>& features,
                                     std::ostream* log);

// Removes what follows the last ASCII comma (which stays); without a comma
// the text becomes empty.
void CutNoiseText(std::string* text);

}  // namespace noise_filt
}  // namespace zelvar

#endif  // ENGINE_POST_PROCESSOR_NOISE_FILT_NOISE_FILT_UTIL_H_
