// The option group of end-to-end (CTC and attention) search. The model
// registers it on its option reader beside the other decoder groups, so an
// option file may set these names, and keeps it for its sessions; no decoder
// reads the values (the RNN-T decoder takes its settings from the CLG search
// options).
#ifndef ENGINE_RNNT_E2E_SEARCH_OPTIONS_H_
#define ENGINE_RNNT_E2E_SEARCH_OPTIONS_H_

#include <cstdint>
#include <string>

namespace kaldi {
class OptionsItf;
}  // namespace kaldi

namespace zelvar {

struct E2eSearchOptions {
  // Chunk size of streaming decoding; 0 or below decodes without streaming.
  int32_t chunk_size = 16;
  // Left chunks of history; 0 or below uses all of it.
  int32_t num_left_chunks = -1;
  int32_t beam_size = 10;
  int32_t max_active = 7000;
  int32_t min_active = 200;
  float beam = 15.0f;
  float lattice_beam = 12.0f;
  float acoustic_scale = 1.0f;
  float blank_skip_thresh = 1.0f;
  float ctc_weight = 0.0f;
  float rescoring_weight = 1.0f;
  float reverse_weight = 0.0f;
  // Carried without an option; nothing reads them.
  bool reserved_flag_1 = true;
  int32_t unk_id = 1;
  bool reserved_flag_2 = true;
  int32_t reserved_int = 1;
  // The model parameters' unit symbol table path.
  std::string unit_symbol_table;
  int32_t start_shift = 0;  // ms
  int32_t end_shift = 0;    // ms

  // Registers the fifteen options from "chunk-size" to "e-end-shift".
  void Register(kaldi::OptionsItf* opts);
};

}  // namespace zelvar

#endif  // ENGINE_RNNT_E2E_SEARCH_OPTIONS_H_
