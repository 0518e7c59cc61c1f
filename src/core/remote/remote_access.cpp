#include "core/remote/remote_access.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace vantrel {

namespace {

std::uint32_t secure_random_u32() {
  std::uint32_t value = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&value);
  std::size_t done = 0;
  while (done < sizeof value) {
    const ssize_t n = ::getrandom(bytes + done, sizeof value - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("The system's random source is not available.");
    }
    done += static_cast<std::size_t>(n);
  }
  return value;
}

}  // namespace

std::string make_remote_passcode() {
  // Rejection keeps every code equally likely.
  constexpr std::uint32_t range = 1000000;
  constexpr std::uint32_t limit = UINT32_MAX - (UINT32_MAX % range);
  std::uint32_t value = 0;
  do {
    value = secure_random_u32();
  } while (value >= limit);
  std::string code = std::to_string(value % range);
  return std::string(6 - code.size(), '0') + code;
}

bool is_remote_passcode(const std::string& text) {
  return text.size() == 6 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void RemoteAccess::configure(bool allow_network, const std::string& passcode) {
  if (allow_network != allow_network_ || passcode != passcode_) connected_.clear();
  allow_network_ = allow_network;
  passcode_ = passcode;
}

bool RemoteAccess::_tries_expired(const Tries& tries, Clock::time_point now) const {
  // A lock-out resets the count, so after it nothing is left to keep.
  return now >= tries.locked_until && (tries.wrong == 0 || now - tries.last_wrong >= REMOTE_LOCKOUT);
}

void RemoteAccess::_forget_tries(const std::string& host) {
  const auto found = tries_.find(host);
  if (found == tries_.end()) return;
  tries_order_.erase(found->second.order);
  tries_.erase(found);
}

RemoteAccess::Connect RemoteAccess::connect(const std::string& host, const std::string& passcode,
                                            Clock::time_point now) {
  if (!allow_network_) return Connect::ok;
  // Every change moves an address to the back, and each change sets its
  // end a lock-out's length ahead: the front always runs out first.
  while (!tries_order_.empty() && _tries_expired(tries_.at(tries_order_.front()), now)) {
    _forget_tries(tries_order_.front());
  }
  auto found = tries_.find(host);
  if (found != tries_.end() && _tries_expired(found->second, now)) {
    _forget_tries(host);
    found = tries_.end();
  }
  if (found != tries_.end() && now < found->second.locked_until) return Connect::locked;
  // Full of counts and lock-outs: a new address is not even checked, since a
  // try that could not be counted would be a free guess.
  if (found == tries_.end() && tries_.size() >= REMOTE_MAX_REMEMBERED_HOSTS) return Connect::locked;
  // Compared in full whatever the input, so the time taken tells nothing.
  bool match = is_remote_passcode(passcode_) && passcode.size() == passcode_.size();
  unsigned char diff = 0;
  for (std::size_t i = 0; i < passcode_.size(); ++i) {
    diff |= static_cast<unsigned char>(passcode_[i] ^ (i < passcode.size() ? passcode[i] : 0));
  }
  match = match && diff == 0;
  if (match) {
    _forget_tries(host);
    connected_.insert(host);
    return Connect::ok;
  }
  if (found == tries_.end()) {
    found = tries_.emplace(host, Tries{}).first;
    found->second.order = tries_order_.insert(tries_order_.end(), host);
  } else {
    tries_order_.splice(tries_order_.end(), tries_order_, found->second.order);
  }
  Tries& tries = found->second;
  tries.last_wrong = now;
  if (++tries.wrong >= REMOTE_MAX_WRONG_PASSCODES) {
    tries.wrong = 0;
    tries.locked_until = now + REMOTE_LOCKOUT;
  }
  return Connect::badpass;
}

bool RemoteAccess::authorized(const std::string& host) const {
  return !allow_network_ || connected_.count(host) != 0;
}

bool RemoteAccess::take_message(const std::string& host, Clock::time_point now) {
  // Windows start in the order of the list, so the ended ones are in front.
  while (!rates_order_.empty() && now - rates_.at(rates_order_.front()).window_start >= std::chrono::seconds(1)) {
    rates_.erase(rates_order_.front());
    rates_order_.pop_front();
  }
  auto found = rates_.find(host);
  if (found == rates_.end()) {
    // Full: the oldest window goes. A rate is no lock-out; forgetting one
    // lets that address at most one more second's allowance.
    if (rates_.size() >= REMOTE_MAX_REMEMBERED_HOSTS) {
      rates_.erase(rates_order_.front());
      rates_order_.pop_front();
    }
    found = rates_.emplace(host, Rate{now, 0, {}}).first;
    found->second.order = rates_order_.insert(rates_order_.end(), host);
  } else if (now - found->second.window_start >= std::chrono::seconds(1)) {
    found->second.window_start = now;
    found->second.count = 0;
    rates_order_.splice(rates_order_.end(), rates_order_, found->second.order);
  }
  return ++found->second.count <= REMOTE_MAX_MESSAGES_PER_SECOND;
}

bool RemoteAccess::subscribe(const std::string& endpoint, Clock::time_point now) {
  subscribers(now);
  if (!subscribers_.count(endpoint) && subscribers_.size() >= REMOTE_MAX_SUBSCRIBERS) return false;
  subscribers_[endpoint] = now;
  return true;
}

void RemoteAccess::unsubscribe(const std::string& endpoint) { subscribers_.erase(endpoint); }

std::vector<std::string> RemoteAccess::subscribers(Clock::time_point now) {
  std::erase_if(subscribers_, [&](const auto& entry) { return now - entry.second > REMOTE_SUBSCRIPTION_LIFETIME; });
  std::vector<std::string> out;
  for (const auto& entry : subscribers_) out.push_back(entry.first);
  return out;
}

}  // namespace vantrel
