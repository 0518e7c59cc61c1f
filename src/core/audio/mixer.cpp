#include "core/audio/mixer.h"

#include "core/audio/engine_messages.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace vantrel::detail {

thread_local bool in_audio_callback = false;

Mixer::Mixer(int rate, int channels, std::shared_ptr<std::atomic<float>> volume)
    : rate_(rate), channels_(channels), volume_(std::move(volume)) {
  if (!volume_) volume_ = std::make_shared<std::atomic<float>>(1.0f);
}

Mixer::~Mixer() {
  for (auto& slot : slots_) slot.store(nullptr, std::memory_order_seq_cst);
  wait_for_callback_to_leave();
  for (auto& voice : owners_) {
    if (voice) voice->stop_decoder();
  }
}

bool Mixer::add(std::shared_ptr<Voice> voice) {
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
    if (owners_[i] && !slots_[i].load(std::memory_order_relaxed)) {
      // A retired loop's decoder would otherwise wait for ring space forever,
      // keeping the voice and its thread alive.
      owners_[i]->stop_decoder();
      owners_[i].reset();
    }
  }
}

void Mixer::wait_for_callback_to_leave() const {
  const uint64_t e = epoch_.load(std::memory_order_seq_cst);
  if ((e & 1) == 0) return;
  // One buffer at most; the bound only guards a callback that never returns.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (epoch_.load(std::memory_order_seq_cst) == e && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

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

int Mixer::process(float* out, unsigned long frames, PaStreamCallbackFlags flags) noexcept {
  epoch_.fetch_add(1, std::memory_order_seq_cst);
  std::fill(out, out + frames * channels_, 0.0f);
  ++cycle_;
  for (std::size_t i = 0; i < slots_.size(); ++i) seen_[i] = slots_[i].load(std::memory_order_seq_cst);
  if (!paused()) {
    bool failed = false;
    if (flags & paOutputUnderflow) {
      ++output_underflows_;
      underflow_frames_ += static_cast<int64_t>(frames);
      for (Voice* v : seen_) {
        if (v && !v->done() && (v->started() || !v->predecessor())) v->count_underrun();
      }
      if (underflow_frames_ >= rate_) {
        fail_all(&MSG_UNDERFLOWS);
        underflow_frames_ = 0;
        failed = true;
      }
    } else if (flags != 0 && !(flags & paPrimingOutput)) {
      fail_all(&MSG_INTERRUPTED);
      failed = true;
    } else {
      underflow_frames_ = 0;
    }
    if (!failed) {
      const float volume = volume_->load(std::memory_order_relaxed);
      // A follow-up waits for its predecessor to be mixed first, so passes
      // repeat until no voice is left that could still start in this buffer.
      for (int pass = 0; pass < MAX_VOICES; ++pass) {
        bool progress = false;
        for (Voice* v : seen_) {
          if (!v || v->cycle == cycle_ || v->done()) continue;
          unsigned long offset = 0;
          if (v->predecessor() && !v->started()) {
            Voice* p = v->predecessor().get();
            if (!p->done()) {
              if (p->cycle == cycle_) v->cycle = cycle_;  // still playing: not in this buffer
              continue;
            }
            if (!p->ended()) {
              v->cancel();
              continue;
            }
            if (p->cycle == cycle_) offset = static_cast<unsigned long>(p->end_offset());
          }
          v->cycle = cycle_;
          progress = true;
          if (offset < frames) v->render(out, frames - offset, offset, volume);
        }
        if (!progress) break;
      }
    }
  }
  epoch_.fetch_add(1, std::memory_order_seq_cst);
  return paContinue;
}
}  // namespace vantrel::detail
