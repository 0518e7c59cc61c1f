// Program entry: the self-test when asked for exactly, otherwise the window.
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <cxxabi.h>
#include <dlfcn.h>
#include <exception>
#include <execinfo.h>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#ifdef __linux__
#include <alsa/asoundlib.h>
#endif

#include "core/storage/data_folder_lock.h"
#include "core/storage/storage.h"
#include "diagnostics.h"
#include "ui/app/vantrel_app.h"
#include "ui/dialogs/clip_range_selector.h"
#include "ui/dialogs/modal_dialog.h"
#include "ui/dialogs/tile_edit_dialog.h"
#include "ui/dialogs/walkthrough_dialog.h"
#include "ui/workflow_dialogs/audio_outputs_dialog.h"
#include "ui/qt_text.h"

namespace {

// The dialog in front: a modal one, or the last opened over a window.
QWidget* front_dialog() {
  if (QWidget* modal = QApplication::activeModalWidget()) return modal;
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (const auto open = vantrel::ModalDialog::open_over(top); !open.empty()) return open.back();
  }
  return nullptr;
}

// The tile editor is not modal: found among the windows.
vantrel::TileEditDialog* open_tile_editor() {
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (auto* editor = qobject_cast<vantrel::TileEditDialog*>(top); editor && editor->isVisible()) return editor;
  }
  return nullptr;
}


// Errors escaping an event handler are reported through the main window's
// hook and the loop goes on; only start-up errors end the program.
class VantrelApplication : public QApplication {
 public:
  using QApplication::QApplication;
  vantrel::VantrelApp* window = nullptr;

  bool notify(QObject* receiver, QEvent* event) override {
    try {
      return QApplication::notify(receiver, event);
    } catch (const std::exception& exc) {
      report(exc.what());
    } catch (...) {
      report("unknown error");
    }
    return false;
  }

 private:
  void report(const std::string& message) {
    if (window && window->report_callback_exception) {
      window->report_callback_exception(message);
    } else {
      std::cerr << "Vantrel: an action failed: " << message << std::endl;
    }
  }
};

std::string current_exception_type() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (!type) return "unknown error";
  int status = 0;
  char* name = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
  std::string text = status == 0 && name ? name : type->name();
  std::free(name);
  return text;
}

// Where the error was caught, innermost five frames.
std::string five_frame_trace(const std::string& phase) {
  std::string details = current_exception_type() + " " + phase;
  void* frames[6];
  const int count = backtrace(frames, 6);
  char** symbols = backtrace_symbols(frames, count);
  for (int i = 1; symbols && i < count; ++i) details += "\n  " + std::string(symbols[i]);
  std::free(symbols);
  return details;
}

// Looking for outputs on a machine without a sound card (or without a JACK
// server) makes ALSA and JACK print pages of probing errors. Nobody reads a
// terminal during a show: failures reach the operator as the program's own
// messages. JACK comes with PortAudio only, so its hooks are looked up
// rather than linked.
void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}
void quiet_jack(const char*) {}

void quiet_audio_libraries() {
  // Never start a JACK server just to list outputs.
  ::setenv("JACK_NO_START_SERVER", "1", 0);
#ifdef __linux__
  snd_lib_error_set_handler(&quiet_alsa);
#endif
  for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
    if (auto* set = reinterpret_cast<void (*)(void (*)(const char*))>(dlsym(RTLD_DEFAULT, name))) {
      set(&quiet_jack);
    }
  }
}

constexpr const char* ALREADY_RUNNING = "Vantrel is already running. Switch to its window to continue.";

std::string usage_text() {
  return "Usage: vantrel [--self-test REPORT_PATH | --help | --version]\n"
         "\n"
         "Without arguments, opens the " + vantrel::APP_NAME + " window.\n"
         "  --self-test REPORT_PATH  check the program's parts against a throw-away data\n"
         "                           folder and write a JSON report to REPORT_PATH\n"
         "                           (exit status 0 when every check passed)\n"
         "  --help                   show this text\n"
         "  --version                show the version\n";
}

// Only where someone can see and dismiss it: on the offscreen and minimal
// platforms a message box would wait for ever for a click.
bool display_is_interactive() {
  const QString platform = QGuiApplication::platformName();
  return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

int fatal(const std::string& message, const std::string& details) {
  const std::string text = "Vantrel ran into an unexpected error and had to close.\n\n" + message +
                           "\n\nDetails:\n" + details;
  QMessageBox::critical(nullptr, "Vantrel Error", vantrel::to_qstring(text));
  std::cerr << text << std::endl;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  quiet_audio_libraries();
  const std::string first = argc >= 2 ? argv[1] : "";
  if (argc == 2 && first == "--help") {
    std::cout << usage_text();
    return 0;
  }
  if (argc == 2 && first == "--version") {
    std::cout << vantrel::APP_NAME << " " << vantrel::APP_VERSION << std::endl;
    return 0;
  }
  if (argc == 2 && first == "--self-test") {
    std::cerr << usage_text();
    return 2;
  }
  // The self-test works on a throw-away data folder of its own, so it runs
  // beside a running program without the lock.
  if (argc == 3 && first == "--self-test") {
    return vantrel::run_self_test(argv[2]);
  }

  VantrelApplication app(argc, argv);
  std::unique_ptr<vantrel::VantrelApp> window;
  std::optional<vantrel::DataFolderLock> data_folder_lock;
  const char* phase = "while starting";
  try {
    data_folder_lock = vantrel::DataFolderLock::acquire(vantrel::find_data_folder());
    if (!data_folder_lock) {
      std::cerr << ALREADY_RUNNING << std::endl;
      if (display_is_interactive()) {
        QMessageBox::information(nullptr, QStringLiteral("Vantrel"), QString::fromUtf8(ALREADY_RUNNING));
      }
      return 1;
    }
    window = std::make_unique<vantrel::VantrelApp>();
    app.window = window.get();
    QObject::connect(window.get(), &vantrel::VantrelApp::window_destroyed, &app,
                     [] { QCoreApplication::exit(0); });
    window->show();
    // Screenshot hook: show the editor for this project once started, in the
    // view of F10 ("operator") or F9 ("compact") when asked.
    if (const char* id = std::getenv("VANTREL_OPEN_PROJECT_AT_START")) {
      const std::string project_id = id;
      const char* view_env = std::getenv("VANTREL_SCREENSHOT_VIEW");
      const std::string view = view_env ? view_env : "";
      vantrel::VantrelApp* shown = window.get();
      QTimer::singleShot(0, shown, [shown, project_id, view] {
        shown->run_guarded("open project", [&] {
          shown->open_project(project_id);
          if (view == "operator") shown->toggle_operator_mode();
          if (view == "compact") shown->toggle_compact_mode();
        });
      });
    }
    // Screenshot hook: open a dialog once started: "about", "walkthrough",
    // "walkthrough-last" (its last page); or, over the opened project, the
    // tile editor ("tile:N", "tile:N:invalid" with a refused preview,
    // "tile:N:zoomed" with its waveform zoomed in) or the
    // audio outputs dialog ("outputs", "outputs:list" with the live output's
    // list open) or the remote control dialog ("remote") or the MIDI
    // controllers dialog ("midi").
    if (const char* dialog = std::getenv("VANTREL_SCREENSHOT_DIALOG")) {
      const std::string requested = dialog;
      vantrel::VantrelApp* shown = window.get();
      if (requested == "about" || requested.starts_with("walkthrough")) {
        if (requested == "walkthrough-last") {
          QTimer::singleShot(200, shown, [] {
            if (auto* walkthrough =
                    qobject_cast<vantrel::WalkthroughDialog*>(front_dialog())) {
              while (walkthrough->page_index() < walkthrough->page_count() - 1) walkthrough->go_next();
            }
          });
        }
        QTimer::singleShot(0, shown, [shown, requested] {
          shown->run_guarded("screenshot dialog", [&] {
            if (requested == "about") {
              shown->show_about();
            } else {
              shown->show_walkthrough();
            }
          });
        });
      } else {
        QTimer::singleShot(300, shown, [shown, requested] {
          if (requested == "outputs:list") {
            // With the live output's list open, showing every choice.
            QTimer::singleShot(500, shown, [] {
              if (auto* outputs = qobject_cast<vantrel::AudioOutputsDialog*>(front_dialog())) {
                outputs->live_combo()->showPopup();
              }
            });
          }
          if (requested.starts_with("outputs")) {
            return shown->run_guarded("outputs", [&] { shown->show_audio_outputs(); });
          }
          if (requested == "remote") return shown->run_guarded("remote", [&] { shown->show_remote_control(); });
          if (requested == "midi") return shown->run_guarded("midi", [&] { shown->show_midi_controllers(); });
          if (requested.ends_with(":zoomed")) {
            // Once the waveform is in: zoomed in around the end of the tone.
            QTimer::singleShot(1500, shown, [] {
              auto* editor = open_tile_editor();
              if (!editor) return;
              editor->selector()->zoom_at(editor->selector()->seconds_to_x(8.0), 5.0);
            });
          }
          const bool invalid = requested.ends_with(":invalid");
          if (invalid) {
            QTimer::singleShot(600, shown, [] {
              auto* editor = open_tile_editor();
              if (!editor) return;
              editor->start_entry()->setText("00:10");
              editor->end_entry()->setText("00:05");
              editor->preview_button()->click();
            });
          }
          const int index = std::atoi(requested.c_str() + std::min<std::size_t>(requested.size(), 5)) - 1;
          shown->run_guarded("edit tile", [&] { shown->edit_tile(index); });
        });
      }
    }
    // Test and benchmark hook: leave as soon as the first screen is shown and
    // the event queue has gone idle.
    if (std::getenv("VANTREL_EXIT_WHEN_IDLE")) {
      QTimer::singleShot(0, &app, [&app] {
        std::cout << "vantrel: idle" << std::endl;
        // exit, not quit: quit asks the window to close, which runs on_close.
        QCoreApplication::exit(0);
      });
    }
    phase = "in the event loop";
    app.exec();
  } catch (const std::exception& exc) {
    const std::string details = five_frame_trace(phase);
    app.window = nullptr;
    window.reset();
    return fatal(exc.what(), details);
  } catch (...) {
    const std::string details = five_frame_trace(phase);
    app.window = nullptr;
    window.reset();
    return fatal("unknown error", details);
  }
  app.window = nullptr;
  return 0;
}
