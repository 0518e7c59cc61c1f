// The waveform in the tile editor, on real files made by sox: peaks read on
// a worker through the real cache and drawn in the clip selector (checked on
// the painted pixels), zooming and scrolling with real wheel and mouse
// events, and closing the editor while a long file is still being read.
#include <gtest/gtest.h>

#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QWheelEvent>

#include <atomic>
#include <memory>

#include "audio_support.h"
#include "core/audio/routed_audio.h"
#include "core/storage/peak_cache.h"
#include "test_app_support.h"
#include "tile_editor_host.h"
#include "tone_files.h"
#include "ui/dialogs/clip_range_selector.h"
#include "ui/dialogs/tile_edit_dialog.h"
#include "ui/theme.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

class TileWaveformTest : public testing::TileEditorHostTest {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // One second of full-scale tone, then one second of silence.
    testing::make_tone_wav(*dir_ / "tone-then-silence.wav", {{1.0, 1.0, 440.0}, {1.0, 0.0}}, 44100, 2);
    testing::write_file_bytes(*dir_ / "not-audio.wav", "RIFF and nothing else");
    // An hour of 44.1 kHz stereo whose samples are a hole in the file.
    testing::make_sparse_wav(*dir_ / "hour.wav", 44100u * 4u * 3600u);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string path(const std::string& name) { return (*dir_ / name).string(); }

  // The program's own length probe and peak cache over a throw-away folder.
  TileEditOptions options(const std::string& file) {
    TileEditOptions o;
    o.tile.file_path = file;
    o.tile_options = {{0, "Tile 1 - Cue"}};
    o.duration_callback = [](const std::string& p) -> MediaLength {
      const MediaProbeResult r = RoutedAudioManager::get_media_length(p);
      return {r.seconds, r.message};
    };
    o.peaks_callback = [this](const std::string& reference, const std::function<bool()>& cancelled) {
      ++peak_runs_;
      PeaksResult result = cache_.load_or_compute(reference, cancelled);
      if (result.cancelled) ++cancelled_runs_;
      return result;
    };
    return o;
  }

  static bool wait_for_waveform(ClipRangeSelector* selector) {
    return QTest::qWaitFor([&] { return selector->waveform_state() != ClipRangeSelector::Waveform::reading; }, 30000);
  }

  static TempDir* dir_;
  TempDir cache_dir_;
  PeakCache cache_{PeakCache::folder_in(cache_dir_.path())};
  std::atomic<int> peak_runs_{0};
  std::atomic<int> cancelled_runs_{0};
};
TempDir* TileWaveformTest::dir_ = nullptr;

// Pixels of the waveform's colours in one column of the track.
int coloured_rows(const QImage& image, int x, const QColor& colour) {
  int count = 0;
  for (int y = ClipRangeSelector::TRACK_TOP + 1; y < ClipRangeSelector::TRACK_BOTTOM; ++y) {
    if (image.pixelColor(x, y).rgb() == colour.rgb()) ++count;
  }
  return count;
}

TEST_F(TileWaveformTest, EditorDrawsTheFilesWaveformOnceItsPeaksArrive) {
  auto dialog = open(options(path("tone-then-silence.wav")));
  ClipRangeSelector* selector = dialog->selector();
  ASSERT_TRUE(wait_for_waveform(selector));
  ASSERT_EQ(selector->waveform_state(), ClipRangeSelector::Waveform::ready);
  ASSERT_TRUE(selector->peaks());
  EXPECT_EQ(selector->peaks()->frames, 2 * 44100);
  EXPECT_TRUE(fs::exists(cache_.entry_path(*PeakCache::key_for(path("tone-then-silence.wav")))));

  // Select the second half only: the tone is drawn dimmed, full height; the
  // silence is a thin accent line.
  dialog->start_entry()->setText(QStringLiteral("00:01"));
  QTest::qWait(20);
  // In logical pixels whatever the screen's scale (nearest pixel keeps colours exact).
  const QImage image =
      selector->canvas()->grab().toImage().scaled(selector->canvas()->size(), Qt::IgnoreAspectRatio,
                                                  Qt::FastTransformation);
  const int tone_x = selector->seconds_to_x(0.5);
  const int silence_x = selector->seconds_to_x(1.5);
  const QColor accent = theme_color("accent");
  EXPECT_EQ(coloured_rows(image, tone_x, accent), 0) << "outside the segment nothing is in the accent colour";
  // The tone's column spans its level: about 2 x level x 14 px of the 28 px.
  const int middle = (ClipRangeSelector::TRACK_TOP + ClipRangeSelector::TRACK_BOTTOM) / 2;
  const QColor dimmed = image.pixelColor(tone_x, middle);
  EXPECT_NE(dimmed.rgb(), image.pixelColor(silence_x + 5, ClipRangeSelector::TRACK_TOP + 3).rgb());
  // Drawn scaled to the file's peak: the tone, the file's loudest part, spans the lane.
  EXPECT_NEAR(coloured_rows(image, tone_x, dimmed),
              28 * std::min(1.0, selector->peaks()->max_abs() * selector->wave_gain()), 2.5)
      << "the tone spans its level";
  EXPECT_GE(coloured_rows(image, silence_x, accent), 1);
  EXPECT_LE(coloured_rows(image, silence_x, accent), 2) << "silence is a line";

  // Opening the same file again takes the cached peaks.
  dialog.reset();
  auto again = open(options(path("tone-then-silence.wav")));
  ASSERT_TRUE(wait_for_waveform(again->selector()));
  EXPECT_EQ(again->selector()->waveform_state(), ClipRangeSelector::Waveform::ready);
}

TEST_F(TileWaveformTest, ReadingAndUndecodableFilesKeepTheBarsAndSaySo) {
  // A length the header promises, samples that are not there: the header
  // probe passes, the decode does not.
  testing::truncate_copy(path("tone-then-silence.wav"), path("cut.wav"),
                         fs::file_size(path("tone-then-silence.wav")) / 2);
  auto dialog = open(options(path("cut.wav")));
  ASSERT_TRUE(dialog->media_duration_seconds());
  ASSERT_TRUE(wait_for_waveform(dialog->selector()));
  EXPECT_EQ(dialog->selector()->waveform_state(), ClipRangeSelector::Waveform::failed);
  EXPECT_FALSE(dialog->selector()->peaks());

  // A file the length probe refuses never starts a peak run.
  const int runs = peak_runs_;
  auto refused = open(options(path("not-audio.wav")));
  EXPECT_FALSE(refused->media_duration_seconds());
  EXPECT_EQ(refused->selector()->waveform_state(), ClipRangeSelector::Waveform::none);
  EXPECT_FALSE(refused->peaks_running());
  EXPECT_EQ(peak_runs_, runs);
}

TEST_F(TileWaveformTest, ClosingTheEditorStopsALongPeakRunAtOnce) {
  for (const char* how : {"cancel", "clear file", "other file"}) {
    SCOPED_TRACE(how);
    const int cancelled_before = cancelled_runs_;
    auto dialog = open(options(path("hour.wav")));
    ASSERT_TRUE(dialog->peaks_running());
    EXPECT_EQ(dialog->selector()->waveform_state(), ClipRangeSelector::Waveform::reading);
    QTest::qWait(50);  // well into the hour
    if (std::string(how) == "cancel") {
      dialog->cancel_button()->click();
    } else if (std::string(how) == "clear file") {
      dialog->clear_button()->click();
    } else {
      dialog->_set_audio_file(path("tone-then-silence.wav"));
    }
    // cancel() waits for the worker: it has already left.
    EXPECT_EQ(cancelled_runs_, cancelled_before + 1);
    if (std::string(how) == "other file") {
      ASSERT_TRUE(wait_for_waveform(dialog->selector()));
      EXPECT_EQ(dialog->selector()->peaks()->frames, 2 * 44100) << "the new file's peaks, not the hour's";
    } else {
      EXPECT_FALSE(dialog->peaks_running());
    }
  }
  EXPECT_FALSE(fs::exists(cache_.entry_path(*PeakCache::key_for(path("hour.wav"))))) << "no partial peaks cached";
}

// ------------------------------------------------------------ zoom & scroll

class SelectorZoomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::test_app();
    host_ = std::make_unique<QWidget>();
    selector_ = new ClipRangeSelector(host_.get(), [this](double start, std::optional<double> end) {
      changes_.emplace_back(start, end);
    });
    selector_->setGeometry(0, 0, 636, 120);
    host_->resize(636, 120);
    host_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(host_.get()));
    selector_->set_duration(600.0);
    selector_->set_range(100.0, 200.0);
  }
  QWidget* canvas() const { return selector_->canvas(); }
  void wheel(int x, int delta) {
    QWheelEvent event(QPointF(x, 40), canvas()->mapToGlobal(QPointF(x, 40)), QPoint(), QPoint(0, delta),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(canvas(), &event);
  }
  void drag(int from, int to) {
    QTest::mousePress(canvas(), Qt::LeftButton, {}, QPoint(from, 40));
    QMouseEvent event(QEvent::MouseMove, QPointF(to, 40), canvas()->mapToGlobal(QPointF(to, 40)), Qt::NoButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(canvas(), &event);
    QTest::mouseRelease(canvas(), Qt::LeftButton, {}, QPoint(to, 40));
  }
  double pixels() const { return selector_->track_right() - ClipRangeSelector::TRACK_LEFT; }

  std::unique_ptr<QWidget> host_;
  ClipRangeSelector* selector_ = nullptr;
  std::vector<std::pair<double, std::optional<double>>> changes_;
};

TEST_F(SelectorZoomTest, WheelZoomsAroundThePointerDownToTenMillisecondsAPixel) {
  const int x = selector_->seconds_to_x(150.0);
  const double under_pointer = selector_->view_start() + selector_->view_span() * (x - 18) / pixels();
  wheel(x, 120);
  ASSERT_TRUE(selector_->zoomed());
  EXPECT_NEAR(selector_->view_span(), 600.0 * 0.8, 1e-9);
  EXPECT_NEAR(selector_->view_start() + selector_->view_span() * (x - 18) / pixels(), under_pointer, 1e-6)
      << "the time under the pointer stays under it";
  for (int i = 0; i < 100; ++i) wheel(x, 120);
  EXPECT_NEAR(selector_->view_span() / pixels(), ClipRangeSelector::MIN_SECONDS_PER_PIXEL, 1e-9);
  EXPECT_NEAR(selector_->view_start() + selector_->view_span() * (x - 18) / pixels(), under_pointer, 0.01);
  // Zoomed in, a handle moves in milliseconds rather than tenths.
  const double step = selector_->x_to_seconds(x + 1) - selector_->x_to_seconds(x);
  EXPECT_NEAR(step, 0.01, 0.0015);
  for (int i = 0; i < 100; ++i) wheel(x, -120);
  EXPECT_FALSE(selector_->zoomed());
  EXPECT_EQ(selector_->view_start(), 0.0);
  EXPECT_TRUE(changes_.empty()) << "zooming moves no handle";
}

TEST_F(SelectorZoomTest, DraggingTheBackgroundScrollsWhileHandlesStillDrag) {
  wheel(selector_->seconds_to_x(150.0), 1200);  // ten steps in
  ASSERT_TRUE(selector_->zoomed());
  const double span = selector_->view_span();
  const double before = selector_->view_start();
  // Away from both handles: the view follows the pointer, the range stays.
  const int far = ClipRangeSelector::TRACK_LEFT + 10;
  ASSERT_GT(std::abs(far - selector_->seconds_to_x(100.0)), ClipRangeSelector::HANDLE_GRAB_PIXELS);
  drag(far + 100, far);
  EXPECT_NEAR(selector_->view_start(), before + 100 * span / pixels(), 1e-6);
  EXPECT_TRUE(changes_.empty());
  EXPECT_EQ(selector_->start_seconds(), 100.0);
  // Scrolling stops at the file's ends.
  drag(far, far + 5000);
  EXPECT_EQ(selector_->view_start(), 0.0);

  // A handle in view still drags as before, and reports where it went.
  selector_->set_range(selector_->view_start() + span / 4, 200.0);
  const int start_x = selector_->seconds_to_x(selector_->start_seconds());
  drag(start_x, start_x + 40);
  ASSERT_FALSE(changes_.empty());
  EXPECT_NEAR(changes_.back().first, selector_->x_to_seconds(start_x + 40), 1e-9);
  EXPECT_EQ(changes_.back().second, 200.0);
  // Unzoomed, a press anywhere takes the nearer handle, as always.
  selector_->reset_zoom();
  changes_.clear();
  QTest::mousePress(canvas(), Qt::LeftButton, {}, QPoint(ClipRangeSelector::TRACK_LEFT, 40));
  QTest::mouseRelease(canvas(), Qt::LeftButton, {}, QPoint(ClipRangeSelector::TRACK_LEFT, 40));
  ASSERT_EQ(changes_.size(), 1u);
  EXPECT_EQ(changes_.back().first, 0.0);
}

}  // namespace
}  // namespace vantrel
