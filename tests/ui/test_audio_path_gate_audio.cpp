// A cue path that names a FIFO, a device or a folder (a hand-edited or
// imported project, a drop, the editor's "All Files" filter) never stops the
// window: the tile editor, the tile's state, play, preview and drops all
// refuse it with the usual sentences while the event loop keeps running.
#include <gtest/gtest.h>

#include <QLabel>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "audio_support.h"
#include "core/audio/audio_outputs.h"
#include "core/audio/routed_audio.h"
#include "core/model/json_io.h"
#include "core/storage/project_manager.h"
#include "shipped_window_support.h"
#include "ui/app/vantrel_app.h"
#include "ui/components/audio_tile_widget.h"
#include "ui/dialogs/tile_edit_dialog.h"
#include "ui/dnd.h"
#include "ui/screens/project_editor_screen.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing::ModalScript;

// Lets a blocked reader of the FIFO go after a generous wait, so a run that
// hits the fault fails instead of hanging.
class FifoWatchdog {
 public:
  explicit FifoWatchdog(fs::path fifo) : fifo_(std::move(fifo)), thread_([this] { run(); }) {}
  // Ends the watch and waits for the thread. run() looks at done_ every 20 ms, so a test that
  // finishes in time is held up only briefly. The join is required, because destroying a joinable
  // std::thread terminates the program.
  ~FifoWatchdog() {
    done_ = true;
    thread_.join();
  }
  bool fired() const { return fired_; }

 private:
  void run() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done_ && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (done_) return;
    // Set before the open below, so the thread that the open releases already finds fired() true.
    fired_ = true;
    // Opening the write end completes a reader's blocked open, and closing it again gives that
    // reader end of file. O_NONBLOCK makes the open fail when nobody is reading; without it this
    // thread would block itself and the destructor's join would hang.
    const int writer = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
  }
  fs::path fifo_;
  std::atomic<bool> done_{false};
  std::atomic<bool> fired_{false};
  // Must stay the last member: members are initialised in declaration order, and run() uses the
  // path and both flags as soon as the thread starts.
  std::thread thread_;
};

class AudioPathGateTest : public testing::ShippedWindowTest {
 protected:
  void SetUp() override {
    // Nothing ever writes to this pipe, so a plain blocking open for reading would wait until the
    // watchdog steps in.
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    fs::create_symlink("/dev/ptmx", files_ / "device.wav");
    fs::create_directory(files_ / "folder.wav");
    fs::create_symlink(fifo_, files_ / "link to pipe.mp3");
    testing::make_tone_wav(files_ / "tone.wav", {{1.0, 0.5, 440.0}}, 44100, 2);
    fs::create_symlink(files_ / "tone.wav", files_ / "link to tone.wav");

    start_on_virtual_output("preview_output_id", "operator_phones");
    // A fatal assertion inside the helper only leaves the helper, so SetUp has to stop by itself
    // before it uses app_.
    if (HasFatalFailure()) return;
    const Project made = app_->project_manager->create_project("Gate", 6, "");
    Project project = made;
    const fs::path paths[] = {fifo_, files_ / "device.wav", files_ / "folder.wav",
                              files_ / "link to pipe.mp3", files_ / "link to tone.wav"};
    // The paths go straight into the model, past any picker or drop check, as in a hand-edited
    // project. Tiles 0 to 3 are refused and tile 4 is the playable link.
    for (int i = 0; i < 5; ++i) project.tiles[i].file_path = paths[i].string();
    app_->project_manager->save_project(project, true);
    app_->open_project(made.project_id);
  }
  testing::TempDir files_;
  fs::path fifo_ = files_ / "pipe.wav";
};

TEST_F(AudioPathGateTest, TileEditorOnAPipeKeepsTheEventLoopBeating) {
  FifoWatchdog watchdog(fifo_);
  int beats = 0;
  // The timer only fires while the event loop runs, so a growing count shows that the window is
  // alive.
  QTimer heartbeat;
  QObject::connect(&heartbeat, &QTimer::timeout, [&] { ++beats; });
  heartbeat.start(10);

  ModalScript script;
  int beats_while_open = 0;
  std::string badge;
  // Starts with a value, so the final comparison with nullopt also proves that the script step ran
  // and overwrote it.
  std::optional<double> duration = 0.0;
  script.then([&](QWidget* widget) {
    auto* editor = qobject_cast<TileEditDialog*>(widget);
    ASSERT_NE(editor, nullptr);
    badge = to_std_string(editor->duration_badge()->text());
    duration = editor->media_duration_seconds();
    const int before = beats;
    // Five more beats take about 50 ms on a live loop; the 10 s limit only bounds a failing run.
    testing::wait_until([&] { return beats >= before + 5; }, 10000);
    beats_while_open = beats - before;
    editor->cancel();
  });
  app_->edit_tile(0);
  EXPECT_FALSE(watchdog.fired()) << "opening the editor blocked on the FIFO";
  EXPECT_TRUE(script.all_used());
  EXPECT_GE(beats_while_open, 5);
  EXPECT_EQ(duration, std::nullopt);
  EXPECT_EQ(badge, "Vantrel could not read that audio file. That path is not an ordinary file.");
}

TEST_F(AudioPathGateTest, TileStatePlayPreviewAndDropsRefuseWhatIsNotAFile) {
  FifoWatchdog watchdog(fifo_);
  const auto& widgets = app_->editor_screen->tile_widgets();
  // Same order as the first four tiles filled in SetUp, since i indexes both lists.
  const char* names[] = {"pipe", "device", "folder", "link to pipe"};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(widgets[i]->state(), TileState::missing);
    EXPECT_TRUE(widgets[i]->footer_text().startsWith("Assigned file is missing"));

    app_->play_tile(i);
    EXPECT_FALSE(app_->audio_manager->is_playing());
    EXPECT_EQ(to_std_string(app_->editor_screen->status_label()->text()),
              "The selected audio file could not be found.");

    const std::string& path = app_->current_project->tiles[i].file_path;
    const auto previewed = app_->preview_tile_audio(path, 0.0, std::nullopt, 0.0, 0.0, false);
    EXPECT_EQ(previewed, std::make_pair(false, std::string("The selected audio file could not be found.")));
  }
  // A link to a real file stays playable, as every audio reference follows links.
  EXPECT_EQ(widgets[4]->state(), TileState::assigned);
  app_->play_tile(4);
  EXPECT_TRUE(app_->audio_manager->is_playing());
  app_->stop_audio();

  for (const fs::path& dropped : {fifo_, files_ / "device.wav", files_ / "folder.wav", files_ / "link to pipe.mp3"}) {
    SCOPED_TRACE(dropped.string());
    const DropResult result = choose_supported_audio_path({dropped.string()});
    EXPECT_EQ(result.first, std::nullopt);
    EXPECT_EQ(result.second, DROP_NOT_FOUND_MESSAGE);
  }
  // The result is the link's own path, not the target it points to.
  EXPECT_EQ(choose_supported_audio_path({(files_ / "link to tone.wav").string()}).first,
            (files_ / "link to tone.wav").string());
  // Checked last so that it covers all the calls above: one that blocked would have been released
  // after 30 s and would otherwise just look slow.
  EXPECT_FALSE(watchdog.fired());
}

}  // namespace
}  // namespace vantrel
