/*
 * Binds fifteen command-line and option-file names to the fields of E2eSearchOptions. The option
 * reader is handed each field's address, so a later parse writes straight into this object, which
 * must therefore stay in place for as long as the reader may parse. Fields without a name here can
 * be set from code alone.
 */
#include "engine/rnnt/e2e_search_options.h"

#include "util/parse-options.h"

namespace zelvar {

// The option names and help texts are those of existing option files,
// spellings included.
void E2eSearchOptions::Register(kaldi::OptionsItf* opts) {
  // The calls do not follow the order of the struct's fields, and the test compares the recorded
  // order, so a new option needs a matching entry at the same place there.
  opts->Register("chunk-size", &chunk_size,
                 "chunk size for e2e decodeif <=0 it's for none streaming "
                 "decoding. otherwise it's for streaming decoding");
  opts->Register("num-left-chunks", &num_left_chunks,
                 "num of left chunks for e2e decode, <=0 means use all "
                 "history information for each frame");
  opts->Register("beam-size", &beam_size, "beam size for e2e decode");
  opts->Register("unk-id", &unk_id, "unk id in symbol table");
  // An option file has to spell this key as it stands here, for example --e-max-actvie=5000; the
  // field's own name is not accepted.
  opts->Register("e-max-actvie", &max_active,
                 "max active states in wfst search");
  opts->Register("e-min-actvie", &min_active,
                 "min active states in wfst search");
  opts->Register("e-beam", &beam, "beam in wfst search");
  opts->Register("e-lattice-beam", &lattice_beam,
                 "lattice beam in wfst search");
  opts->Register("e-acoustic-scale", &acoustic_scale,
                 "acoustic scale in wfst search");
  opts->Register("e-blank-skip-thresh", &blank_skip_thresh,
                 "blank skip thresh in wfst search");
  opts->Register("ctc-weight", &ctc_weight,
                 "ctc weight to combine ctc_score and rescoring_score");
  opts->Register("reverse-weight", &reverse_weight,
                 "reverse weight to combine l2r decoder score and r2l decoder "
                 "score");
  opts->Register("rescoring-weight", &rescoring_weight,
                 "rescoring weight to combine ctc_score and rescoring_score");
  opts->Register("e-start-shift", &start_shift,
                 "ctc word timestamp start shift millisecond.");
  opts->Register("e-end-shift", &end_shift,
                 "ctc word timestamp end shift in millisecond.");
}

}  // namespace zelvar
