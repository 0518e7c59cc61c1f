// A benchmark that cannot run says so and fails the run, instead of leaving
// its figures out unseen.
#include <gtest/gtest.h>

#include "ui/self_test_support.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

TEST(BenchmarkScripts, StartupBenchmarkWithoutTheProgramFailsAndNamesIt) {
  testing::TempDir work;
  const fs::path script = testing::source_dir() / "bench" / "startup.sh";
  struct Case {
    const char* name;
    fs::path program;
  };
  testing::write_file_bytes(work / "not-a-program", "");
  fs::create_directory(work / "folder");
  const std::vector<Case> cases = {
      {"missing", work / "build-bench" / "vantrel"},
      {"not executable", work / "not-a-program"},
      {"a folder", work / "folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::ProgramRun ran = testing::run_program({"bash", script.string(), c.program.string()}, work.path());
    EXPECT_EQ(ran.status, 1);
    EXPECT_NE(ran.output.find("bench/startup.sh: no program at " + c.program.string()), std::string::npos)
        << ran.output;
  }
}

}  // namespace
}  // namespace vantrel
