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
//
// A retaining ring keeps the blocks the consumer used until it releases
// them: a sound-server stream's queue is rewritten from blocks already mixed
// once, so they must stay until the server has played them.
class BlockRing {
 public:
  DecodedBlock* writable();        // producer: a free slot, or nullptr when full
  void publish();                  // producer: hands the slot from writable() over
  DecodedBlock* readable();        // consumer: the block at the read index, or nullptr
  void consume();                  // consumer: moves past that block (frees it unless retaining)
  int size() const;                // blocks published and not yet consumed
  int free_slots() const;          // producer: slots writable() can hand out now

  // Consumer side of a retaining ring.
  void set_retaining(bool on) { retaining_ = on; }
  uint64_t read_index() const { return read_.load(std::memory_order_relaxed); }
  // Back to a block consumed but not released (`index` >= released index).
  void rewind_to(uint64_t index) { read_.store(index, std::memory_order_release); }
  // Frees every slot before `index` (at most the read index).
  void release_to(uint64_t index);

 private:
  std::array<DecodedBlock, BUFFER_BLOCKS> slots_;
  std::atomic<uint64_t> read_{0};
  std::atomic<uint64_t> released_{0};
  std::atomic<uint64_t> write_{0};
  bool retaining_ = false;
};
}  // namespace vantrel::detail
