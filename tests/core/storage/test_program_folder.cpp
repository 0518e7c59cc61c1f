// Where the program folder (data/, assets/) is found from the executable's
// location: beside it in the build tree or a copied folder, under
// share/vantrel for an installed copy.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/storage/storage.h"
#include "test_storage_support.h"
#include "test_support.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

TEST(ProgramFolder, BesideTheExecutableOrUnderShareWhenInstalled) {
  testing::TempDir root;
  auto make = [&](const fs::path& relative) { fs::create_directories(root / relative); };
  make("build/data");
  make("usr/bin");
  make("usr/share/vantrel/data");
  make("copy/bin/data");            // a copied folder that happens to be called bin
  make("copy/share/vantrel/data");
  make("bare/bin");                 // installed without its data: no guessing elsewhere
  make("opt/tools");
  make("opt/share/vantrel/data");   // not a bin folder: not the installed layout

  struct Case {
    const char* executable;
    const char* folder;
  };
  const Case cases[] = {
      {"build/vantrel", "build"},
      {"usr/bin/vantrel", "usr/share/vantrel"},
      {"copy/bin/vantrel", "copy/bin"},
      {"bare/bin/vantrel", "bare/bin"},
      {"opt/tools/vantrel", "opt/tools"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(program_folder_for(root / c.executable), root / c.folder) << c.executable;
  }
}

TEST(ProgramFolder, TheTestProgramFindsTheBuildTreesFolder) {
  // Tests run from the build tree, which lays out data/ and assets/ beside
  // the executables.
  const fs::path folder = find_program_folder();
  EXPECT_TRUE(fs::is_directory(folder / "data" / "default_projects")) << folder;
  EXPECT_TRUE(fs::is_directory(folder / "assets" / "sounds")) << folder;
}

TEST(ProgramFolder, TheBuildTreesDemoCuesResolve) {
  // Starter projects name their cues by "bundle://"; a program folder made of
  // links out of the tree would refuse every one of them.
  testing::TempDir appdata;
  testing::ScopedEnv env{"APPDATA", appdata.path().string()};
  StorageManager storage(find_program_folder());
  for (const char* ref : {"bundle://assets/sounds/doorbell.wav", "bundle://assets/sounds/thunder.mp3",
                          "bundle://assets/sounds/applause.ogg"}) {
    const auto path = storage.resolve_audio_path(ref);
    ASSERT_TRUE(path.has_value()) << ref;
    EXPECT_TRUE(fs::is_regular_file(*path)) << ref;
  }
}

}  // namespace
}  // namespace vantrel
