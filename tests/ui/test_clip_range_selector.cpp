// The clip range selector driven by real mouse events on the offscreen
// platform: which handle a press takes, the 0.1 s limits, the empty end near
// the file's end, the 320 px drawing width and the clamping of pushed values.
#include <gtest/gtest.h>

#include "core/audio/peaks.h"
#include "ui/theme.h"

#include <QLabel>
#include <QTest>

#include <memory>
#include <vector>

#include "test_app_support.h"
#include "ui/dialogs/clip_range_selector.h"
#include "ui/qt_text.h"

namespace vantrel {
namespace {

// One report from the selector's callback. An empty end means that the cue runs to the end of the
// file. The fixture collects these in order, so a test can check the last report as well as
// whether there was one at all.
struct Change {
  double start;
  std::optional<double> end;
  bool operator==(const Change&) const = default;
};

// Shows a selector in a host window and drives it through its canvas. Tests take pixel positions
// from seconds_to_x() instead of fixed numbers, so they do not depend on the exact width of the
// track.
class ClipRangeSelectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::test_app();
    host_ = std::make_unique<QWidget>();
    // Owned by host_ as its Qt parent, so the raw pointer is valid as long as host_ lives and must
    // not be deleted here.
    selector_ = new ClipRangeSelector(host_.get(), [this](double start, std::optional<double> end) {
      changes_.push_back({start, end});
    });
    selector_->setGeometry(0, 0, 636, 120);
    host_->resize(636, 120);
    host_->show();
    // Pixel positions only make sense once the canvas has its final size, so the tests wait for
    // the window to be exposed.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(host_.get()));
  }

  // The handles live on this child widget, so events go to it directly and x is measured in its
  // coordinates.
  QWidget* canvas() const { return selector_->canvas(); }
  void press(int x) { QTest::mousePress(canvas(), Qt::LeftButton, {}, QPoint(x, 40)); }
  void move(int x) {
    // QTest::mouseMove sends no button state; a real drag does.
    QMouseEvent event(QEvent::MouseMove, QPointF(x, 40), canvas()->mapToGlobal(QPointF(x, 40)),
                      Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(canvas(), &event);
  }
  void release(int x) { QTest::mouseRelease(canvas(), Qt::LeftButton, {}, QPoint(x, 40)); }

  std::unique_ptr<QWidget> host_;
  ClipRangeSelector* selector_ = nullptr;
  std::vector<Change> changes_;
};

TEST_F(ClipRangeSelectorTest, WithoutALengthPressesDoNothing) {
  // No set_duration() has been called, so there is no scale to turn a pixel into seconds.
  press(300);
  release(300);
  EXPECT_TRUE(changes_.empty());
  EXPECT_EQ(selector_->start_seconds(), 0.0);
  EXPECT_EQ(to_std_string(selector_->hint_label()->text()),
            ClipRangeSelector::IDLE_HINT);
  selector_->clear();
  EXPECT_EQ(to_std_string(selector_->hint_label()->text()),
            "Choose an audio file to enable the visual cue selector.");
}

TEST_F(ClipRangeSelectorTest, APressTakesTheNearerHandleAndTiesGoToTheStart) {
  selector_->set_duration(100.0);
  selector_->set_range(20.0, 60.0);
  const int start_x = selector_->seconds_to_x(20.0);
  const int end_x = selector_->seconds_to_x(60.0);
  // An even gap puts the midpoint on a whole pixel. With an odd one the division would round
  // towards the start and no real tie would be tested.
  ASSERT_EQ((end_x - start_x) % 2, 0);
  press((start_x + end_x) / 2);
  EXPECT_EQ(selector_->active_handle(), "start");
  release((start_x + end_x) / 2);
  EXPECT_EQ(selector_->active_handle(), "");
  EXPECT_NEAR(selector_->start_seconds(), 40.0, 1e-9);  // the taken handle jumped to the pointer
  // The press above moved the start to 40 s, so the range is restored before the other side is
  // tried.
  selector_->set_range(20.0, 60.0);
  // One pixel right of the middle is already closer to the end handle.
  press((start_x + end_x) / 2 + 1);
  EXPECT_EQ(selector_->active_handle(), "end");
  release((start_x + end_x) / 2 + 1);

  // Both handles on one pixel: every press takes the start.
  selector_->set_range(50.0, 50.05);
  // The whole 100 s fit in fewer than 636 pixels, so the short gap between the handles is less
  // than one pixel.
  ASSERT_EQ(selector_->seconds_to_x(selector_->start_seconds()),
            selector_->seconds_to_x(selector_->resolved_end()));
  press(selector_->track_right());
  EXPECT_EQ(selector_->active_handle(), "start");
}

TEST_F(ClipRangeSelectorTest, HandlesKeepATenthOfASecondApartAndReportEveryMove) {
  selector_->set_duration(100.0);
  selector_->set_range(10.0, 20.0);
  const int start_x = selector_->seconds_to_x(10.0);
  press(start_x);
  move(selector_->track_right());  // far past the end handle
  // The start stops 0.1 s before the end, 20.0 - 0.1 = 19.9, and does not push the end along.
  EXPECT_NEAR(selector_->start_seconds(), 19.9, 1e-9);
  release(selector_->track_right());
  ASSERT_FALSE(changes_.empty());
  EXPECT_NEAR(changes_.back().start, 19.9, 1e-9);
  EXPECT_EQ(changes_.back().end, 20.0);
  const std::size_t moves = changes_.size();
  release(0);
  EXPECT_EQ(changes_.size(), moves);  // release alone reports nothing

  selector_->set_range(10.0, 20.0);
  press(selector_->seconds_to_x(20.0));
  move(ClipRangeSelector::TRACK_LEFT);  // far before the start handle
  release(ClipRangeSelector::TRACK_LEFT);
  // The mirror case: the end stops at 10.0 + 0.1 = 10.1 and the start stays where it was.
  EXPECT_NEAR(*selector_->end_seconds(), 10.1, 1e-9);
  EXPECT_EQ(selector_->start_seconds(), 10.0);
}

TEST_F(ClipRangeSelectorTest, EndDraggedNearTheFileEndBecomesEmpty) {
  selector_->set_duration(100.0);
  selector_->set_range(0.0, 50.0);
  press(selector_->seconds_to_x(50.0));
  move(selector_->track_right() + 5);  // past the end of the track
  release(selector_->track_right() + 5);
  ASSERT_FALSE(changes_.empty());
  EXPECT_EQ(changes_.back().end, std::nullopt);
  EXPECT_EQ(selector_->end_seconds(), std::nullopt);
  // resolved_end() puts the file's length in place of an empty end, here 100 s, which is shown as
  // 01:40.
  EXPECT_EQ(selector_->resolved_end(), 100.0);
  EXPECT_EQ(format_selector_time(selector_->resolved_end()), "01:40");
}

TEST_F(ClipRangeSelectorTest, PushedValuesAreClampedWithoutReporting) {
  selector_->set_duration(0.05);
  // A length below the minimum handle gap is raised to 0.1 s.
  EXPECT_EQ(selector_->duration_seconds(), 0.1);

  selector_->set_duration(10.0);
  selector_->set_range(10.0, 5.0);
  // The start is limited first, to 10.0 - 0.1 = 9.9. The end of 5.0 then lies before it and is
  // raised to 10.0.
  EXPECT_NEAR(selector_->start_seconds(), 9.9, 1e-9);
  EXPECT_EQ(selector_->end_seconds(), 10.0);
  selector_->set_range(3.0, 3.0);
  EXPECT_NEAR(*selector_->end_seconds(), 3.1, 1e-9);
  selector_->set_range(-4.0, 25.0);
  EXPECT_EQ(selector_->start_seconds(), 0.0);
  // A pushed end at the file's end stays a number, unlike an end dragged there, which becomes
  // empty.
  EXPECT_EQ(selector_->end_seconds(), 10.0);

  selector_->set_playhead(42.0, true);
  EXPECT_EQ(selector_->playhead_seconds(), 10.0);
  EXPECT_EQ(selector_->seconds_to_x(*selector_->playhead_seconds()), selector_->track_right());
  EXPECT_EQ(to_std_string(selector_->hint_label()->text()),
            "Preview paused. Drag the handles to fine-tune the cue segment.");
  selector_->set_playhead(4.0, false);
  EXPECT_EQ(to_std_string(selector_->hint_label()->text()),
            "The playhead shows the live preview position while the cue is playing.");
  // Removing the playhead also clears the paused flag.
  selector_->set_playhead(std::nullopt);
  EXPECT_FALSE(selector_->playhead_paused());
  // Covers all the calls above: pushed values are never reported, so an owner can push from inside
  // its own callback without being called again.
  EXPECT_TRUE(changes_.empty());
}

TEST_F(ClipRangeSelectorTest, NarrowCanvasIsLaidOutAsIfItWere320Wide) {
  selector_->set_duration(60.0);
  selector_->setGeometry(0, 0, 200, 120);
  // Gives the layout time to hand the new width down to the canvas.
  QTest::qWait(10);
  ASSERT_LT(canvas()->width(), 320);
  EXPECT_EQ(selector_->drawing_width(), 320);
  // The track keeps 18 pixels free on both sides: 320 - 18 = 302.
  EXPECT_EQ(selector_->track_right(), 302);
  EXPECT_EQ(selector_->seconds_to_x(60.0), 302);
  // Half of the track's 302 - 18 = 284 pixels is 142, counted from its left edge at 18. The line
  // below goes the other way, from pixel 160 back to 30 s.
  EXPECT_EQ(selector_->seconds_to_x(30.0), 18 + 142);
  EXPECT_NEAR(selector_->x_to_seconds(160), 30.0, 1e-9);
  // Drawing at this size must not fail.
  EXPECT_FALSE(canvas()->grab().isNull());
}

// A quiet file (peaks of 0.05, about -26 dBFS) is drawn to the lane's full
// height and the lane says so; zoomed, the lane names the part it shows; the
// end time at the lane's right edge is drawn whole.
TEST_F(ClipRangeSelectorTest, QuietFilesFillTheLaneAndTheCaptionSaysWhatIsShown) {
  selector_->set_duration(8.0);
  auto peaks = std::make_shared<WaveformPeaks>();
  peaks->channels = 1;
  peaks->sample_rate = 44100;
  peaks->frames = 8 * 44100;
  // peak_count() needs the frame count, so that is set first. Each peak adds two values, the
  // lowest and then the highest sample.
  for (std::int64_t p = 0; p < peaks->peak_count(); ++p) {
    peaks->values.push_back(-0.05f);
    peaks->values.push_back(0.05f);
  }
  selector_->set_peaks(peaks);
  // The gain brings the loudest peak to full height: 1 / 0.05 = 20. The level is 20 * log10(0.05),
  // about -26.02 dBFS.
  EXPECT_NEAR(selector_->wave_gain(), 20.0, 1e-6);
  ASSERT_TRUE(selector_->peak_dbfs());
  EXPECT_NEAR(*selector_->peak_dbfs(), -26.02, 0.01);
  EXPECT_EQ(to_std_string(selector_->caption()), "Height scaled to the file's peak (\u221226.0 dBFS)");
  // Drawn: the accent reaches within a few pixels of the lane's top.
  const QImage image = canvas()->grab().toImage();
  const int x = (ClipRangeSelector::TRACK_LEFT + selector_->track_right()) / 2;
  // Starts at the bottom, so if no accent pixel is found the check below fails instead of passing
  // by accident.
  int highest = ClipRangeSelector::TRACK_BOTTOM;
  for (int y = ClipRangeSelector::TRACK_TOP; y < ClipRangeSelector::TRACK_BOTTOM; ++y) {
    if (image.pixelColor(x, y) == theme_color("accent")) {
      highest = y;
      break;
    }
  }
  EXPECT_LE(highest, ClipRangeSelector::TRACK_TOP + 4) << "a quiet file is drawn as a thin line";
  EXPECT_NE(selector_->hint_label()->text().indexOf("wheel"), -1) << "the hint says the wheel zooms";

  // Zooms in around the middle of the file. The caption then names the visible part, of which only
  // the opening word and the total of 8 s are checked.
  selector_->zoom_at(selector_->seconds_to_x(4.0), 3);
  ASSERT_TRUE(selector_->zoomed());
  const std::string caption = to_std_string(selector_->caption());
  EXPECT_EQ(caption.rfind("Showing ", 0), 0u) << caption;
  EXPECT_NE(caption.find(" of 00:08"), std::string::npos) << caption;

  // A silent file keeps the plain scale and says nothing about it.
  auto silent = std::make_shared<WaveformPeaks>(*peaks);
  // Changes a copy, because the selector still holds the first peaks. All values at zero would
  // otherwise mean a division by zero for the gain, so it stays at 1.
  std::fill(silent->values.begin(), silent->values.end(), 0.0f);
  // While zoomed, the caption would name the visible part and could not be empty.
  selector_->reset_zoom();
  selector_->set_peaks(silent);
  EXPECT_EQ(selector_->wave_gain(), 1.0);
  EXPECT_TRUE(selector_->caption().isEmpty());
}

TEST(SelectorTimeFormat, WholeSecondsCutTenthsPadded) {
  // 83.5 s is one minute and 23.5 s, so 01:23.5. 3723.25 s is an hour, two minutes and 3.25 s, so
  // 1:02:03.2. Hours appear from 3600 s on and are not padded, while minutes and seconds are;
  // whole seconds show no tenth.
  const std::pair<double, const char*> cases[] = {
      {5.0, "00:05"},   {4.97, "00:04"},       {83.5, "01:23.5"}, {5.3, "00:05.3"},
      {3723.25, "1:02:03.2"}, {0.0, "00:00"}, {3600.0, "1:00:00"}, {59.5, "00:59.5"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(format_selector_time(seconds), text) << seconds;
}

}  // namespace
}  // namespace vantrel
