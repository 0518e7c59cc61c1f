#pragma once
// The decoded-block queue between a voice's decoder and the output callback.
#include <array>
#include <atomic>
#include <cstdint>

#include "core/audio/routed_audio.h"

namespace vantrel::detail {

inline constexpr int MAX_OUTPUT_CHANNELS = 2;

struct DecodedBlock {
  std::array<float, static_cast<std::size_t>(BLOCK_FRAMES) * MAX_OUTPUT_CHANNELS> data{};
  int frames = 0;         // frames used in `data` (interleaved, output channel count)
  int64_t position = 0;   // file frame of the first frame
  bool final = false;     // last block of a playback that does not loop
};

// Fixed-capacity single-producer/single-consumer ring. The consumer reads the
// oldest block in place and frees its slot only when it has used it up, so
// no block is ever copied and nothing is allocated after construction.
class BlockRing {
 public:
  DecodedBlock* writable();        // producer: a free slot, or nullptr when full
  void publish();                  // producer: hands the slot from writable() over
  DecodedBlock* readable();        // consumer: the oldest block, or nullptr
  void consume();                  // consumer: frees the oldest block's slot
  int size() const;                // blocks published and not yet consumed

 private:
  std::array<DecodedBlock, BUFFER_BLOCKS> slots_;
  std::atomic<uint64_t> read_{0};
  std::atomic<uint64_t> write_{0};
};
}  // namespace vantrel::detail
