// Byte streams the packet readers and writers work on, and the immutable
// buffer in which one frame's bytes are handed to every viewer.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vesk::computer {

// Where packets are written (an HTTP stream reply, a socket, a buffer).
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes all of `bytes` or fails.
  [[nodiscard]] virtual Status Write(std::string_view bytes) = 0;
};

// Where packets are read from (a helper socket, a received message).
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Up to `n` bytes into `out`; 0 at the end of the stream.
  [[nodiscard]] virtual Result<size_t> Read(char* out, size_t n) = 0;
};

// Collects what is written, for callers that send a packet as one message.
class StringWriter final : public ByteWriter {
 public:
  Status Write(std::string_view bytes) override {
    out_.append(bytes);
    return {};
  }
  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// Reads from a buffer the caller keeps alive.
class StringReader final : public ByteReader {
 public:
  explicit StringReader(std::string_view in) : in_(in) {}
  Result<size_t> Read(char* out, size_t n) override;

 private:
  std::string_view in_;
};

// The end of a stream met before the first byte of a packet.
Error EndOfStream();
bool IsEndOfStream(const Error& e);
// The end of a stream met inside a packet.
Error UnexpectedEnd();
bool IsUnexpectedEnd(const Error& e);

// Where a read starts: at a packet's first byte, an end of the stream is a
// clean one; inside a packet it never is.
enum class ReadAt { kPacketStart, kInsidePacket };

// Reads exactly `n` bytes: a read error as it is, an end before any byte at
// a packet's start `EndOfStream`, every other end `UnexpectedEnd`.
[[nodiscard]] Status ReadFull(ByteReader& r, char* out, size_t n, ReadAt at);

// `b` in double quotes with escapes (\" \\ \n \t ..., \xHH for bytes that are
// neither printable ASCII nor part of valid UTF-8), for naming bad bytes in
// an error text.
std::string QuoteBytes(std::string_view b);

// An immutable byte buffer shared by every holder: one frame's payload goes
// to all viewers without a copy. Empty when default-made.
class SharedBytes {
 public:
  SharedBytes() = default;
  explicit SharedBytes(std::string bytes)
      : b_(bytes.empty() ? nullptr : std::make_shared<const std::string>(std::move(bytes))) {}

  std::string_view view() const { return b_ ? std::string_view(*b_) : std::string_view(); }
  const char* data() const { return b_ ? b_->data() : nullptr; }
  size_t size() const { return b_ ? b_->size() : 0; }
  bool empty() const { return size() == 0; }
  // The bytes themselves, for a writer that queues them without a copy.
  const std::shared_ptr<const std::string>& shared() const { return b_; }

 private:
  std::shared_ptr<const std::string> b_;
};

}  // namespace vesk::computer
