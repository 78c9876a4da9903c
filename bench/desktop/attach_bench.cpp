// Handing files to the page: a 100 MiB attachment read in 8 MiB pieces as
// the page asks for them (target: at least 50 MB/s, resident memory growing
// by less than 64 MiB) and the entries of 20 photos of 4000 x 3000 with their
// thumbnails (target: at most 1.5 s). Prints both.
//
//   desktop_attach_bench [folder for the files, default: the temporary folder]
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "attach/attach.h"
#include "core/json.h"
#include "timing.h"

using namespace vesk;
namespace fs = std::filesystem;

namespace {

// `key` includes its colon, as in "VmRSS:". atol skips the padding after it and stops before "kB".
// A key that isn't found gives 0.
long StatusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A subfolder of its own, so the removal at the end leaves the caller's folder in place.
  fs::path dir = fs::path(argc > 1 ? argv[1] : fs::temp_directory_path().string()) /
                 ("vesk-attach-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);

  std::string big = (dir / "big.bin").string();
  {
    std::ofstream out(big, std::ios::binary);
    std::string chunk(1 << 20, '\0');
    for (int i = 0; i < 100; ++i) {
      // The product is shifted first and then cut to its low 8 bits: i = 0, j = 1 gives 1296111,
      // stored as 0xEF.
      for (size_t j = 0; j < chunk.size(); ++j) chunk[j] = static_cast<char>((i * 131 + j) * 2654435761u >> 11);
      out << chunk;
    }
  }
  // Runs before the peak is cleared, so its own memory peak isn't counted as growth from reading.
  desktop::attach::FileEntryJson({big});
  // The temporary stream is closed at the end of this statement, so the reset takes effect before
  // VmRSS is read.
  std::ofstream("/proc/self/clear_refs") << "5";  // starts the peak anew
  long rssBefore = StatusKb("VmRSS:");
  auto t = bench::Clock::now();
  int64_t offset = 0, size = 100 << 20;
  size_t sink = 0;
  // With 8 MiB pieces this makes 13 reads, the last one at 96 MiB with only 4 MiB left.
  while (offset < size) {
    auto r = desktop::attach::ReadAttachFile(big, offset, desktop::attach::kLargestPiece, 0);
    if (!r.ok) {
      std::fprintf(stderr, "read failed: %s\n", r.json.c_str());
      return 1;
    }
    sink += r.json.size();
    offset += desktop::attach::kLargestPiece;
  }
  double ms = bench::msSince(t);
  // Peak minus start, so memory freed between pieces still counts. The division drops the
  // fraction: 65000 KiB becomes 63.
  long growthMb = (StatusKb("VmHWM:") - rssBefore) / 1024;
  // 100 MiB is 104.8576 MB, so 2000 ms gives 52.4 MB/s.
  double mbps = 100.0 * 1.048576 / (ms / 1000);
  std::printf("ReadAttachFile of 100 MiB in 8 MiB pieces: %.0f MB/s (target >= 50) %s, RSS growth %ld MiB (target < 64) %s\n",
              mbps, mbps >= 50 ? "ok" : "SLOW", growthMb, growthMb < 64 ? "ok" : "LARGE");

  std::vector<std::string> photos;
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 4000, 3000);
  guchar* px = gdk_pixbuf_get_pixels(pb);
  int stride = gdk_pixbuf_get_rowstride(pb);
  for (int y = 0; y < 3000; ++y)
    for (int x = 0; x < 4000; ++x) {
      // Rows are stepped by the stride, which may be longer than 3 bytes times the width.
      guchar* p = px + static_cast<size_t>(y) * stride + x * 3;
      p[0] = static_cast<guchar>(x * 255 / 4000);
      p[1] = static_cast<guchar>(y * 255 / 3000);
      p[2] = static_cast<guchar>((x ^ y) & 0xFF);
    }
  for (int i = 0; i < 20; ++i) {
    photos.push_back((dir / ("photo" + std::to_string(i) + ".jpg")).string());
    // The first nullptr passes up the error details; the last one ends the list of options.
    gdk_pixbuf_save(pb, photos.back().c_str(), "jpeg", nullptr, "quality", "90", nullptr);
  }
  g_object_unref(pb);
  t = bench::Clock::now();
  std::string entries = desktop::attach::FileEntryJson(photos);
  double entryMs = bench::msSince(t);
  // Parsing comes after the time is taken, so it isn't part of the figure.
  auto parsed = desktop::ParseJson(entries);
  size_t thumbs = 0;
  // Counts entries that have a "thumb" field; fewer than 20 prints SLOW however quick the call
  // was.
  for (const auto& e : desktop::AsArray(*parsed)) thumbs += desktop::FindField(e, "thumb") ? 1 : 0;
  std::printf("FileEntryJson of 20 photos of 4000x3000: %.0f ms, %zu thumbnails (target <= 1500 ms) %s\n", entryMs,
              thumbs, entryMs <= 1500 && thumbs == 20 ? "ok" : "SLOW");

  fs::remove_all(dir);
  // The exit code tells whether the reads returned anything, not whether the targets were met.
  return sink > 0 ? 0 : 1;
}
