#pragma once
// The pre-rolled heads of an engine: decoded on a worker thread of their own,
// held until replaced or dropped.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/audio/cue_head.h"

namespace vantrel::detail {

class PrerollCache {
 public:
  using Key = std::pair<std::string, double>;  // file path, clip start in seconds

  PrerollCache() = default;
  ~PrerollCache();  // stops the worker
  PrerollCache(const PrerollCache&) = delete;
  PrerollCache& operator=(const PrerollCache&) = delete;

  // Keeps the heads of `keys` (current ones stay, the rest are decoded in
  // order), drops every other head. Returns at once.
  void set(const std::vector<Key>& keys);
  void clear();
  // A head whose file has not changed since it was decoded, else nullptr.
  std::shared_ptr<const Head> find(const std::string& path, double start_seconds) const;
  std::size_t bytes() const;
  // Waits until the worker has nothing left to do; false on timeout.
  bool wait_idle(double seconds) const;

 private:
  void run();

  mutable std::mutex mutex_;
  mutable std::condition_variable wake_;
  std::map<Key, std::shared_ptr<const Head>> heads_;
  std::deque<Key> queue_;
  std::set<Key> wanted_;
  bool busy_ = false;
  bool quit_ = false;
  std::thread worker_;
};

}  // namespace vantrel::detail
