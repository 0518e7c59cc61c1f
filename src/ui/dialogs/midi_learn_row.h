#pragma once
// One "MIDI Learn" row: what the action is mapped to, a button that takes the
// next press on any controller, and one that clears the mapping. The tile
// editor has one for its tile; the MIDI dialog one each for Stop, Fade All
// and the master volume.
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <utility>

class QLabel;
class QPushButton;
class QTimer;

namespace vantrel {

struct MidiLearnCallbacks {
  // "Note 36 on Launchpad Mini MK3 MIDI", or empty when not mapped.
  std::function<std::string()> mapping;
  std::function<void()> begin;
  std::function<void()> cancel;
  // After begin: none while no press came; else whether it was mapped and
  // the sentence to show when it was not.
  std::function<std::optional<std::pair<bool, std::string>>()> take;
  std::function<void()> clear;
  explicit operator bool() const { return static_cast<bool>(begin); }
};

class MidiLearnRow : public QWidget {
  Q_OBJECT
 public:
  static constexpr int POLL_MS = 20;
  static constexpr const char* NOT_MAPPED = "Not mapped";
  static constexpr const char* WAITING = "Press a pad, key or button on the controller\u2026";

  MidiLearnRow(const QString& caption, MidiLearnCallbacks callbacks, QWidget* parent);
  ~MidiLearnRow() override;

  void toggle_learn();
  void clear();
  void refresh();
  bool learning() const { return learning_; }

  // The row's own caption; a form that names its rows itself hides it.
  QLabel* caption_label() const { return caption_; }
  QLabel* mapping_label() const { return mapping_; }
  QPushButton* learn_button() const { return learn_; }
  QPushButton* clear_button() const { return clear_; }

 private:
  void _poll();
  void _stop_learning();

  MidiLearnCallbacks callbacks_;
  bool learning_ = false;
  QString note_;
  QLabel* caption_ = nullptr;
  QLabel* mapping_ = nullptr;
  QPushButton* learn_ = nullptr;
  QPushButton* clear_ = nullptr;
  QTimer* poll_ = nullptr;
};

}  // namespace vantrel
