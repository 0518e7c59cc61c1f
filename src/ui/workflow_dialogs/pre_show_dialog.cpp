/*
 * Checks each tile's audio on a worker thread, lists the findings and helps the operator relink
 * missing files. start_check and choose_folder hand a job to _run, the worker leaves one Outcome
 * in the shared Channel, and _poll collects it on the UI thread and passes it to _show_rows or
 * _offer_relinks. busy_ allows one job at a time and is touched by the UI thread alone; the
 * channel and the cancel flag are what both threads share. Relinking goes through the caller's
 * relink_ and is followed by a new check.
 */
#include "ui/workflow_dialogs/pre_show_dialog.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QShowEvent>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <mutex>
#include <optional>

#include "ui/audio_names.h"
#include "ui/qt_text.h"
#include "ui/theme.h"
#include "ui/workflow_dialogs/background_task_dialog.h"
#include "ui/workflow_dialogs/workflow_table.h"

namespace vantrel {

namespace {

// The worker stamps its outcome with one of these, and _poll uses it to choose between showing
// rows and offering relinks.
constexpr const char* KIND_CHECK = "check";
constexpr const char* KIND_RELINK = "relink";

// "ready" becomes "Ready". The test for empty text is needed because word[0] must not be accessed
// on an empty string.
QString status_word(const std::string& status) {
  QString word = to_qstring(status);
  if (!word.isEmpty()) word[0] = word[0].toUpper();
  return word;
}

}  // namespace

// What one job hands back. Only the part that fits kind is filled: rows for a check, candidates
// for a folder search. When failed is set, error holds the message and neither part is used.
struct PreShowDialog::Outcome {
  std::string kind;
  std::vector<CueCheck> rows;
  RelinkCandidates candidates;
  bool failed = false;
  std::string error;
};

// The one slot between worker and UI thread; outcome is read and written only under the mutex. An
// empty optional means the job is still running or its result has been taken.
struct PreShowDialog::Channel {
  std::mutex mutex;
  std::optional<Outcome> outcome;
};

PreShowDialog::PreShowDialog(QWidget* parent, const Project& project, AudioResolver resolve,
                             MediaProbe probe, Relink relink, const std::string& route_status)
    : ModalDialog(parent, QStringLiteral("Pre-show Audio Check"), fitted_dialog_width(parent, WIDTH)),
      project_(project),
      resolve_(std::move(resolve)),
      probe_(std::move(probe)),
      relink_(std::move(relink)),
      channel_(std::make_shared<Channel>()),
      cancel_event_(std::make_shared<std::atomic<bool>>(false)) {
  // Takes 42 off the dialog width and caps the result at 860: a width of 800 wraps at 758, and one
  // of 1000 gives 958 and so wraps at 860.
  const int wrap = std::min(860, dialog_width() - 2 * 20 - 2);
  QVBoxLayout* body = container_layout();
  body->addWidget(make_label(QStringLiteral("Check the show before you press play"), display_font(17),
                             "text", container()));
  body->addSpacing(6);
  QLabel* route = make_label(to_qstring(route_status), body_font(10), "muted", container());
  route->setWordWrap(true);
  route->setMaximumWidth(wrap);
  body->addWidget(route);
  body->addSpacing(8);
  summary_ = make_label(QStringLiteral("Checking assigned audio…"), body_font(11), "accent_hover",
                        container());
  summary_->setWordWrap(true);
  summary_->setMaximumWidth(wrap);
  body->addWidget(summary_);
  body->addSpacing(8);

  table_ = make_result_table(
      container(), {QStringLiteral("Cue"), QStringLiteral("Result"), QStringLiteral("Details")},
      {180, 80, 570}, 2, dialog_width() - 2 * 20 - 2);
  body->addWidget(table_);
  connect(table_, &QTreeWidget::itemSelectionChanged, this, [this] { _show_selected_detail(); });
  body->addSpacing(8);

  detail_ = make_label(QStringLiteral("Select a cue to view its complete details."), body_font(10),
                       "muted", container());
  detail_->setWordWrap(true);
  detail_->setMaximumWidth(std::min(870, wrap));
  // Two lines always: a long path elides instead of growing the dialog.
  detail_->setMinimumHeight(2 * detail_->fontMetrics().lineSpacing());
  body->addWidget(detail_);
  body->addSpacing(12);

  auto* row = new QHBoxLayout();
  row->setSpacing(8);
  recheck_button_ = make_button(QStringLiteral("Recheck"), "primary", false, container());
  relink_button_ = make_button(QStringLiteral("Relink selected file"), "secondary", false, container());
  find_button_ =
      make_button(QStringLiteral("Find missing files in folder"), "secondary", false, container());
  close_button_ = make_button(QStringLiteral("Close"), "secondary", false, container());
  row->addWidget(recheck_button_);
  row->addWidget(relink_button_);
  row->addWidget(find_button_);
  row->addStretch(1);
  row->addWidget(close_button_);
  body->addLayout(row);
  connect(recheck_button_, &QPushButton::clicked, this, [this] { start_check(); });
  connect(relink_button_, &QPushButton::clicked, this, [this] { choose_file(); });
  connect(find_button_, &QPushButton::clicked, this, [this] { choose_folder(); });
  connect(close_button_, &QPushButton::clicked, this, [this] { cancel(); });

  // Single shot, so polls cannot pile up: _poll starts it again only while no outcome has arrived.
  poll_job_ = new QTimer(this);
  poll_job_->setSingleShot(true);
  connect(poll_job_, &QTimer::timeout, this, [this] { _poll(); });

  fit_visible_rows(this, table_, VISIBLE_ROWS);
}

PreShowDialog::~PreShowDialog() {
  cancel_event_->store(true);
  // The work polls the flag before every tile, folder, file and decoded
  // block, so it ends within one step; it holds the caller's resolver.
  if (worker_.joinable()) worker_.join();
}

// started_ keeps a second show, such as after being hidden, from starting another check. The zero
// timer lets the show event finish first, and with this as its context the call is dropped if the
// dialog is destroyed before it fires.
void PreShowDialog::showEvent(QShowEvent* event) {
  ModalDialog::showEvent(event);
  if (started_) return;
  started_ = true;
  QTimer::singleShot(0, this, [this] { start_check(); });
}

void PreShowDialog::_set_actions_enabled(bool enabled) {
  for (QPushButton* button : {recheck_button_, relink_button_, find_button_}) {
    button->setEnabled(enabled);
  }
}

// Runs on the UI thread. A call while busy is dropped, not queued. busy_ and the disabled buttons
// stay until _poll has picked up the outcome.
void PreShowDialog::_run(const std::string& kind, std::function<Outcome()> work) {
  if (busy_) return;
  busy_ = true;
  _set_actions_enabled(false);
  // The previous worker has handed over its outcome, its last act.
  if (worker_.joinable()) worker_.join();
  // The thread captures the channel and the work but not this, so it never touches a widget or a
  // member of the dialog. Work passed in must keep to that and carry its own copies.
  worker_ = std::thread([channel = channel_, kind, work = std::move(work)] {
    lower_worker_priority();
    Outcome outcome;
    // An exception leaving a std::thread ends the whole program, so everything thrown is caught
    // and turned into a failed outcome.
    try {
      outcome = work();
    } catch (...) {
      outcome = Outcome{};
      outcome.failed = true;
      outcome.error = worker_failure_text(std::current_exception());
    }
    // Set after the try block so that a failed outcome carries its kind as well. Publishing under
    // the lock is the last step, which lets the join in _run return almost at once.
    outcome.kind = kind;
    std::lock_guard lock(channel->mutex);
    channel->outcome = std::move(outcome);
  });
  poll_job_->start(POLL_MS);
}

void PreShowDialog::start_check() {
  if (busy_) return;
  summary_->setText(
      QStringLiteral("Checking audio and cue timing… Playback is not started by this check."));
  // The worker gets its own copy of the project, so edits on the UI thread cannot race with the
  // check. The cancel flag is a shared_ptr and is read through a small function that the check can
  // poll.
  _run(KIND_CHECK, [copy = project_, resolve = resolve_, probe = probe_,
                    cancel = cancel_event_, loudness = loudness]() {
    Outcome outcome;
    outcome.rows = check_project(copy, resolve, probe, [cancel] { return cancel->load(); },
                                 largest_sample_probe, loudness);
    return outcome;
  });
}

void PreShowDialog::choose_folder() {
  if (busy_) return;
  FileChooserRequest request;
  request.mode = FileChooserRequest::Mode::folder;
  request.title = QStringLiteral("Find missing cue files");
  const QString folder = choose_path(this, request);
  // busy_ is tested again because the chooser runs its own event loop, and a job may have started
  // while it was open.
  if (folder.isEmpty() || busy_) return;
  summary_->setText(
      QStringLiteral("Searching filenames. Duplicate matches will require individual selection."));
  _run(KIND_RELINK, [copy = project_, resolve = resolve_, cancel = cancel_event_,
                     where = std::filesystem::path(to_std_string(folder))]() {
    Outcome outcome;
    // Imported audio is stored under its digest: the operator's copy still
    // has the name it was exported with.
    outcome.candidates = find_relink_candidates(
        copy, resolve, where, [cancel] { return cancel->load(); }, {},
        [](const std::string&, const std::optional<std::filesystem::path>& path) { return original_audio_name(path); });
    return outcome;
  });
}

void PreShowDialog::choose_file() {
  const QList<QTreeWidgetItem*> selected = table_->selectedItems();
  if (selected.isEmpty()) {
    detail_->setText(QStringLiteral("Select a cue first."));
    detail_->setToolTip(QString());
    return;
  }
  // The tile index comes from the item's data, put there by _show_rows, and not from the row's
  // position or its text, which counts from 1.
  const int index = selected.first()->data(0, Qt::UserRole).toString().toInt();
  FileChooserRequest request;
  request.mode = FileChooserRequest::Mode::open_file;
  request.title = QStringLiteral("Locate this cue's audio");
  request.filters = {QStringLiteral("Audio (*.mp3 *.wav *.ogg)"), QStringLiteral("All files (*)")};
  const QString path = choose_path(this, request);
  if (path.isEmpty()) return;
  _relink({{index, to_std_string(path)}});
}

// Keys are zero-based tile indexes. The check runs again after a failure too, so the table does
// not keep showing findings from before the attempt.
void PreShowDialog::_relink(const std::map<int, std::string>& replacements) {
  const auto [ok, message] = relink_(replacements);
  if (!ok) QMessageBox::critical(this, QStringLiteral("Relink Failed"), to_qstring(message));
  start_check();
}

// The flag goes up first so that the worker begins to wind down while the dialog closes. With the
// timer stopped, a late outcome stays in the channel and opens no question over a closing window.
// Nothing here lowers the flag again.
void PreShowDialog::cancel() {
  cancel_event_->store(true);
  poll_job_->stop();
  ModalDialog::cancel();
}

void PreShowDialog::_poll() {
  std::optional<Outcome> outcome;
  {
    std::lock_guard lock(channel_->mutex);
    // Swapping with an empty optional takes the outcome and clears the slot for the next job in
    // one step. The lock is held just for that, not while widgets are updated.
    outcome.swap(channel_->outcome);
  }
  if (!outcome) {
    poll_job_->start(POLL_MS);
    return;
  }
  // Must come before the outcome is handled: _offer_relinks can lead through _relink to
  // start_check, which returns at once while busy_ is set.
  busy_ = false;
  _set_actions_enabled(true);
  // Only the summary changes on a failure; rows from an earlier check stay in the table.
  if (outcome->failed) {
    summary_->setText(QStringLiteral("Check could not finish: ") + to_qstring(outcome->error));
    return;
  }
  if (outcome->kind == KIND_CHECK) {
    _show_rows(outcome->rows);
  } else {
    _offer_relinks(outcome->candidates);
  }
}

// results_ is replaced together with the table, since _show_selected_detail looks up a selected
// row there by tile index.
void PreShowDialog::_show_rows(const std::vector<CueCheck>& rows) {
  results_ = rows;
  table_->clear();
  int ready = 0, problems = 0, warnings = 0, empty = 0;
  for (const CueCheck& check : rows) {
    auto* item = new QTreeWidgetItem(table_);
    // Tiles are counted from 0 inside and from 1 for the operator: tile_index 0 is shown as "1. "
    // and its label, while the item data keeps 0.
    const QString cue = QString::number(check.tile_index + 1) + QStringLiteral(". ") +
                        to_qstring(_cue_label(check));
    item->setText(0, cue);
    item->setToolTip(0, cue);
    item->setText(1, status_word(check.status));
    item->setText(2, to_qstring(check.detail));
    item->setToolTip(2, to_qstring(check.detail));
    item->setData(0, Qt::UserRole, QString::number(check.tile_index));
    if (check.status == "ready") ++ready;
    if (check.status == "error") ++problems;
    if (check.status == "warning") ++warnings;
    if (check.status == "empty") ++empty;
  }
  summary_->setText(QStringLiteral("%1 ready · %2 problems · %3 warnings · %4 empty tiles")
                        .arg(ready)
                        .arg(problems)
                        .arg(warnings)
                        .arg(empty));
  detail_->setText(QStringLiteral("Select a cue to view its complete details."));
  detail_->setToolTip(QString());
  // Called last, when the table, the summary and results_ already hold the new findings.
  if (on_findings) on_findings();
}

// Sorts the candidates by how many files were found. Tile 3 with one file, tile 7 with two and
// tile 9 with none give one unique match and one ambiguous; tile 9 is counted in neither. The
// question then names tile 3 as "Tile 4".
void PreShowDialog::_offer_relinks(const RelinkCandidates& candidates) {
  std::map<int, std::string> unique;
  int ambiguous = 0;
  for (const auto& [index, files] : candidates) {
    if (files.size() == 1) unique[index] = files.front().string();
    if (files.size() > 1) ++ambiguous;
  }
  if (unique.empty()) {
    summary_->setText(QStringLiteral("No unique matches found. %1 ambiguous names; relink those "
                                     "files individually.")
                          .arg(ambiguous));
    return;
  }
  QString question = QStringLiteral("Update %1 missing file(s)?\n\n").arg(unique.size());
  for (const auto& [index, path] : unique) {
    question += QStringLiteral("Tile %1: %2\n").arg(index + 1).arg(to_qstring(path));
  }
  question += QStringLiteral("\n%1 ambiguous matches will be left unchanged.").arg(ambiguous);
  // No is the default button, so a stray Enter does not relink files.
  const auto answer = QMessageBox::question(this, QStringLiteral("Confirm File Relinking"), question,
                                            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
  if (answer != QMessageBox::Yes) return;
  _relink(unique);
}

// An empty reference, no resolver and a std::exception from the resolver all give nullopt, so a
// file that cannot be found does not stop a label or a detail from being shown.
std::optional<std::filesystem::path> PreShowDialog::_resolve(const std::string& reference) const {
  if (reference.empty() || !resolve_) return std::nullopt;
  try {
    return resolve_(reference);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string PreShowDialog::_cue_label(const CueCheck& check) const {
  // The cast turns a negative index into a huge one, so the single size test below rejects both
  // ends of the range.
  const auto index = static_cast<std::size_t>(check.tile_index);
  // The row's own label unless the tile still holds the file it checked.
  if (index >= project_.tiles.size() || project_.tiles[index].file_path != check.file_path) return check.label;
  return operator_tile_label(project_.tiles[index], check.tile_index, _resolve(check.file_path));
}

// Clearing the table can also change the selection, so an empty one is normal here and leaves the
// detail text as it is.
void PreShowDialog::_show_selected_detail() {
  const QList<QTreeWidgetItem*> selected = table_->selectedItems();
  if (selected.isEmpty()) return;
  const int index = selected.first()->data(0, Qt::UserRole).toString().toInt();
  for (const CueCheck& check : results_) {
    if (check.tile_index != index) continue;
    // The file as the operator knows it, never the store's own reference.
    const std::optional<std::filesystem::path> real = _resolve(check.file_path);
    const QString where = to_qstring(audio_reference_text(check.file_path, real));
    // The text never wraps mid-name; a long one elides in the middle.
    const QString shown =
        detail_->fontMetrics().elidedText(where, Qt::ElideMiddle, detail_->maximumWidth());
    detail_->setText(to_qstring(check.detail) + QStringLiteral("\n") + shown);
    // The tooltip holds the whole resolved path, or the unshortened reference text when the file
    // could not be resolved.
    detail_->setToolTip(real ? to_qstring(real->string()) : where);
    return;
  }
}

}  // namespace vantrel
