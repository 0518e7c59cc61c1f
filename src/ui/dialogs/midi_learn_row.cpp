/*
 * Switches a row between idle and learning, where a timer polls callbacks_.take until a press
 * arrives. A taken press ends learning in _poll(); a cancel, a clear or destruction ends it
 * through _stop_learning(). The timer runs only while learning_ is set, and refresh() redraws the
 * texts and buttons from that state.
 */
#include "ui/dialogs/midi_learn_row.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include "ui/qt_text.h"
#include "ui/theme.h"

namespace vantrel {

MidiLearnRow::MidiLearnRow(const QString& caption, MidiLearnCallbacks callbacks, QWidget* parent)
    : QWidget(parent), callbacks_(std::move(callbacks)) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  caption_ = make_label(caption, body_font(11), "muted", this);
  caption_->setMinimumWidth(110);
  row->addWidget(caption_);
  mapping_ = make_label(QString(), body_font(10), "text", this);
  mapping_->setAccessibleName(caption + QStringLiteral(" MIDI mapping"));
  mapping_->setWordWrap(true);
  row->addWidget(mapping_, 1);
  learn_ = make_button(QStringLiteral("MIDI Learn"), "secondary", true, this);
  learn_->setAccessibleName(caption + QStringLiteral(" MIDI Learn"));
  clear_ = make_button(QStringLiteral("Clear"), "secondary", true, this);
  clear_->setAccessibleName(caption + QStringLiteral(" clear MIDI mapping"));
  row->addWidget(learn_);
  row->addWidget(clear_);
  poll_ = new QTimer(this);
  poll_->setInterval(POLL_MS);
  connect(poll_, &QTimer::timeout, this, [this] { _poll(); });
  connect(learn_, &QPushButton::clicked, this, [this] { toggle_learn(); });
  connect(clear_, &QPushButton::clicked, this, [this] { clear(); });
  refresh();
}

// Destroying the row during a learn still calls the cancel callback, so whatever the callbacks
// refer to must outlive the row.
MidiLearnRow::~MidiLearnRow() { _stop_learning(); }

void MidiLearnRow::_stop_learning() {
  if (!learning_) return;
  // Dropped before the callback runs, so a nested call returns at the guard and cancel is called
  // once per learn.
  learning_ = false;
  poll_->stop();
  if (callbacks_.cancel) callbacks_.cancel();
}

void MidiLearnRow::toggle_learn() {
  if (learning_) {
    _stop_learning();
    note_.clear();
  } else if (callbacks_.begin) {
    callbacks_.begin();
    learning_ = true;
    note_.clear();
    poll_->start();
  }
  refresh();
}

void MidiLearnRow::clear() {
  // A running learn is cancelled before the mapping is cleared; an idle row skips this.
  _stop_learning();
  note_.clear();
  if (callbacks_.clear) callbacks_.clear();
  refresh();
}

void MidiLearnRow::_poll() {
  if (!learning_ || !callbacks_.take) return;
  const auto taken = callbacks_.take();
  if (!taken) return;
  // The press has already been taken, so learning ends here without the cancel callback.
  learning_ = false;
  poll_->stop();
  note_ = taken->first ? QString() : to_qstring(taken->second);
  refresh();
}

void MidiLearnRow::refresh() {
  learn_->setText(learning_ ? QStringLiteral("Cancel Learn") : QStringLiteral("MIDI Learn"));
  QString text;
  if (learning_) {
    text = QString::fromUtf8(WAITING);
  } else {
    const std::string mapped = callbacks_.mapping ? callbacks_.mapping() : std::string();
    text = mapped.empty() ? QString::fromUtf8(NOT_MAPPED) : to_qstring(mapped);
    // A press that was not mapped leaves its sentence in front of the current mapping: "Pad in
    // use." on an unmapped row reads "Pad in use. Not mapped".
    if (!note_.isEmpty()) text = note_ + QStringLiteral(" ") + text;
  }
  mapping_->setText(text);
  clear_->setEnabled(!learning_ && callbacks_.mapping && !callbacks_.mapping().empty());
}

}  // namespace vantrel
