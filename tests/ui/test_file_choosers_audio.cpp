// The file choosers of the main window as the program ships them: the window
// is built as `main` builds it, nothing is put in place of a chooser, and the
// QFileDialog that really opens is found, checked and answered. Also the
// whole round trip an operator makes: a backup exported through the real
// save dialog, the project deleted, the backup imported through the real
// open dialog and its cue heard on the live output.
#include <gtest/gtest.h>

#include <QAction>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTreeWidget>

#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "audio_support.h"
#include "core/audio/audio_outputs.h"
#include "core/audio/routed_audio.h"
#include "core/model/json_io.h"
#include "core/storage/project_manager.h"
#include "shipped_window_support.h"
#include "ui/app/vantrel_app.h"
#include "ui/components/project_card.h"
#include "ui/screens/project_editor_screen.h"
#include "ui/screens/project_manager_screen.h"
#include "ui/workflow_dialogs/pre_show_dialog.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing::wait_until;

struct SeenChooser {
  std::string title;
  QFileDialog::FileMode file_mode = QFileDialog::AnyFile;
  QFileDialog::AcceptMode accept_mode = QFileDialog::AcceptOpen;
  bool operator==(const SeenChooser&) const = default;
};

std::ostream& operator<<(std::ostream& out, const SeenChooser& seen) {
  return out << '"' << seen.title << "\" file mode " << seen.file_mode << " accept mode "
             << seen.accept_mode;
}

// Answers the modal windows of the program from a timer while it waits in
// them: a file dialog is recorded, then answered with the next queued path
// (typed into its name field) or cancelled; a message box is recorded and
// answered Yes or OK. Anything else (a progress dialog) is left to finish.
class ModalAnswerer {
 public:
  ModalAnswerer() {
    QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
    timer_.start(20);
  }
  void type_into_next_chooser(const fs::path& path) { typed_.push_back(to_qstring(path.string())); }
  std::vector<SeenChooser> choosers;
  std::vector<std::string> boxes;

 private:
  void poll() {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || modal == last_.data() || !modal->isVisible()) return;
    if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
      last_ = modal;
      choosers.push_back({to_std_string(dialog->windowTitle()), dialog->fileMode(), dialog->acceptMode()});
      if (typed_.empty()) {
        dialog->reject();
        return;
      }
      auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
      ASSERT_NE(name, nullptr);
      name->setText(typed_.front());
      typed_.pop_front();
      // What the dialog's Save/Open button runs.
      QMetaObject::invokeMethod(dialog, "accept");
    } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
      last_ = modal;
      boxes.push_back(to_std_string(box->windowTitle()) + ": " + to_std_string(box->text()));
      QAbstractButton* button = box->button(QMessageBox::Yes);
      if (!button) button = box->button(QMessageBox::Ok);
      if (button) {
        button->click();
      } else {
        box->close();
      }
    }
  }
  QTimer timer_;
  QPointer<QWidget> last_;
  std::deque<QString> typed_;
};

class ShippedChoosers : public testing::ShippedWindowTest {
 protected:
  void SetUp() override { start(); }

  // The button of `root` whose text, without the leading symbol, is `text`.
  std::vector<QPushButton*> buttons(QWidget* root, const QString& text) {
    std::vector<QPushButton*> found;
    for (QPushButton* button : root->findChildren<QPushButton*>()) {
      if (button->text() == text || button->text().endsWith(QStringLiteral("  ") + text)) {
        found.push_back(button);
      }
    }
    return found;
  }
  QAction* menu_action(const QString& menu, const QString& text) {
    for (QAction* action : app_->menu(menu)->actions()) {
      if (action->text().section('\t', 0, 0) == text) return action;
    }
    return nullptr;
  }

};

TEST_F(ShippedChoosers, EveryChooserOpensQtsFileDialog) {
  const Project project = app_->project_manager->create_project("Spring Concert", 6, "");
  app_->show_manager_screen();
  ModalAnswerer answerer;
  const SeenChooser export_dialog{"Export Project Backup", QFileDialog::AnyFile, QFileDialog::AcceptSave};
  const SeenChooser import_dialog{"Import Vantrel Backup", QFileDialog::ExistingFile, QFileDialog::AcceptOpen};

  struct Place {
    const char* name;
    std::function<void()> open;
    SeenChooser expected;
  };
  auto click_first = [](const std::vector<QPushButton*>& found) {
    ASSERT_FALSE(found.empty());
    found.front()->click();
  };
  const std::vector<QPushButton*> import_buttons = buttons(app_->manager_screen, "Import Backup");
  // The header's and the quick-start column's.
  ASSERT_EQ(import_buttons.size(), 2u);
  const std::vector<Place> manager_places = {
      {"header Import Backup", [&] { import_buttons[0]->click(); }, import_dialog},
      {"quick Import Backup", [&] { import_buttons[1]->click(); }, import_dialog},
      {"File > Import Backup", [&] { menu_action("File", "Import Backup")->trigger(); }, import_dialog},
      {"project card Export", [&] { click_first(buttons(app_->manager_screen, "Export")); }, export_dialog},
  };
  for (const Place& place : manager_places) {
    SCOPED_TRACE(place.name);
    answerer.choosers.clear();
    place.open();
    EXPECT_EQ(answerer.choosers, std::vector<SeenChooser>{place.expected});
  }

  app_->open_project(project.project_id);
  const std::vector<Place> editor_places = {
      {"Portable Backup", [&] { click_first(buttons(app_->editor_screen, "Portable Backup")); }, export_dialog},
      {"File > Export Current Project", [&] { menu_action("File", "Export Current Project")->trigger(); },
       export_dialog},
  };
  for (const Place& place : editor_places) {
    SCOPED_TRACE(place.name);
    answerer.choosers.clear();
    place.open();
    EXPECT_EQ(answerer.choosers, std::vector<SeenChooser>{place.expected});
  }

  // The pre-show dialog's two choosers, opened from its own buttons once its
  // check has listed the tiles.
  answerer.choosers.clear();
  bool drove = false;
  QTimer driver;
  QObject::connect(&driver, &QTimer::timeout, [&] {
    auto* check = qobject_cast<PreShowDialog*>(vantrel::testing::front_dialog());
    if (!check || drove || !check->relink_button()->isEnabled()) return;
    drove = true;
    auto* table = check->findChild<QTreeWidget*>();
    ASSERT_NE(table, nullptr);
    ASSERT_GT(table->topLevelItemCount(), 0);
    table->topLevelItem(0)->setSelected(true);
    check->relink_button()->click();
    check->find_button()->click();
    check->close_button()->click();
  });
  driver.start(20);
  click_first(buttons(app_->editor_screen, "Pre-show Check / Relink"));
  EXPECT_TRUE(drove);
  EXPECT_EQ(answerer.choosers,
            (std::vector<SeenChooser>{{"Locate this cue's audio", QFileDialog::ExistingFile, QFileDialog::AcceptOpen},
                                      {"Find missing cue files", QFileDialog::Directory, QFileDialog::AcceptOpen}}));
  EXPECT_EQ(answerer.boxes, std::vector<std::string>{});
}

// Plays on the house speakers (the live output the settings name).
class ShippedRoundTrip : public ShippedChoosers {
 protected:
  void SetUp() override { start_on_virtual_output("live_output_id", "house_speakers"); }
};

TEST_F(ShippedRoundTrip, BackupThroughTheRealDialogsComesBackAndPlays) {
  testing::TempDir files;
  const fs::path cue = files / "walk in.wav";
  testing::make_tone_wav(cue, {{3.0, 0.5, 440.0}}, 44100, 2);
  const Project made = app_->project_manager->create_project("Walk In", 6, "");
  app_->open_project(made.project_id);
  Project edited = *app_->current_project;
  edited.tiles[0].file_path = cue.string();
  edited.tiles[0].label = "Walk-in music";
  ASSERT_TRUE(app_->_save_project_edit(edited).first);

  ModalAnswerer answerer;
  const fs::path backup = files / "walk in backup.vantrel.zip";
  answerer.type_into_next_chooser(backup);
  buttons(app_->editor_screen, "Portable Backup").front()->click();
  ASSERT_TRUE(fs::is_regular_file(backup));

  app_->show_manager_screen();
  auto listed = [&] {
    for (const Project& project : app_->project_manager->list_projects()) {
      if (project.project_id == made.project_id) return true;
    }
    return false;
  };
  bool deleted = false;
  for (ProjectCard* card : app_->manager_screen->findChildren<ProjectCard*>()) {
    if (card->title_label()->text() != QStringLiteral("Walk In")) continue;
    card->action_buttons().back()->click();  // Delete
    deleted = true;
    break;
  }
  ASSERT_TRUE(deleted);
  ASSERT_FALSE(listed());
  fs::remove(cue);  // the audio now lives only in the backup

  answerer.type_into_next_chooser(backup);
  menu_action("File", "Import Backup")->trigger();
  EXPECT_EQ(answerer.boxes,
            (std::vector<std::string>{"Export Complete: Project and audio exported successfully.",
                                      "Delete Project: Delete 'Walk In'?\n\nThis removes the saved project "
                                      "from Vantrel.",
                                      "Import Complete: Imported 'Walk In'."}));
  ASSERT_TRUE(app_->current_project.has_value());
  ASSERT_TRUE(app_->editor_active);
  EXPECT_EQ(app_->current_project->tiles[0].label, "Walk-in music");

  testing::MonitorRecorder recorder("live.monitor", files / "live.wav");
  app_->play_tile(0);
  ASSERT_TRUE(app_->audio_manager->is_playing()) << app_->audio_manager->last_playback_error();
  QTest::qWait(1500);
  app_->stop_audio();
  const testing::Recording heard = recorder.finish();
  EXPECT_GT(heard.peak(0), 0.3f);
  EXPECT_LT(heard.peak(0), 0.7f);
}

}  // namespace
}  // namespace vantrel
