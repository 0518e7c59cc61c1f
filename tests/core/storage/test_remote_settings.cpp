// The remote-control settings as stored: read strictly (anything doubtful is
// the default, off), written owner-only.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/storage/storage.h"
#include "test_storage_support.h"

namespace vantrel {
namespace {

using namespace vantrel::testing;

// Writes raw settings files and reads them back through load_settings, then checks the opposite
// direction with a full save and the file's permissions. One store serves many files, since each
// load reads the file again.
class RemoteSettingsTest : public StoreFixture {};

TEST_F(RemoteSettingsTest, BadOrUnknownValuesReadAsTheDefaultsWithTheServerOff) {
  // Each row gives the raw file and the four values expected from it. Switches need a real JSON
  // true, so "yes" and 1 read as off. The port must be a whole number from 1024 to 65535,
  // otherwise it is 53100. The passcode must be a string of six ASCII digits, which rules out
  // full-width digits.
  const struct {
    const char* json;
    bool enabled;
    std::int64_t port;
    bool allow;
    std::string passcode;
  } cases[] = {
      {R"({})", false, 53100, false, ""},
      {R"({"remote_enabled": true, "remote_port": 9000, "remote_allow_network": true, "remote_passcode": "012345"})",
       true, 9000, true, "012345"},
      {R"({"remote_enabled": "yes", "remote_port": "9000"})", false, 53100, false, ""},
      {R"({"remote_enabled": 1, "remote_port": 80})", false, 53100, false, ""},
      {R"({"remote_port": 65536})", false, 53100, false, ""},
      {R"({"remote_port": 1024})", false, 1024, false, ""},
      {R"({"remote_port": 65535})", false, 65535, false, ""},
      {R"({"remote_port": 9000.5})", false, 53100, false, ""},
      {R"({"remote_port": -1})", false, 53100, false, ""},
      {R"({"remote_port": 99999999999999999999})", false, 53100, false, ""},
      // The network is never opened without a valid passcode.
      {R"({"remote_allow_network": true})", false, 53100, false, ""},
      {R"({"remote_allow_network": true, "remote_passcode": "12345"})", false, 53100, false, ""},
      {R"({"remote_allow_network": true, "remote_passcode": "12345a"})", false, 53100, false, ""},
      {R"({"remote_allow_network": true, "remote_passcode": 123456})", false, 53100, false, ""},
      {R"({"remote_allow_network": true, "remote_passcode": "１２３４５６"})", false, 53100, false, ""},
      {R"({"remote_passcode": "654321"})", false, 53100, false, "654321"},
  };
  auto store = open_store();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    write_file_bytes(store->settings_path, c.json);
    const Settings s = store->load_settings();
    EXPECT_EQ(s.remote_enabled, c.enabled);
    EXPECT_EQ(s.remote_port, c.port);
    EXPECT_EQ(s.remote_allow_network, c.allow);
    EXPECT_EQ(s.remote_passcode, c.passcode);
  }
}

TEST_F(RemoteSettingsTest, TheSettingsFileHoldingThePasscodeIsOwnerOnly) {
  auto store = open_store();
  Settings settings;
  settings.remote_enabled = true;
  settings.remote_port = 53111;
  settings.remote_allow_network = true;
  // Leading zeros show that the passcode is kept as text; as a number it would come back as 7007.
  settings.remote_passcode = "007007";
  store->save_settings(settings);
  struct stat st {};
  ASSERT_EQ(::stat(store->settings_path.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode, leaving only the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(store->load_settings(), settings);
}

}  // namespace
}  // namespace vantrel
