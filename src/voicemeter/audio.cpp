#include "voicemeter/voicemeter.h"

#include <zlib.h>

#include <cstring>

#include "base/strings.h"
#include "jsx/jsx.h"

namespace vesk::voicemeter {
namespace {

constexpr size_t kPayloadLimit = size_t{2} << 20;

uint32_t le32(std::string_view b, size_t at) {
  auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(b[at + i])); };
  return u(0) | u(1) << 8 | u(2) << 16 | u(3) << 24;
}

uint32_t be32(std::string_view b, size_t at) {
  auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(b[at + i])); };
  return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

unsigned hi(char c) { return static_cast<unsigned char>(c) >> 4; }
unsigned lo(char c) { return static_cast<unsigned char>(c) & 0xF; }

// The frame's payload, inflated when the header says gzip; nothing when the
// header or the size field does not fit the bytes exactly.
std::optional<std::string> payload(std::string_view f, size_t limit) {
  if (f.size() < 4) return std::nullopt;
  const unsigned version = hi(f[0]), words = lo(f[0]), flags = lo(f[1]), compression = lo(f[2]);
  if (version != 1 || words < 1 || flags > 3 || compression > 1) return std::nullopt;
  size_t at = size_t{words} * 4;
  if (flags & 1) at += 4;  // the sequence number
  if (f.size() < at + 4) return std::nullopt;
  const uint32_t size = be32(f, at);
  at += 4;
  if (size != f.size() - at) return std::nullopt;
  std::string_view data = f.substr(at);
  if (compression == 1) return Gunzip(data, limit);
  return std::string(data);
}

// The member of `o` whose key equals `key` ignoring ASCII case; the last one
// when several do.
const jsx::Value* memberFold(const jsx::Object& o, std::string_view key) {
  const jsx::Value* found = nullptr;
  for (const auto& [k, v] : o.entries())
    if (AsciiEqualFold(k, key)) found = &v;
  return found;
}

}  // namespace

double WAVSeconds(std::string_view wav) {
  if (wav.size() < 44 || wav.substr(0, 4) != "RIFF" || wav.substr(8, 4) != "WAVE") return 0;
  uint32_t byteRate = 0;
  size_t at = 12;
  for (;;) {
    if (wav.size() - at < 8) return 0;
    const std::string_view id = wav.substr(at, 4);
    const uint32_t size = le32(wav, at + 4);
    const size_t data = at + 8;
    if (size > wav.size() - data) return 0;
    if (id == "fmt " && size >= 16) {
      byteRate = le32(wav, data + 8);
    } else if (id == "data" && byteRate != 0) {
      return static_cast<double>(size) / byteRate;
    }
    const size_t end = data + size;
    if (end == wav.size()) return 0;
    at = end + (size & 1);
    if (at > wav.size()) return 0;
  }
}

int64_t StreamDurationMS(std::string_view f) {
  if (f.size() < 8 || hi(f[1]) != 9) return 0;
  const unsigned flags = lo(f[1]);
  bool last = (flags & 2) != 0;
  if (!last && (flags & 1)) {
    const size_t at = size_t{lo(f[0])} * 4;
    last = f.size() >= at + 4 && static_cast<int32_t>(be32(f, at)) < 0;
  }
  if (!last) return 0;
  std::optional<std::string> body = payload(f, kPayloadLimit);
  if (!body) return 0;
  auto v = jsx::Decode(*body);
  const jsx::Object* o = v ? v->AsObject() : nullptr;
  const jsx::Value* info = o ? memberFold(*o, "audio_info") : nullptr;
  const jsx::Object* io = info ? info->AsObject() : nullptr;
  const jsx::Value* d = io ? memberFold(*io, "duration") : nullptr;
  const jsx::Number* n = d ? d->AsNumber() : nullptr;
  if (!n) return 0;
  // Only an integer literal is a duration; 4200.5 or 4e3 is not.
  int64_t ms = 0;
  const char* p = n->text.c_str();
  const bool neg = *p == '-';
  if (neg) ++p;
  if (!*p) return 0;
  for (; *p; ++p) {
    if (*p < '0' || *p > '9') return 0;
    if (ms > (INT64_MAX - (*p - '0')) / 10) return 0;
    ms = ms * 10 + (*p - '0');
  }
  return neg ? -ms : ms;
}

std::optional<std::string> Gunzip(std::string_view data, size_t limit) {
  auto out = GunzipLimited(data, limit);
  if (!out) return std::nullopt;
  return std::move(*out);
}

Result<std::string> GunzipLimited(std::string_view data, size_t limit) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return Fail(Code::kIO, "gzip: 初始化失败");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  bool tooLarge = false;
  while (rc == Z_OK) {
    // Never more than one byte past the limit.
    const size_t left = limit - out.size();
    const size_t room = left < sizeof buf ? left + 1 : sizeof buf;
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = static_cast<uInt>(room);
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(buf, room - z.avail_out);
    if (out.size() > limit) {
      tooLarge = true;
      break;
    }
    // No progress with the input used up: the stream was cut short.
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) {
      rc = Z_BUF_ERROR;
      break;
    }
  }
  const std::string reason = z.msg ? z.msg : (rc == Z_BUF_ERROR ? "unexpected EOF" : "invalid data");
  inflateEnd(&z);
  if (tooLarge) return Fail(Code::kTooLarge, "语音响应体超过大小限制");
  if (rc != Z_STREAM_END) return Fail(Code::kInvalid, "gzip: " + reason);
  return out;
}

}  // namespace vesk::voicemeter
