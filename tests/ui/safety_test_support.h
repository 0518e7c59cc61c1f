#pragma once
// A started main window over a throw-away data folder for the safety
// commands, with the file choosers answered by the test and every request
// they received kept for checking.
#include <gtest/gtest.h>

#include <QTreeWidget>

#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/model/json_io.h"
#include "core/storage/project_manager.h"
#include "core/audio/routed_audio.h"
#include "core/storage/storage.h"
#include "shipped_window_support.h"
#include "test_app_support.h"
#include "ui/app/vantrel_app.h"
#include "ui/workflow_dialogs/file_chooser.h"

namespace vantrel::testing {

class SafetyFixture : public ShippedWindowTest {
 public:
  void SetUp() override {
    create();
    app_->choose_path = [this](QWidget*, const FileChooserRequest& request) {
      requests_.push_back(request);
      if (answers_.empty()) return QString();
      const QString answer = answers_.front();
      answers_.pop_front();
      return answer;
    };
    app_->show();
  }

  VantrelApp& app() { return *app_; }
  // The next file chooser returns this path ("" = cancelled).
  void answer_chooser(const std::filesystem::path& path) {
    answers_.push_back(to_qstring(path.string()));
  }

  // A new project with `tiles` tiles, opened in the editor.
  Project open_new_project(const std::string& name, int tiles = 6) {
    const Project created = app_->project_manager->create_project(name, tiles, "");
    app_->open_project(created.project_id);
    return *app_->current_project;
  }
  // Stores a change of the open project the way every edit is committed.
  void store_edit(const std::function<void(Project&)>& change) {
    Project candidate = *app_->current_project;
    change(candidate);
    const auto [ok, message] = app_->_save_project_edit(candidate);
    ASSERT_TRUE(ok) << message;
  }
  Json stored(const std::string& project_id) {
    return read_json_file(app_->storage->projects_dir / (project_id + ".json"));
  }
  std::size_t project_count() { return app_->project_manager->list_projects().size(); }

  std::deque<QString> answers_;
  std::vector<FileChooserRequest> requests_;
};

inline std::vector<std::string> column_texts(QTreeWidget* table, int column) {
  std::vector<std::string> texts;
  for (int row = 0; row < table->topLevelItemCount(); ++row) {
    texts.push_back(to_std_string(table->topLevelItem(row)->text(column)));
  }
  return texts;
}

}  // namespace vantrel::testing
