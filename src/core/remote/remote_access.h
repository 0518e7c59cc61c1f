#pragma once
// Who may drive the show from the network: passcode, lock-out, the message
// rate per address and the state subscribers. Pure rules; times are passed
// in so they can be checked without waiting.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vantrel {

inline constexpr int REMOTE_DEFAULT_PORT = 53100;
inline constexpr int REMOTE_MIN_PORT = 1024;
inline constexpr int REMOTE_MAX_PORT = 65535;
inline constexpr int REMOTE_MAX_WRONG_PASSCODES = 5;
inline constexpr std::chrono::seconds REMOTE_LOCKOUT{60};
inline constexpr int REMOTE_MAX_MESSAGES_PER_SECOND = 50;
inline constexpr std::size_t REMOTE_MAX_SUBSCRIBERS = 8;
inline constexpr std::chrono::seconds REMOTE_SUBSCRIPTION_LIFETIME{60};
// Senders remembered at once, for their passcode tries and for their rate;
// a flood of forged addresses must not grow the tables without end.
inline constexpr std::size_t REMOTE_MAX_REMEMBERED_HOSTS = 4096;

// Six digits from the system's secure random source.
std::string make_remote_passcode();
// Exactly six ASCII digits.
bool is_remote_passcode(const std::string& text);

class RemoteAccess {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Connect { ok, badpass, locked };

  // With the network allowed every sender must connect with the passcode
  // first; on loopback alone nobody needs one. A new passcode (or mode)
  // forgets every connected address.
  void configure(bool allow_network, const std::string& passcode);
  bool allow_network() const { return allow_network_; }

  // A wrong passcode is counted until a minute has passed since the
  // address's last one; while every remembered address has a count or a
  // lock-out, a new address is refused as `locked` rather than forgetting one.
  Connect connect(const std::string& host, const std::string& passcode, Clock::time_point now);
  bool authorized(const std::string& host) const;
  // False when `host` has sent more than the allowed rate this second. Each
  // call costs the same however many addresses send.
  bool take_message(const std::string& host, Clock::time_point now);

  // Addresses held for their tries or their rate, whichever table is larger.
  std::size_t remembered_hosts() const { return std::max(tries_.size(), rates_.size()); }

  // Subscribers by "host:port"; false when the list is full.
  bool subscribe(const std::string& endpoint, Clock::time_point now);
  void unsubscribe(const std::string& endpoint);
  // The live subscribers; those not renewed in time are dropped.
  std::vector<std::string> subscribers(Clock::time_point now);

 private:
  // Both tables keep their addresses in a list, oldest change first, so the
  // ones that ran out are found at its front.
  struct Tries {
    int wrong = 0;
    Clock::time_point locked_until{};
    Clock::time_point last_wrong{};
    std::list<std::string>::iterator order;
  };
  struct Rate {
    Clock::time_point window_start{};
    int count = 0;
    std::list<std::string>::iterator order;
  };
  bool _tries_expired(const Tries& tries, Clock::time_point now) const;
  void _forget_tries(const std::string& host);

  bool allow_network_ = false;
  std::string passcode_;
  std::unordered_set<std::string> connected_;
  std::unordered_map<std::string, Tries> tries_;
  std::list<std::string> tries_order_;
  std::unordered_map<std::string, Rate> rates_;
  std::list<std::string> rates_order_;
  std::map<std::string, Clock::time_point> subscribers_;
};

}  // namespace vantrel
