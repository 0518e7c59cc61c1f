#pragma once
// The pre-show check: every cue's audio decoded in full and its timing and
// follow-ups judged on a worker thread, one row per tile; a missing file can
// be relinked by hand or found by name in a folder. The work runs on a copy
// of the project; only the relink callback changes the real one.
#include <QString>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/model/models.h"
#include "core/preflight/preflight.h"
#include "ui/dialogs/modal_dialog.h"
#include "ui/workflow_dialogs/file_chooser.h"

class QLabel;
class QPushButton;
class QTimer;
class QTreeWidget;

namespace vantrel {

class PreShowDialog : public ModalDialog {
  Q_OBJECT
 public:
  static constexpr int WIDTH = 940;
  static constexpr int VISIBLE_ROWS = 12;
  static constexpr int POLL_MS = 80;

  // Tile index → new file; stores them all or none. (ok, message).
  using Relink = std::function<std::pair<bool, std::string>(const std::map<int, std::string>&)>;

  // `project` is the controller's open project itself: after a relink the
  // controller changes its tiles and the next check reads them from here.
  PreShowDialog(QWidget* parent, const Project& project, AudioResolver resolve, MediaProbe probe,
                Relink relink, const std::string& route_status);
  ~PreShowDialog() override;

  void start_check();
  void choose_file();
  void choose_folder();
  // Close: the running work is told to stop and its outcome is never read.
  void cancel() override;

  bool busy() const { return busy_; }
  const std::vector<CueCheck>& results() const { return results_; }

  // The chooser the two relink buttons open; tests answer it.
  FileChooser choose_path = run_file_chooser;
  // Called each time a check's findings are shown, so the window behind can
  // show the same state of the files.
  std::function<void()> on_findings;
  // Measured loudness for the check's loudness warnings; unset: none.
  LoudnessProbe loudness;

  QLabel* summary_label() const { return summary_; }
  QLabel* detail_label() const { return detail_; }
  QTreeWidget* table() const { return table_; }
  QPushButton* recheck_button() const { return recheck_button_; }
  QPushButton* relink_button() const { return relink_button_; }
  QPushButton* find_button() const { return find_button_; }
  QPushButton* close_button() const { return close_button_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  struct Outcome;
  struct Channel;
  void _run(const std::string& kind, std::function<Outcome()> work);
  void _poll();
  void _show_rows(const std::vector<CueCheck>& rows);
  void _offer_relinks(const RelinkCandidates& candidates);
  void _relink(const std::map<int, std::string>& replacements);
  void _show_selected_detail();
  std::optional<std::filesystem::path> _resolve(const std::string& reference) const;
  std::string _cue_label(const CueCheck& check) const;
  void _set_actions_enabled(bool enabled);

  const Project& project_;
  AudioResolver resolve_;
  MediaProbe probe_;
  Relink relink_;
  std::shared_ptr<Channel> channel_;
  std::shared_ptr<std::atomic<bool>> cancel_event_;
  std::thread worker_;
  QTimer* poll_job_ = nullptr;
  bool busy_ = false;
  bool started_ = false;
  std::vector<CueCheck> results_;

  QLabel* summary_ = nullptr;
  QLabel* detail_ = nullptr;
  QTreeWidget* table_ = nullptr;
  QPushButton* recheck_button_ = nullptr;
  QPushButton* relink_button_ = nullptr;
  QPushButton* find_button_ = nullptr;
  QPushButton* close_button_ = nullptr;
};

}  // namespace vantrel
