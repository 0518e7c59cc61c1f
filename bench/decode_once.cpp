// Decodes one file once, either through the thorough probe or through a bare
// libsndfile read loop with the same block size:
//   decode_once probe|bare FILE
#include <sndfile.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "core/audio/routed_audio.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: decode_once probe|bare FILE\n");
    return 2;
  }
  if (std::strcmp(argv[1], "probe") == 0) {
    const vantrel::MediaProbeResult r = vantrel::RoutedAudioManager::validate_media(argv[2]);
    if (!r.seconds) {
      std::fprintf(stderr, "%s\n", r.message.c_str());
      return 1;
    }
    std::printf("%.3f s\n", *r.seconds);
    return 0;
  }
  SF_INFO info{};
  SNDFILE* f = sf_open(argv[2], SFM_READ, &info);
  if (!f) return 1;
  std::vector<float> buffer(static_cast<std::size_t>(vantrel::VALIDATE_BLOCK_FRAMES) * info.channels);
  sf_count_t total = 0;
  for (sf_count_t n; (n = sf_readf_float(f, buffer.data(), vantrel::VALIDATE_BLOCK_FRAMES)) > 0;) total += n;
  sf_close(f);
  std::printf("%.3f s\n", static_cast<double>(total) / info.samplerate);
  return 0;
}
