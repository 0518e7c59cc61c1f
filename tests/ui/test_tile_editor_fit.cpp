// The tile editor as the shipped window opens it (real audio, its waveform,
// loudness line and MIDI pad row) on screens of the sizes operators use: from
// 1360x860 up the whole form shows without scrolling, the MIDI pad row one of
// its rows. The screens are the offscreen platform's, side by side.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "core/storage/project_manager.h"
#include "shipped_window_support.h"
#include "tone_files.h"
#include "ui/dialogs/midi_learn_row.h"
#include "ui/dialogs/tile_edit_dialog.h"

namespace vantrel {
namespace {

// Before the application starts: three screens instead of the usual one.
const bool three_screens = [] {
  if (const char* source = std::getenv("VANTREL_SOURCE_DIR")) {
    const std::string config = std::string("offscreen:configfile=") + source +
                               "/tests/fixtures/offscreen-three-screens.json";
    ::setenv("QT_QPA_PLATFORM", config.c_str(), 1);
  }
  return true;
}();

class TileEditorFitTest : public testing::ShippedWindowTest {};

TEST_F(TileEditorFitTest, TheWholeFormShowsWithoutScrollingFrom1360x860Up) {
  ASSERT_TRUE(three_screens);
  start();
  ASSERT_EQ(QGuiApplication::screens().size(), 3) << "the three-screen fixture";
  testing::TempDir dir;
  testing::make_tone(dir / "Walk-in music for the evening.wav", 2.0, 2, 44100);
  Project project = app_->project_manager->create_project("Fit", 6, "");
  project.tiles[0].file_path = (dir / "Walk-in music for the evening.wav").string();
  project.tiles[0].label = std::string(60, 'W');
  project.tiles[0].clip_start = 0.5;
  project.tiles[0].fade_in = 1.0;
  app_->project_manager->save_project(project);
  app_->open_project(project.project_id);
  ASSERT_TRUE(app_->editor_active);

  for (QScreen* screen : QGuiApplication::screens()) {
    const QRect area = screen->availableGeometry();
    const std::string where = std::to_string(area.width()) + "x" + std::to_string(area.height());
    SCOPED_TRACE(where);
    app_->setGeometry(area.adjusted(0, 0, -area.width() / 4, -area.height() / 4));
    QApplication::processEvents();
    ASSERT_EQ(app_->screen(), screen);
    bool checked = false;
    testing::ModalScript script;
    script.then([&](QWidget* widget) {
      auto* editor = qobject_cast<TileEditDialog*>(widget);
      ASSERT_NE(editor, nullptr);
      const std::unique_ptr<void, std::function<void(void*)>> closer(
          editor, [editor](void*) { if (editor->isVisible()) editor->cancel(); });
      // The loudness line is the last to arrive and the tallest change.
      QLabel* loudness = nullptr;
      for (QLabel* label : editor->findChildren<QLabel*>()) {
        if (label->accessibleName() == "Loudness") loudness = label;
      }
      ASSERT_NE(loudness, nullptr);
      ASSERT_TRUE(testing::wait_until([&] {
        return loudness->isVisible() && !loudness->text().startsWith(QStringLiteral("Measuring"));
      }));
      for (int settle = 0; settle < 3; ++settle) QTest::qWait(30);
      checked = true;
      QScrollArea* form = editor->form_scroll();
      EXPECT_EQ(form->verticalScrollBar()->maximum(), 0) << "the form scrolls by "
                                                          << form->verticalScrollBar()->maximum() << " px";
      EXPECT_TRUE(area.contains(editor->frameGeometry())) << "the editor leaves the screen: " << editor->frameGeometry().y() << "+"
                                                     << editor->frameGeometry().height() << ", its form "
                                                     << form->widget()->sizeHint().height() << " high";
      // The MIDI pad row is a row of the form: inside it, its caption in the
      // captions' column and its controls in the fields' column.
      MidiLearnRow* midi = editor->midi_learn_row();
      ASSERT_NE(midi, nullptr) << "the shipped editor has its MIDI pad row";
      EXPECT_TRUE(form->widget()->isAncestorOf(midi));
      QLabel* caption = nullptr;
      QLabel* first_caption = nullptr;
      for (QLabel* label : form->widget()->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (label->text() == "MIDI pad") caption = label;
        if (label->text() == "Tile label") first_caption = label;
      }
      ASSERT_NE(caption, nullptr);
      ASSERT_NE(first_caption, nullptr);
      EXPECT_EQ(caption->x(), first_caption->x());
      EXPECT_EQ(caption->font(), first_caption->font()) << "styled as the other captions";
      EXPECT_EQ(midi->x(), editor->label_entry()->x());
      EXPECT_FALSE(midi->caption_label()->isVisible()) << "named once";
      // Every row, the last included, lies wholly in view.
      const QRect view(QPoint(0, 0), form->viewport()->size());
      for (QWidget* row : {static_cast<QWidget*>(midi), static_cast<QWidget*>(editor->duration_badge())}) {
        const QRect at(row->mapTo(form->viewport(), QPoint(0, 0)), row->size());
        EXPECT_TRUE(view.contains(at)) << to_std_string(row->metaObject()->className()) << " at " << at.y()
                                       << "+" << at.height() << " in a view " << view.height() << " high";
      }
    });
    app_->edit_tile(0);
    EXPECT_TRUE(script.all_used());
    EXPECT_TRUE(checked);
  }
}

}  // namespace
}  // namespace vantrel
