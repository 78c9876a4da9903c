// The shell's two hot spots: drawing the pairing QR code of the longest
// pairing text (target: at most 5 ms) and writing a reply that carries a
// file of 8 MiB as base64 (target: at least 300 MB/s). Prints the medians.
//
//   desktop_bench [rounds=30]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/json.h"
#include "core/qr.h"
#include "timing.h"

using namespace vesk;

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 30;
  if (rounds < 1) rounds = 1;

  std::string text = "vesk-pair:";
  while (text.size() < 450)
    text += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"[text.size() % 64];
  std::vector<double> qr;
  size_t sink = 0;
  for (int i = 0; i < rounds; ++i) {
    auto t = bench::Clock::now();
    auto m = desktop::QrCode(text);
    qr.push_back(bench::msSince(t));
    sink += m ? static_cast<size_t>(m->size) : 0;
  }
  double qrMs = bench::median(qr);
  std::printf("QrCode of %zu bytes: %.3f ms (target <= 5 ms) %s\n", text.size(), qrMs,
              qrMs <= 5 ? "ok" : "SLOW");

  std::string bytes(8u << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 2654435761u >> 13);
  desktop::JsonValue reply;
  reply["name"] = "photo.png";
  reply["size"] = static_cast<double>(bytes.size());
  reply["data"] = desktop::Base64Encode(bytes);
  size_t len = desktop::AsString(reply["data"]).size();
  std::vector<double> mbs;
  for (int i = 0; i < rounds; ++i) {
    std::string out;
    auto t = bench::Clock::now();
    desktop::WriteJson(out, reply);
    double ms = bench::msSince(t);
    mbs.push_back(static_cast<double>(out.size()) / 1e6 / (ms / 1e3));
    sink += out.size();
  }
  double rate = bench::median(mbs);
  std::printf("WriteJson of %zu bytes of base64: %.0f MB/s (target >= 300 MB/s) %s\n", len, rate,
              rate >= 300 ? "ok" : "SLOW");
  return sink == 0;
}
