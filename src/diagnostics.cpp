/*
 * Drives the real window, storage and audio code through one scripted run in a temporary data
 * folder, then writes a JSON report and returns an exit status. The steps share one try block: the
 * first unmet requirement throws, the remaining steps are skipped, and the failure's text with its
 * call frames goes into the report. Errors inside event handlers don't unwind; they gather in a
 * list that is examined after the last step. Teardown follows on success and failure alike: audio,
 * window, application object, platform variable, temporary folder, data folder variable, and last
 * the report.
 */
#include "diagnostics.h"

#include <QApplication>
#include <QCoreApplication>
#include <QTimer>

#include <cxxabi.h>
#include <execinfo.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <vector>

#include "core/audio/audio_outputs.h"
#include "core/model/json_io.h"
#include "core/preflight/preflight.h"
#include "core/storage/project_manager.h"
#include "core/audio/routed_audio.h"
#include "core/storage/storage.h"
#include "ui/app/vantrel_app.h"

namespace vantrel {

namespace fs = std::filesystem;

namespace {

// __cxa_demangle returns a malloc'ed buffer, or null with a non-zero status when the name is not a
// mangled one. A plain "main" therefore comes back unchanged. The text is copied before the buffer
// is freed, and freeing null is harmless.
std::string demangle(const char* name) {
  int status = 0;
  char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string text = status == 0 && readable ? readable : name;
  std::free(readable);
  return text;
}

// backtrace_symbols gives "module(mangled+0x1f) [0xaddr]"; the function part
// is demangled where there is one.
std::string readable_frame(const std::string& symbol) {
  // The '+' and ')' are searched from the '(' onward, because the module path may contain those
  // characters too. "app(_Z3foov+0x1f) [0x40]" becomes "foo() (app+0x1f)", without the address.
  // "app(+0x1f) [0x40]" has no function name (plus == open + 1) and is returned as it came.
  const auto open = symbol.find('(');
  const auto plus = symbol.find('+', open == std::string::npos ? 0 : open);
  const auto close = symbol.find(')', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || close == std::string::npos || plus == std::string::npos ||
      plus > close || plus == open + 1) {
    return symbol;
  }
  const std::string mangled = symbol.substr(open + 1, plus - open - 1);
  return demangle(mangled.c_str()) + " (" + symbol.substr(0, open) + symbol.substr(plus, close - plus) +
         ")";
}

// Up to `max_frames` callers of the function that calls this one.
std::vector<std::string> capture_frames(int max_frames) {
  // One slot more than asked for, because entry 0 lies in this function itself and the loop skips
  // it by starting at 1.
  std::vector<void*> addresses(static_cast<std::size_t>(max_frames) + 1);
  const int count = backtrace(addresses.data(), static_cast<int>(addresses.size()));
  std::vector<std::string> frames;
  // backtrace_symbols returns a single malloc'ed block holding both the array and its strings, so
  // one free releases it all, and the strings must be copied out first. When it returns null the
  // loop does not run and the frame list is empty.
  char** symbols = backtrace_symbols(addresses.data(), count);
  for (int i = 1; symbols && i < count; ++i) frames.push_back(readable_frame(symbols[i]));
  std::free(symbols);
  return frames;
}

// A requirement of the self-test that did not hold. Keeps the frames of
// where it was raised; other errors only have the frames of where they were
// caught.
class SelfTestFailure : public std::runtime_error {
 public:
  explicit SelfTestFailure(const std::string& message)
      : std::runtime_error(message), frames(capture_frames(8)) {}
  std::vector<std::string> frames;
};

// The message is built by the caller even when the condition holds, so its expression must be
// valid in both cases.
void require(bool condition, const std::string& message) {
  if (!condition) throw SelfTestFailure(message);
}

// Errors escaping an event handler are collected, not fatal, as in the
// program itself.
class SelfTestApplication : public QApplication {
 public:
  using QApplication::QApplication;
  // Set after construction; while it is empty, notify still swallows the exception but nobody is
  // told.
  std::function<void(const std::string&)> on_error;

  // Stops exceptions here, before they can travel through Qt's own event dispatch, which does not
  // support that. An event whose handler threw is reported to Qt as not handled.
  bool notify(QObject* receiver, QEvent* event) override {
    try {
      return QApplication::notify(receiver, event);
    } catch (const std::exception& exc) {
      if (on_error) on_error(exc.what());
    } catch (...) {
      if (on_error) on_error("unknown error");
    }
    return false;
  }
};

// The window stays hidden, so a machine without a display still runs the
// test: the native platform when there is a display, offscreen otherwise.
// A platform chosen by the caller is kept.
class PlatformChoice {
 public:
  // Must be constructed before the QApplication, which reads the variable when it starts. The
  // semicolon list is tried from left to right, so a display that can't be used still ends at
  // offscreen. A variable that is set but empty also counts as the caller's choice.
  PlatformChoice() {
    if (std::getenv("QT_QPA_PLATFORM")) return;
    const bool display = std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY");
    ::setenv("QT_QPA_PLATFORM", display ? "xcb;wayland;offscreen" : "offscreen", 1);
    chosen_ = true;
  }
  ~PlatformChoice() {
    if (chosen_) ::unsetenv("QT_QPA_PLATFORM");
  }

 private:
  bool chosen_ = false;
};

// Remembers a variable so that it can be put back later. Restoring is an explicit call, not the
// destructor's work, and the name is held as a bare pointer, so it must outlive the object; a
// string literal does.
class EnvironmentValue {
 public:
  explicit EnvironmentValue(const char* name) : name_(name) {
    if (const char* value = std::getenv(name)) saved_ = value;
  }
  void restore() const {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  // Empty means the variable was not set, which differs from set to "": restore removes it in the
  // first case and writes "" in the second. The value is a copy, since a later setenv may
  // invalidate what getenv returned.
  std::optional<std::string> saved_;
};

fs::path make_temporary_folder() {
  std::string pattern = (fs::temp_directory_path() / "vantrel-packaged-qa-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so it needs the string's writable buffer, and
  // pattern holds the real folder name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(),
                            "Vantrel could not create a temporary folder for the self-test");
  }
  return pattern;
}

std::string lower_extension(const fs::path& path) {
  std::string ext = path.extension().string();
  // tolower is undefined for negative values, which a plain char can hold for non-ASCII bytes,
  // hence the unsigned char parameter. The dot stays: "A.WAV" gives ".wav".
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

// Every playable file of the bundled sounds, sorted by path.
std::vector<fs::path> bundled_audio_files(const fs::path& sounds) {
  std::vector<fs::path> files;
  // ec covers opening the folder. On failure the loop has no entries, so without the check after
  // it an unreadable folder would look like an empty one.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(sounds, ec)) {
    const std::string ext = lower_extension(entry.path());
    if (ext == ".mp3" || ext == ".ogg" || ext == ".wav") files.push_back(entry.path());
  }
  require(!ec, "Vantrel could not list the bundled sounds in '" + sounds.string() + "': " +
                   ec.message());
  std::sort(files.begin(), files.end());
  return files;
}

void write_report(const std::string& report_path, const Json& report) {
  // Escaped non-ASCII keeps the report readable by any tool, whatever it
  // assumes about encodings; broken bytes in a message become U+FFFD.
  const std::string text =
      report.dump(2, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace) + "\n";
  std::ofstream out(report_path, std::ios::binary | std::ios::trunc);
  out << text;
  // Flushed before the check, since a full disk may show up only when the buffer is written; left
  // to the destructor, that error would pass unnoticed.
  out.flush();
  if (!out) throw std::runtime_error("Vantrel could not write the self-test report '" + report_path + "'.");
}

}  // namespace

// Rethrows the exception being handled to sort it by type, so a call with none active ends in
// std::terminate. SelfTestFailure must be caught ahead of its base std::exception, or the frames
// it stored would be lost.
std::string describe_current_exception(int max_frames) {
  std::string kind = "unknown error";
  std::string message;
  std::vector<std::string> frames;
  try {
    throw;
  } catch (const SelfTestFailure& failure) {
    kind = "SelfTestFailure";
    message = failure.what();
    frames = failure.frames;
  } catch (const std::exception& exc) {
    kind = demangle(typeid(exc).name());
    message = exc.what();
    frames = capture_frames(max_frames);
  } catch (...) {
    // Something thrown that is not a std::exception has no text but still a type: throw 42 gives
    // "int: ".
    if (const std::type_info* type = abi::__cxa_current_exception_type()) kind = demangle(type->name());
    frames = capture_frames(max_frames);
  }
  // A SelfTestFailure stores up to 8 frames whatever the caller asked for, so a smaller max_frames
  // is applied here.
  if (frames.size() > static_cast<std::size_t>(max_frames)) frames.resize(max_frames);
  std::string text = kind + ": " + message;
  for (const std::string& frame : frames) text += "\n  at " + frame;
  return text;
}

int run_self_test(const std::string& report_path) {
  Json report = Json::object();
  report["version"] = APP_VERSION;
  // Stays false until the last requirement has held, so an early exit from the steps can't read as
  // a pass.
  report["passed"] = false;
  report["checks"] = Json::array();
  auto add_check = [&report](const std::string& text) { report["checks"].push_back(text); };
  // Taken before the variable is redirected below; later it would save the temporary path.
  const EnvironmentValue appdata("APPDATA");

  // Declared outside the block so that the folder is removed after the window, the application and
  // the store using it are gone.
  std::optional<fs::path> temporary;
  {
    const PlatformChoice platform;
    std::unique_ptr<SelfTestApplication> qt_app;
    std::unique_ptr<VantrelApp> app;
    std::vector<std::string> handler_errors;
    auto pump = [] { QCoreApplication::processEvents(QEventLoop::AllEvents); };

    try {
      temporary = make_temporary_folder();
      ::setenv("APPDATA", temporary->c_str(), 1);

      // The test's own store, with silent volumes and the walkthrough seen.
      StorageManager store;
      Settings settings = store.load_settings();
      settings.volume = 0.0;
      settings.preview_volume = 0.0;
      settings.walkthrough_version_seen = APP_WALKTHROUGH_VERSION;
      store.save_settings(settings);

      // QApplication keeps a reference to argc and the argv pointer for its whole life, so these
      // are static rather than locals of the try block, which end before qt_app is reset.
      static int argc = 1;
      static char name[] = "vantrel";
      static char* argv[] = {name, nullptr};
      qt_app = std::make_unique<SelfTestApplication>(argc, argv);
      qt_app->on_error = [&handler_errors](const std::string& m) { handler_errors.push_back(m); };
      app = std::make_unique<VantrelApp>();
      app->hide();
      app->report_callback_exception = [&handler_errors](const std::string& m) {
        handler_errors.push_back(m);
      };
      pump();
      require(app->audio_manager->initialization_error().empty(),
              app->audio_manager->initialization_error());
      add_check("Qt UI and native audio modules loaded");

      const std::size_t output_count = list_output_devices().size();
      report["output_count"] = output_count;

      const fs::path sounds = app->storage->bundle_root / "assets" / "sounds";
      // A folder without playable files passes this loop with a count of 0; the search for a .wav
      // below then fails the run.
      int decoded = 0;
      for (const fs::path& file : bundled_audio_files(sounds)) {
        const MediaProbeResult probe = RoutedAudioManager::validate_media(file.string());
        if (!probe.message.empty() || !probe.seconds || *probe.seconds <= 0.0) {
          const std::string why = probe.message.empty() ? "it holds no audio." : probe.message;
          throw SelfTestFailure("Bundled audio failed: " + file.filename().string() + ": " + why);
        }
        ++decoded;
      }
      add_check("Fully decoded " + std::to_string(decoded) + " bundled audio files");

      std::optional<fs::path> smallest;
      std::uintmax_t smallest_size = 0;
      for (const fs::path& file : bundled_audio_files(sounds)) {
        if (lower_extension(file) != ".wav") continue;
        const std::uintmax_t size = fs::file_size(file);
        // Strictly smaller, so of equally small files the first by path wins and the choice is the
        // same on each run.
        if (!smallest || size < smallest_size) {
          smallest = file;
          smallest_size = size;
        }
      }
      require(smallest.has_value(),
              "No bundled .wav file to play was found in '" + sounds.string() + "'.");
      const std::string wav = smallest->string();

      Project qa = app->project_manager->create_project("Isolated packaged QA", 1);
      require(!qa.tiles.empty(), "The self-test project has no tile.");
      qa.tiles[0].file_path = wav;
      qa.tiles[0].clip_start = 0.0;
      qa.tiles[0].clip_end = 0.1;
      app->project_manager->save_project(qa);

      app->open_project(qa.project_id);
      pump();
      require(app->current_project && app->current_project->project_id == qa.project_id,
              "The self-test project did not open in the editor.");

      // A copy, so the changed notes reach the project through save_project. Undo must then give
      // back the empty notes from before this save, and redo the text.
      Project edited = *app->current_project;
      edited.notes = "Recovery QA";
      app->project_manager->save_project(edited);
      const auto undone = app->project_manager->undo_project(qa.project_id);
      require(undone && undone->notes.empty(), "Undo did not bring back the empty notes.");
      const auto redone = app->project_manager->redo_project(qa.project_id);
      require(redone && redone->notes == "Recovery QA", "Redo did not bring back the notes.");
      require(!app->project_manager->list_recovery_snapshots(qa.project_id).empty(),
              "No recovery snapshot was kept for the edited project.");
      add_check("Project editor, undo, redo and persistent recovery");

      const fs::path archive = *temporary / "qa.vantrel.zip";
      store.export_project(qa, archive);
      const Project imported = store.import_project(archive);
      const std::vector<CueCheck> rows = check_project(
          imported, [&store](std::string_view ref) { return store.resolve_audio_path(ref); },
          [](const std::string& path, const CancelCheck& cancelled) {
            return RoutedAudioManager::validate_media(path, cancelled);
          });
      // Needed because the loop below would accept an empty result without checking anything.
      require(!rows.empty(), "The pre-show check of the imported project found no cue.");
      for (const CueCheck& row : rows) {
        require(row.status == "ready", "The pre-show check found cue " +
                                           std::to_string(row.tile_index + 1) + " " + row.status +
                                           ": " + row.detail);
      }
      add_check("Portable audio backup/import and pre-show decoding");

      if (output_count > 0) {
        RoutedAudioManager& live = *app->audio_manager;
        const AudioResult started = live.play("qa", wav, 0.0, 0.1);
        require(started.ok, started.message.empty() ? "Muted playback did not start." : started.message);
        // The clip lasts 0.1 seconds and gets up to 5 to end. Each turn handles pending events and
        // refreshes the playback state, since no event loop runs here. A playback error is checked
        // before the timeout, so the more telling message is reported.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!live.current_file_path().empty() && std::chrono::steady_clock::now() < deadline) {
          pump();
          live.refresh_playback_state();
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        require(live.last_playback_error().empty(), live.last_playback_error());
        require(live.current_file_path().empty(), "Muted playback did not finish");
        add_check("Muted routed playback completed");
      } else {
        add_check("No audio outputs: muted playback skipped");
      }

      // front() on an empty list is undefined, and the message is evaluated even on success, hence
      // the conditional.
      require(handler_errors.empty(),
              handler_errors.empty() ? "" : "An event handler failed: " + handler_errors.front());
      report["passed"] = true;
    } catch (...) {
      report["error"] = describe_current_exception();
    }

    // Release the outputs first, then the window with its timers; events
    // already queued for it are dropped with it.
    try {
      // app is null when the run failed before the window was built. The window must go before
      // qt_app, as widgets may not outlive the QApplication. The null receiver drops the posted
      // events of all objects.
      if (app) {
        app->audio_manager->shutdown();
        app->preview_manager->shutdown();
        for (QTimer* timer : app->findChildren<QTimer*>()) timer->stop();
        app.reset();
        QCoreApplication::removePostedEvents(nullptr);
      }
      qt_app.reset();
    } catch (...) {
      // A failed teardown turns a pass into a failure, but an error from the steps is kept, being
      // the earlier cause.
      report["passed"] = false;
      if (!report.contains("error")) report["error"] = describe_current_exception();
    }
  }

  if (temporary) {
    std::error_code ec;
    fs::remove_all(*temporary, ec);
    // Written in the same "kind: message" form as other errors. It leaves "passed" alone, so a
    // leftover folder is noted in the report without changing the exit status.
    if (ec && !report.contains("error")) {
      report["error"] = "std::filesystem::filesystem_error: Vantrel could not remove the temporary folder '" +
                        temporary->string() + "': " + ec.message();
    }
  }
  appdata.restore();

  try {
    write_report(report_path, report);
  } catch (const std::exception& exc) {
    std::cerr << exc.what() << std::endl;
    return 1;
  }
  if (!report["passed"].get<bool>()) return 1;
  // One line a packaging script or a person can read without the JSON.
  std::cout << report_path << ": passed" << std::endl;
  return 0;
}

}  // namespace vantrel
