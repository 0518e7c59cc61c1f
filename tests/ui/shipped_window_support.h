#pragma once
// The main window as `main` builds it (nothing replaced) over a throw-away
// data folder whose settings file the test writes first, as an operator's
// earlier run would have left it.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/audio/audio_outputs.h"
#include "core/audio/routed_audio.h"
#include "audio_support.h"
#include "core/model/json_io.h"
#include "test_app_support.h"
#include "ui/app/vantrel_app.h"

namespace vantrel::testing {

class ShippedWindowTest : public ::testing::Test {
 protected:
  // Starts the window with the settings' `key` ("live_output_id" or
  // "preview_output_id") naming the virtual output `device`.
  void start_on_virtual_output(const char* key, const char* device, Json settings = Json::object()) {
    ASSERT_TRUE(audio_sandbox_running()) << "run through tools/run-tests (virtual audio outputs)";
    settings[key] = output_id_named(device);
    ASSERT_FALSE(settings[key].get<std::string>().empty()) << device;
    start(std::move(settings));
  }
  // Writes `settings` (the walkthrough marked as seen) and starts the window.
  void start(Json settings = Json::object()) {
    create(std::move(settings));
    app_->show();
  }
  // As start(), without showing the window yet.
  void create(Json settings = Json::object()) {
    test_app();
    std::filesystem::create_directories(data_.data_folder());
    // The first-start walkthrough would cover the window.
    settings["walkthrough_version_seen"] = 99;
    write_file_bytes(settings_path(), settings.dump());
    app_ = std::make_unique<VantrelApp>();
  }
  void TearDown() override {
    if (app_ && !app_->window_closed()) {
      app_->audio_manager->shutdown();
      app_->preview_manager->shutdown();
    }
    app_.reset();
  }
  std::filesystem::path settings_path() const { return data_.data_folder() / "settings.json"; }

  TempAppData data_;
  std::unique_ptr<VantrelApp> app_;
};

}  // namespace vantrel::testing
