// The peak cache in a real folder: hits, misses after the audio changes,
// hostile entries replaced, and the bound kept oldest first.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>

#include "audio_support.h"
#include "core/storage/peak_cache.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

class PeakCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::make_tone_wav(dir_ / "a.wav", {{1.0, 0.5}});
    testing::make_tone_wav(dir_ / "b.wav", {{1.0, 0.25}});
  }
  fs::path entry_of(const fs::path& audio) const { return cache_.entry_path(*PeakCache::key_for(audio)); }

  TempDir dir_;
  PeakCache cache_{PeakCache::folder_in(dir_.path())};
};

TEST_F(PeakCacheTest, StoredPeaksComeBackUntilTheFileChanges) {
  const fs::path audio = dir_ / "a.wav";
  EXPECT_FALSE(cache_.load(audio));
  const PeaksResult first = cache_.load_or_compute(audio);
  ASSERT_TRUE(first.peaks) << first.message;
  EXPECT_TRUE(fs::is_regular_file(entry_of(audio)));
  EXPECT_EQ(entry_of(audio).parent_path(), dir_ / "cache" / "peaks");
  const auto cached = cache_.load(audio);
  ASSERT_TRUE(cached);
  EXPECT_EQ(*cached, *first.peaks);

  // The same path with other audio (new size and time) is another key.
  const auto old_key = PeakCache::key_for(audio);
  testing::make_tone_wav(dir_ / "c.wav", {{2.0, 0.1}});
  fs::rename(dir_ / "c.wav", audio);
  EXPECT_NE(PeakCache::key_for(audio), old_key);
  EXPECT_FALSE(cache_.load(audio));
  const PeaksResult second = cache_.load_or_compute(audio);
  ASSERT_TRUE(second.peaks);
  EXPECT_NEAR(second.peaks->duration_seconds(), 2.0, 0.01);
  EXPECT_NEAR(second.peaks->max_abs(), 0.1, 0.01);

  // A relative path names the same file as its absolute form.
  const fs::path here = fs::current_path();
  fs::current_path(dir_.path());
  EXPECT_EQ(PeakCache::key_for("a.wav"), PeakCache::key_for(audio));
  fs::current_path(here);
  EXPECT_FALSE(PeakCache::key_for(dir_ / "missing.wav"));
}

TEST_F(PeakCacheTest, HostileEntriesAreRecomputedAndReplaced) {
  const fs::path audio = dir_ / "a.wav";
  const PeaksResult truth = compute_peaks(audio.string());
  ASSERT_TRUE(truth.peaks);
  const std::string good = encode_peaks(*truth.peaks);
  std::string wrong_magic = good;
  wrong_magic[0] = 'X';
  std::string huge_frames = good;
  const std::uint64_t frames = 1ull << 60;
  std::memcpy(huge_frames.data() + 24, &frames, 8);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"wrong magic", wrong_magic}, {"huge frame count", huge_frames}, {"truncated", good.substr(0, good.size() / 2)}};
  const fs::path entry = entry_of(audio);
  fs::create_directories(entry.parent_path());
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    testing::write_file_bytes(entry, bytes);
    const PeaksResult result = cache_.load_or_compute(audio);
    ASSERT_TRUE(result.peaks) << result.message;
    EXPECT_EQ(*result.peaks, *truth.peaks);
    EXPECT_EQ(testing::read_file_bytes(entry), good) << "the entry was replaced";
  }

  // A link or a folder in the entry's place is not followed or read.
  fs::remove(entry);
  testing::write_file_bytes(dir_ / "elsewhere", good);
  fs::create_symlink(dir_ / "elsewhere", entry);
  EXPECT_FALSE(cache_.load(audio));
  EXPECT_TRUE(fs::exists(dir_ / "elsewhere")) << "the link's target is left alone";
  fs::remove(entry);
  fs::create_directory(entry);
  const PeaksResult beside_folder = cache_.load_or_compute(audio);
  EXPECT_TRUE(beside_folder.peaks) << "a folder in the way still gives peaks";
}

TEST_F(PeakCacheTest, BoundDropsTheLeastRecentlyUsedFirst) {
  const std::string one = encode_peaks(*compute_peaks((dir_ / "a.wav").string()).peaks);
  // Room for two entries, not three.
  const PeakCache small(PeakCache::folder_in(dir_.path()), one.size() * 2 + one.size() / 2);
  testing::make_tone_wav(dir_ / "c.wav", {{1.0, 0.1}});
  const auto age = [&](const fs::path& audio, int seconds_ago) {
    fs::last_write_time(small.entry_path(*PeakCache::key_for(audio)),
                        fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
  };
  ASSERT_TRUE(small.load_or_compute(dir_ / "a.wav").peaks);
  age(dir_ / "a.wav", 300);
  ASSERT_TRUE(small.load_or_compute(dir_ / "b.wav").peaks);
  age(dir_ / "b.wav", 200);
  // Using a.wav makes it the most recent; b.wav is then the oldest.
  ASSERT_TRUE(small.load(dir_ / "a.wav"));
  ASSERT_TRUE(small.load_or_compute(dir_ / "c.wav").peaks);
  EXPECT_TRUE(fs::exists(small.entry_path(*PeakCache::key_for(dir_ / "a.wav"))));
  EXPECT_FALSE(fs::exists(small.entry_path(*PeakCache::key_for(dir_ / "b.wav"))));
  EXPECT_TRUE(fs::exists(small.entry_path(*PeakCache::key_for(dir_ / "c.wav"))));

  // Peaks larger than the whole bound are computed but never stored.
  const PeakCache tiny(PeakCache::folder_in(dir_.path()) / "tiny", 100);
  EXPECT_TRUE(tiny.load_or_compute(dir_ / "a.wav").peaks);
  EXPECT_FALSE(fs::exists(tiny.folder()));
}

// Each way a path comes to hold other audio with the same size and time.
TEST_F(PeakCacheTest, OtherAudioOfTheSameSizeAndTimeIsNeverMatched) {
  const auto same_time = [](const fs::path& a, const fs::path& b) {
    fs::last_write_time(b, fs::last_write_time(a));
  };
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path& dir)> prepare;  // the path the tile uses
    std::function<void(const fs::path& dir)> change;
  };
  const std::vector<Case> cases = {
      {"a link swapped to another take",
       [&](const fs::path& dir) {
         same_time(dir / "a.wav", dir / "b.wav");
         fs::create_symlink(dir / "a.wav", dir / "take.wav");
         return dir / "take.wav";
       },
       [](const fs::path& dir) {
         fs::create_symlink(dir / "b.wav", dir / "next.wav");
         fs::rename(dir / "next.wav", dir / "take.wav");
       }},
      {"an in-place edit with its time put back",
       [](const fs::path& dir) { return dir / "a.wav"; },
       [](const fs::path& dir) {
         const auto when = fs::last_write_time(dir / "a.wav");
         const std::string other = testing::read_file_bytes(dir / "b.wav");
         std::ofstream out(dir / "a.wav", std::ios::binary | std::ios::in | std::ios::out);
         out.write(other.data(), static_cast<std::streamsize>(other.size()));
         out.close();
         fs::last_write_time(dir / "a.wav", when);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    testing::make_tone_wav(dir / "a.wav", {{1.0, 0.5}});
    testing::make_tone_wav(dir / "b.wav", {{1.0, 0.25}});
    ASSERT_EQ(fs::file_size(dir / "a.wav"), fs::file_size(dir / "b.wav"));
    const PeakCache cache(PeakCache::folder_in(dir.path()));
    const fs::path audio = c.prepare(dir.path());
    const PeaksResult before = cache.load_or_compute(audio);
    ASSERT_TRUE(before.peaks) << before.message;
    EXPECT_NEAR(before.peaks->max_abs(), 0.5, 0.01);
    c.change(dir.path());
    ASSERT_EQ(fs::file_size(audio), fs::file_size(dir / "b.wav"));
    EXPECT_FALSE(cache.load(audio)) << "the old peaks must not match";
    const PeaksResult after = cache.load_or_compute(audio);
    ASSERT_TRUE(after.peaks) << after.message;
    EXPECT_NEAR(after.peaks->max_abs(), 0.25, 0.01);
  }
}

// The file is saved again while its peaks are read (after the first block):
// what is shown and stored is the new audio, never the old or a mixture.
TEST_F(PeakCacheTest, AFileSavedAgainWhileReadIsReadAgain) {
  struct Case {
    const char* name;
    bool in_place;
  };
  for (const Case c : {Case{"saved by a rename", false}, Case{"saved in place", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    testing::make_tone_wav(dir / "a.wav", {{1.0, 0.5}});
    testing::make_tone_wav(dir / "b.wav", {{1.0, 0.25}});
    const PeaksResult truth = compute_peaks((dir / "b.wav").string());
    ASSERT_TRUE(truth.peaks);
    const fs::path audio = dir / "a.wav";
    const PeakCache cache(PeakCache::folder_in(dir.path()));
    int blocks = 0;
    const auto save_again = [&] {
      if (++blocks != 2) return false;
      if (c.in_place) {
        const std::string other = testing::read_file_bytes(dir / "b.wav");
        std::ofstream out(audio, std::ios::binary | std::ios::in | std::ios::out);
        out.write(other.data(), static_cast<std::streamsize>(other.size()));
      } else {
        fs::copy_file(dir / "b.wav", dir / "saved.wav");
        fs::rename(dir / "saved.wav", audio);
      }
      return false;
    };
    const PeaksResult result = cache.load_or_compute(audio, save_again);
    ASSERT_GE(blocks, 2) << "the file was not saved during the read";
    ASSERT_TRUE(result.peaks) << result.message;
    EXPECT_EQ(*result.peaks, *truth.peaks);
    const auto stored = cache.load(audio);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, *truth.peaks);
  }
}

// Each clip's loudness sits beside the file's peaks under the same key: a
// new clip is measured without reading the peaks again, and other audio at
// the path matches neither.
TEST_F(PeakCacheTest, ClipLoudnessIsCachedBesideThePeaks) {
  const fs::path audio = dir_ / "a.wav";
  const ClipSpan whole{};
  const ClipSpan tail{0.5, std::nullopt};
  EXPECT_FALSE(cache_.load_loudness(audio, whole));
  const PeaksResult first = cache_.load_or_compute(audio, {}, whole);
  ASSERT_TRUE(first.peaks && first.loudness) << first.message;
  const auto key = *PeakCache::key_for(audio);
  EXPECT_EQ(cache_.loudness_entry_path(key, whole).parent_path(), cache_.folder());
  EXPECT_EQ(cache_.load_loudness(audio, whole), first.loudness);
  EXPECT_FALSE(cache_.load_loudness(audio, tail)) << "another clip is another entry";

  // The peaks entry is not rewritten for a new clip.
  const auto peaks_written = fs::last_write_time(entry_of(audio));
  const PeaksResult second = cache_.load_or_compute(audio, {}, tail);
  ASSERT_TRUE(second.peaks && second.loudness) << second.message;
  EXPECT_EQ(*second.peaks, *first.peaks);
  EXPECT_EQ(cache_.load_loudness(audio, tail), second.loudness);
  EXPECT_GE(fs::last_write_time(entry_of(audio)), peaks_written);
  EXPECT_EQ(testing::read_file_bytes(entry_of(audio)), encode_peaks(*first.peaks));

  // Other audio at the same path: the old loudness is not matched.
  testing::make_tone_wav(dir_ / "c.wav", {{1.0, 0.1}});
  fs::rename(dir_ / "c.wav", audio);
  EXPECT_FALSE(cache_.load_loudness(audio, whole));
  const PeaksResult third = cache_.load_or_compute(audio, {}, whole);
  ASSERT_TRUE(third.loudness);
  EXPECT_LT(third.loudness->integrated_lufs, first.loudness->integrated_lufs - 10.0);
}

}  // namespace
}  // namespace vantrel
