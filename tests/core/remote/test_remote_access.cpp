// The remote's rules without a socket: passcodes, lock-out, rate,
// subscribers, and the address table with its refusals.
#include <gtest/gtest.h>

#include <set>

#include "core/remote/remote_access.h"
#include "core/remote/remote_dispatch.h"
#include "core/remote/remote_server.h"
#include "core/show/show_controller.h"

namespace vantrel {
namespace {

using Clock = RemoteAccess::Clock;
using namespace std::chrono_literals;

// Checks passcodes, the access rules, the parsing of remote addresses and the reading of OSC bytes
// by calling them directly. The access tests set the rules with configure, then call connect,
// take_message or subscribe with a time of their own, so a minute passes by adding to the start
// time and no test sleeps. A RemoteAccess object holds the state between calls: connected
// addresses, wrong tries, message counts and subscribers. The dispatch tests turn a path and its
// arguments into a request, or raw bytes into a path and arguments.
TEST(RemotePasscode, SixDigitsThatDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string code = make_remote_passcode();
    ASSERT_TRUE(is_remote_passcode(code)) << code;
    seen.insert(code);
  }
  // Drawn evenly from a million codes, 200 would hold a repeat only about once in fifty runs. The
  // margin down to 190 allows for chance, while a constant or short-cycled generator fails.
  EXPECT_GT(seen.size(), 190u);
  // The last two have six characters and would pass a number parser that skips spaces or accepts a
  // sign, so each character has to be a digit.
  for (const char* bad : {"", "12345", "1234567", "12345a", " 12345", "-12345"}) {
    EXPECT_FALSE(is_remote_passcode(bad)) << bad;
  }
}

TEST(RemoteAccessRules, LoopbackOnlyNeedsNoPasscodeTheNetworkDoes) {
  RemoteAccess access;
  const auto t = Clock::now();
  // With the network off, the loopback address is authorized without connecting, and connect
  // accepts whatever text it is given.
  access.configure(false, "");
  EXPECT_TRUE(access.authorized("127.0.0.1"));
  EXPECT_EQ(access.connect("127.0.0.1", "anything", t), RemoteAccess::Connect::ok);

  access.configure(true, "123456");
  // Turning the network on ends the free pass for loopback too; it has to connect like any other
  // address.
  EXPECT_FALSE(access.authorized("127.0.0.1"));
  EXPECT_EQ(access.connect("127.0.0.1", "123456", t), RemoteAccess::Connect::ok);
  EXPECT_TRUE(access.authorized("127.0.0.1"));
  EXPECT_FALSE(access.authorized("10.0.0.7")) << "each address connects for itself";
  // A new passcode forgets every connected address.
  access.configure(true, "654321");
  EXPECT_FALSE(access.authorized("127.0.0.1"));
}

TEST(RemoteAccessRules, FiveWrongPasscodesLockThatAddressOutForAMinute) {
  RemoteAccess access;
  access.configure(true, "123456");
  const auto t = Clock::now();
  // The wrong codes include one cut short, one extended and one with a line break after the right
  // digits, so the comparison has to be exact. The fifth try still answers badpass, and the lock
  // shows from the next one.
  for (const char* wrong : {"000000", "12345", "1234567", "", "123456\n"}) {
    EXPECT_EQ(access.connect("10.0.0.7", wrong, t), RemoteAccess::Connect::badpass) << wrong;
  }
  // Even the right passcode is refused during the lock, so a sender cannot learn that it has
  // guessed correctly.
  EXPECT_EQ(access.connect("10.0.0.7", "123456", t + 1s), RemoteAccess::Connect::locked);
  EXPECT_EQ(access.connect("10.0.0.7", "123456", t + 59s), RemoteAccess::Connect::locked);
  EXPECT_FALSE(access.authorized("10.0.0.7"));
  EXPECT_EQ(access.connect("10.0.0.8", "123456", t + 1s), RemoteAccess::Connect::ok) << "others are not locked";
  EXPECT_EQ(access.connect("10.0.0.7", "123456", t + 61s), RemoteAccess::Connect::ok);
  // Four wrong and a right one start the count again.
  for (int i = 0; i < 4; ++i) access.connect("10.0.0.9", "000000", t);
  EXPECT_EQ(access.connect("10.0.0.9", "123456", t), RemoteAccess::Connect::ok);
  // If the success above had not cleared the count, these would be tries five to eight and the one
  // below would meet a lock. The fifth wrong try since then answers badpass, and only after it
  // does the address lock.
  for (int i = 0; i < 4; ++i) access.connect("10.0.0.9", "000000", t);
  EXPECT_EQ(access.connect("10.0.0.9", "000000", t), RemoteAccess::Connect::badpass);
  EXPECT_EQ(access.connect("10.0.0.9", "123456", t), RemoteAccess::Connect::locked);
}

TEST(RemoteAccessRules, MoreThanFiftyMessagesASecondAreDroppedPerAddress) {
  RemoteAccess access;
  const auto t = Clock::now();
  int taken = 0;
  // A thousand messages fall within one millisecond, so no second passes in between. Each accepted
  // one adds 1.
  for (int i = 0; i < 1000; ++i) taken += access.take_message("127.0.0.1", t + std::chrono::microseconds(i));
  EXPECT_EQ(taken, REMOTE_MAX_MESSAGES_PER_SECOND);
  EXPECT_TRUE(access.take_message("127.0.0.2", t)) << "another address has its own rate";
  // 1001 ms after the start is more than a second after every accepted message, so the whole
  // allowance is free again.
  EXPECT_TRUE(access.take_message("127.0.0.1", t + 1001ms)) << "the next second";
}

// Addresses of a flood, "127.2.x.y" from a running number.
std::string flood_host(int n) {
  return "127.2." + std::to_string((n >> 8) & 0xff) + "." + std::to_string(n & 0xff);
}

TEST(RemoteAccessRules, AFullTableNeverForgetsACountOrALockOut) {
  // The table is filled by other addresses with one wrong passcode each, or
  // with a lock-out each; the attacker has one wrong try before the table
  // fills or none. Then 300 wrong passcodes, each followed by one from a
  // new address, as a flood of forged senders would interleave them.
  const struct {
    const char* name;
    // One try leaves a mere count for each filling address; the maximum number leaves each of them
    // locked out.
    int filler_tries;
    bool attacker_known_first;
  } cases[] = {
      {"filled with counts, attacker new", 1, false},
      {"filled with counts, attacker counted first", 1, true},
      {"filled with lock-outs, attacker new", REMOTE_MAX_WRONG_PASSCODES, false},
      {"filled with lock-outs, attacker counted first", REMOTE_MAX_WRONG_PASSCODES, true},
  };
  const std::string attacker = "10.9.9.9";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteAccess access;
    access.configure(true, "123456");
    const auto t = Clock::now();
    int badpass = 0;
    // Gives this address an entry before the table fills, and counts the try towards its total.
    if (c.attacker_known_first) badpass += access.connect(attacker, "000000", t) == RemoteAccess::Connect::badpass;
    int n = 0;
    // Goes 100 addresses past the limit, so the table has to deal with newcomers while it is full.
    for (; n < static_cast<int>(REMOTE_MAX_REMEMBERED_HOSTS) + 100; ++n) {
      for (int k = 0; k < c.filler_tries; ++k) access.connect(flood_host(n), "000000", t + 1s);
    }
    EXPECT_LE(access.remembered_hosts(), REMOTE_MAX_REMEMBERED_HOSTS);
    for (int i = 0; i < 300; ++i) {
      const auto at = t + 2s + std::chrono::milliseconds(i);
      badpass += access.connect(attacker, "000000", at) == RemoteAccess::Connect::badpass;
      // A new address after each try presses on the table again and again; if that pushed out the
      // count under test, the tries would start afresh.
      access.connect(flood_host(n++), "000000", at);
    }
    // An upper bound and not an exact count: an address new to a full table may be turned away
    // before it has used all its tries.
    EXPECT_LE(badpass, REMOTE_MAX_WRONG_PASSCODES) << "never more wrong tries than the lock-out allows";
    // The right passcode is refused as well, so the address is truly locked and not just short of
    // a count.
    EXPECT_EQ(access.connect(attacker, "123456", t + 3s), RemoteAccess::Connect::locked);
    EXPECT_FALSE(access.authorized(attacker));
    EXPECT_LE(access.remembered_hosts(), REMOTE_MAX_REMEMBERED_HOSTS);
    // Lock-outs hold their minute; after it, and a minute after the last
    // wrong passcode, the table has room again for anyone.
    if (c.filler_tries == REMOTE_MAX_WRONG_PASSCODES) {
      // These locks began at one second and hold until 61, so at 60 the very first filling address
      // must still be locked, despite all that came later.
      EXPECT_EQ(access.connect(flood_host(0), "123456", t + 60s), RemoteAccess::Connect::locked);
    }
    // The last wrong passcode came before 2.3 s, so at 63 s a minute has passed since every one of
    // them and both addresses can connect.
    EXPECT_EQ(access.connect("10.0.0.1", "123456", t + 63s), RemoteAccess::Connect::ok);
    EXPECT_EQ(access.connect(attacker, "123456", t + 63s), RemoteAccess::Connect::ok);
  }
}

TEST(RemoteAccessRules, WrongPasscodesAreCountedForAMinuteAfterTheLastOne) {
  RemoteAccess access;
  access.configure(true, "123456");
  const auto t = Clock::now();
  // Tries at 0, 50, 100 and 150 s. Each comes within a minute of the one before and so keeps the
  // count alive, though the first is 200 s old when the fifth arrives.
  for (int i = 0; i < 4; ++i) access.connect("10.0.0.7", "000000", t + std::chrono::seconds(50 * i));
  EXPECT_EQ(access.connect("10.0.0.7", "000000", t + 200s), RemoteAccess::Connect::badpass);
  EXPECT_EQ(access.connect("10.0.0.7", "123456", t + 200s), RemoteAccess::Connect::locked)
      << "four tries 50 s apart and a fifth: still one count";
  for (int i = 0; i < 4; ++i) access.connect("10.0.0.8", "000000", t);
  // Exactly 60 s after the other four the count has already ended, so this is a first wrong try
  // and not a fifth.
  access.connect("10.0.0.8", "000000", t + 60s);
  EXPECT_EQ(access.connect("10.0.0.8", "123456", t + 60s), RemoteAccess::Connect::ok)
      << "a minute without a wrong try: counting starts again";
}

TEST(RemoteAccessRules, AFloodOfAddressesInOneSecondKeepsTheRateTableBounded) {
  RemoteAccess access;
  const auto t = Clock::now();
  // All 20000 addresses arrive within 20 ms, so no entry is old enough to expire and the limit
  // itself has to hold the table down.
  for (int i = 0; i < 20000; ++i) access.take_message(flood_host(i), t + std::chrono::microseconds(i));
  EXPECT_LE(access.remembered_hosts(), REMOTE_MAX_REMEMBERED_HOSTS);
  // The newest senders keep their counts.
  int taken = 0;
  for (int i = 0; i < 100; ++i) taken += access.take_message(flood_host(19999), t + 30ms);
  // The last address had sent one message in the flood, so one less than the limit remains. The
  // full number would mean that its count had been forgotten.
  EXPECT_EQ(taken, REMOTE_MAX_MESSAGES_PER_SECOND - 1);
  EXPECT_TRUE(access.take_message("127.0.0.1", t + 30ms));
  // The table was full, yet the new address was accepted and the size did not grow, so an older
  // entry made way for it.
  EXPECT_EQ(access.remembered_hosts(), REMOTE_MAX_REMEMBERED_HOSTS);
  // Once their second is over the table empties by itself.
  access.take_message("127.0.0.1", t + 2s);
  // Two seconds on, the flood's counts are out of date. One call removes them all and leaves only
  // the sender of this message.
  EXPECT_EQ(access.remembered_hosts(), 1u);
}

TEST(RemoteAccessRules, AtMostEightSubscribersEachDroppedWithoutRenewal) {
  RemoteAccess access;
  const auto t = Clock::now();
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(access.subscribe("127.0.0.1:" + std::to_string(9000 + i), t));
  EXPECT_FALSE(access.subscribe("127.0.0.1:9100", t));
  // All eight places are taken here, so a renewal has to be recognised before the limit is
  // applied.
  EXPECT_TRUE(access.subscribe("127.0.0.1:9000", t + 30s)) << "a renewal is not a new subscriber";
  EXPECT_EQ(access.subscribers(t + 59s).size(), 8u);
  // Seven were last heard at 0 s and are gone after a minute. The one renewed at 30 s stays until
  // 90 s, and the freed places let the refused address in.
  EXPECT_EQ(access.subscribers(t + 61s), std::vector<std::string>{"127.0.0.1:9000"});
  EXPECT_TRUE(access.subscribe("127.0.0.1:9100", t + 61s));
  access.unsubscribe("127.0.0.1:9000");
  EXPECT_EQ(access.subscribers(t + 62s), std::vector<std::string>{"127.0.0.1:9100"});
}

// These four build one OSC argument each: the type letter, then the integer, the number and the
// text, with the fields that the type does not use left at zero or empty.
OscValue I(std::int64_t v) { return {'i', v, 0.0, {}}; }
// The 64-bit integer type, for values that the 32-bit "i" cannot carry.
OscValue H(std::int64_t v) { return {'h', v, 0.0, {}}; }
OscValue F(double v) { return {'f', 0, v, {}}; }
OscValue S(std::string v) { return {'s', 0, 0.0, std::move(v)}; }

// Cues 1 and 30 are the accepted ends, 0 and 31 the first refused values. Digits too large for 32
// or 64 bits must be refused, not wrapped into range. An argument of the wrong type is not
// converted, so 2.0 and "2" do not fire cue 2. An address of 70000 digits is unknown, not merely a
// bad cue.
TEST(RemoteDispatch, EveryAddressAndItsRefusals) {
  using K = RemoteRequest::Kind;
  const struct {
    std::string path;
    std::vector<OscValue> args;
    K kind;
    // Compared only for go requests; the zeros in the other rows are fillers.
    int tile;
    std::string word;
  } cases[] = {
      {"/vantrel/cue/2/go", {}, K::go, 2, ""},
      {"/vantrel/cue/30/go", {}, K::go, 30, ""},
      {"/vantrel/cue/1/go", {}, K::go, 1, ""},
      {"/vantrel/cue/0/go", {}, K::refused, 0, BAD_CUE_WORD},
      {"/vantrel/cue/31/go", {}, K::refused, 0, BAD_CUE_WORD},
      {"/vantrel/cue/-1/go", {}, K::refused, 0, BAD_CUE_WORD},
      {"/vantrel/cue/+2/go", {}, K::refused, 0, BAD_CUE_WORD},
      {"/vantrel/cue/2147483648/go", {}, K::refused, 0, BAD_CUE_WORD},
      {"/vantrel/cue/99999999999999999999/go", {}, K::refused, 0, BAD_CUE_WORD},
      {"/vantrel/cue/2.0/go", {}, K::refused, 0, BAD_CUE_WORD},
      {"/vantrel/cue/two/go", {}, K::refused, 0, BAD_CUE_WORD},
      {"/vantrel/cue/ 2/go", {}, K::refused, 0, BAD_CUE_WORD},
      {"/vantrel/cue/2/go", {I(1)}, K::refused, 0, BAD_ARGUMENTS_WORD},
      {"/vantrel/cue/2/3/go", {}, K::unknown, 0, ""},
      {"/vantrel/go", {I(2)}, K::go, 2, ""},
      {"/vantrel/go", {I(0)}, K::refused, 0, BAD_CUE_WORD},
      {"/vantrel/go", {I(31)}, K::refused, 0, BAD_CUE_WORD},
      {"/vantrel/go", {I(-1)}, K::refused, 0, BAD_CUE_WORD},
      {"/vantrel/go", {I(INT32_MIN)}, K::refused, 0, BAD_CUE_WORD},
      {"/vantrel/go", {H(2147483648LL + 2)}, K::refused, 0, BAD_CUE_WORD},
      {"/vantrel/go", {F(2.0)}, K::refused, 0, BAD_CUE_WORD},
      {"/vantrel/go", {S("2")}, K::refused, 0, BAD_CUE_WORD},
      {"/vantrel/go", {}, K::refused, 0, BAD_ARGUMENTS_WORD},
      {"/vantrel/go", {I(2), I(3)}, K::refused, 0, BAD_ARGUMENTS_WORD},
      {"/vantrel/stop", {}, K::stop, 0, ""},
      {"/vantrel/stop", {I(1)}, K::refused, 0, BAD_ARGUMENTS_WORD},
      {"/vantrel/fade_all", {}, K::fade_all, 0, ""},
      {"/vantrel/status", {}, K::status, 0, ""},
      {"/vantrel/volume", {F(0.5)}, K::volume, 0, ""},
      {"/vantrel/volume", {F(1.5)}, K::refused, 0, BAD_VALUE_WORD},
      {"/vantrel/volume", {F(-0.1)}, K::refused, 0, BAD_VALUE_WORD},
      {"/vantrel/volume", {F(std::nan(""))}, K::refused, 0, BAD_VALUE_WORD},
      {"/vantrel/volume", {I(1)}, K::refused, 0, BAD_ARGUMENTS_WORD},
      {"/vantrel/updates", {I(1)}, K::updates, 0, ""},
      {"/vantrel/updates", {I(2)}, K::refused, 0, BAD_ARGUMENTS_WORD},
      {"/vantrel/updates", {S("1")}, K::refused, 0, BAD_ARGUMENTS_WORD},
      {"/vantrel/connect", {S("123456")}, K::connect, 0, ""},
      {"/vantrel/connect", {I(123456)}, K::refused, 0, BAD_ARGUMENTS_WORD},
      {"/vantrel/connect", {}, K::refused, 0, BAD_ARGUMENTS_WORD},
      {"/vantrel/reply/go", {}, K::unknown, 0, ""},
      {"/vantrel/GO", {I(1)}, K::unknown, 0, ""},
      {"/vantrel", {}, K::unknown, 0, ""},
      {"/other/go", {I(1)}, K::unknown, 0, ""},
      {"", {}, K::unknown, 0, ""},
      {"/vantrel/cue/" + std::string(70000, '1') + "/go", {}, K::unknown, 0, ""},
  };
  for (const auto& c : cases) {
    // Cut to 60 characters because one path is about 70000 long and would flood the test output.
    SCOPED_TRACE(c.path.substr(0, 60));
    const RemoteRequest r = parse_remote_request(c.path, c.args);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.word, c.word);
    if (c.kind == K::go) {
      EXPECT_EQ(r.tile, c.tile);
    }
    if (c.kind == K::unknown) {
      EXPECT_TRUE(r.reply_path.empty()) << "no reply to an unknown address";
    } else {
      // "/vantrel/" has nine characters, so "/vantrel/cue/2/go" is answered at
      // "/vantrel/reply/cue/2/go". A path that reaches this branch starts with that prefix.
      EXPECT_EQ(r.reply_path, "/vantrel/reply/" + c.path.substr(9));
    }
    if (c.kind == K::refused) {
      // Besides the fixed word, a refusal has to carry a sentence; its wording is left open.
      EXPECT_FALSE(r.sentence.empty());
    }
  }
}

TEST(RemoteDispatch, MessagesRoundTripThroughLibloAndBrokenBytesAreRejected) {
  std::string path;
  std::vector<OscValue> args;
  // One argument of each type. 1 << 40 does not fit in 32 bits, so it comes back whole only if the
  // wide type is kept all the way.
  const auto bytes = osc_message_bytes("/vantrel/go", {I(7), F(0.25), S("x"), H(1LL << 40)});
  ASSERT_TRUE(read_osc_message(bytes.data(), bytes.size(), &path, &args));
  EXPECT_EQ(path, "/vantrel/go");
  // Fatal, because the lines below index up to args[3].
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[0].i, 7);
  EXPECT_FLOAT_EQ(static_cast<float>(args[1].f), 0.25f);
  EXPECT_EQ(args[2].s, "x");
  EXPECT_EQ(args[3].i, 1LL << 40);
  // The lengths are given because the bytes contain zeros, and a string made from the literal
  // alone would end at the first one. The third entry is the valid message from above without its
  // last four bytes.
  const std::string hostile[] = {
      "", std::string("/a\0\0\0", 4), std::string(bytes.data(), bytes.size() - 4),
      std::string("#bundle\0\0\0\0\0\0\0\0\0", 16), std::string(64, '/'),
      std::string("/vantrel/go\0,s\0\0abcd", 20),  // string without its end
      std::string("/vantrel/go\0,b\0\0\x7f\xff\xff\xff", 20),  // blob longer than the packet
      std::string("/vantrel/go\0,iiiiiiii\0\0\0\0", 24),         // types without values
  };
  for (const std::string& h : hostile) {
    // path and args still hold the earlier result, and only the return value is judged: after
    // false, a caller must not use them.
    EXPECT_FALSE(read_osc_message(h.data(), h.size(), &path, &args)) << h.size();
  }
}

}  // namespace
}  // namespace vantrel
