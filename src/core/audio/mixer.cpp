/*
 * Mixes up to MAX_VOICES voices into the output buffer while a controller thread adds and retires
 * them without a lock. The controller owns voices through `owners_` and shows them to the callback
 * as raw pointers in `slots_`; process copies these into `seen_`, and `epoch_` tells the
 * controller when a withdrawn pointer is no longer in use. A plain mixer takes in requests, mixes
 * and publishes once per buffer. A rewritable one mixes in pieces and keeps checkpoints, which
 * rewind restores from and publish_heard publishes and then drops.
 */
#include "core/audio/mixer.h"

#include "core/audio/engine_messages.h"
#include "core/audio/sample_loops.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace vantrel::detail {

thread_local bool in_audio_callback = false;

Mixer::Mixer(int rate, int channels, std::shared_ptr<std::atomic<float>> volume, bool rewritable)
    : rate_(rate), channels_(channels), rewritable_(rewritable), volume_(std::move(volume)) {
  if (!volume_) volume_ = std::make_shared<std::atomic<float>>(1.0f);
  // Current and target volume start out equal, so the first buffer does not glide.
  volume_now_ = volume_target_ = volume_->load(std::memory_order_relaxed);
  if (rewritable_) make_rewritable();
}

// Allocates everything the checkpoints and rewind need, so the callback side never has to.
// `scratch_` fits the longest piece rewind mixes. Voices added earlier are not switched to
// retaining, so this belongs before the first add.
void Mixer::make_rewritable() {
  rewritable_ = true;
  checkpoints_.resize(CHECKPOINTS);
  scratch_.resize(static_cast<std::size_t>(CHECKPOINT_FRAMES) * channels_);
}

Mixer::~Mixer() {
  // Slots are emptied first, then the callback is waited for; only after that can no callback
  // still be reading a voice whose decoder is stopped.
  for (auto& slot : slots_) slot.store(nullptr, std::memory_order_seq_cst);
  wait_for_callback_to_leave();
  for (auto& voice : owners_) {
    if (voice) voice->stop_decoder();
  }
}

// Looks first for a slot that is empty or done, then for one whose voice ended unheard. Reusing a
// slot follows a fixed order: clear the pointer, wait for the callback, stop the old decoder,
// store the new owner, publish its pointer.
bool Mixer::add(std::shared_ptr<Voice> voice) {
  // Has to happen before the voice is in a slot, where the callback can pick it up.
  if (rewritable_) voice->set_retaining();
  mark_change();
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (owners_[i] && !owners_[i]->done()) continue;
    if (owners_[i]) {
      slots_[i].store(nullptr, std::memory_order_seq_cst);
      wait_for_callback_to_leave();
      owners_[i]->stop_decoder();
    }
    owners_[i] = std::move(voice);
    slots_[i].store(owners_[i].get(), std::memory_order_seq_cst);
    return true;
  }
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    // No null check is needed: the loop above would have returned at a slot without an owner.
    if (!owners_[i]->ended_unheard()) continue;
    slots_[i].store(nullptr, std::memory_order_seq_cst);
    wait_for_callback_to_leave();
    owners_[i]->cancel();
    owners_[i]->stop_decoder();
    owners_[i] = std::move(voice);
    slots_[i].store(owners_[i].get(), std::memory_order_seq_cst);
    return true;
  }
  return false;
}

// Works in two passes so that one wait covers all the slots it empties.
void Mixer::retire_done() {
  bool any = false;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (owners_[i] && owners_[i]->done()) {
      slots_[i].store(nullptr, std::memory_order_seq_cst);
      any = true;
    }
  }
  if (!any) return;
  wait_for_callback_to_leave();
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    // An owner with a null slot is one cleared above, as add fills both together.
    if (owners_[i] && !slots_[i].load(std::memory_order_relaxed)) {
      // A retired loop's decoder would otherwise wait for ring space forever,
      // keeping the voice and its thread alive.
      owners_[i]->stop_decoder();
      owners_[i].reset();
    }
  }
}

// Call it after clearing a slot. An even epoch means no callback is running, and the next one will
// load the cleared slot.
void Mixer::wait_for_callback_to_leave() const {
  const uint64_t e = epoch_.load(std::memory_order_seq_cst);
  if ((e & 1) == 0) return;
  // One buffer at most; the bound only guards a callback that never returns.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // Any change ends the wait, not just an even value: from 7 the callback may leave (8) and enter
  // again (9) between two looks, and the new run no longer sees the old pointer.
  while (epoch_.load(std::memory_order_seq_cst) == e && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// The copies share ownership, so the caller's voices outlive a retire_done.
std::vector<std::shared_ptr<Voice>> Mixer::voices() const {
  std::vector<std::shared_ptr<Voice>> all;
  for (const auto& v : owners_) {
    if (v) all.push_back(v);
  }
  return all;
}

bool Mixer::any_sounding() const {
  return std::any_of(owners_.begin(), owners_.end(), [](const auto& v) { return v && !v->done(); });
}

void Mixer::fail_all(const std::string* message) noexcept {
  for (Voice* v : seen_) {
    if (v) v->fail(message);
  }
}

void Mixer::take_requests() noexcept {
  for (Voice* v : seen_) {
    if (!v) continue;
    // A voice seen for the first time may sound from this frame on. mix_piece skips it before
    // that, also when rewind mixes earlier frames again.
    if (v->not_before < 0) v->not_before = frame_;
    v->take_requests();
  }
  paused_now_ = paused_.load(std::memory_order_acquire);
  const float target = volume_->load(std::memory_order_relaxed);
  // At 48000 Hz the ramp is 240 frames, so going from 1.0 to 0.4 changes the volume by −0.0025 per
  // frame. A new target during a glide starts from the volume reached so far.
  if (target != volume_target_) {
    volume_target_ = target;
    const double ramp = std::max(1.0, std::ceil(VOLUME_RAMP_SECONDS * rate_));
    volume_step_ = static_cast<float>((target - volume_now_) / ramp);
    // Without a step nothing would glide, so the target is taken at once.
    if (volume_step_ == 0.0f) volume_now_ = target;
  }
  // rewind goes back no further than this, since the requests taken in here belong to this frame.
  last_take_ = frame_;
}

void Mixer::mix_piece(float* out, unsigned long frames, PaStreamCallbackFlags flags) noexcept {
  // A voice whose `cycle` equals this number has been dealt with in the current piece.
  ++cycle_;
  if (paused_now_) return;
  if (flags & paOutputUnderflow) {
    ++output_underflows_;
    underflow_frames_ += static_cast<int64_t>(frames);
    // Follow-ups still waiting for their predecessor are left out: they had no sound to lose.
    for (Voice* v : seen_) {
      if (v && !v->rendered_done() && (v->rendered_started() || !v->predecessor())) v->count_underrun();
    }
    // Underflows must add up to a second without a clean piece between them: with 512-frame
    // buffers at 48000 Hz, the 94th in a row fails the voices.
    if (underflow_frames_ >= rate_) {
      fail_all(&MSG_UNDERFLOWS);
      underflow_frames_ = 0;
      return;
    }
  } else if (flags != 0 && !(flags & paPrimingOutput)) {
    fail_all(&MSG_INTERRUPTED);
    return;
  } else {
    underflow_frames_ = 0;
  }
  // A follow-up waits for its predecessor to be mixed first, so passes
  // repeat until no voice is left that could still start in this buffer.
  for (int pass = 0; pass < MAX_VOICES; ++pass) {
    bool progress = false;
    for (Voice* v : seen_) {
      if (!v || v->cycle == cycle_ || v->rendered_done()) continue;
      if (v->not_before < 0 || v->not_before > frame_) continue;
      unsigned long offset = 0;
      if (v->predecessor() && !v->rendered_started()) {
        Voice* p = v->predecessor().get();
        // If the predecessor has been mixed and is still going, the follow-up is settled for this
        // piece. If it has not been mixed yet, a later pass looks again.
        if (!p->rendered_done()) {
          if (p->cycle == cycle_) v->cycle = cycle_;  // still playing: not in this buffer
          continue;
        }
        // A predecessor that is done without having ended takes its follow-up with it.
        if (!p->rendered_ended()) {
          v->cancel();
          continue;
        }
        // Starts the follow-up right where the predecessor stopped: if that was frame 200 of 512,
        // it renders the remaining 312. An end exactly at 512 renders nothing now, and the next
        // piece starts it at offset 0.
        if (p->cycle == cycle_) offset = static_cast<unsigned long>(p->end_offset());
      }
      v->cycle = cycle_;
      progress = true;
      if (offset < frames) v->render(out, frames - offset, offset, 1.0f);
    }
    if (!progress) break;
  }
  // The master volume on the sum, gliding to a new value; a steady one is
  // applied in the same pass as the limit (times 1 is exact).
  const auto ch = static_cast<unsigned long>(channels_);
  float steady = volume_now_;
  if (volume_step_ != 0.0f) {
    for (unsigned long f = 0; f < frames; ++f) {
      if (volume_step_ != 0.0f) {
        volume_now_ += volume_step_;
        // Adding floats may step past the target without ever equalling it, so the test goes by
        // direction and then sets the exact value.
        if ((volume_step_ > 0.0f && volume_now_ >= volume_target_) ||
            (volume_step_ < 0.0f && volume_now_ <= volume_target_)) {
          volume_now_ = volume_target_;
          volume_step_ = 0.0f;
        }
      }
      for (unsigned long c = 0; c < ch; ++c) out[f * ch + c] *= volume_now_;
    }
    // The glide has already scaled the samples; scaling again below would apply the volume twice.
    steady = 1.0f;
  }
  // Several loud cues can sum beyond full scale; past it an integer output
  // would wrap. A plain clip leaves everything at or below full scale
  // untouched and needs no state a rewrite would have to take back.
  clipped_ += scale_and_limit(out, frames * ch, steady);
}

void Mixer::keep_checkpoint() noexcept {
  Checkpoint* cp;
  // Changes may be taken in at a frame that already has a checkpoint, for example after a rewind.
  // It is overwritten, which keeps one checkpoint per frame and the order the binary search relies
  // on.
  if (count_ > 0 && kept(count_ - 1).frame == frame_) {
    cp = &kept(count_ - 1);
  } else {
    // A full ring gives up its oldest entry, so rewind can no longer reach that far back.
    if (count_ == checkpoints_.size()) {
      first_ = (first_ + 1) & (CHECKPOINTS - 1);
      --count_;
    }
    cp = &kept(count_);
    ++count_;
  }
  cp->frame = frame_;
  cp->volume_now = volume_now_;
  cp->volume_target = volume_target_;
  cp->volume_step = volume_step_;
  cp->paused = paused_now_;
  cp->clipped = clipped_;
  for (std::size_t i = 0; i < seen_.size(); ++i) {
    // States are filed by serial, not by slot, because a slot may hold another voice by the time
    // of a rewind. 0 stands for an empty slot.
    cp->serials[i] = seen_[i] ? seen_[i]->serial() : 0;
    if (seen_[i]) cp->states[i] = seen_[i]->state();
  }
}

void Mixer::publish_rendered() noexcept {
  for (Voice* v : seen_) {
    if (v) v->publish(v->state());
  }
}

int Mixer::process(float* out, unsigned long frames, PaStreamCallbackFlags flags) noexcept {
  epoch_.fetch_add(1, std::memory_order_seq_cst);
  std::fill(out, out + frames * channels_, 0.0f);
  // Loaded once, after the epoch turned odd, so the whole buffer works on one set of voices and a
  // controller clearing a slot knows to wait.
  for (std::size_t i = 0; i < slots_.size(); ++i) seen_[i] = slots_[i].load(std::memory_order_seq_cst);
  if (!rewritable_) {
    take_requests();
    mix_piece(out, frames, flags);
    frame_ += static_cast<int64_t>(frames);
    publish_rendered();
  } else {
    if (change_pending_.exchange(false, std::memory_order_acq_rel)) take_pending_ = true;
    unsigned long done = 0;
    while (done < frames) {
      // Pieces end at multiples of CHECKPOINT_FRAMES. From frame 300, a 512-frame buffer is mixed
      // as 212, 256 and 44 frames. Requests are taken in before the checkpoint is kept, so the
      // checkpoint includes them.
      if (take_pending_ || frame_ % CHECKPOINT_FRAMES == 0) {
        if (take_pending_) take_requests();
        take_pending_ = false;
        keep_checkpoint();
      }
      const auto n = std::min<unsigned long>(frames - done, CHECKPOINT_FRAMES - frame_ % CHECKPOINT_FRAMES);
      // The flags describe the whole buffer, so only its first piece gets them.
      mix_piece(out + done * channels_, n, done == 0 ? flags : 0);
      frame_ += static_cast<int64_t>(n);
      done += n;
    }
  }
  clipped_published_.store(clipped_, std::memory_order_relaxed);
  epoch_.fetch_add(1, std::memory_order_seq_cst);
  return paContinue;
}

// Restores the last checkpoint at or before `at` and mixes from there into `scratch_`. For frame
// 1000 with a checkpoint at 768, 232 frames are mixed again and discarded. The returned frame can
// differ from the one asked for.
int64_t Mixer::rewind(int64_t at) noexcept {
  if (!rewritable_ || count_ == 0) return frame_;
  const Checkpoint& oldest = checkpoints_[first_];
  at = std::clamp(at, std::max(oldest.frame, last_take_), frame_);
  if (at >= frame_) return frame_;
  const std::size_t index = std::max<std::size_t>(1, kept_up_to(at)) - 1;
  const Checkpoint& cp = kept(index);
  epoch_.fetch_add(1, std::memory_order_seq_cst);
  for (std::size_t i = 0; i < slots_.size(); ++i) seen_[i] = slots_[i].load(std::memory_order_seq_cst);
  for (Voice* v : seen_) {
    if (!v) continue;
    const auto it = std::find(cp.serials.begin(), cp.serials.end(), v->serial());
    // A voice the checkpoint does not know was added later and goes back to its beginning.
    v->restore(it == cp.serials.end() ? v->initial_state() : cp.states[static_cast<std::size_t>(it - cp.serials.begin())]);
  }
  volume_now_ = cp.volume_now;
  volume_target_ = cp.volume_target;
  volume_step_ = cp.volume_step;
  paused_now_ = cp.paused;
  clipped_ = cp.clipped;
  frame_ = cp.frame;
  // Later checkpoints describe a mix that is being replaced, so they are dropped; the loop below
  // keeps new ones.
  count_ = index + 1;
  // From the kept point to `at` again, unheard: it comes out as it did.
  while (frame_ < at) {
    const auto n = std::min<int64_t>(at - frame_, CHECKPOINT_FRAMES - frame_ % CHECKPOINT_FRAMES);
    std::fill(scratch_.begin(), scratch_.end(), 0.0f);
    if (frame_ % CHECKPOINT_FRAMES == 0) keep_checkpoint();
    mix_piece(scratch_.data(), static_cast<unsigned long>(n), 0);
    frame_ += n;
  }
  change_pending_.store(false, std::memory_order_release);
  // Makes the next process take in requests at this very frame, even when it is not a multiple of
  // CHECKPOINT_FRAMES.
  take_pending_ = true;
  epoch_.fetch_add(1, std::memory_order_seq_cst);
  return at;
}

// Binary search for the first checkpoint after `frame`. With checkpoints at 0, 256 and 512, frame
// 300 gives 2; 0 means that all of them are later.
std::size_t Mixer::kept_up_to(int64_t frame) const noexcept {
  // Called on every refill with some 70 checkpoints kept for a 400 ms queue.
  std::size_t lo = 0, hi = count_;
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (kept(mid).frame <= frame) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

void Mixer::publish_heard(int64_t frame) noexcept {
  if (!rewritable_ || count_ == 0) return;
  const std::size_t up_to = kept_up_to(frame);
  if (up_to == 0) return;
  const std::size_t index = up_to - 1;
  const Checkpoint& cp = kept(index);
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    Voice* v = slots_[i].load(std::memory_order_seq_cst);
    if (!v) continue;
    const auto it = std::find(cp.serials.begin(), cp.serials.end(), v->serial());
    // Not part of the mix at that checkpoint, so there is nothing heard to publish yet.
    if (it == cp.serials.end()) continue;
    const VoiceState& s = cp.states[static_cast<std::size_t>(it - cp.serials.begin())];
    v->publish(s);
    // No rewind can now go back before this checkpoint, so the voice can let go of what it had
    // read by then.
    v->release_to(s.ring_read);
  }
  // The checkpoint just published stays as the oldest, since a rewind to the heard frame has to
  // start from it.
  first_ = (first_ + index) & (CHECKPOINTS - 1);
  count_ -= index;
}
}  // namespace vantrel::detail
