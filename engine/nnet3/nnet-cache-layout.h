// The two plain records of the nnet3 frame cache: NnetCacheOpt, the switch
// and chunk geometry that the decodable passes to the compilers, and
// NnetCacheLayout, the per-component cache sizes that the compiler stores in
// every compiled computation and the frame cache reads before each chunk.
#ifndef ENGINE_NNET3_NNET_CACHE_LAYOUT_H_
#define ENGINE_NNET3_NNET_CACHE_LAYOUT_H_

#include <cstdint>
#include <map>

namespace kaldi {

struct NnetCacheOpt {
  // Whether a layout is computed at all.
  bool enable = false;
  // Shift in input frames between successive chunks.
  int32_t chunk_size = 0;
  // Step in input frames between successive output frames.
  int32_t frame_subsampling_factor = 1;
};

// Per component index of the network. For every component listed,
// cache_frames + new_frames is the number of its output rows in the
// computation. All three maps are empty when the cache is off.
struct NnetCacheLayout {
  // Leading output rows taken over from the previous chunk.
  std::map<int32_t, int32_t> cache_frames;
  // Rows at the end of a chunk's output that lie after the rows to keep.
  std::map<int32_t, int32_t> cache_offset;
  // Trailing output rows that each chunk computes once the cache holds an
  // entry for the component.
  std::map<int32_t, int32_t> new_frames;
};

}  // namespace kaldi

#endif  // ENGINE_NNET3_NNET_CACHE_LAYOUT_H_
