// The OSC server over real UDP on loopback, driving a real show controller
// whose engine plays to the virtual outputs; what the audience hears is
// recorded from live.monitor.
#include "core/remote/remote_server.h"

#include <gtest/gtest.h>

#include <chrono>

#include "osc_test_support.h"
#include "show_test_support.h"

namespace vantrel {
namespace {

using testing::MonitorRecorder;
using testing::Recording;
using testing::TempDir;
using testing::OscClient;
using testing::Received;
using testing::free_udp_port;
using testing::can_bind_loopback;
using testing::tones_heard;

// These build one OSC argument: the type tag comes first, then the integer, float and string
// slots. A builder fills the slot its tag reads and leaves the others zero or empty.
OscValue I(std::int64_t v) { return {'i', v, 0.0, {}}; }
OscValue F(double v) { return {'f', 0, v, {}}; }
OscValue S(std::string v) { return {'s', 0, 0.0, std::move(v)}; }

// Runs a RemoteServer against the show that ShowFixture builds. The fixture has no event loop of
// its own, so a command received from the network takes effect when the test calls turn(),
// directly or through await(), turn_for() or turn_until_idle().
class RemoteServerTest : public testing::ShowFixture {
 protected:
  // The base SetUp must come first, because the server is constructed from *show_. The server is
  // created but not listening yet: a test picks its configuration by calling start().
  void SetUp() override {
    ShowFixture::SetUp();
    server_ = std::make_unique<RemoteServer>(*show_);
    port_ = free_udp_port();
  }
  // The reverse of SetUp: the server refers to the show, so it has to go before the base class
  // takes the show down.
  void TearDown() override {
    server_.reset();
    ShowFixture::TearDown();
  }

  // Overwrites whatever port the caller put in the config, so tests can write 0 there, as in
  // start({0, true, "123456"}). An empty string from RemoteServer::start means success; any other
  // text is the error.
  void start(RemoteConfig config = {}) {
    config.port = port_;
    ASSERT_EQ(server_->start(config), "");
  }

  // One turn of the event loop: queued commands, the engine, the events.
  void turn() {
    // Polling before taking the events means that what a command causes in this turn is recorded
    // in the same turn, so statuses_ is current by the time await() sees the reply.
    show_->poll();
    for (const ShowEvent& e : show_->take_events()) {
      if (e.kind == ShowEvent::Kind::status) statuses_.push_back(e.text);
      if (e.kind == ShowEvent::Kind::volume) volume_events_.push_back(e.value);
    }
  }
  // Turns the loop until `client` receives a message at `path`.
  std::optional<Received> await(const OscClient& client, const std::string& path, double seconds = 5.0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      turn();
      if (auto r = client.receive(5); r && r->path == path) return r;
    }
    return std::nullopt;
  }
  // Turns the loop without reading from any client, so replies that arrive meanwhile stay in the
  // client's socket for a later receive().
  void turn_for(double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      turn();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Idle means no current tile and no fade. A test must see its cue start before calling this,
  // otherwise the first turn already finds the live side idle and it returns at once.
  void turn_until_idle(double limit = 10.0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
    while (std::chrono::steady_clock::now() < deadline) {
      turn();
      if (live_->current_tile_id().empty() && !show_->is_fading()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the live side never went idle";
  }

  int port_ = 0;
  std::unique_ptr<RemoteServer> server_;
  // Both lists grow over the whole test, oldest first, unless the test clears them; back() is
  // therefore the latest status.
  std::vector<std::string> statuses_;
  std::vector<double> volume_events_;
};

TEST_F(RemoteServerTest, OscsendCueGoPlaysThatTileOnTheLiveOutputAndItsFollowUpFollows) {
  // The follow-up in a tile is a zero-based index while the OSC address counts from 1:
  // /vantrel/cue/2/go plays index 1, whose follow-up 2 is the third tile.
  set_tiles({{"One", "one", {}}, {"Two", "two", 2}, {"Three", "three", {}}});
  start();
  MonitorRecorder rec("live.monitor", *dir_ / "go.wav");
  // oscsend is a separate process that doesn't hand its reply to the test, so the start is
  // detected from the live engine below instead of with await().
  testing::must_run({"oscsend", "127.0.0.1", std::to_string(port_), "/vantrel/cue/2/go"});
  // Waits for the cue to start first; turn_until_idle() straight away could return before the
  // command had even arrived.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (live_->current_tile_id().empty() && std::chrono::steady_clock::now() < deadline) turn();
  turn_until_idle();
  // Gives the recorder time to take in the end of the last tone before the file is closed.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const Recording heard = rec.finish();
  EXPECT_EQ(statuses_, (std::vector<std::string>{"Playing (remote): Two then Three", "Auto cue: Three",
                                                 NO_CUE_STATUS}));
  EXPECT_EQ(tones_heard(heard), (std::vector<int>{1000, 2500})) << "tile 2, then its follow-up; never tile 1";
  EXPECT_EQ(server_->last_message().text, "/vantrel/cue/2/go");
  // rfind with position 0 matches at the very start or not at all, so this is a prefix test. The
  // sender's port follows the colon and differs from run to run.
  EXPECT_EQ(server_->last_message().sender.rfind("127.0.0.1:", 0), 0u);

  // The typed form replies to its sender once the cue has started.
  OscClient client(port_);
  client.send("/vantrel/go", {I(1)});
  const auto reply = await(client, "/vantrel/reply/go");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->word(), "ok");
  // The typed argument counts from 1 like the address form, while the tile id counts from 0: go
  // with 1 gives show-1:0.
  EXPECT_EQ(live_->current_tile_id(), "show-1:0");
  turn_until_idle();
}

TEST_F(RemoteServerTest, StopSilencesAtOnceAndFadeAllFadesThenASecondOneStops) {
  // The tile loops, so it cannot end by itself; silence or an empty tile id later on must come
  // from the stop or the second fade.
  set_tiles({{"Loop", "steady", {}, true}});
  // Two seconds leave room to ask for the status and send the second fade_all while the first fade
  // is still running.
  show_->set_fade_all_seconds(2.0);
  start();
  OscClient client(port_);
  MonitorRecorder rec("live.monitor", *dir_ / "stop.wav");
  client.send("/vantrel/cue/1/go");
  ASSERT_EQ(await(client, "/vantrel/reply/cue/1/go")->word(), "ok");
  turn_for(0.4);
  client.send("/vantrel/stop");
  ASSERT_EQ(await(client, "/vantrel/reply/stop")->word(), "ok");
  EXPECT_EQ(live_->current_tile_id(), "");
  EXPECT_EQ(statuses_.back(), STOPPED_STATUS);
  // Records well past the stop, so that there is silence at the end of the file to measure.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  const Recording stopped = rec.finish();
  const auto [first, last] = stopped.active_span(0, 0.01f);
  ASSERT_GT(last, first);
  // The last sounding frame must lie more than a fifth of a second before the end. At 48000 frames
  // a second that is 9600 frames, well inside the 400 ms recorded after the stop.
  EXPECT_LT(last + static_cast<std::size_t>(stopped.rate / 5), stopped.frames()) << "silent after the stop";

  client.send("/vantrel/cue/1/go");
  ASSERT_EQ(await(client, "/vantrel/reply/cue/1/go")->word(), "ok");
  turn_for(0.4);
  client.send("/vantrel/fade_all");
  ASSERT_EQ(await(client, "/vantrel/reply/fade_all")->word(), "ok");
  EXPECT_TRUE(show_->is_fading());
  EXPECT_EQ(statuses_.back(), FADING_STATUS);
  client.send("/vantrel/status");
  const auto status = await(client, "/vantrel/reply/status");
  // A status reply has seven arguments. Those read in these tests are the project name (0), the
  // cue number (1), its name (2), elapsed (3) and remaining (4) seconds, the state word (5) and
  // the number of cues playing (6).
  ASSERT_TRUE(status && status->args.size() == 7);
  EXPECT_EQ(status->args[5].s, "fading");
  client.send("/vantrel/fade_all");
  ASSERT_EQ(await(client, "/vantrel/reply/fade_all")->word(), "ok");
  // Checked as soon as the reply is in. The two-second fade could not have run out yet in the
  // normal course, so the second command must have ended it.
  EXPECT_FALSE(show_->is_fading());
  EXPECT_EQ(live_->current_tile_id(), "") << "a second Fade All stops at once";
}

TEST_F(RemoteServerTest, VolumeAndStatusAnswerAsTheWindowShowsThem) {
  set_tiles({{"Walk-in", "steady", {}}, {"Two", "two", {}}});
  start();
  OscClient client(port_);
  client.send("/vantrel/status");
  auto status = await(client, "/vantrel/reply/status");
  ASSERT_TRUE(status && status->args.size() == 7);
  EXPECT_EQ(status->args[0].s, "Sunday Service");
  // Cue numbers start at 1, so 0 stands for nothing playing.
  EXPECT_EQ(status->args[1].i, 0);
  EXPECT_EQ(status->args[5].s, "stopped");

  client.send("/vantrel/volume", {F(0.25)});
  ASSERT_EQ(await(client, "/vantrel/reply/volume")->word(), "ok");
  EXPECT_NEAR(live_->volume(), 0.25, 1e-6);
  // Exactly one event is expected for one message. Comparing with == works because 0.25 has an
  // exact binary form and survives being sent as a 32-bit float.
  EXPECT_EQ(volume_events_, std::vector<double>{0.25}) << "the window moves its slider and saves";

  client.send("/vantrel/go", {I(1)});
  ASSERT_EQ(await(client, "/vantrel/reply/go")->word(), "ok");
  // Asked again until the output has played some of the cue: a stream's
  // first buffers can take a while on a busy sound server.
  const auto asked_until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The loop body runs at least once, so status is refreshed after the go even if the first answer
  // already shows progress. The five-second limit ends it when the output stays silent, and the
  // checks below then fail.
  do {
    turn_for(0.2);
    client.send("/vantrel/status");
    status = await(client, "/vantrel/reply/status");
    ASSERT_TRUE(status && status->args.size() == 7);
  } while (status->args[3].f <= 0.0 && std::chrono::steady_clock::now() < asked_until);
  EXPECT_EQ(status->args[1].i, 1);
  EXPECT_EQ(status->args[2].s, "Walk-in");
  EXPECT_GT(status->args[3].f, 0.0);
  // Both numbers come from one reply, so their sum doesn't depend on when the question was asked:
  // 0.4 s elapsed should come with about 5.6 s remaining.
  EXPECT_NEAR(status->args[3].f + status->args[4].f, 6.0, 0.3) << "elapsed and remaining of the 6 s cue";
  EXPECT_EQ(status->args[5].s, "playing");
  show_->stop_audio();
}

// Sends commands that must be refused, one after another, to a single server. Because nothing may
// start, a case cannot disturb the next one.
TEST_F(RemoteServerTest, RefusalsAnswerTheSenderAndPlayNothing) {
  start();
  OscClient client(port_);
  struct Case {
    const char* name;
    std::string path;
    std::vector<OscValue> args;
    std::string word;  // empty: no reply at all
    std::string sentence;
  };
  // The ASSERTs inside leave this lambda, not the test, so the remaining cases still run after one
  // fails; SCOPED_TRACE names the one that did.
  const auto check = [&](const Case& c) {
    SCOPED_TRACE(c.name);
    statuses_.clear();
    client.send(c.path, c.args);
    if (c.word.empty()) {
      // Turning the loop first gives a wrongly accepted command the chance to run and answer
      // before silence is taken as a pass.
      turn_for(0.2);
      EXPECT_FALSE(client.receive(50)) << "no reply";
    } else {
      // "/vantrel/" is nine characters long, so substr(9) turns /vantrel/cue/4/go into cue/4/go,
      // and the reply is expected at /vantrel/reply/cue/4/go.
      const auto reply = await(client, "/vantrel/reply/" + c.path.substr(9));
      ASSERT_TRUE(reply);
      ASSERT_EQ(reply->args.size(), 2u);
      EXPECT_EQ(reply->args[0].s, c.word);
      // Cases with an empty sentence check the word alone; the wording of the explanation is left
      // open for them.
      if (!c.sentence.empty()) {
        EXPECT_EQ(reply->args[1].s, c.sentence);
      }
    }
    EXPECT_EQ(live_->current_tile_id(), "") << "nothing plays";
  };
  // Has to run before set_tiles(), while there is still no project; afterwards the same address
  // would name a real tile.
  check({"no project open", "/vantrel/cue/1/go", {}, NO_PROJECT_WORD, ""});
  // The grid has three tiles, which makes cue 4 the first one outside it. Cue 2 has no file name
  // and cue 3 names a file that doesn't exist; both must give the same answer.
  set_tiles({{"One", "one", {}}, {"Empty", "", {}}, {"Gone", path("gone.wav"), {}}});
  const Case cases[] = {
      {"outside the grid", "/vantrel/cue/4/go", {}, BAD_CUE_WORD, ""},
      {"outside 1-30", "/vantrel/cue/31/go", {}, BAD_CUE_WORD, ""},
      {"zero", "/vantrel/go", {I(0)}, BAD_CUE_WORD, ""},
      {"negative", "/vantrel/go", {I(-1)}, BAD_CUE_WORD, ""},
      {"not an integer", "/vantrel/go", {F(1.0)}, BAD_CUE_WORD, ""},
      {"no file", "/vantrel/cue/2/go", {}, NO_FILE_WORD, FILE_NOT_FOUND_STATUS},
      {"missing file", "/vantrel/cue/3/go", {}, NO_FILE_WORD, FILE_NOT_FOUND_STATUS},
      {"argument count", "/vantrel/stop", {I(1)}, BAD_ARGUMENTS_WORD, ""},
      {"stop outside the grid", "/vantrel/cue/4/stop", {}, BAD_CUE_WORD, ""},
      {"stop outside 1-30", "/vantrel/cue/0/stop", {}, BAD_CUE_WORD, ""},
      {"stop with an argument", "/vantrel/cue/1/stop", {I(1)}, BAD_ARGUMENTS_WORD, ""},
      {"volume out of range", "/vantrel/volume", {F(1.5)}, BAD_VALUE_WORD, ""},
      {"unknown address", "/vantrel/explode", {}, "", ""},
  };
  for (const Case& c : cases) check(c);
  // The refused 1.5 must not be applied in part, for instance by clamping and storing it: the
  // volume is still where it started.
  EXPECT_NEAR(live_->volume(), 1.0, 1e-6);
}

// /vantrel/cue/{n}/stop stops that tile and leaves the others playing; the
// status's last argument counts the cues playing.
TEST_F(RemoteServerTest, CueStopStopsThatTileAloneAndTheStatusCountsTheCues) {
  set_tiles({{"Bed", "steady", {}, true, true}, {"Music", "steady"}});
  start();
  OscClient client(port_);
  // Asks for a fresh status and reads its last argument. A missing or misshapen reply gives -1,
  // which no expected count equals, so the comparison fails instead of reading an absent argument.
  const auto count = [&] {
    client.send("/vantrel/status");
    const auto status = await(client, "/vantrel/reply/status");
    return status && status->args.size() == 7 ? status->args[6].i : -1;
  };
  EXPECT_EQ(count(), 0);
  for (const char* go : {"/vantrel/cue/1/go", "/vantrel/cue/2/go"}) {
    client.send(go);
    ASSERT_EQ(await(client, "/vantrel/reply/" + std::string(go).substr(9))->word(), "ok");
  }
  // Starting cue 2 must not have ended cue 1; the rest of the test depends on both sounding
  // together.
  EXPECT_EQ(count(), 2);
  client.send("/vantrel/cue/1/stop");
  ASSERT_EQ(await(client, "/vantrel/reply/cue/1/stop")->word(), "ok");
  EXPECT_FALSE(live_->tile_playing(show_->live_tile_id(0)));
  // Once tile 1 has stopped, the current tile is the one still playing, not empty.
  EXPECT_EQ(live_->current_tile_id(), show_->live_tile_id(1)) << "the other tile plays on";
  EXPECT_EQ(count(), 1);
  client.send("/vantrel/cue/2/stop");
  ASSERT_EQ(await(client, "/vantrel/reply/cue/2/stop")->word(), "ok");
  EXPECT_EQ(count(), 0);
  // The general stopped status is expected last, after the final cue has been stopped on its own.
  EXPECT_EQ(statuses_.back(), STOPPED_STATUS);
}

TEST_F(RemoteServerTest, SubscribersGetStateAtEachChangeAndWhileACuePlays) {
  set_tiles({{"Walk-in", "steady", {}}});
  start();
  OscClient client(port_);
  client.send("/vantrel/updates", {I(1)});
  ASSERT_EQ(await(client, "/vantrel/reply/updates")->word(), "ok");
  // Subscribing brings a first state by itself, before anything has changed, so a new subscriber
  // knows where the show stands.
  auto state = await(client, "/vantrel/state");
  ASSERT_TRUE(state && state->args.size() == 7);
  EXPECT_EQ(state->args[5].s, "stopped");

  // A click in the window is pushed too: the state is the show's, not the remote's.
  show_->post({ShowCommand::Kind::play_tile, 0});
  state = await(client, "/vantrel/state");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->args[1].i, 1);
  EXPECT_EQ(state->args[5].s, "playing");
  int pushes = 0;
  // In 1100 ms a push every 250 ms comes to about four. The bounds of 3 and 8 allow for a late
  // turn and for extra pushes caused by changes.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1100);
  while (std::chrono::steady_clock::now() < until) {
    turn();
    if (auto r = client.receive(5); r && r->path == "/vantrel/state") ++pushes;
  }
  EXPECT_GE(pushes, 3) << "about every 250 ms while the cue plays";
  EXPECT_LE(pushes, 8);
  show_->post({ShowCommand::Kind::stop});
  state = await(client, "/vantrel/state");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->args[5].s, "stopped");

  client.send("/vantrel/updates", {I(0)});
  ASSERT_EQ(await(client, "/vantrel/reply/updates")->word(), "ok");
  show_->post({ShowCommand::Kind::play_tile, 0});
  // The 0.6 s wait covers two of the 250 ms push intervals and a new start, so a subscription
  // still alive would show up in it.
  EXPECT_FALSE(await(client, "/vantrel/state", 0.6)) << "unsubscribed";
  show_->stop_audio();
}

TEST_F(RemoteServerTest, WithOtherComputersAllowedOnlyAConnectedAddressMayDriveTheShow) {
  set_tiles({{"One", "steady", {}}});
  start({0, true, "123456"});
  EXPECT_EQ(server_->bound_address(), "0.0.0.0:" + std::to_string(port_));
  OscClient client(port_);
  client.send("/vantrel/cue/1/go");
  // The loop turns before the checks, so that a command that had slipped through would have been
  // run and seen.
  turn_for(0.2);
  EXPECT_FALSE(client.receive(50)) << "not answered before /vantrel/connect";
  EXPECT_EQ(live_->current_tile_id(), "") << "nothing plays before /vantrel/connect";

  // Wrong passcodes long enough that their answer fits within them.
  const std::string wrong(32, '0');
  // Five wrong passcodes are answered with the wrong-passcode word; the sixth attempt gets the
  // locked word instead.
  for (int i = 0; i < 5; ++i) {
    client.send("/vantrel/connect", {S(wrong)});
    const auto reply = await(client, "/vantrel/reply/connect");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->word(), BADPASS_WORD);
  }
  client.send("/vantrel/connect", {S(std::string(40, '1'))});
  EXPECT_EQ(await(client, "/vantrel/reply/connect")->word(), LOCKED_WORD);
  // Even the right one, for 60 s.
  client.send("/vantrel/connect", {S("123456")});
  turn_for(0.2);
  EXPECT_FALSE(client.receive(50));
  // The stored text is the address alone, without its arguments, so what is shown of the last
  // message doesn't reveal a passcode.
  EXPECT_EQ(server_->last_message().text, "/vantrel/connect") << "the passcode tried is never kept";
  client.send("/vantrel/cue/1/go");
  turn_for(0.2);
  EXPECT_EQ(live_->current_tile_id(), "");

  // A new passcode starts afresh.
  start({0, true, "246810"});
  client.send("/vantrel/connect", {S("246810")});
  EXPECT_EQ(await(client, "/vantrel/reply/connect")->word(), "ok");
  client.send("/vantrel/cue/1/go");
  EXPECT_EQ(await(client, "/vantrel/reply/cue/1/go")->word(), "ok");
  EXPECT_EQ(live_->current_tile_id(), "show-1:0");
  show_->stop_audio();

  // Called directly because an error is expected here; the start() helper would turn it into a
  // test failure.
  EXPECT_NE(server_->start({port_, true, ""}), "") << "never on the network without a passcode";
}

// Fills the server's memory of addresses with locked ones, then checks that one more locked
// address isn't forgotten when new addresses keep arriving. Forgetting it would hand it a fresh
// set of guesses.
TEST_F(RemoteServerTest, ALockOutHoldsWhileAFloodOfAddressesFillsTheTable) {
  set_tiles({{"One", "steady", {}}});
  start({0, true, "123456"});
  // Passcodes long enough that their answers come back in full.
  const std::string wrong(32, '0');
  // No turn() is needed here: the server answers connect messages without the event loop. An empty
  // string means no answer came, which counts as neither word below.
  const auto guess = [&](const OscClient& from) {
    from.send("/vantrel/connect", {S(wrong)});
    const auto r = from.receive(1000);
    return r ? r->word() : std::string();
  };
  const auto flood_address = [](int n) {
    return "127.2." + std::to_string((n >> 8) & 0xff) + "." + std::to_string(n & 0xff);
  };
  // Every place in the table holds a lock-out; sent 20 addresses at a time,
  // few enough for the socket's buffer, each answer awaited.
  int n = 0;
  // n grows by 20 a round, so the loop ends at the first multiple of 20 that is greater than the
  // table's size. n is not reset, so the later flood uses new addresses.
  while (n < static_cast<int>(REMOTE_MAX_REMEMBERED_HOSTS) + 1) {
    std::vector<std::unique_ptr<OscClient>> fillers;
    for (int k = 0; k < 20; ++k) fillers.push_back(std::make_unique<OscClient>(port_, flood_address(n++).c_str()));
    for (const auto& filler : fillers) {
      for (int k = 0; k < REMOTE_MAX_WRONG_PASSCODES; ++k) filler->send("/vantrel/connect", {S(wrong)});
    }
    // The answers are collected before the next round starts, which keeps the socket's buffer from
    // overflowing and proves that the guesses were counted.
    for (const auto& filler : fillers) {
      for (int k = 0; k < REMOTE_MAX_WRONG_PASSCODES; ++k) ASSERT_TRUE(filler->receive(1000)) << n;
    }
  }
  // 300 wrong passcodes from one address, each followed by one from a new
  // address, within that address's rate.
  const OscClient attacker(port_, "127.0.0.9");
  int badpass = 0, locked = 0;
  for (int i = 0; i < 300; ++i) {
    const std::string word = guess(attacker);
    // A comparison adds 1 or 0, so these two lines count the answers by word; a missing answer
    // adds to neither.
    badpass += word == BADPASS_WORD;
    locked += word == LOCKED_WORD;
    // The answer to the new address doesn't matter. Its purpose is to ask for a place in the full
    // table between two guesses.
    const OscClient fresh(port_, flood_address(n++).c_str());
    guess(fresh);
    // With 20 ms between rounds the address sends at most 50 messages a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // If the lock-out were dropped and started again, further wrong-passcode answers would push this
  // above the limit. With a limit of 5, at least 295 of the 300 must be answered as locked, so
  // lost answers fail the test as well.
  EXPECT_LE(badpass, REMOTE_MAX_WRONG_PASSCODES);
  EXPECT_GE(locked, 300 - REMOTE_MAX_WRONG_PASSCODES);
  // The right one afterwards is refused: no "ok", and no cue plays.
  attacker.send("/vantrel/connect", {S("123456")});
  turn_for(0.2);
  EXPECT_FALSE(attacker.receive(50));
  attacker.send("/vantrel/cue/1/go");
  turn_for(0.3);
  EXPECT_EQ(live_->current_tile_id(), "");
}

TEST_F(RemoteServerTest, WithOtherComputersAllowedASenderNotConnectedIsNeverSentMoreThanItSent) {
  set_tiles({{"One", "steady", {}}});
  start({0, true, "123456"});
  // Another address that connects, so that a connection is per address.
  OscClient remote(port_, "127.0.0.3");
  // Used for its size. OSC pads strings to a multiple of four with at least one null: 20 bytes for
  // the address, 4 for the type tags and 8 for six digits make 32.
  const auto connect = osc_message_bytes("/vantrel/connect", {S("123456")});
  remote.send("/vantrel/connect", {S("123456")});
  const auto ok = await(remote, "/vantrel/reply/connect");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->word(), "ok");

  // Comes from another loopback address than the client that has just connected, so that client's
  // connection must not open anything for this one.
  OscClient stranger(port_, "127.0.0.2");
  // The last two cases turn on size. A reply to connect takes 24 bytes for its address, 4 for its
  // tags and 8 for a word of 4 to 7 characters: 36 in all. That exceeds the 32 sent with six
  // digits but fits in the 40 sent with twelve.
  const struct {
    const char* name;
    std::string path;
    std::vector<OscValue> args;
    std::string word;  // empty: no answer at all
  } cases[] = {
      {"status", "/vantrel/status", {}, ""},
      {"cue go", "/vantrel/cue/1/go", {}, ""},
      {"typed go", "/vantrel/go", {I(1)}, ""},
      {"stop", "/vantrel/stop", {}, ""},
      {"fade all", "/vantrel/fade_all", {}, ""},
      {"volume", "/vantrel/volume", {F(0.5)}, ""},
      {"updates", "/vantrel/updates", {I(1)}, ""},
      {"a refused command", "/vantrel/cue/31/go", {}, ""},
      {"connect with the wrong type", "/vantrel/connect", {I(123456)}, ""},
      {"unknown address", "/vantrel/explode", {}, ""},
      // Its reply would be larger than the 32 bytes sent: none.
      {"a wrong six-digit passcode", "/vantrel/connect", {S("000000")}, ""},
      // Large enough for the word, not for its sentence.
      {"a wrong passcode of 12 digits", "/vantrel/connect", {S("000000000000")}, BADPASS_WORD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sent = osc_message_bytes(c.path, c.args);
    stranger.send(c.path, c.args);
    turn_for(0.15);
    // Read as raw bytes, because the rule under test is about the size on the wire, not the
    // decoded content.
    const auto raw = stranger.receive_raw(50);
    if (c.word.empty()) {
      EXPECT_FALSE(raw) << "answered with " << (raw ? raw->size() : 0) << " bytes";
    } else {
      ASSERT_TRUE(raw);
      EXPECT_LE(raw->size(), sent.size());
      std::string path;
      std::vector<OscValue> args;
      ASSERT_TRUE(read_osc_message(raw->data(), raw->size(), &path, &args));
      EXPECT_EQ(path, "/vantrel/reply/connect");
      ASSERT_EQ(args.size(), 1u) << "the sentence is left off";
      EXPECT_EQ(args[0].s, c.word);
    }
    EXPECT_EQ(live_->current_tile_id(), "") << "nothing plays";
  }
  // Covers the volume case above: the stranger's 0.5 was not only left unanswered but not applied
  // either.
  EXPECT_NEAR(live_->volume(), 1.0, 1e-6);

  // The right passcode's "ok" fits in the 32 bytes of the shortest connect;
  // once connected, replies are whole.
  OscClient late(port_, "127.0.0.4");
  late.send("/vantrel/connect", {S("123456")});
  turn_for(0.15);
  const auto raw = late.receive_raw(200);
  ASSERT_TRUE(raw);
  // The "ok" reply is 24 + 4 + 4 = 32 bytes, exactly the size of the request, so the limit allows
  // equal sizes.
  EXPECT_LE(raw->size(), connect.size());
  late.send("/vantrel/status");
  const auto status = await(late, "/vantrel/reply/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->args.size(), 7u);
  // Shows that the size limit is lifted after connecting: the full seven-argument reply is larger
  // than the question that asked for it.
  EXPECT_GT(osc_message_bytes("/vantrel/reply/status", status->args).size(),
            osc_message_bytes("/vantrel/status", {}).size());
}

TEST_F(RemoteServerTest, BoundToLoopbackWhenOffTheNetworkAndSwitchingOffClosesThePort) {
  start();
  EXPECT_EQ(server_->bound_address(), "127.0.0.1:" + std::to_string(port_));
  EXPECT_FALSE(can_bind_loopback(port_));
  // A second server on the same show tries the port the first one holds. It must report that as an
  // error text from start(), not throw or appear to run.
  RemoteServer second(*show_);
  const std::string busy = second.start({port_, false, ""});
  EXPECT_NE(busy.find("already in use"), std::string::npos) << busy;
  server_->stop();
  EXPECT_EQ(server_->bound_address(), "");
  EXPECT_TRUE(can_bind_loopback(port_)) << "the port is closed";
  // These lie outside 1024 to 65535. The server is called directly because the start() helper
  // would replace the port with a good one.
  for (int bad : {0, 80, 1023, 65536, -1}) EXPECT_NE(server_->start({bad, false, ""}), "") << bad;
}

TEST_F(RemoteServerTest, HostilePacketsAndFloodsNeverCrashBlockOrPlay) {
  set_tiles({{"One", "one", {}}, {"Two", "two", {}}});
  start();
  OscClient client(port_);
  // Returns the encoded message as a std::string, so that well-formed messages with bad content
  // can stand in one array with raw broken bytes.
  const auto message = [](const std::string& path, const std::vector<OscValue>& args) {
    const auto b = osc_message_bytes(path, args);
    return std::string(b.begin(), b.end());
  };
  const std::string huge(65000, 'x');
  // The literals with nulls inside need an explicit length, otherwise the string would end at the
  // first null. 65507 bytes is the largest UDP payload over IPv4: 65535 less 20 for the IP header
  // and 8 for the UDP header.
  const std::string hostile[] = {
      "",
      "x",
      std::string(65507, '\xff'),
      message("/vantrel/go", {S(std::string(64000, '7'))}),
      message("/vantrel/connect", {S(std::string(64000, '1'))}),
      message("/vantrel/cue/" + std::string(60000, '2') + "/go", {}),
      message("/vantrel/go", {OscValue{'h', (1LL << 31) + 1, 0.0, {}}}),
      message("/vantrel/go", {OscValue{'d', 0, 2.0, {}}}),
      message("/vantrel/go", {OscValue{'T', 1, 0.0, {}}}),
      message("/vantrel/go", {OscValue{'N', 0, 0.0, {}}}),
      message("/vantrel/volume", {OscValue{'d', 0, INFINITY, {}}}),
      std::string("/vantrel/go\0,i\0\0", 16),                      // a type without its value
      std::string("/vantrel/go\0,b\0\0\x7f\xff\xff\xff", 20),       // a blob longer than the packet
      std::string("#bundle\0\0\0\0\0\0\0\0\1\0\0\0\x10/vantrel/go\0,i\0\0\0\0\0\1", 40),
      std::string("/vantrel/cue/1/go", 17),                         // no padding, no type tags
  };
  for (const std::string& h : hostile) client.send_raw(h);
  turn_for(0.5);
  EXPECT_EQ(live_->current_tile_id(), "");
  EXPECT_TRUE(statuses_.empty()) << "nothing started, nothing said";

  // A burst of 10,000: at most the second's allowance is even read.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // Sent without turning the loop, so the burst meets the server on its own. The pause before it
  // lets the allowance used up by the packets above renew.
  for (int i = 0; i < 10000; ++i) client.send("/vantrel/status");
  int replies = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
  while (std::chrono::steady_clock::now() < until) {
    turn();
    while (auto r = client.receive(1)) replies += r->path == "/vantrel/reply/status";
  }
  EXPECT_GT(replies, 0);
  // Twice the allowance, because the burst and the reading after it can touch two one-second
  // periods.
  EXPECT_LE(replies, 2 * REMOTE_MAX_MESSAGES_PER_SECOND);
  // Still answering afterwards.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // Empties the socket of late status replies, so the counts below see answers to the cue commands
  // and nothing else.
  while (client.receive(1)) {
  }
  // While the loop is held elsewhere, commands queue only a few deep.
  for (int i = 0; i < 10; ++i) client.send("/vantrel/cue/2/go");
  // No turn() runs here, so accepted commands stay in the queue. The refusals must come from the
  // server itself while the loop is held.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int busy = 0;
  while (auto r = client.receive(50)) busy += r->word() == BUSY_WORD;
  // Of the ten commands four are held in the queue, and the other six are answered busy at once.
  EXPECT_EQ(busy, 6);
  int ok = 0;
  const auto drained = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // Stops as soon as the four held commands have reported ok; the two-second limit covers the case
  // where some never do.
  while (std::chrono::steady_clock::now() < drained && ok < 4) {
    turn();
    if (auto r = client.receive(5)) ok += r->word() == "ok";
  }
  EXPECT_EQ(ok, 4);
  EXPECT_EQ(live_->current_tile_id(), "show-1:1");
  client.send("/vantrel/cue/2/go");
  EXPECT_EQ(await(client, "/vantrel/reply/cue/2/go")->word(), "ok") << "room again once they ran";
  turn_until_idle();
}

}  // namespace
}  // namespace vantrel
