#include "core/audio/preroll.h"

#include <algorithm>
#include <chrono>

#include <pthread.h>

namespace vantrel::detail {

PrerollCache::~PrerollCache() {
  {
    std::lock_guard guard(mutex_);
    quit_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void PrerollCache::set(const std::vector<Key>& keys) {
  {
    std::lock_guard guard(mutex_);
    std::map<Key, std::shared_ptr<const Head>> kept;
    queue_.clear();
    wanted_ = std::set<Key>(keys.begin(), keys.end());
    for (const Key& key : keys) {
      if (kept.count(key) || std::find(queue_.begin(), queue_.end(), key) != queue_.end()) continue;
      auto it = heads_.find(key);
      // A stale head is re-rolled; the check is a stat, done here rather
      // than on the worker to keep the set's contents decided at once.
      if (it != heads_.end() && it->second && head_is_current(*it->second)) {
        kept.emplace(key, it->second);
      } else {
        queue_.push_back(key);
      }
    }
    heads_ = std::move(kept);
    if (!queue_.empty() && !worker_.joinable()) {
      worker_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "Vantrel preroll");
        run();
      });
    }
  }
  wake_.notify_all();
}

void PrerollCache::clear() { set({}); }

std::shared_ptr<const Head> PrerollCache::find(const std::string& path, double start_seconds) const {
  std::shared_ptr<const Head> head;
  {
    std::lock_guard guard(mutex_);
    auto it = heads_.find({path, start_seconds});
    if (it == heads_.end()) return nullptr;
    head = it->second;
  }
  return head && head_is_current(*head) ? head : nullptr;
}

std::size_t PrerollCache::bytes() const {
  std::lock_guard guard(mutex_);
  std::size_t total = 0;
  for (const auto& [key, head] : heads_) total += head ? head->bytes() : 0;
  return total;
}

bool PrerollCache::wait_idle(double seconds) const {
  std::unique_lock guard(mutex_);
  return wake_.wait_for(guard, std::chrono::duration<double>(seconds), [this] { return queue_.empty() && !busy_; });
}

void PrerollCache::run() {
  std::unique_lock guard(mutex_);
  for (;;) {
    wake_.wait(guard, [this] { return quit_ || !queue_.empty(); });
    if (quit_) return;
    const Key key = queue_.front();
    queue_.pop_front();
    busy_ = true;
    guard.unlock();
    std::shared_ptr<const Head> head = decode_head(key.first, key.second);
    guard.lock();
    busy_ = false;
    // Kept only when the latest set() still wants it; a failed decode leaves
    // no head and the cue's start reports why.
    if (head && wanted_.count(key)) heads_[key] = std::move(head);
    wake_.notify_all();
  }
}

}  // namespace vantrel::detail
