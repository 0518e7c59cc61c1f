// Paths that are not ordinary files (a FIFO, a device, a folder, links to
// them) go through every opening of audio without blocking the caller, and
// links to a real file keep working as they do for every audio reference.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "audio_support.h"
#include "core/audio/audio_file_gate.h"
#include "core/audio/routed_audio.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

const std::string READ = "Vantrel could not read that audio file. ";
const std::string DECODE = "Vantrel could not decode that audio file. ";
const std::string NOT_ORDINARY = "That path is not an ordinary file.";
const std::string NOT_FOUND = "The file could not be found.";

class AudioFileGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::make_tone_wav(dir_ / "tone.wav", {{0.5, 0.5}}, 44100, 2);
    ASSERT_EQ(::mkfifo((dir_ / "pipe.wav").c_str(), 0600), 0);
    fs::create_directory(dir_ / "folder.wav");
    fs::create_symlink(dir_ / "tone.wav", dir_ / "link to tone.wav");
    fs::create_symlink(dir_ / "pipe.wav", dir_ / "link to pipe.wav");
    fs::create_symlink("/dev/ptmx", dir_ / "link to device.wav");
    fs::create_symlink(dir_ / "gone.wav", dir_ / "dangling.wav");
  }
  void TearDown() override {
    // A blocked reader of the FIFO (the fault this guards against) is let go,
    // so a failing run ends instead of hanging.
    const int writer = ::open((dir_ / "pipe.wav").c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Runs `probe` with a generous guard against a hang; no value when it hung.
  template <typename F>
  std::optional<std::invoke_result_t<F>> bounded(F probe) {
    auto result = std::async(std::launch::async, probe);
    if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      TearDown();
      result.wait();
      return std::nullopt;
    }
    return result.get();
  }

  testing::TempDir dir_;
};

TEST_F(AudioFileGateTest, ProbesAndPlayRefuseWhatIsNotAnOrdinaryFile) {
  struct Case {
    std::string path;
    std::optional<AudioFileRefusal> refusal;
    std::string reason;  // after the probes' leading sentence; "" = accepted
  };
  const std::vector<Case> cases = {
      {path("tone.wav"), std::nullopt, ""},
      {path("link to tone.wav"), std::nullopt, ""},
      {path("pipe.wav"), AudioFileRefusal::not_regular_file, NOT_ORDINARY},
      {path("link to pipe.wav"), AudioFileRefusal::not_regular_file, NOT_ORDINARY},
      {"/dev/ptmx", AudioFileRefusal::not_regular_file, NOT_ORDINARY},
      {path("link to device.wav"), AudioFileRefusal::not_regular_file, NOT_ORDINARY},
      {"/dev/zero", AudioFileRefusal::not_regular_file, NOT_ORDINARY},
      {path("folder.wav"), AudioFileRefusal::not_regular_file, NOT_ORDINARY},
      {path("gone.wav"), AudioFileRefusal::missing, NOT_FOUND},
      {path("dangling.wav"), AudioFileRefusal::missing, NOT_FOUND},
      {path("tone.wav/inside.wav"), AudioFileRefusal::missing, NOT_FOUND},
      {"", AudioFileRefusal::missing, NOT_FOUND},
  };
  RoutedAudioManager engine;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto refusal = bounded([&] { return audio_file_refusal(c.path); });
    ASSERT_TRUE(refusal) << "the gate blocked";
    EXPECT_EQ(*refusal, c.refusal);

    const auto length = bounded([&] { return RoutedAudioManager::get_media_length(c.path); });
    ASSERT_TRUE(length) << "the length probe blocked";
    const auto decoded = bounded([&] { return RoutedAudioManager::validate_media(c.path); });
    ASSERT_TRUE(decoded) << "the full decode blocked";
    if (c.reason.empty()) {
      EXPECT_EQ(length->seconds, 0.5);
      EXPECT_EQ(decoded->seconds, 0.5);
      continue;
    }
    EXPECT_EQ(length->seconds, std::nullopt);
    EXPECT_EQ(length->message, READ + c.reason);
    EXPECT_EQ(decoded->seconds, std::nullopt);
    EXPECT_EQ(decoded->message, DECODE + c.reason);
    if (engine.available()) {
      const auto played = bounded([&] { return engine.play("cue", c.path); });
      ASSERT_TRUE(played) << "play blocked";
      EXPECT_FALSE(played->ok);
      EXPECT_EQ(played->message, "The selected audio file could not be found.");
      EXPECT_FALSE(engine.is_playing());
    }
  }
}

TEST_F(AudioFileGateTest, GatedFileIsTheFileDecodedAndNothingStaysOpen) {
  // Count this process's descriptors before and after many opens, refused
  // and accepted, so neither path leaks one.
  auto open_descriptors = [] {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
  };
  const std::size_t before = open_descriptors();
  for (int i = 0; i < 20; ++i) {
    for (const char* name : {"tone.wav", "pipe.wav", "folder.wav", "gone.wav"}) {
      RoutedAudioManager::get_media_length(path(name));
    }
  }
  // A file that passes and is then not audio: libsndfile's own refusal.
  testing::write_file_bytes(dir_ / "notes.wav", "These are my notes, not audio.\n");
  EXPECT_EQ(RoutedAudioManager::get_media_length(path("notes.wav")).message,
            READ + "Format not recognised.");
  EXPECT_EQ(open_descriptors(), before);

  // The descriptor the gate hands out is the checked file, opened blocking
  // again for the decoder.
  AudioFileDescriptor file = open_audio_file(path("tone.wav"));
  struct stat opened {};
  ASSERT_EQ(::fstat(file.get(), &opened), 0);
  EXPECT_TRUE(S_ISREG(opened.st_mode));
  struct stat named {};
  ASSERT_EQ(::stat(path("link to tone.wav").c_str(), &named), 0);
  EXPECT_EQ(opened.st_ino, named.st_ino);
  EXPECT_EQ(::fcntl(file.get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(file.get(), F_GETFD) & FD_CLOEXEC, 0);
}

}  // namespace
}  // namespace vantrel
