#pragma once
// What the pre-show and recovery dialogs share: a read-only table of rows
// with column headings only, and sizes that keep a wide dialog on a small
// screen (down to 820 × 560).
#include <QStringList>

#include <vector>

class QTreeWidget;
class QWidget;

namespace vantrel {

class ModalDialog;

// `wanted`, or less so that the dialog, placed 40 px in from its parent's
// left edge, stays on the parent's screen.
int fitted_dialog_width(QWidget* parent, int wanted);

// One row selectable at a time, no tree decoration, text elided in its cell.
// The columns take `widths`, scaled down together when `table_width` is too
// narrow for them; `stretch_column` grows with the table.
QTreeWidget* make_result_table(QWidget* parent, const QStringList& headings,
                               const std::vector<int>& widths, int stretch_column,
                               int table_width);

// Gives the table room for `wanted_rows` rows, fewer when the dialog would
// otherwise be taller than its screen (never fewer than three).
void fit_visible_rows(ModalDialog* dialog, QTreeWidget* table, int wanted_rows);

}  // namespace vantrel
