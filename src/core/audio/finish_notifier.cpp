#include "core/audio/finish_notifier.h"

#include <pthread.h>

namespace vantrel::detail {

FinishNotifier::~FinishNotifier() { stop(); }

void FinishNotifier::set_listener(std::function<void()> listener) {
  const bool start = static_cast<bool>(listener);
  if (!start) armed_.store(false, std::memory_order_release);
  {
    std::lock_guard guard(listener_mutex_);
    listener_ = std::move(listener);
  }
  if (start && !thread_.joinable()) {
    quit_.store(false, std::memory_order_release);
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "Vantrel ended");
      run();
    });
  } else if (!start && thread_.joinable()) {
    quit_.store(true, std::memory_order_release);
    wake_.release();
    thread_.join();
  }
  if (start) armed_.store(true, std::memory_order_release);
}

void FinishNotifier::notify() noexcept {
  if (armed_.load(std::memory_order_acquire)) wake_.release();
}

void FinishNotifier::run() {
  for (;;) {
    wake_.acquire();
    if (quit_.load(std::memory_order_acquire)) break;
    std::lock_guard guard(listener_mutex_);
    if (listener_) listener_();
  }
  // Wake-ups left over from this run should not reach a later listener (one
  // racing with the stop still may; a spurious wake-up only costs a poll).
  while (wake_.try_acquire()) {
  }
}
}  // namespace vantrel::detail
