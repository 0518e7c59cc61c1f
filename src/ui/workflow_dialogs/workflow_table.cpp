/*
 * Sizes result tables and their dialogs to the screen they appear on. A caller first takes a width
 * from fitted_dialog_width(), builds the table with make_result_table(), and calls
 * fit_visible_rows() once the rows and the rest of the dialog are in place, because that step
 * measures the finished layout.
 */
#include "ui/workflow_dialogs/workflow_table.h"

#include <QApplication>
#include <QHeaderView>
#include <QLayout>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QTreeWidget>

#include <algorithm>
#include <numeric>

#include "ui/dialogs/modal_dialog.h"
#include "ui/theme.h"

namespace vantrel {

namespace {

QRect available_area(QWidget* widget) {
  QScreen* screen = widget ? widget->screen() : nullptr;
  if (!screen) screen = QApplication::primaryScreen();
  return screen ? screen->availableGeometry() : QRect(0, 0, 1280, 800);
}

// A table row's height in the body font.
int row_height(QTreeWidget* table) {
  const int rows = table->topLevelItemCount();
  if (rows > 0) {
    // One row stands for all, as the table uses uniform row heights. Before the row is laid out
    // the height can be zero, and the font estimate below is used.
    const int measured = table->visualItemRect(table->topLevelItem(0)).height();
    if (measured > 0) return measured;
  }
  return table->fontMetrics().height() + 8;
}

}  // namespace

int fitted_dialog_width(QWidget* parent, int wanted) {
  const QRect area = available_area(parent);
  // The dialog base keeps 40 px from the parent's left edge; leave as much on
  // the right.
  const int room = area.width() - 2 * ModalDialog::MIN_LEFT_OFFSET;
  // With 40 px on each side, a 900 px wide screen turns a wanted 940 into 820. The floor of 320
  // wins even over a smaller room.
  return std::max(std::min(wanted, room), 320);
}

QTreeWidget* make_result_table(QWidget* parent, const QStringList& headings,
                               const std::vector<int>& widths, int stretch_column,
                               int table_width) {
  auto* table = new QTreeWidget(parent);
  table->setColumnCount(static_cast<int>(headings.size()));
  table->setHeaderLabels(headings);
  table->setRootIsDecorated(false);
  table->setItemsExpandable(false);
  table->setUniformRowHeights(true);
  table->setSelectionMode(QAbstractItemView::SingleSelection);
  table->setSelectionBehavior(QAbstractItemView::SelectRows);
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table->setTextElideMode(Qt::ElideRight);
  // Always shown, so the width taken off for it below holds for any number of rows.
  table->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  table->setFont(body_font(10));
  table->header()->setFont(display_font(10));
  table->header()->setSectionsMovable(false);
  table->header()->setStretchLastSection(false);

  const int scroll_bar = table->style()->pixelMetric(QStyle::PM_ScrollBarExtent);
  const int viewport = std::max(table_width - scroll_bar - 2 * table->frameWidth(), 60);
  const int total = std::accumulate(widths.begin(), widths.end(), 0);
  // Columns only shrink, never grow: widths of 300, 230 and 160 in a viewport of 345 are halved to
  // 150, 115 and 80.
  const double scale = total > viewport ? static_cast<double>(viewport) / total : 1.0;
  for (int column = 0; column < static_cast<int>(widths.size()); ++column) {
    const int width = std::max(static_cast<int>(widths[column] * scale), 40);
    table->setColumnWidth(column, width);
    table->header()->setSectionResizeMode(
        column, column == stretch_column ? QHeaderView::Stretch : QHeaderView::Interactive);
  }
  return table;
}

void fit_visible_rows(ModalDialog* dialog, QTreeWidget* table, int wanted_rows) {
  const int per_row = row_height(table);
  const int chrome = table->header()->sizeHint().height() + 2 * table->frameWidth();
  table->setFixedHeight(chrome + wanted_rows * per_row);
  // Makes the layout take in the height just set, so the size hint below counts it.
  if (QLayout* layout = dialog->layout()) layout->activate();
  // The window's title bar sits above the dialog's own height.
  constexpr int TITLE_BAR = 40;
  const int room = available_area(dialog->parentWidget()).height() - ModalDialog::TOP_OFFSET -
                   TITLE_BAR;
  const int excess = dialog->sizeHint().height() - room;
  if (excess <= 0) return;
  // Rounds up to whole rows: an excess of 50 px with 24 px rows removes 3, leaving 9 of 12.
  // Removing 2 would still be 2 px too tall.
  const int rows = std::max(wanted_rows - (excess + per_row - 1) / per_row, 3);
  table->setFixedHeight(chrome + rows * per_row);
}

}  // namespace vantrel
