// libFuzzer target: archive bytes in, a refusal or a project out. Beyond not
// crashing, every refusal must leave the media store empty (no staging or
// media folder survives), and every accepted project must refer only to
// files whose SHA-256 matches their names.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/model/json_io.h"
#include "core/backup/portable_backup.h"

namespace fs = std::filesystem;

namespace {

fs::path make_work_dir() {
  const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  const fs::path made = base / ("vantrel-fuzz-" + std::to_string(::getpid()));
  fs::create_directories(made);
  return made;
}

const fs::path& work_dir() {
  static const fs::path dir = make_work_dir();
  static const bool cleanup = [] {
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(work_dir(), ec);
    });
    return true;
  }();
  (void)cleanup;
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path dir = work_dir();
  const fs::path archive = dir / "input.zip";
  const fs::path media = dir / "media";
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  bool accepted = false;
  try {
    const vantrel::Project project = vantrel::import_portable_project(
        archive, media, [](vantrel::Project&) {}, [](const std::string&) { return false; });
    accepted = true;
    for (const auto& tile : project.tiles) {
      if (tile.file_path.empty()) continue;
      const std::string rest = tile.file_path.substr(std::string("managed://").size());
      const fs::path file = media / rest;
      std::ifstream in(file, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!in.good() && !in.eof()) std::abort();
      if (vantrel::sha256_hex(bytes) != file.stem().string()) std::abort();
    }
  } catch (const vantrel::IoError&) {
  } catch (const vantrel::ValueError&) {
  }
  if (!accepted && fs::exists(media) && !fs::is_empty(media)) std::abort();  // a refusal left something
  std::error_code ec;
  fs::remove_all(media, ec);
  return 0;
}
