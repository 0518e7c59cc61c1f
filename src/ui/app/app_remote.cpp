// Remote control: the settings, the server they start, and its dialog.
#include "core/remote/remote_server.h"
#include "core/storage/project_manager.h"
#include "core/storage/storage.h"
#include "ui/app/vantrel_app.h"
#include "ui/workflow_dialogs/remote_control_dialog.h"

namespace vantrel {

// Brings the server in line with the stored settings and may be called again after each change.
// The server is created on first use, even if remote control is off. The result is empty on
// success; it is also kept in remote_error, which the dialog's state line reads.
std::string VantrelApp::apply_remote_settings() {
  const Settings& settings = project_manager->settings;
  if (!remote_server) remote_server = std::make_unique<RemoteServer>(*show_controller);
  remote_error.clear();
  if (!settings.remote_enabled) {
    remote_server->stop();
    return {};
  }
  remote_error = remote_server->start({static_cast<int>(settings.remote_port), settings.remote_allow_network,
                                       settings.remote_passcode});
  return remote_error;
}

// Checks the choice, saves it and only then applies it. If the server cannot start, the error is
// returned but the settings stay saved.
std::pair<bool, std::string> VantrelApp::save_remote_control(const RemoteControlChoice& choice) {
  if (choice.port < REMOTE_MIN_PORT || choice.port > REMOTE_MAX_PORT) {
    return {false, "Choose a port from 1024 to 65535."};
  }
  // Without network access an unusable passcode is no error: it is skipped below and the stored
  // one stays.
  if (choice.allow_network && !is_remote_passcode(choice.passcode)) {
    return {false, "Other computers can only be allowed with a passcode: press Regenerate."};
  }
  Settings& settings = project_manager->settings;
  // The full copy restores every field if the write fails, so memory and disk keep agreeing.
  const Settings before = settings;
  settings.remote_enabled = choice.enabled;
  settings.remote_port = choice.port;
  settings.remote_allow_network = choice.allow_network;
  if (is_remote_passcode(choice.passcode)) settings.remote_passcode = choice.passcode;
  try {
    project_manager->save_settings();
  } catch (const std::exception& exc) {
    settings = before;
    return {false, std::string("Remote control settings could not be saved. ") + exc.what()};
  }
  const std::string error = apply_remote_settings();
  if (!error.empty()) return {false, error};
  return {true, ""};
}

void VantrelApp::show_remote_control() {
  const Settings& settings = project_manager->settings;
  RemoteControlOptions options;
  options.current = {settings.remote_enabled, static_cast<int>(settings.remote_port),
                     settings.remote_allow_network, settings.remote_passcode};
  // Asked anew at each call, so the text follows a save made in the open dialog. An error comes
  // before "Off", which would hide why the server is not running.
  options.server_state = [this]() -> std::string {
    if (!remote_error.empty()) return "Not listening: " + remote_error;
    if (!remote_server || !remote_server->running()) return "Off";
    return "Listening on " + remote_server->bound_address();
  };
  options.last_message = [this]() -> std::pair<std::string, std::string> {
    if (!remote_server) return {};
    const RemoteServer::LastMessage last = remote_server->last_message();
    return {last.text, last.sender};
  };
  options.save = [this](const RemoteControlChoice& choice) { return save_remote_control(choice); };
  options.make_passcode = [] { return make_remote_passcode(); };
  RemoteControlDialog dialog(this, std::move(options));
  dialog.wait_window();
}

}  // namespace vantrel
