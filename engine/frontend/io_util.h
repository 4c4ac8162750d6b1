// Loading and saving the data files of the audio frontend: the global CMVN
// statistics archive, matrices (the CMVN mean-and-deviation file), WAV audio
// and wave lists.
//
//   kaldi::Matrix<float> stats;
//   zelvar::LoadCmnFromArkFile(frontend_opts.global_cmvn_stats, &stats);
//
// A missing file ends the process (FATAL, naming the path). A file that
// exists but cannot be read completely raises the toolkit error (an
// exception) whose message names the file; the output is then unchanged or
// emptied, never half-filled.
#ifndef ENGINE_FRONTEND_IO_UTIL_H_
#define ENGINE_FRONTEND_IO_UTIL_H_

#include <string>
#include <vector>

#include "matrix/kaldi-matrix.h"
#include "matrix/kaldi-vector.h"

namespace zelvar {

// Reads the first entry of a CMVN statistics archive at `path` (a plain
// file): a key, one separator character, then a matrix in binary (after
// "\0B", "FM" or "DM") or text form. Later entries are ignored; the shape is
// not checked here.
void LoadCmnFromArkFile(const std::string& path, kaldi::Matrix<float>* stats);
void LoadCmnFromArkFile(const std::string& path, kaldi::Matrix<double>* stats);

// Reads a matrix file in binary (with the binary header) or text form.
void LoadMatrix(const std::string& path, kaldi::Matrix<float>* m);

// Writes `m` to `path` (an output name: file, "-" or "| cmd"), with the
// binary header when `binary`. A failed write or close raises the toolkit
// error.
void SaveMatrix(const kaldi::Matrix<float>& m, const std::string& path,
                const bool& binary);

// Logs at INFO `name` " : " and every element in row-major order, each
// followed by ",".
void PrintMatrix(const kaldi::Matrix<float>& m, const std::string& name);

// Reads a WAV file into `wave` (the first channel, samples on the 16-bit
// scale) and returns its sample rate.
float LoadWav(const std::string& path, kaldi::Vector<float>* wave);

// Replaces `lines` with the non-empty lines of the text file at `path`.
void LoadWavScp(const std::string& path, std::vector<std::string>* lines);

}  // namespace zelvar

#endif  // ENGINE_FRONTEND_IO_UTIL_H_
