#include "core/remote/remote_access.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace vantrel {

namespace {

// Senders are remembered per address; a flood of forged ones must not grow
// the tables without end.
constexpr std::size_t MAX_REMEMBERED_HOSTS = 4096;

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

RemoteAccess::Connect RemoteAccess::connect(const std::string& host, const std::string& passcode,
                                            Clock::time_point now) {
  if (!allow_network_) return Connect::ok;
  Tries& tries = tries_[host];
  if (now < tries.locked_until) return Connect::locked;
  // Compared in full whatever the input, so the time taken tells nothing.
  bool match = is_remote_passcode(passcode_) && passcode.size() == passcode_.size();
  unsigned char diff = 0;
  for (std::size_t i = 0; i < passcode_.size(); ++i) {
    diff |= static_cast<unsigned char>(passcode_[i] ^ (i < passcode.size() ? passcode[i] : 0));
  }
  match = match && diff == 0;
  if (!match) {
    if (++tries.wrong >= REMOTE_MAX_WRONG_PASSCODES) {
      tries.wrong = 0;
      tries.locked_until = now + REMOTE_LOCKOUT;
    }
    if (tries_.size() > MAX_REMEMBERED_HOSTS) {
      std::erase_if(tries_, [&](const auto& entry) { return entry.second.locked_until <= now && &entry.second != &tries; });
    }
    return Connect::badpass;
  }
  tries.wrong = 0;
  if (std::find(connected_.begin(), connected_.end(), host) == connected_.end()) connected_.push_back(host);
  return Connect::ok;
}

bool RemoteAccess::authorized(const std::string& host) const {
  return !allow_network_ || std::find(connected_.begin(), connected_.end(), host) != connected_.end();
}

bool RemoteAccess::take_message(const std::string& host, Clock::time_point now) {
  if (rates_.size() > MAX_REMEMBERED_HOSTS) {
    std::erase_if(rates_, [&](const auto& entry) { return now - entry.second.window_start >= std::chrono::seconds(1); });
  }
  Rate& rate = rates_[host];
  if (now - rate.window_start >= std::chrono::seconds(1)) {
    rate.window_start = now;
    rate.count = 0;
  }
  return ++rate.count <= REMOTE_MAX_MESSAGES_PER_SECOND;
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
