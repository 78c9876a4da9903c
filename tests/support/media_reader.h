// A viewer of the service's live media over plain HTTP: one GET on the
// loopback port, the reply head, then V264 or VAUD packets as they come
// (keep-alives skipped on request). Chunked bodies are taken apart.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "testkit/testkit.h"

namespace vesk::testsupport {

struct MediaPacket {
  uint8_t flags = 0;
  int width = 0, height = 0;  // V264
  uint32_t seq = 0;           // VAUD
  std::string codec;          // V264
  std::string payload;
  std::string raw;  // the whole packet as sent
};

// Bytes move through three stages: `fill` appends what the socket gives to `wire_`, `takeBody`
// strips any chunk framing into `body_`, and the readers cut their results from there. One reader
// serves one reply, since `Close` resets neither the buffers nor the flags.
class MediaReader {
 public:
  MediaReader() = default;
  ~MediaReader() { Close(); }
  MediaReader(const MediaReader&) = delete;
  MediaReader& operator=(const MediaReader&) = delete;

  // Sends the GET and reads the head; the status (0: no answer).
  int Open(int port, std::string_view target, const std::vector<std::string>& headers = {},
           std::chrono::milliseconds within = std::chrono::seconds(10)) {
    fd_ = testkit::ConnectLoopback(port);
    if (fd_ < 0) return 0;
    std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", target, port);
    for (const std::string& h : headers) req += h + "\r\n";
    req += "\r\n";
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the test process. A short send counts as no answer.
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return 0;
    auto end = std::chrono::steady_clock::now() + within;
    size_t at;
    while ((at = wire_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(end)) return 0;
    head_ = wire_.substr(0, at);
    // What follows the blank line stays in `wire_`: it is already the start of the body.
    wire_.erase(0, at + 4);
    chunked_ = Header("Transfer-Encoding") == "chunked";
    // The status begins at offset 9, after "HTTP/1.1 "; `atoi` stops at the space behind it.
    return head_.size() > 12 ? std::atoi(head_.c_str() + 9) : 0;
  }
  std::string Header(std::string_view name) const {
    auto lower = [](std::string_view v) {
      std::string out(v);
      for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return out;
    };
    // Lowercasing keeps the length, so a position found in `h` also fits `head_`, whose value
    // keeps its case. The leading line break stops a match inside another header's name or value.
    std::string h = lower(head_), key = "\r\n" + lower(name) + ": ";
    size_t at = h.find(key);
    if (at == std::string::npos) return {};
    size_t start = at + key.size();
    // The last header has no line break after it; `find` then gives npos, and `substr` cuts the
    // huge count down to the end of the head.
    return head_.substr(start, head_.find("\r\n", start) - start);
  }
  // Exactly `n` body bytes; none when the stream ended or `within` passed.
  std::optional<std::string> Read(size_t n, std::chrono::milliseconds within) {
    auto end = std::chrono::steady_clock::now() + within;
    while (body_.size() < n) {
      if (!ended_ && takeBody()) continue;
      // On a timeout the bytes gathered so far stay in `body_` for the next call.
      if (ended_ || !fill(end)) return std::nullopt;
    }
    std::string out = body_.substr(0, n);
    body_.erase(0, n);
    return out;
  }
  // The rest of the body until the stream ends (or `within` passes); true
  // when it ended.
  bool ReadToEnd(std::string& out, std::chrono::milliseconds within) {
    auto end = std::chrono::steady_clock::now() + within;
    for (;;) {
      while (!ended_ && takeBody()) {
      }
      out += body_;
      body_.clear();
      if (ended_) return true;
      // A chunked reply cut off before its final chunk also counts as ended, through `closed_`.
      // After a timeout, `out` holds what came until then.
      if (!fill(end)) return ended_ || closed_;
    }
  }
  std::optional<MediaPacket> NextV264(bool skipKeepAlive, std::chrono::milliseconds within) {
    for (;;) {
      // The fixed part ends with the codec length at offset 17; the codec and a four-byte payload
      // length follow. An 11-byte codec makes the next read 15 bytes, with the length at offset
      // 11. Each read gets the full `within`, so one packet may take up to three times that.
      auto fixed = Read(18, within);
      if (!fixed || fixed->substr(0, 4) != "V264") return std::nullopt;
      MediaPacket p;
      p.flags = static_cast<uint8_t>((*fixed)[4]);
      p.width = static_cast<int>(be(*fixed, 5, 2));
      p.height = static_cast<int>(be(*fixed, 7, 2));
      const size_t codecLen = static_cast<uint8_t>((*fixed)[17]);
      auto rest = Read(codecLen + 4, within);
      if (!rest) return std::nullopt;
      p.codec = rest->substr(0, codecLen);
      const size_t n = be(*rest, codecLen, 4);
      auto payload = Read(n, within);
      if (!payload) return std::nullopt;
      p.payload = *payload;
      p.raw = *fixed + *rest + *payload;
      if (skipKeepAlive && (p.flags & 0x80)) continue;
      return p;
    }
  }
  std::optional<MediaPacket> NextVAUD(bool skipKeepAlive, std::chrono::milliseconds within) {
    for (;;) {
      auto head = Read(26, within);
      if (!head || head->substr(0, 4) != "VAUD") return std::nullopt;
      MediaPacket p;
      p.flags = static_cast<uint8_t>((*head)[5]);
      p.seq = static_cast<uint32_t>(be(*head, 12, 4));
      // Two length bytes limit a payload to 65535 bytes.
      auto payload = Read(be(*head, 24, 2), within);
      if (!payload) return std::nullopt;
      p.payload = *payload;
      p.raw = *head + *payload;
      if (skipKeepAlive && (p.flags & 0x80)) continue;
      return p;
    }
  }
  // Whether the service ended the reply within `within` (reading past
  // whatever comes meanwhile).
  bool Ends(std::chrono::milliseconds within) {
    std::string ignored;
    return ReadToEnd(ignored, within);
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  static size_t be(const std::string& s, size_t at, int n) {
    size_t v = 0;
    // Big-endian: 0x01 0x40 gives 320. The cast to unsigned keeps a byte such as 0xF0 from being
    // sign-extended over the higher bits.
    for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
    return v;
  }
  // Moves what arrived into the body; true when it moved something.
  bool takeBody() {
    if (!chunked_) {
      if (wire_.empty()) {
        if (closed_) ended_ = true;
        return false;
      }
      body_ += wire_;
      wire_.clear();
      return true;
    }
    size_t eol = wire_.find("\r\n");
    if (eol == std::string::npos) return false;
    // Parsing stops at the first character that is not a hex digit, so a chunk extension is
    // ignored; a line without a number throws.
    const size_t n = std::stoul(wire_.substr(0, eol), nullptr, 16);
    if (n == 0) {
      ended_ = true;
      return false;
    }
    // Waits for the whole chunk with its closing line break: "5", CRLF, "hello", CRLF needs 1 + 2
    // + 5 + 2 = 10 bytes.
    if (wire_.size() < eol + 2 + n + 2) return false;
    body_ += wire_.substr(eol + 2, n);
    wire_.erase(0, eol + 2 + n + 2);
    return true;
  }
  bool fill(std::chrono::steady_clock::time_point end) {
    if (closed_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) {
      closed_ = true;
      // Without chunks, closing is what ends the body, but bytes still in `wire_` must be taken
      // first; `takeBody` sets the flag after that. Returning true lets the caller look once more.
      if (!chunked_) ended_ = wire_.empty();
      return true;
    }
    wire_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string head_, wire_, body_;
  bool chunked_ = false, closed_ = false, ended_ = false;
};

}  // namespace vesk::testsupport
