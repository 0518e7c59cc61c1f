/*
 * Builds a modal table of snapshots and turns the selected row into a restored project. The
 * constructor fills the table from the rows it was given and keeps each snapshot's id as hidden
 * data on its row; restore_selected() reads that id back and hands it to the restore callback.
 * Success finishes the dialog with the new project, which value() then returns. A failed restore
 * leaves the dialog open, so another row can be tried.
 */
#include "ui/workflow_dialogs/recovery_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <stdexcept>

#include "ui/qt_text.h"
#include "ui/screens/project_manager_screen.h"
#include "ui/theme.h"
#include "ui/workflow_dialogs/workflow_table.h"

namespace vantrel {

namespace {
constexpr int TEXT_WRAP = 760;
}  // namespace

RecoveryDialog::RecoveryDialog(QWidget* parent, std::vector<RecoveryRow> snapshots,
                               Restore restore)
    : ModalDialog(parent, QStringLiteral("Project Recovery"), fitted_dialog_width(parent, WIDTH)),
      snapshots_(std::move(snapshots)),
      restore_(std::move(restore)) {
  QVBoxLayout* body = container_layout();
  body->addWidget(make_label(QStringLiteral("Recover an earlier project"), display_font(17), "text",
                             container()));
  body->addSpacing(6);
  QLabel* explanation = make_label(
      QStringLiteral("Restore creates a new project copy. The current project stays intact.\n"
                     "History saves cue settings, not copies of external audio. Use portable "
                     "backups to protect the audio too."),
      body_font(10), "muted", container());
  explanation->setWordWrap(true);
  explanation->setMaximumWidth(TEXT_WRAP);
  body->addWidget(explanation);
  body->addSpacing(12);

  // With a dialog width of 820 this gives 778. The columns ask for 690 in all, so they keep their
  // full widths as long as the scroll bar and frame take no more than 88.
  const int table_width = dialog_width() - 2 * 20 - 2;
  table_ = make_result_table(
      container(),
      {QStringLiteral("Project"), QStringLiteral("Saved"), QStringLiteral("Reason")},
      {300, 230, 160}, 2, table_width);
  for (const RecoveryRow& row : snapshots_) {
    // Constructing the item with the table as parent appends it and gives the table ownership, so
    // the rows keep the order of snapshots_.
    auto* item = new QTreeWidgetItem(table_);
    // The local form every other screen shows; a time that cannot be read
    // is shown as stored rather than hidden.
    std::string saved = friendly_timestamp(row.saved_at);
    // This matches the exact text friendly_timestamp() gives for a time it cannot show; the two
    // must change together.
    if (saved == "Not yet") saved = row.saved_at;
    const QString values[] = {to_qstring(row.project_name), to_qstring(saved),
                              to_qstring(row.reason)};
    for (int column = 0; column < 3; ++column) {
      item->setText(column, values[column]);
      // Cells elide long text, so the tooltip carries the whole value.
      item->setToolTip(column, values[column]);
    }
    // restore_selected() looks for the id in this same column and role.
    item->setData(0, Qt::UserRole, to_qstring(row.snapshot_id));
  }
  body->addWidget(table_);

  empty_label_ = make_label(QStringLiteral("No recovery snapshots yet. Editing a saved project "
                                           "creates its first snapshot."),
                            body_font(10), "muted", container());
  empty_label_->setWordWrap(true);
  empty_label_->setVisible(snapshots_.empty());
  body->addSpacing(6);
  body->addWidget(empty_label_);
  body->addSpacing(15);

  auto* row = new QHBoxLayout();
  restore_button_ = make_button(QStringLiteral("Restore as new project"), "primary", false, container());
  close_button_ = make_button(QStringLiteral("Close"), "secondary", false, container());
  row->addWidget(restore_button_);
  row->addStretch(1);
  row->addWidget(close_button_);
  body->addLayout(row);
  connect(restore_button_, &QPushButton::clicked, this, [this] { restore_selected(); });
  connect(close_button_, &QPushButton::clicked, this, [this] { cancel(); });

  // This comes last because it measures the whole dialog, including the label and buttons below
  // the table.
  fit_visible_rows(this, table_, VISIBLE_ROWS);
}

std::optional<Project> RecoveryDialog::value() const {
  if (!has_result()) return std::nullopt;
  return std::any_cast<Project>(result());
}

void RecoveryDialog::restore_selected() {
  const QList<QTreeWidgetItem*> selected = table_->selectedItems();
  if (selected.isEmpty()) return;
  const std::string snapshot_id = to_std_string(selected.first()->data(0, Qt::UserRole).toString());
  Project restored;
  try {
    restored = restore_(snapshot_id);
  } catch (const std::runtime_error& exc) {
    // IoError or ValueError of the store, each with its own sentence.
    QMessageBox::critical(this, QStringLiteral("Recovery Failed"), to_qstring(exc.what()));
    // Returning before finish() keeps the dialog and its selection as they were.
    return;
  }
  finish(std::move(restored));
}

}  // namespace vantrel
