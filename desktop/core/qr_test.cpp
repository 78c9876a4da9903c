/*
 * Tests the QR encoder from the outside: symbols are drawn as SVG, turned into a picture and read
 * back by a separate decoder, so encoder and drawing are checked together. Scan does that round
 * trip through files in a temporary directory and needs rsvg-convert and zbarimg installed. The
 * last test compares the SVG text itself.
 */
#include "core/qr.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/env.h"
#include "testkit/testkit.h"

namespace vesk::desktop {
namespace {

// What a phone reads off the drawn symbol: the SVG rendered by rsvg-convert
// and decoded by zbarimg.
std::string Scan(const testkit::TempDir& tmp, const QrMatrix& m) {
  std::string svg = tmp.Write("qr.svg", RenderQrSvg(m, 4));
  // Six pixels per module, with the margin of 4 on both sides: 21 modules give 174 pixels.
  int px = (m.size + 8) * 6;
  std::string cmd = "rsvg-convert -b white -w " + std::to_string(px) + " -h " + std::to_string(px) +
                    " " + svg + " -o " + tmp.Path("qr.png") +
                    " && zbarimg -q --nodbus --raw -Sbinary " + tmp.Path("qr.png") + " > " +
                    tmp.Path("qr.txt");
  // The marker matches none of the expected texts, the empty one included, so a failed tool cannot
  // pass for a decoded symbol.
  if (std::system(cmd.c_str()) != 0) return "<no decode>";
  std::ifstream in(tmp.Path("qr.txt"), std::ios::binary);
  std::string out((std::istreambuf_iterator<char>(in)), {});
  if (out.ends_with('\n')) out.pop_back();
  return out;
}

std::string Text(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>('A' + i % 26);
  return s;
}

TEST(PairingQr, VersionsByLengthAndDecodes) {
  testkit::TempDir tmp;
  // The lengths sit at the edges of versions: 14 bytes still fit version 1 and 15 need version 2,
  // 180 and 181 part versions 9 and 10, and 450 is the longest text accepted.
  for (auto [len, version] :
       {std::pair<size_t, int>{1, 1}, {14, 1}, {15, 2}, {180, 9}, {181, 10}, {450, 16}}) {
    std::string text = Text(len);
    auto m = QrCode(text);
    ASSERT_TRUE(m.has_value()) << len;
    EXPECT_EQ(m->Version(), version) << len;
    EXPECT_EQ(m->size, 4 * version + 17);
    EXPECT_EQ(Scan(tmp, *m), text) << len;
  }
  EXPECT_FALSE(QrCode(Text(451)).has_value());
  auto empty = QrCode("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->Version(), 1);
  EXPECT_EQ(Scan(tmp, *empty), "");
}

// The longest pairing text the service makes: a 40-character Chinese host
// name and a 63-character relay domain inside the base64url JSON.
TEST(PairingQr, LongestPairingTextFits) {
  std::string name;
  for (int i = 0; i < 40; ++i) name += "测";
  std::string domain = std::string(59, 'd') + ".com";
  std::string json = "{\"v\":1,\"host\":\"abcdefghij." + domain + "\",\"code\":\"" +
                     std::string(22, 'C') + "\",\"pin\":\"" + std::string(43, 'P') +
                     "\",\"name\":\"" + name + "\",\"exp\":1767225600000}";
  // The name takes 120 bytes in UTF-8 and the whole JSON 325, which become 434 characters without
  // padding and 444 with the prefix, just under the limit of 450.
  std::string b64 = Base64Encode(json);
  for (char& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (b64.ends_with('=')) b64.pop_back();
  std::string info = "vesk-pair:" + b64;
  auto m = QrCode(info);
  ASSERT_TRUE(m.has_value()) << info.size();
  EXPECT_LE(m->Version(), 16);
  testkit::TempDir tmp;
  EXPECT_EQ(Scan(tmp, *m), info);
}

TEST(PairingQr, Svg) {
  // Too small for a real symbol but enough for the drawing: with a margin of 1 the dark corners
  // (0,0) and (1,1) move to 1,1 and 2,2.
  QrMatrix m{2, {true, false, false, true}};
  EXPECT_EQ(RenderQrSvg(m, 1),
            "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 4 4\" "
            "shape-rendering=\"crispEdges\">"
            "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>"
            "<path fill=\"#000000\" d=\"M1,1h1v1h-1zM2,2h1v1h-1z\"/></svg>");
  auto q = QrCode("vesk-pair:abc");
  ASSERT_TRUE(q);
  std::string svg = RenderQrSvg(*q, 4);
  // The 13 bytes fit version 1, so the side is 21 + 2 * 4.
  EXPECT_NE(svg.find("viewBox=\"0 0 29 29\""), std::string::npos);
  size_t dark = 0, squares = 0;
  for (bool b : q->modules) dark += b;
  for (size_t p = svg.find("h1v1h-1z"); p != std::string::npos; p = svg.find("h1v1h-1z", p + 1))
    ++squares;
  EXPECT_EQ(squares, dark);
}

}  // namespace
}  // namespace vesk::desktop
