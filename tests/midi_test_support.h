#pragma once
// A pad controller of our own on the private JACK server of the test run:
// one client whose port sends presses, one whose port receives the lights.
#include <gtest/gtest.h>
#include <rtmidi/RtMidi.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::testing {

// Points JACK clients of this process at the test run's server; false when
// there is none (run through tools/run-tests).
inline bool use_test_jack_server() {
  const char* name = std::getenv("VANTREL_TEST_JACK_SERVER");
  if (!name || !*name) return false;
  ::setenv("JACK_DEFAULT_SERVER", name, 1);
  ::setenv("JACK_NO_START_SERVER", "1", 1);
  return true;
}

class TestPad {
 public:
  // Ports "<name>:pad out" (presses) and "<name> Lights:pad in" (lights).
  // Each pad of a process is named anew: JACK renames a client whose name
  // an earlier one, still closing, holds, and the port would not be ours.
  explicit TestPad(bool lights = true) : TestPad(next_name(), lights) {}
  TestPad(const std::string& name, bool lights) : name_(name) {
    out_ = std::make_unique<RtMidiOut>(RtMidi::UNIX_JACK, name);
    if (lights) {
      in_ = std::make_unique<RtMidiIn>(RtMidi::UNIX_JACK, name + " Lights");
      in_->ignoreTypes(false, true, true);
      in_->setCallback(
          [](double, std::vector<unsigned char>* message, void* self) {
            auto* pad = static_cast<TestPad*>(self);
            std::lock_guard lock(pad->mutex_);
            pad->received_.push_back({std::chrono::steady_clock::now(), *message});
          },
          this);
    }
    plug();
  }
  ~TestPad() {
    // RtMidi's JACK input, closed with its client while a message is on its
    // way, writes to freed memory: the ports go first, the clients after a
    // cycle.
    unplug();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // The clients before what their threads write into.
    in_.reset();
    out_.reset();
  }
  TestPad(const TestPad&) = delete;
  TestPad& operator=(const TestPad&) = delete;

  // The ports appear; unplug() takes them away as a cable pulled out does.
  void plug() {
    out_->openVirtualPort("pad out");
    if (in_) in_->openVirtualPort("pad in");
  }
  void unplug() {
    out_->closePort();
    if (in_) in_->closePort();
  }
  // The port the program reads: "TestPad3:pad out".
  std::string port() const { return name_ + ":pad out"; }

  void send(std::vector<unsigned char> bytes) { out_->sendMessage(&bytes); }
  void note_on(int note, int velocity = 100, int channel = 0) {
    send({static_cast<unsigned char>(0x90 | channel), static_cast<unsigned char>(note),
          static_cast<unsigned char>(velocity)});
  }
  void cc(int number, int value, int channel = 0) {
    send({static_cast<unsigned char>(0xB0 | channel), static_cast<unsigned char>(number),
          static_cast<unsigned char>(value)});
  }

  struct Received {
    std::chrono::steady_clock::time_point at;
    std::vector<unsigned char> bytes;
  };
  std::vector<Received> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    received_.clear();
  }
  // A predicate for the waits: true once the last light of pad `number` (of
  // the kind of message `expected` is) is `expected`.
  auto lit(int number, std::vector<unsigned char> expected) const {
    return [this, number, expected] { return light_of(number, expected[0] & 0xF0) == expected; };
  }
  // The last light message received for a pad (a note, or a CC button), or empty.
  std::vector<unsigned char> light_of(int note, int status = 0x90) const {
    std::lock_guard lock(mutex_);
    for (auto it = received_.rbegin(); it != received_.rend(); ++it) {
      if (it->bytes.size() == 3 && (it->bytes[0] & 0xF0) == status && it->bytes[1] == note) return it->bytes;
    }
    return {};
  }

 private:
  static std::string next_name() {
    static int count = 0;
    return "TestPad" + std::to_string(++count);
  }
  std::string name_;
  std::unique_ptr<RtMidiOut> out_;
  std::unique_ptr<RtMidiIn> in_;
  mutable std::mutex mutex_;
  std::vector<Received> received_;
};

}  // namespace vantrel::testing
