// How n-gram model files are read: the load methods, the loading
// configuration, the process-wide override by the flag `kenlm_load_method`,
// and the exception that a file which cannot be loaded raises.
#ifndef LM_CONFIG_H_
#define LM_CONFIG_H_

#include <cstdint>
#include <stdexcept>
#include <string>

namespace lm {

// LAZY, POPULATE_OR_LAZY and POPULATE_OR_READ read the file through a
// read-only memory map (the two POPULATE methods fault the whole map in at
// once; POPULATE_OR_READ falls back to reading when the file cannot be
// mapped); READ and PARALLEL_READ read it with ordinary reads. The text is
// parsed into the model's own tables either way.
enum LoadMethod {
  LAZY = 0,
  POPULATE_OR_LAZY = 1,
  POPULATE_OR_READ = 2,
  READ = 3,
  PARALLEL_READ = 4,
};

// The method a load uses: the flag value -1 keeps the configured method,
// 0 to 4 select the methods above in their order, any other value LAZY.
LoadMethod ResolveLoadMethod(int32_t flag_value, LoadMethod configured);

// A file that cannot be opened or is not a valid model. The message names
// the file and, for a bad line, its number.
class LoadException : public std::runtime_error {
 public:
  explicit LoadException(const std::string& message)
      : std::runtime_error(message) {}
};

namespace ngram {

// Loading options. The flag `kenlm_load_method` overrides `load_method`
// unless it is -1.
struct Config {
  LoadMethod load_method = POPULATE_OR_READ;
};

}  // namespace ngram

// The file's bytes, read by the method that the flag and `configured` give.
// Throws LoadException naming the file when it cannot be read.
class FileBytes {
 public:
  FileBytes(const std::string& path, LoadMethod configured);
  ~FileBytes();
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;

  const char* data() const { return data_; }
  uint64_t size() const { return size_; }
  // The method that was used (after the flag and any fallback).
  LoadMethod method() const { return method_; }

 private:
  const char* data_ = nullptr;
  uint64_t size_ = 0;
  void* map_ = nullptr;  // non-null when the bytes are a memory map
  std::string buffer_;   // the bytes when they were read
  LoadMethod method_;
};

}  // namespace lm

#endif  // LM_CONFIG_H_
