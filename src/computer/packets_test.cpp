// The two packet formats byte for byte, both ways.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "computer/v264.h"
#include "computer/vaud.h"

namespace vesk::computer {
namespace {

// Iterating as unsigned char keeps bytes above 0x7f positive: 0xff gives the indexes 15 and 15 and
// so "ff", where a negative value would index outside the table.
std::string Hex(std::string_view b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string HexOf(std::string_view ascii) { return Hex(ascii); }

// Hex digits with blanks between fields, for the tables below.
std::string Bytes(std::string_view spacedHex) {
  // Blanks are removed first, so the grouping in the tables carries no meaning: "0500 02d0" and
  // "050002d0" give the same four bytes. A leftover single digit at the end is dropped by the loop
  // bound.
  std::string digits;
  for (char c : spacedHex)
    if (c != ' ') digits += c;
  std::string out;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  return out;
}

// Fails the first write, or the second, with its own error.
class FailingWriter final : public ByteWriter {
 public:
  explicit FailingWriter(int failAt) : failAt_(failAt) {}
  // Calls are counted from 1, and the message carries the number of the failing call. Only that
  // one call fails; later ones succeed, so writes() exposes a caller that carried on after an
  // error.
  Status Write(std::string_view) override {
    if (++writes_ == failAt_) return Fail(Code::kIO, "write " + std::to_string(writes_));
    return {};
  }
  int writes() const { return writes_; }

 private:
  int failAt_;
  int writes_ = 0;
};

// The expected strings spell out the layout in big-endian order: four magic bytes, one flag byte,
// two bytes each of width and height, eight of timestamp, one of codec length, the codec, four of
// payload length, then the payload. In the flag byte 0x01 marks a keyframe and 0x04 micro-dirty.
TEST(V264Test, WritesTheWireLayout) {
  // Longer than the 64 bytes that go out, so the expected length byte is 0x40 and not 0x46.
  const std::string codec70(70, 'c');
  struct Case {
    std::string name;
    VideoPacket p;
    std::string want;  // spaced hex
  } cases[] = {
      {"an empty codec is the 11-byte default (33-byte header)",
       {.Codec = "", .Width = 1280, .Height = 720, .PtsUs = 0x0102030405060708, .Payload = SharedBytes("ab")},
       "56323634 00 0500 02d0 0102030405060708 0b " + HexOf("avc1.42E01F") + " 00000002 6162"},
      {"a 70-byte codec goes out as its first 64 bytes",
       {.Codec = codec70, .Width = 1, .Height = 1, .Payload = SharedBytes("x")},
       "56323634 00 0001 0001 0000000000000000 40 " + HexOf(codec70.substr(0, 64)) + " 00000001 78"},
      {"a keyframe never carries micro-dirty",
       {.Key = true, .MicroDirty = true, .Codec = "hvc1.1.6.L93.B0", .Payload = SharedBytes("k")},
       "56323634 01 0000 0000 0000000000000000 0f " + HexOf("hvc1.1.6.L93.B0") + " 00000001 6b"},
      {"micro-dirty alone",
       {.MicroDirty = true, .Codec = "a", .Width = 2, .Height = 3, .Payload = SharedBytes("m")},
       "56323634 04 0002 0003 0000000000000000 01 61 00000001 6d"},
      {"sizes clamped: 70000 and -3",
       {.Codec = "a", .Width = 70000, .Height = -3, .PtsUs = -1, .Payload = SharedBytes("p")},
       "56323634 00 ffff 0000 ffffffffffffffff 01 61 00000001 70"},
      {"an empty payload is the header alone",
       {.Codec = "a", .Width = 8, .Height = 8},
       "56323634 00 0008 0008 0000000000000000 01 61 00000000"},
  };
  for (const Case& c : cases) {
    StringWriter w;
    ASSERT_TRUE(WriteH264StreamPacket(w, c.p)) << c.name;
    // The expected text passes through Bytes and back through Hex, which strips its blanks and
    // lets a mismatch print as readable digits.
    EXPECT_EQ(Hex(w.str()), Hex(Bytes(c.want))) << c.name;
  }
  StringWriter w;
  ASSERT_TRUE(WriteH264StreamPacket(w, cases[0].p));
  // The fixed fields take 4+1+2+2+8+1+4 = 22 bytes and the default codec 11, which makes the
  // 33-byte header; the payload "ab" adds 2.
  EXPECT_EQ(w.str().size(), 33u + 2u);

  // The first error comes back unchanged; nothing follows a failed header.
  FailingWriter first(1), second(2);
  // Header and payload are separate writes, so failing call 1 hits the header and failing call 2
  // hits the payload.
  EXPECT_EQ(WriteH264StreamPacket(first, cases[0].p).error().message, "write 1");
  EXPECT_EQ(first.writes(), 1);
  EXPECT_EQ(WriteH264StreamPacket(second, cases[0].p).error().message, "write 2");
  // cases[5] is the one with an empty payload. The writer would fail on a second call, so success
  // proves that the header was the only write. Reordering the table would break this index and the
  // uses of cases[0].
  FailingWriter headerOnly(2);
  EXPECT_TRUE(WriteH264StreamPacket(headerOnly, cases[5].p)) << "no second write without a payload";
}

// Each input is read once, and a non-empty error column means the remaining columns are not
// compared. The flag cases work bit by bit: 0x05 holds both 0x01 and 0x04 and reads as a plain
// keyframe, while 0x84 keeps its 0x04 and reads as micro-dirty.
TEST(V264Test, ReadsAndRefuses) {
  // Exactly the largest accepted payload, 0x800000 bytes. The case one above the limit supplies
  // these same bytes, one too few for its declared length, yet expects the size error: the length
  // is judged before a short payload is noticed.
  const std::string big(8388608, 'z');
  struct Case {
    std::string name;
    std::string in;
    std::string error;  // empty: read succeeds
    bool key = false, microDirty = false;
    std::string codec;
    size_t payload = 0;
  } cases[] = {
      {"the default codec comes back as written",
       Bytes("56323634 00 0500 02d0 0102030405060708 0b " + HexOf("avc1.42E01F") + " 00000002 6162"), "", false,
       false, "avc1.42E01F", 2},
      {"flags 0x05: a keyframe without micro-dirty",
       Bytes("56323634 05 0001 0001 0000000000000000 01 61 00000001 78"), "", true, false, "a", 1},
      {"other flag bits are ignored", Bytes("56323634 84 0001 0001 0000000000000000 01 61 00000001 78"), "", false,
       true, "a", 1},
      {"no codec: taken as it is, no default", Bytes("56323634 00 0001 0001 0000000000000000 00 00000001 78"), "",
       false, false, "", 1},
      {"N = 8388608 is accepted", Bytes("56323634 00 0001 0001 0000000000000000 00 00800000") + big, "", false,
       false, "", big.size()},
      {"N = 8388609", Bytes("56323634 00 0001 0001 0000000000000000 00 00800001") + big, "视频帧大小异常：8388609 字节"},
      {"an empty payload", Bytes("56323634 00 0001 0001 0000000000000000 00 00000000"), "视频帧大小异常：0 字节"},
      {"a keep-alive", Bytes("56323634 80 0000 0000 0000000000001234 00 00000000"), "视频帧大小异常：0 字节"},
      {"L = 65, before any codec byte", Bytes("56323634 00 0001 0001 0000000000000000 41"), "视频编码标识长度越界"},
      {"magic ABCD", "ABCD" + std::string(30, '\0'), "无效的视频帧魔数 \"ABCD\""},
      {"magic with unprintable bytes", Bytes("00 0a 41 ff") + std::string(30, '\0'),
       "无效的视频帧魔数 \"\\x00\\nA\\xff\""},
      {"nothing at all", "", "EOF"},
      {"a partial header", "V264\x01", "unexpected EOF"},
      {"a cut payload", Bytes("56323634 00 0001 0001 0000000000000000 00 00000004 7878"), "unexpected EOF"},
  };
  for (const Case& c : cases) {
    StringReader r(c.in);
    Result<VideoPacket> p = ReadH264StreamPacket(r);
    if (!c.error.empty()) {
      ASSERT_FALSE(p) << c.name;
      // The whole text is compared, so the sizes quoted in the messages also check how the length
      // field was decoded.
      EXPECT_EQ(p.error().message, c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(p) << c.name << ": " << p.error().message;
    EXPECT_EQ(p->Key, c.key) << c.name;
    EXPECT_EQ(p->MicroDirty, c.microDirty) << c.name;
    EXPECT_EQ(p->Codec, c.codec) << c.name;
    EXPECT_EQ(p->Payload.size(), c.payload) << c.name;
    // The layout has no sequence field, so a packet that was read keeps 0 here.
    EXPECT_EQ(p->Seq, 0u) << c.name;
  }

  // Back to back with nothing between: the second packet follows the first.
  VideoPacket a{.Key = true, .Width = 640, .Height = 360, .PtsUs = -5, .Payload = SharedBytes("first")};
  // This packet names its codec while the one before leaves it unset and goes out with the
  // default, so the two headers differ in length. The second read succeeds only if the first
  // consumed exactly its own bytes.
  VideoPacket b{.MicroDirty = true, .Codec = "avc1.640028", .Width = 1, .Height = 2, .Payload = SharedBytes("2")};
  StringWriter w;
  ASSERT_TRUE(WriteH264StreamPacket(w, a));
  ASSERT_TRUE(WriteH264StreamPacket(w, b));
  StringReader r(w.str());
  auto ra = ReadH264StreamPacket(r);
  auto rb = ReadH264StreamPacket(r);
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->Payload.view(), "first");
  EXPECT_EQ(ra->PtsUs, -5);
  EXPECT_EQ(ra->Width, 640);
  EXPECT_EQ(rb->Codec, "avc1.640028");
  EXPECT_TRUE(rb->MicroDirty);
  // The input now ends on a packet boundary, which must count as a normal end of stream, unlike
  // the "unexpected EOF" of a packet cut in the middle.
  auto end = ReadH264StreamPacket(r);
  ASSERT_FALSE(end);
  EXPECT_TRUE(IsEndOfStream(end.error()));
}

// The expected strings show a fixed 26-byte big-endian header: 4 magic, 1 version, 1 flags, 2
// sample rate, 2 predictor, 1 step index, 1 reserved, 4 sequence, 8 timestamp and 2 payload
// length. For example, 5dc0 is 24000, fffe is -2 in two's complement and 58 is 88.
TEST(VAUDTest, WritesTheWireLayout) {
  // A failed ASSERT inside the lambda returns from the lambda only, so the checks after the call
  // still run.
  const auto expectWritten = [](std::string_view name, const AudioPacket& p, std::string_view want) {
    StringWriter w;
    ASSERT_TRUE(WriteAudioStreamPacket(w, p)) << name;
    EXPECT_EQ(Hex(w.str()), Hex(Bytes(want))) << name;
  };
  const AudioPacket defaults{.Version = 0, .Flags = 0x01, .SampleRate = 0, .Predictor = -2, .StepIndex = 120,
                             .Seq = 0x01020304, .PtsMs = 0x0000018f00000001,
                             .Payload = SharedBytes(std::string("\x12\x34"))};
  expectWritten("version 0, rate 0 and step 120 become 1, 24000 and 88", defaults,
                "56415544 01 01 5dc0 fffe 58 00 01020304 0000018f00000001 0002 1234");
  expectWritten("values kept as they are", {.Version = 1, .SampleRate = 16000, .Predictor = 300, .StepIndex = 88},
                "56415544 01 00 3e80 012c 58 00 00000000 0000000000000000 0000");

  StringWriter full;
  // The largest accepted payload. Its length sits in the last two header bytes, at offset 24, and
  // 16384 reads there as 4000.
  ASSERT_TRUE(WriteAudioStreamPacket(full, {.Payload = SharedBytes(std::string(16384, 'a'))}));
  EXPECT_EQ(full.str().size(), 26u + 16384u);
  EXPECT_EQ(Hex(full.str().substr(24, 2)), "4000");
  StringWriter over;
  auto st = WriteAudioStreamPacket(over, {.Payload = SharedBytes(std::string(16385, 'a'))});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "音频数据超过上限");
  // An oversized payload must be refused before the header goes out; otherwise the stream would
  // hold a header with no matching data.
  EXPECT_TRUE(over.str().empty());

  FailingWriter first(1);
  EXPECT_EQ(WriteAudioStreamPacket(first, defaults).error().message, "write 1");
  EXPECT_EQ(first.writes(), 1);
}

// An empty payload is accepted with flag 0x80 or 0x40 but refused with 0x01. The length case
// declares 0x4001 = 16385 bytes and supplies none, yet expects the size error, so the limit is
// applied before the payload is read.
TEST(VAUDTest, ReadsAndRefuses) {
  // The magic and version 1, shared by the cases that should get past both checks.
  const std::string head = "56415544 01";
  struct Case {
    std::string name;
    std::string in;
    std::string error;
    uint8_t flags = 0;
    size_t payload = 0;
  } cases[] = {
      {"a packet", Bytes(head + " 01 5dc0 fffe 58 00 01020304 0000018f00000001 0002 1234"), "", 0x01, 2},
      {"an empty keep-alive", Bytes(head + " 80 5dc0 0000 00 00 00000000 0000000000000000 0000"), "", 0x80, 0},
      {"an empty end packet", Bytes(head + " 40 5dc0 0000 00 00 00000000 0000000000000000 0000"), "", 0x40, 0},
      {"the reserved byte is ignored", Bytes(head + " 00 5dc0 0000 00 ff 00000000 0000000000000000 0001 01"), "",
       0x00, 1},
      {"an empty 0x01 packet", Bytes(head + " 01 5dc0 0000 00 00 00000000 0000000000000000 0000"),
       "音频数据不能为空"},
      {"a bad magic", "VAUX" + std::string(22, '\0'), "无效的音频帧魔数 \"VAUX\""},
      {"version 2, also with a bad step: version first",
       Bytes("56415544 02 00 5dc0 0000 59 00 00000000 0000000000000000 0001 00"), "不支持的音频帧版本 2"},
      {"step 89", Bytes(head + " 00 5dc0 0000 59 00 00000000 0000000000000000 0001 00"), "音频帧步长索引越界：89"},
      {"length 16385", Bytes(head + " 00 5dc0 0000 00 00 00000000 0000000000000000 4001"),
       "音频帧大小异常：16385 字节"},
      {"a truncated header", Bytes("56415544 01 00 5dc0"), "unexpected EOF"},
      {"a cut payload", Bytes(head + " 00 5dc0 0000 00 00 00000000 0000000000000000 0004 0102"), "unexpected EOF"},
      {"nothing at all", "", "EOF"},
  };
  for (const Case& c : cases) {
    StringReader r(c.in);
    Result<AudioPacket> p = ReadAudioStreamPacket(r);
    if (!c.error.empty()) {
      ASSERT_FALSE(p) << c.name;
      EXPECT_EQ(p.error().message, c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(p) << c.name << ": " << p.error().message;
    EXPECT_EQ(p->Flags, c.flags) << c.name;
    EXPECT_EQ(p->Payload.size(), c.payload) << c.name;
  }

  // The table compares only flags and payload size, so this packet is read once more to check the
  // other fields. The predictor bytes fffe must come back as -2, which fails if they are read as
  // unsigned.
  const std::string in = Bytes(head + " 01 5dc0 fffe 58 00 01020304 0000018f00000001 0002 1234");
  StringReader r(in);
  auto p = ReadAudioStreamPacket(r);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Version, 1);
  EXPECT_EQ(p->SampleRate, 24000);
  EXPECT_EQ(p->Predictor, -2);
  EXPECT_EQ(p->StepIndex, 88);
  EXPECT_EQ(p->Seq, 0x01020304u);
  EXPECT_EQ(p->PtsMs, 0x0000018f00000001u);
  EXPECT_EQ(p->Payload.view(), "\x12\x34");
}

}  // namespace
}  // namespace vesk::computer
