// Options of the phone-pruned lattice determinisation. Kept in a header of
// their own so that option groups that carry them (the lattice-faster
// decoder's configuration) need not include the determinisation itself.
#ifndef ENGINE_LATTICE_DETERMINIZE_LATTICE_PHONE_PRUNED_OPTIONS_H_
#define ENGINE_LATTICE_DETERMINIZE_LATTICE_PHONE_PRUNED_OPTIONS_H_

#include <cstdint>

#include "util/parse-options.h"

namespace fst {

struct DeterminizeLatticePhonePrunedOptions {
  float delta = 1.0f / 1024.0f;
  int32_t max_mem = 50000000;
  bool phone_determinize = true;
  bool word_determinize = true;
  bool minimize = false;

  void Register(kaldi::OptionsItf* opts) {
    opts->Register("delta", &delta, "Tolerance used in determinization");
    opts->Register("max-mem", &max_mem,
                   "Maximum approximate memory usage in determinization (real "
                   "usage might be many times this).");
    opts->Register("phone-determinize", &phone_determinize,
                   "If true, do an initial pass of determinization on both "
                   "phones and words (see also --word-determinize)");
    opts->Register("word-determinize", &word_determinize,
                   "If true, do a second pass of determinization on words only "
                   "(see also --phone-determinize)");
    opts->Register("minimize", &minimize,
                   "If true, push and minimize after determinization.");
  }
};

}  // namespace fst

#endif  // ENGINE_LATTICE_DETERMINIZE_LATTICE_PHONE_PRUNED_OPTIONS_H_
