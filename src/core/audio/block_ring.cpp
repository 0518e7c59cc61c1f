/*
 * Keeps the ring's state in three running block numbers, reduced to a slot only by modulo. Blocks
 * from released to write occupy slots, and those from read to write still await the consumer. With
 * 8 slots, write 10 and released 3, 7 are in use and block 10 goes to slot 2.
 */
#include "core/audio/block_ring.h"

namespace vantrel::detail {

DecodedBlock* BlockRing::writable() {
  const uint64_t w = write_.load(std::memory_order_relaxed);
  if (w - released_.load(std::memory_order_acquire) >= slots_.size()) return nullptr;
  return &slots_[w % slots_.size()];
}

// The release store pairs with the acquire load in readable(), so the consumer sees the block's
// contents before its number.
void BlockRing::publish() { write_.store(write_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

DecodedBlock* BlockRing::readable() {
  const uint64_t r = read_.load(std::memory_order_relaxed);
  if (r == write_.load(std::memory_order_acquire)) return nullptr;
  return &slots_[r % slots_.size()];
}

void BlockRing::consume() {
  const uint64_t r = read_.load(std::memory_order_relaxed) + 1;
  read_.store(r, std::memory_order_release);
  if (!retaining_) released_.store(r, std::memory_order_release);
}

void BlockRing::release_to(uint64_t index) {
  const uint64_t r = read_.load(std::memory_order_relaxed);
  if (index > r) index = r;
  if (index > released_.load(std::memory_order_relaxed)) released_.store(index, std::memory_order_release);
}

int BlockRing::free_slots() const {
  const uint64_t used = write_.load(std::memory_order_relaxed) - released_.load(std::memory_order_acquire);
  return static_cast<int>(slots_.size() - used);
}

int BlockRing::size() const {
  return static_cast<int>(write_.load(std::memory_order_acquire) - read_.load(std::memory_order_acquire));
}
}  // namespace vantrel::detail
