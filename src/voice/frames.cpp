/*
 * Writes and reads the binary frames of the streaming recognition protocol. Requests go through
 * `encode`, which lays down a 4-byte header, a sequence number and a size before the payload,
 * compressed by a deflater that each thread keeps for itself. Replies go through
 * `decodeServerFrame`, which checks every length before it reads, inflates the payload if the
 * header says so, and takes a text or an error from its JSON. Result frames are read strictly,
 * whereas an error frame yields an error even when its body is damaged.
 */
#include "voice/frames.h"

#include <zlib.h>

#include "jsx/jsx.h"
#include "voice/config.h"
#include "voice/oneshot.h"
#include "voicemeter/voicemeter.h"

namespace vesk::voice {
namespace {

constexpr unsigned kTypeFullClient = 1, kTypeAudio = 2, kTypeFullServer = 9, kTypeError = 15;
constexpr unsigned kJSON = 1, kGzip = 1;
constexpr size_t kHeader = 4;

// Shifts give the same byte order on every host, the highest byte first.
void putBE32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

uint32_t be32(std::string_view b, size_t at) {
  // The step through `unsigned char` keeps a byte of 0x80 or more from being sign-extended into
  // the upper bits. The caller has to make sure that four bytes follow `at`.
  auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(b[at + i])); };
  return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

// One deflater a thread, reset for every payload: setting one up costs more
// than compressing an audio chunk.
struct Deflater {
  z_stream z{};
  bool ok = false;
  // Adding 16 to the window bits asks zlib for a gzip wrapper instead of its own.
  Deflater() { ok = deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
  ~Deflater() {
    if (ok) deflateEnd(&z);
  }
  // A copy would share zlib's inner state and end it twice.
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
};

// Appends the gzip of `data` to `out`.
Status appendGzip(std::string& out, std::string_view data) {
  thread_local Deflater d;
  if (!d.ok || deflateReset(&d.z) != Z_OK) return Fail(Code::kIO, "gzip 压缩初始化失败");
  const size_t at = out.size();
  // The bound is what lets a single `deflate` call with `Z_FINISH` complete: output space cannot
  // run out halfway.
  const size_t bound = deflateBound(&d.z, static_cast<uLong>(data.size()));
  int rc = Z_OK;
  // Grows the string without filling the new part first. What `out` held before stays in front,
  // and the returned length cuts off the unused rest. The cast is there because zlib declares its
  // input as non-const, though `deflate` does not write to it.
  out.resize_and_overwrite(at + bound, [&](char* p, size_t) {
    d.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    d.z.avail_in = static_cast<uInt>(data.size());
    d.z.next_out = reinterpret_cast<Bytef*>(p + at);
    d.z.avail_out = static_cast<uInt>(bound);
    rc = deflate(&d.z, Z_FINISH);
    return at + (bound - d.z.avail_out);
  });
  if (rc != Z_STREAM_END) {
    // Takes back the partial output, so that after a failure the caller's string is as it was.
    out.resize(at);
    return Fail(Code::kIO, "gzip 压缩失败");
  }
  return {};
}

// header, sequence, size, payload (compressed when asked and not empty).
Result<std::string> encode(unsigned type, unsigned flags, unsigned serialization, std::string_view payload, int32_t seq,
                           bool compress) {
  // An empty payload stays plain even when compression is asked for, and the header then says so.
  const bool gz = compress && !payload.empty();
  std::string f;
  f.reserve(kHeader + 8 + (gz ? payload.size() / 2 + 64 : payload.size()));
  // Version 1 in the upper half, the header's size in units of four bytes in the lower: 0x11.
  f.push_back(static_cast<char>(1 << 4 | 1));
  // The last audio frame, type 2 with flags 3, gives 0x23.
  f.push_back(static_cast<char>(type << 4 | flags));
  f.push_back(static_cast<char>(serialization << 4 | (gz ? kGzip : 0)));
  f.push_back(0);
  char num[8];
  // A negative number travels in two's complement: -1 becomes four bytes of 0xFF.
  putBE32(num, static_cast<uint32_t>(seq));
  f.append(num, 8);  // the size is written below
  if (gz) {
    TRY(appendGzip(f, payload));
  } else {
    f.append(payload);
  }
  // The size counts the payload as sent, so it is known only after compression. A plain payload of
  // 10 bytes makes a frame of 22, and 22 - 4 - 8 gives 10 again.
  putBE32(f.data() + kHeader + 4, static_cast<uint32_t>(f.size() - kHeader - 8));
  return f;
}

// The service's payload JSON: {code, message, error, result: {text}}; none
// when it is no such record (a member of the wrong kind included).
struct Payload {
  int64_t code = 0;
  std::string message;
  std::optional<std::string> error;  // only a text counts
  std::string text;
};

std::optional<Payload> payloadOf(std::string_view bytes) {
  const auto v = jsx::Decode(bytes);
  const jsx::Object* o = recordOf(v);
  if (!o) return std::nullopt;
  Payload p;
  if (!readInt(*o, "code", p.code) || !readText(*o, "message", p.message)) return std::nullopt;
  // An "error" of another kind is ignored here, while a wrong kind of "code" or "message" rejects
  // the record.
  if (const std::string* e = o->Get("error").AsString()) p.error = *e;
  if (const jsx::Value& r = o->Get("result"); !r.IsAbsent()) {
    const jsx::Object* ro = r.AsObject();
    if (!ro || !readText(*ro, "text", p.text)) return std::nullopt;
  }
  return p;
}

// Two codes stand for success; 0 is also what `Payload` starts with.
bool success(int64_t code) { return code == 0 || code == 20000000; }

bool blank(std::string_view s) { return trimmed(s).empty(); }

}  // namespace

Result<std::string> gzipCompress(std::string_view data) {
  std::string out;
  TRY(appendGzip(out, data));
  return out;
}

Result<std::string> gunzipLimited(std::string_view data, size_t limit) { return voicemeter::GunzipLimited(data, limit); }

Result<std::string> encodeFullClientRequest(std::string_view json, bool compress) {
  return encode(kTypeFullClient, 1, kJSON, json, 1, compress);
}

Result<std::string> encodeAudioOnlyRequest(std::string_view audio, int32_t seq, bool last, bool compress) {
  if (!last) return encode(kTypeAudio, 1, 0, audio, seq, compress);
  // Without this, negating would leave 0 unchanged and turn -3 into 3, and the sequence of the
  // last frame has to be negative.
  if (seq <= 0) seq = 1;
  return encode(kTypeAudio, 3, 0, audio, -seq, compress);
}

Result<std::string> streamRequestJSON(const std::optional<Corpus>& corpus) {
  jsx::ObjectPtr request = jsx::Obj({
      {"model_name", "bigmodel"},
      {"enable_itn", true},
      {"enable_punc", true},
      {"enable_ddc", true},
      {"show_utterances", true},
      {"result_type", "full"},
      {"enable_accelerate_text", true},
      {"accelerate_score", 10},
  });
  if (corpus) {
    jsx::ObjectPtr c = jsx::NewObject();
    // The corpus is set as a string, so its JSON is escaped and travels as text inside the
    // request's own JSON.
    if (!corpus->context.empty()) c->Set("context", corpus->context);
    request->Set("corpus", c);
  }
  jsx::ObjectPtr root = jsx::Obj({
      {"user", jsx::Obj({{"uid", "vesk"}})},
      {"audio", jsx::Obj({{"format", "pcm"}, {"codec", "raw"}, {"rate", 16000}, {"bits", 16}, {"channel", 1}})},
      {"request", request},
  });
  return root->MarshalJSON();
}

Result<ServerFrame> decodeServerFrame(std::string_view f, std::string_view secret) {
  if (f.size() < 4) return Fail(Code::kInvalid, "语音流帧长度无效");
  // The lower half of the first byte counts units of four bytes. Reading on from `header`, not
  // from a fixed 4, steps over any extension: 0x12 means that the fields start at byte 8.
  const size_t header = size_t{static_cast<unsigned char>(f[0]) & 0xFu} * 4;
  if (header < 4 || header > f.size()) return Fail(Code::kInvalid, "语音流帧头无效");
  ServerFrame out;
  out.msgType = static_cast<unsigned char>(f[1]) >> 4;
  out.flags = static_cast<unsigned char>(f[1]) & 0xF;
  const bool gz = (static_cast<unsigned char>(f[2]) & 0xF) == kGzip;

  if (out.msgType == kTypeFullServer) {
    size_t at = header;
    // The lowest flag bit announces a sequence number. Flags 2 mark a last frame without one,
    // flags 3 a last frame with one.
    if (out.flags & 1) {
      if (f.size() < at + 4) return Fail(Code::kInvalid, "语音流序列号截断");
      out.seq = static_cast<int32_t>(be32(f, at));
      at += 4;
    }
    out.final = out.flags == 2 || out.flags == 3 || out.seq < 0;
    if (f.size() < at + 4) return Fail(Code::kInvalid, "语音流数据不完整");
    const uint32_t size = be32(f, at);
    at += 4;
    // Subtracting is sound because `at` was checked just above, and it avoids a sum with a size
    // that the peer chose.
    if (f.size() - at < size) return Fail(Code::kInvalid, "语音流数据异常");
    std::string_view raw = f.substr(at, size);
    // Declared outside the branch because `raw` may point into it until the end of the block.
    std::string inflated;
    if (gz && size > 0) {
      inflated = TRY(gunzipLimited(raw, kMaxStreamPayload));
      raw = inflated;
    }
    // An empty result is no failure: the frame goes back without text but with its sequence and
    // `final` set, so a last frame still counts.
    if (blank(raw)) return out;
    std::optional<Payload> p = payloadOf(raw);
    if (!p) return Fail(Code::kInvalid, "语音流识别结果解析失败");
    if (!success(p->code)) {
      out.isError = true;
      out.code = static_cast<uint32_t>(p->code);
      std::string message = trimmed(p->message);
      // "error" steps in when "message" is blank.
      if (message.empty() && p->error && !blank(*p->error)) message = trimmed(*p->error);
      out.message = sanitizeSecret(message, secret);
      return out;
    }
    out.text = trimmed(p->text);
    return out;
  }

  if (out.msgType == kTypeError) {
    out.isError = true;
    // Too short for a code and a size, the frame is still reported as an error, with a general
    // message and code 0.
    if (f.size() < header + 8) {
      out.message = "语音流式识别服务返回异常";
      return out;
    }
    out.code = be32(f, header);
    const uint32_t size = be32(f, header + 4);
    std::string_view raw = f.substr(header + 8, size);  // fewer when the frame ends earlier
    std::string inflated;
    if (gz && !raw.empty()) {
      // A payload that does not inflate is taken as it stands.
      if (auto got = gunzipLimited(raw, kMaxStreamPayload)) {
        inflated = std::move(*got);
        raw = inflated;
      }
    }
    // The raw text is the fallback for a body that is not the expected JSON. From
    // {"message":"","error":"busy"} the message becomes "busy".
    std::string message = trimmed(raw);
    if (std::optional<Payload> p = payloadOf(raw)) {
      if (!blank(p->message)) {
        message = trimmed(p->message);
      } else if (p->error && !blank(*p->error)) {
        message = trimmed(*p->error);
      }
    }
    // Whichever source the message came from, the secret is removed here before the text leaves
    // the function.
    out.message = sanitizeSecret(message, secret);
    return out;
  }
  return out;  // other types carry nothing the session reads
}

}  // namespace vesk::voice
