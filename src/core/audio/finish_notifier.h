#pragma once
#include <atomic>
#include <functional>
#include <mutex>
#include <semaphore>
#include <thread>

namespace vantrel::detail {

// Hands "a playback ended" from PortAudio's thread to a listener on a thread
// of its own: the notification side only bumps a semaphore (no lock, no
// allocation), so the listener may do what it likes, e.g. post a window event.
class FinishNotifier {
 public:
  FinishNotifier() = default;
  ~FinishNotifier();  // stop()
  FinishNotifier(const FinishNotifier&) = delete;
  FinishNotifier& operator=(const FinishNotifier&) = delete;

  // Controller thread. A listener starts the delivery thread; an empty one
  // stops it. After it returns the old listener is not running and never
  // runs again. The listener must not call back into the engine.
  void set_listener(std::function<void()> listener);
  void stop() { set_listener({}); }
  // Any thread, real-time safe.
  void notify() noexcept;

 private:
  void run();

  std::mutex listener_mutex_;  // held while the listener runs
  std::function<void()> listener_;
  std::counting_semaphore<> wake_{0};
  std::atomic<bool> armed_{false};
  std::atomic<bool> quit_{false};
  std::thread thread_;
};
}  // namespace vantrel::detail
