// Parses an ARPA text n-gram file into a vocabulary and n-gram tables.
// Counts declared by the header are checked against the file's size before
// anything is sized by them, and every malformed line raises
// lm::LoadException naming the file and the line.
#ifndef LM_ARPA_READER_H_
#define LM_ARPA_READER_H_

#include <string>

#include "lm/config.h"
#include "lm/model.h"
#include "lm/vocabulary.h"

namespace lm {
namespace ngram {
namespace detail {

class ArpaReader {
 public:
  // Fills *vocabulary (empty on entry) and *data from the file at `path`.
  static void Read(const std::string& path, const Config& config,
                   base::Vocabulary* vocabulary, ModelData* data);
};

}  // namespace detail
}  // namespace ngram
}  // namespace lm

#endif  // LM_ARPA_READER_H_
