/*
 * Binds option names to the addresses of the struct's fields, so that parsing writes straight into
 * them and a name that is not given keeps its in-class default. No value is checked while binding:
 * SelectLags refuses unusable min-f0, max-f0 and delta-pitch values later, when it builds the lag
 * grid. Binding therefore comes before parsing, and parsing before the grid.
 */
#include "engine/frontend/pitch_options.h"

namespace kaldi {

// opts receives raw pointers into this object, so the object has to stay alive and in place until
// parsing is done. A copy taken before parsing does not see the parsed values.
void PitchExtractionOptions::Register(OptionsItf* opts) {
  opts->Register("sample-frequency", &samp_freq,
                 "Waveform data sample frequency (must match the waveform "
                 "file, if specified there)");
  // With resample-frequency this fixes the correlation window: 4000 Hz * 25 ms / 1000 = 100
  // samples, with any fraction cut off.
  opts->Register("frame-length", &frame_length_ms,
                 "Frame length in milliseconds");
  opts->Register("frame-shift", &frame_shift_ms, "Frame shift in milliseconds");
  opts->Register("preemphasis-coefficient", &preemph_coeff,
                 "Coefficient for use in signal preemphasis (deprecated)");
  // The inverse is the upper limit of the lag grid: 50 Hz gives 0.02 s. Must be above 0 and below
  // max-f0.
  opts->Register("min-f0", &min_f0, "min. F0 to search for (Hz)");
  opts->Register("max-f0", &max_f0, "max. F0 to search for (Hz)");
  // Weights the lag-dependent part of the local cost, soft-min-f0 * lag * nccf. At 10 and a
  // correlation of 1, a 0.02 s lag costs 0.2 but a 0.0025 s lag only 0.025, so a larger value
  // favours higher pitch.
  opts->Register("soft-min-f0", &soft_min_f0,
                 "Minimum f0, applied in soft way, must not exceed min-f0");
  // Scales the squared jump in lag index between frames. At 0 jumps are free, and every state
  // picks a cheapest previous state.
  opts->Register("penalty-factor", &penalty_factor,
                 "cost factor for FO change.");
  opts->Register("lowpass-cutoff", &lowpass_cutoff,
                 "cutoff frequency for LowPass filter (Hz) ");
  opts->Register("resample-frequency", &resample_freq,
                 "Frequency that we down-sample the signal to.  Must be "
                 "more than twice lowpass-cutoff");
  // Sets the ratio of neighbouring lags and so the number of trellis states: between 50 and 400
  // Hz, 0.005 gives 417 lags and 0.0001 about 20,800.
  opts->Register("delta-pitch", &delta_pitch,
                 "Smallest relative change in pitch that our algorithm "
                 "measures");
  opts->Register("nccf-ballast", &nccf_ballast,
                 "Increasing this factor reduces NCCF for quiet frames");
  opts->Register("nccf-ballast-online", &nccf_ballast_online,
                 "This is useful mainly for debug; it affects how the NCCF "
                 "ballast is computed.");
  opts->Register("lowpass-filter-width", &lowpass_filter_width,
                 "Integer that determines filter width of lowpass filter, "
                 "more gives sharper filter");
  opts->Register("upsample-filter-width", &upsample_filter_width,
                 "Integer that determines filter width when upsampling NCCF");
  opts->Register("frames-per-chunk", &frames_per_chunk,
                 "Only relevant for offline pitch extraction (e.g. "
                 "compute-kaldi-pitch-feats), you can set it to a small "
                 "nonzero value, such as 10, for better feature "
                 "compatibility with online decoding (affects energy "
                 "normalization in the algorithm)");
  opts->Register("simulate-first-pass-online", &simulate_first_pass_online,
                 "If true, compute-kaldi-pitch-feats will output features "
                 "that correspond to what an online decoder would see in the "
                 "first pass of decoding-- not the final version of the "
                 "features, which is the default.  Relevant if "
                 "--frames-per-chunk > 0");
  opts->Register("recompute-frame", &recompute_frame,
                 "Only relevant for online pitch extraction, or for "
                 "compatibility with online pitch extraction.  A "
                 "non-critical parameter; the frame at which we recompute "
                 "some of the forward pointers, after revising our estimate "
                 "of the signal energy.  Relevant if--frames-per-chunk > 0");
  opts->Register("frame-info-buffer", &frame_info_buffer,
                 "After arriving at recompute-frame only the last "
                 "frame-info-buffer elements of frame_info_ will be "
                 "reserved; others will be deleted while only keep an entry "
                 "(NULL pointer) in frame_info_.");
  opts->Register("max-frames-latency", &max_frames_latency,
                 "Maximum number of frames of latency that we allow pitch "
                 "tracking to introduce into the feature processing "
                 "(affects output only if --frames-per-chunk > 0 and "
                 "--simulate-first-pass-online=true");
  opts->Register("snip-edges", &snip_edges,
                 "If this is set to false, the incomplete frames near the "
                 "ending edge won't be snipped, so that the number of frames "
                 "is the file size divided by the frame-shift. This makes "
                 "different types of features give the same number of "
                 "frames.");
  opts->Register("pitch-chunk-size", &pitch_chunk_size,
                 "Wave chunk size in samples");
}

}  // namespace kaldi
