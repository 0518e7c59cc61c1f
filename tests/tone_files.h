#pragma once
// Real audio files made by the real encoders (sox, lame, oggenc) at test or
// benchmark time.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantrel::testing {

// Runs a program with arguments (no shell); throws when it fails.
inline void run_program(const std::vector<std::string>& args) {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("command failed: " + args.front());
  }
}

// A sine tone of `seconds` written to `target`; the format follows the
// extension (.wav by sox, .mp3 by lame, .ogg by oggenc).
inline void make_tone(const std::filesystem::path& target, double seconds, int channels = 1,
                      int rate = 8000) {
  const std::string ext = target.extension().string();
  const std::string length = std::to_string(seconds);
  if (ext == ".wav") {
    run_program({"sox", "-q", "-n", "-r", std::to_string(rate), "-c", std::to_string(channels),
                 "-b", "16", target.string(), "synth", length, "sine", "440", "vol", "0.5"});
    return;
  }
  const std::filesystem::path wav = target.string() + ".src.wav";
  make_tone(wav, seconds, channels, rate);
  if (ext == ".mp3") {
    run_program({"lame", "--quiet", "-b", "64", wav.string(), target.string()});
  } else if (ext == ".ogg") {
    run_program({"oggenc", "--quiet", "-q", "2", "-o", target.string(), wav.string()});
  } else {
    throw std::runtime_error("no encoder for " + ext);
  }
  std::filesystem::remove(wav);
}

// A 16-bit stereo 44.1 kHz WAV of silence whose data is a hole in the file:
// big on paper, cheap to make and to read.
inline void make_sparse_wav(const std::filesystem::path& path, std::uint32_t data_bytes) {
  data_bytes -= data_bytes % 4;
  auto le = [](std::ofstream& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "RIFF";
    le(out, 36 + data_bytes, 4);
    out << "WAVEfmt ";
    le(out, 16, 4);
    le(out, 1, 2);
    le(out, 2, 2);
    le(out, 44100, 4);
    le(out, 44100 * 4, 4);
    le(out, 4, 2);
    le(out, 16, 2);
    out << "data";
    le(out, data_bytes, 4);
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
  }
  std::filesystem::resize_file(path, 44 + data_bytes);
}

}  // namespace vantrel::testing
