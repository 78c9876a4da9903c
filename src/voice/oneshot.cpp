// One-shot recognition: one clip in one HTTP request, to the cloud service's
// "flash" API with the user's key or to the organisation's server with its
// bearer token; and the connection tests of the settings page.
#include "voice/oneshot.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <random>

#include "base/strings.h"
#include "directnet/directnet.h"
#include "jsx/jsx.h"
#include "voice/address.h"
#include "voice/caser.h"
#include "voice/config.h"
#include "voice/service.h"
#include "voicemeter/voicemeter.h"

namespace vesk::voice {
namespace {

using Clock = std::chrono::steady_clock;

// Shared by the reading of 403 replies, the status call, the token refresh and the connection
// test, so the same state reads the same wherever it is found.
constexpr std::string_view kOrgOff = "你的组织语音权限已停用";
constexpr std::string_view kOrgNotEnabled = "组织暂未开启语音服务";

// The texts of a transport failure, by call.
struct Messages {
  std::string_view timeout, canceled, connect, read;
};
constexpr Messages kCloudMessages{"语音识别超时，请检查网络后重试", kCanceledText,
                                  "无法连接语音识别服务，请检查网络后重试", "语音识别响应读取失败，请重试"};
constexpr Messages kOrgMessages{"语音识别超时，请检查网络后重试", kCanceledText,
                                "无法连接组织语音服务器，请检查网络后重试", "语音识别响应读取失败，请重试"};
constexpr Messages kStatusMessages{"连接组织语音服务器超时，请检查网络后重试", "连接测试已取消",
                                   "无法连接组织语音服务器，请检查网络后重试", "读取组织语音状态失败，请重试"};

// A request body read from bytes the caller keeps alive: the clip is not
// copied again.
class ViewBody final : public directnet::Body {
 public:
  explicit ViewBody(std::string_view data) : data_(data) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // The last piece may be shorter than `n`, and once everything has been handed out each read
    // gives 0.
    const size_t k = std::min(n, data_.size());
    std::memcpy(buf, data_.data(), k);
    data_.remove_prefix(k);
    return k;
  }

 private:
  std::string_view data_;
};

struct Reply {
  long status = 0;
  std::vector<directnet::Header> headers;
  std::string body;  // at most 2 MiB of it
  // Header names are compared without regard to ASCII case and the first match wins. A missing
  // header gives the same empty text as an empty one, so callers cannot tell the two apart.
  std::string Get(std::string_view name) const {
    for (const directnet::Header& h : headers)
      if (AsciiEqualFold(h.name, name)) return h.value;
    return {};
  }
};

// Sends `req` with the service's client, within its whole-request limit.
// At most 2 MiB of the body are read; the transfer stops there and the rest
// is never read. A failure before the reply's head is named by `m`.
Result<Reply> send(const Client& client, const Ctx& ctx, directnet::Request req, const Messages& m) {
  if (!client.transport) return Fail(Code::kUnavailable, std::string(m.connect));
  Ctx bounded = ctx.WithTimeout(client.timeout);
  req.ctx = directnet::Context{.stop = bounded.stop, .deadline = bounded.deadline};
  Reply reply;
  // These flags tell the endings of RoundTrip apart: no head at all, a body broken off by the
  // network, or one that was stopped here on purpose.
  bool head = false, cut = false;
  // Both callbacks hold references to locals of this function, so they may run only until
  // RoundTrip returns.
  req.onHead = [&](long status, const std::vector<directnet::Header>& headers) -> Status {
    head = true;
    reply.status = status;
    reply.headers = headers;
    return {};
  };
  req.onData = [&](std::string_view data) -> Status {
    // The body never grows past the limit, so this difference cannot wrap round. With 10 bytes of
    // room and 30 arriving, 10 are kept and the transfer is stopped.
    const size_t room = kMaxReplyBody - reply.body.size();
    reply.body.append(data.substr(0, room));
    // A piece that fills the room exactly is no cut; only a further byte makes it one.
    if (data.size() > room) {
      cut = true;
      return Fail(Code::kTooLarge, "body cut");
    }
    return {};
  };
  auto r = client.transport->RoundTrip(std::move(req));
  // The failure caused by the cut is this function's own, so the status, the headers and the kept
  // part go back as a reply.
  if (r || (head && cut)) return reply;
  // Once the head has arrived, every other failure gets the read text, a timeout or a cancel
  // during the body included.
  if (head) return Fail(Code::kIO, std::string(m.read));
  const Code code = r.error().code;
  // The clock is asked as well as the error code, so that a request ended by its deadline is named
  // a timeout even if the transport reports it under another code. This comes before the test for
  // a cancel for the same reason.
  const bool passed = Clock::now() >= bounded.deadline;
  if (code == Code::kTimeout || passed) return Fail(Code::kTimeout, std::string(m.timeout));
  if (code == Code::kCanceled || ctx.stop.stop_requested()) return Fail(Code::kCanceled, std::string(m.canceled));
  return Fail(Code::kUnavailable, std::string(m.connect));
}

std::vector<directnet::Header> orgHeaders(const Config& c, std::string_view hostName) {
  std::vector<directnet::Header> h{{"Authorization", "Bearer " + c.orgToken}};
  if (!hostName.empty()) h.push_back({"X-Vesk-Host", std::string(hostName)});
  return h;
}

// Only a text counts of a member that may be anything.
std::optional<std::string> anyText(const jsx::Object& o, std::string_view key) {
  // A value of another type counts as absent and does not spoil the whole record, unlike a member
  // for which readText fails.
  if (const std::string* s = o.Get(key).AsString()) return *s;
  return std::nullopt;
}

// The cloud reply: {result: {text}, error, message}; none when it is no such
// record.
struct DoubaoReply {
  // Tells a result with an empty text, which is a valid answer, from a reply without any result,
  // whose message is then worth a look.
  bool hasResult = false;
  std::string text, message;
  std::optional<std::string> error;
};

std::optional<DoubaoReply> doubaoReplyOf(std::string_view body) {
  const auto v = jsx::Decode(body);
  const jsx::Object* o = recordOf(v);
  if (!o) return std::nullopt;
  DoubaoReply r;
  // The result may be missing, but one that is there must be an object with a readable text;
  // otherwise the whole reply is refused.
  if (const jsx::Value& res = o->Get("result"); !res.IsAbsent()) {
    const jsx::Object* ro = res.AsObject();
    if (!ro || !readText(*ro, "text", r.text)) return std::nullopt;
    r.hasResult = true;
  }
  if (!readText(*o, "message", r.message)) return std::nullopt;
  r.error = anyText(*o, "error");
  return r;
}

// The organisation's error body.
struct OrgError {
  std::string error, message, code;
  bool disabled = false;
  std::optional<bool> voiceEnabled;  // absent differs from false
};

std::optional<OrgError> orgErrorOf(std::string_view body) {
  const auto v = jsx::Decode(body);
  const jsx::Object* o = recordOf(v);
  if (!o) return std::nullopt;
  OrgError e;
  bool enabled = false;
  if (!readText(*o, "error", e.error) || !readText(*o, "message", e.message) || !readText(*o, "code", e.code) ||
      !readFlag(*o, "disabled", e.disabled) || !readFlag(*o, "voiceEnabled", enabled))
    return std::nullopt;
  // readFlag fills a plain bool, so the presence of the member is asked separately. An absent
  // member leaves the optional empty, and formatOrgForbiddenError then does not take it for
  // switched off.
  if (!o->Get("voiceEnabled").IsAbsent()) e.voiceEnabled = enabled;
  return e;
}

// The organisation's status reply.
struct OrgStatus {
  bool ok = false, voiceEnabled = false, disabled = false;
  std::string orgId, orgName, error;
};

// One unreadable member refuses the whole reply, which callOrgStatus reports as an invalid format
// and not as a service that is switched off.
std::optional<OrgStatus> orgStatusOf(std::string_view body) {
  const auto v = jsx::Decode(body);
  const jsx::Object* o = recordOf(v);
  if (!o) return std::nullopt;
  OrgStatus s;
  if (!readFlag(*o, "ok", s.ok) || !readFlag(*o, "voiceEnabled", s.voiceEnabled) ||
      !readFlag(*o, "disabled", s.disabled) || !readText(*o, "orgId", s.orgId) ||
      !readText(*o, "orgName", s.orgName) || !readText(*o, "error", s.error))
    return std::nullopt;
  return s;
}

// Both transcription calls run this before they build a request. The upper bound also keeps the
// clip's size within the int that base64Into casts it to.
Status checkClip(std::string_view wav) {
  if (wav.empty()) return Fail(Code::kInvalid, "录音内容为空");
  if (wav.size() > kMaxClip) return Fail(Code::kTooLarge, "录音文件超过 6 MB 限制，请缩短录音时长");
  return {};
}

bool blankText(std::string_view s) { return trimmed(s).empty(); }

// Encodes into `out` at `at` (which has room for it).
size_t base64Into(char* out, std::string_view bytes) {
  return static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out),
                                             reinterpret_cast<const unsigned char*>(bytes.data()),
                                             static_cast<int>(bytes.size())));
}

}  // namespace

// Redaction comes before shortening. The other way round, the cut could leave the first part of a
// secret at the end, which would no longer match and would be shown.
std::string sanitizeSecret(std::string_view text, std::string_view secret) {
  if (text.empty()) return {};
  std::string out;
  // An empty secret must not reach the loop: find would match at `at` every time without moving
  // on, and the loop would not end.
  if (secret.empty()) {
    out = text;
  } else {
    for (size_t at = 0;;) {
      const size_t hit = text.find(secret, at);
      if (hit == std::string_view::npos) {
        out.append(text.substr(at));
        break;
      }
      out.append(text.substr(at, hit - at));
      out.append(kRedacted);
      // Searching goes on behind the hit in the original text, so the inserted replacement is not
      // searched itself.
      at = hit + secret.size();
    }
  }
  // Counted in bytes. In a text of three-byte characters, byte 160 lies inside the 54th, so the
  // cut moves back to 159 and keeps 53 whole characters. The ellipsis comes on top of the limit.
  constexpr size_t kLimit = 160;
  if (out.size() <= kLimit) return out;
  // Never half a character: back to the start of the one the cut falls in.
  size_t cut = kLimit;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  return out + "…";
}

std::string randomUUID() {
  unsigned char b[16];
  // RAND_bytes reports success by 1 alone; on any other result the bytes are drawn from the
  // standard library's random device.
  if (RAND_bytes(b, sizeof b) != 1) {
    std::random_device rd;
    for (unsigned char& x : b) x = static_cast<unsigned char>(rd());
  }
  // The upper half of byte 6 becomes 4, the version of a random UUID, and the next line sets the
  // top two bits of byte 8 to 10, the variant. The other 122 bits stay random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the groups of 8, 4, 4, 4 and 12 digits, 36
    // characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0xF]);
  }
  return out;
}

std::string SilentWAV(int ms) {
  if (ms <= 0) ms = 300;
  // 300 ms give 4800 samples, hence 9600 data bytes and a file of 9644. The product is formed in
  // 64 bits because an int would overflow from about 134 seconds on.
  const uint32_t samples = static_cast<uint32_t>(int64_t{ms} * 16000 / 1000);
  const uint32_t data = samples * 2;
  // The zero fill already is the silence, as zero is the rest level of signed 16-bit samples; only
  // the 44 header bytes are written after it.
  std::string w(44 + size_t{data}, '\0');
  // WAV numbers are little-endian. Writing them byte by byte keeps the result independent of the
  // machine's own byte order.
  auto le = [&](size_t at, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) w[at + i] = static_cast<char>(v >> (8 * i));
  };
  std::memcpy(w.data(), "RIFF", 4);
  // The RIFF size leaves out the first eight bytes, the tag and the size itself: 44 + data - 8.
  le(4, 36 + data, 4);
  std::memcpy(w.data() + 8, "WAVEfmt ", 8);
  // The format block is 16 bytes long and says PCM, one channel, 16000 samples a second, 32000
  // bytes a second, 2 bytes a sample and 16 bits. The rates and sizes depend on one another and on
  // the sample arithmetic above, so they must change together.
  le(16, 16, 4);
  le(20, 1, 2);
  le(22, 1, 2);
  le(24, 16000, 4);
  le(28, 32000, 4);
  le(32, 2, 2);
  le(34, 16, 2);
  std::memcpy(w.data() + 36, "data", 4);
  le(40, data, 4);
  return w;
}

// Any one of the three signs is enough: the HTTP status, the service's own code or the wording of
// the message. The codes are compared as whole texts, so the caller trims them first.
bool isAuthOrResourceError(int httpStatus, std::string_view statusCode, std::string_view message) {
  if (httpStatus == 401 || httpStatus == 403) return true;
  for (std::string_view c : {"401", "403", "45000001", "45000002", "45000010", "45000030"})
    if (statusCode == c) return true;
  // Case is ignored. "resource" and "not" may stand anywhere and in either order, so "Resource ID
  // is not granted" matches.
  const std::string m = AsciiLower(message);
  return m.find("unauthorized") != std::string::npos || m.find("invalid api key") != std::string::npos ||
         m.find("access denied") != std::string::npos ||
         (m.find("resource") != std::string::npos && m.find("not") != std::string::npos);
}

// The message goes before the error, and a blank one falls through to it. A body that cannot be
// read gives an empty text, on which callDoubao falls back to the status code.
std::string extractBodyMessage(std::string_view body, std::string_view key) {
  std::optional<DoubaoReply> r = doubaoReplyOf(body);
  if (!r) return {};
  if (std::string m = trimmed(r->message); !m.empty()) return sanitizeSecret(m, key);
  if (r->error) {
    if (std::string e = trimmed(*r->error); !e.empty()) return sanitizeSecret(e, key);
  }
  return {};
}

// Here the error goes before the message, the reverse of extractBodyMessage.
std::string extractOrgErrorMessage(std::string_view body, std::string_view token) {
  std::optional<OrgError> e = orgErrorOf(body);
  if (!e) return {};
  std::string m = trimmed(e->error);
  if (m.empty()) m = trimmed(e->message);
  return sanitizeSecret(m, token);
}

// The signs are weighed in a fixed order: first that the user is switched off, then that the
// organisation has no voice service, then the server's own words. A body with both `disabled` true
// and `voiceEnabled` false thus gives the text about the user.
Error formatOrgForbiddenError(std::string_view body, std::string_view token) {
  constexpr std::string_view kEither = "你的组织语音权限已停用或组织暂未开启语音服务";
  std::optional<OrgError> e = orgErrorOf(body);
  if (!e) return Error(Code::kPermission, std::string(kEither));
  const std::string code = AsciiLower(trimmed(e->code));
  // The key words below are looked for in this redacted and shortened text, not in the full one.
  std::string message = sanitizeSecret(trimmed(e->error), token);
  if (message.empty()) message = sanitizeSecret(trimmed(e->message), token);
  const std::string lower = AsciiLower(message);
  auto has = [](std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; };
  if (e->disabled || code == "disabled" || code == "user_disabled" || has(message, "停用") || has(lower, "disabled"))
    return Error(Code::kPermission, std::string(kOrgOff));
  // Only a `voiceEnabled` that is present and false counts; when the member is missing, the code
  // and the wording decide.
  if ((e->voiceEnabled && !*e->voiceEnabled) || code == "voice_disabled" || code == "org_voice_disabled" ||
      has(message, "未开启") || has(lower, "not enabled"))
    return Error(Code::kPermission, std::string(kOrgNotEnabled));
  return Error(Code::kPermission, message.empty() ? std::string(kEither) : message);
}

std::string base64Std(std::string_view bytes) {
  std::string out;
  // Every three bytes, or the rest of them, become four characters: 10 bytes give 16. The
  // callback's return value becomes the length of the string.
  out.resize_and_overwrite(4 * ((bytes.size() + 2) / 3), [&](char* p, size_t) { return base64Into(p, bytes); });
  return out;
}

// The JSON is put together by hand around the audio. Base64 holds no character that JSON would
// escape, so it can go between the quotes as it is, while the context can hold anything and is
// quoted by AppendQuoted.
std::string doubaoRequestBody(std::string_view wav, const std::optional<Corpus>& corpus) {
  constexpr std::string_view kHead = R"({"user":{"uid":"vesk"},"audio":{"data":")";
  std::string tail = R"("},"request":{"model_name":"bigmodel","enable_itn":true,"enable_punc":true,"enable_ddc":true)";
  if (corpus) {
    tail += R"(,"corpus":{)";
    // A corpus with an empty context still writes an empty `corpus` object.
    if (!corpus->context.empty()) {
      tail += R"("context":)";
      jsx::AppendQuoted(tail, corpus->context);
    }
    tail += "}";
  }
  tail += "}}";
  const size_t encoded = 4 * ((wav.size() + 2) / 3);
  std::string body;
  // One allocation of the final size; the base64 is written in place.
  body.resize_and_overwrite(kHead.size() + encoded + tail.size(), [&](char* p, size_t n) {
    std::memcpy(p, kHead.data(), kHead.size());
    // The order matters: the zero byte written behind the base64 lands on the first byte of the
    // tail's place, and copying the tail afterwards covers it.
    base64Into(p + kHead.size(), wav);
    std::memcpy(p + kHead.size() + encoded, tail.data(), tail.size());
    return n;
  });
  return body;
}

Error unconfiguredVoiceError(const Config& c) {
  // Either the id or the name is enough to show that an organisation is known. The text then says
  // that its service is off, not that none has been joined.
  const bool known = !c.orgId.empty() || !c.orgName.empty();
  if (c.mode == "org") {
    if (c.orgDisabled) return Error(Code::kPermission, std::string(kOrgOff));
    return Error(Code::kUnavailable, known ? std::string(kOrgNotEnabled) : "尚未接入组织语音服务");
  }
  if (c.mode != "custom" && c.orgDisabled) return Error(Code::kPermission, "你的组织语音权限已停用，可切换自定义 API Key");
  return Error(Code::kUnavailable, "尚未配置豆包语音 API Key");
}

// One copy of the settings serves the choice of source, the request and the casing, so a change
// made meanwhile does not mix into this call. The one exception is an organisation token renewed
// on the way, which is used for the second attempt.
Result<std::string> Service::Transcribe(const Ctx& ctx, std::string_view wav,
                                        const std::optional<SessionContext>& session) {
  const Config c = Settings();
  const std::optional<Corpus> corpus =
      BuildCorpus(c.hotwords, session ? session->title : "", session ? session->project : "");
  const std::string source = activeSource(c);
  std::string text;
  if (source == "org") {
    text = TRY(callOrgTranscribe(ctx, wav, corpus, true, c));
  } else if (source == "custom") {
    text = TRY(callDoubao(ctx, c.apiKey, c.resourceId, corpus, wav));
  } else {
    return Fail(unconfiguredVoiceError(c));
  }
  // Reached only after success, since TRY returns on a failure. An empty text is recorded too, and
  // the length comes from the clip, not from what was recognised.
  RecordUsage(std::chrono::system_clock::now(), source, voicemeter::WAVSeconds(wav));
  return RestoreHotwordCasing(std::move(text), c.hotwords);
}

// The reply is judged in steps, and the order counts: no speech, then key or resource, then rate
// limit, then other failures, and only then the body.
Result<std::string> Service::callDoubao(const Ctx& ctx, std::string_view apiKey, std::string_view resourceId,
                                        const std::optional<Corpus>& corpus, std::string_view wav) const {
  TRY(checkClip(wav));
  std::string url = TRY(resolveEndpoint());
  if (hostOf(url).empty()) return Fail(Code::kInvalid, "语音识别接口地址无效");
  std::string body = doubaoRequestBody(wav, corpus);
  directnet::Request req{.method = "POST", .url = std::move(url)};
  req.headers = {
      {"Content-Type", "application/json"},
      {"X-Api-Key", std::string(apiKey)},
      {"X-Api-Resource-Id", resourceId.empty() ? std::string(kDefaultResourceID) : std::string(resourceId)},
      {"X-Api-Request-Id", randomUUID()},
      {"X-Api-Sequence", "-1"},
  };
  // The size has to be taken before the next line moves the body away.
  req.bodySize = static_cast<int64_t>(body.size());
  req.body = directnet::StringBody(std::move(body));
  const Reply r = TRY(send(*client_, ctx, std::move(req), kCloudMessages));

  const int status = static_cast<int>(r.status);
  // The service reports its own code in a header besides the HTTP status, so a reply with status
  // 200 can still be a failure.
  const std::string code = trimmed(r.Get("X-Api-Status-Code"));
  const std::string message = sanitizeSecret(trimmed(r.Get("X-Api-Message")), apiKey);
  // Silence is a success with an empty text. It must be caught here, as the general test below
  // takes every code other than 20000000 for a failure.
  if (status == 200 && code == "20000003") return std::string();  // no speech
  if (isAuthOrResourceError(status, code, message))
    return Fail(Code::kPermission, "API Key 无效或未开通对应语音识别资源");
  if (status == 429 || code == "45000029" || code == "55000031") return Fail(Code::kUnavailable, std::string(kRateLimitedText));
  // With status 200 a missing code is accepted and the body decides. The text shown is the
  // header's message, else the body's, else the code, else the HTTP status.
  if (status != 200 || (!code.empty() && code != "20000000")) {
    std::string m = message.empty() ? extractBodyMessage(r.body, apiKey) : message;
    if (!m.empty()) return Fail(Code::kUnavailable, "语音识别失败：" + m);
    if (!code.empty()) return Fail(Code::kUnavailable, "语音识别失败（状态码 " + code + "）");
    return Fail(Code::kUnavailable, fmt::format("语音识别失败（HTTP {}）", status));
  }
  if (blankText(r.body)) return std::string();
  std::optional<DoubaoReply> reply = doubaoReplyOf(r.body);
  if (!reply) return Fail(Code::kInvalid, "语音识别结果解析失败");
  if (reply->hasResult) return trimmed(reply->text);
  // A readable reply without a result may still explain itself in a message. If it does not, it
  // counts as an empty recognition and not as an error.
  if (std::string m = extractBodyMessage(r.body, apiKey); !m.empty())
    return Fail(Code::kUnavailable, "语音识别失败：" + m);
  return std::string();
}

// Tries at most twice: after a 401 it renews the token and calls itself with `mayRefresh` false,
// so a second 401 ends in the expired text and not in a loop.
Result<std::string> Service::callOrgTranscribe(const Ctx& ctx, std::string_view wav,
                                               const std::optional<Corpus>& corpus, bool mayRefresh,
                                               const Config& c) {
  TRY(checkClip(wav));
  std::string url = TRY(resolveOrgURL(c.orgEndpoint));
  if (hostOf(url).empty()) return Fail(Code::kInvalid, "组织语音识别接口地址无效");
  directnet::Request req{.method = "POST", .url = std::move(url), .headers = orgHeaders(c, hostName_)};
  req.headers.push_back({"Content-Type", "audio/wav"});
  // The context may hold characters beyond ASCII, which a header value does not carry reliably. In
  // base64 it is plain ASCII on a single line.
  if (corpus && !corpus->context.empty()) req.headers.push_back({"X-Vesk-Voice-Context", base64Std(corpus->context)});
  // Only a view is handed over, so `wav` must outlive the send below, which waits for the transfer
  // to end.
  req.body = std::make_shared<ViewBody>(wav);
  req.bodySize = static_cast<int64_t>(wav.size());
  const Reply r = TRY(send(*client_, ctx, std::move(req), kOrgMessages));

  switch (r.status) {
    case 200: {
      if (blankText(r.body)) return std::string();
      const auto v = jsx::Decode(r.body);
      const jsx::Object* o = recordOf(v);
      std::string text;
      if (!o || !readText(*o, "text", text)) return Fail(Code::kInvalid, "语音识别结果解析失败");
      return trimmed(text);
    }
    case 401: {
      if (!mayRefresh) return Fail(Code::kPermission, std::string(kOrgExpiredText));
      // If the renewal fails, its own error is returned and no second request is sent.
      const Config fresh = TRY(refreshAndApplyOrg(ctx));
      return callOrgTranscribe(ctx, wav, corpus, false, fresh);
    }
    case 403:
      // The token to redact is taken from the same configuration the request was sent with.
      return Fail(formatOrgForbiddenError(r.body, c.orgToken));
    case 429:
      return Fail(Code::kUnavailable, std::string(kRateLimitedText));
    default:
      if (std::string m = extractOrgErrorMessage(r.body, c.orgToken); !m.empty())
        return Fail(Code::kUnavailable, "组织语音识别失败：" + m);
      return Fail(Code::kUnavailable, fmt::format("组织语音识别失败（HTTP {}）", r.status));
  }
}

Status Service::callOrgStatus(const Ctx& ctx, bool mayRefresh, const Config& c) {
  std::string url = TRY(resolveOrgURL(c.orgStatusEndpoint));
  if (hostOf(url).empty()) return Fail(Code::kInvalid, "组织语音状态地址无效");
  directnet::Request req{.method = "GET", .url = std::move(url), .headers = orgHeaders(c, hostName_)};
  const Reply r = TRY(send(*client_, ctx, std::move(req), kStatusMessages));

  switch (r.status) {
    case 200: {
      std::optional<OrgStatus> s = orgStatusOf(r.body);
      if (!s) return Fail(Code::kInvalid, "组织语音状态响应格式无效");
      // The particular reasons come before `ok`, so a reply that is not ok for one of them names
      // it instead of giving the general text.
      if (s->disabled) return Fail(Code::kPermission, std::string(kOrgOff));
      if (!s->voiceEnabled) return Fail(Code::kPermission, std::string(kOrgNotEnabled));
      if (s->ok) return {};
      std::string e = sanitizeSecret(trimmed(s->error), c.orgToken);
      return Fail(Code::kUnavailable, e.empty() ? std::string("组织语音服务当前不可用") : e);
    }
    case 401: {
      // Like the transcription, the status call renews the token once and then gives up.
      if (!mayRefresh) return Fail(Code::kPermission, "组织语音凭证已失效，请重新同步");
      const Config fresh = TRY(refreshAndApplyOrg(ctx));
      return callOrgStatus(ctx, false, fresh);
    }
    case 403:
      return Fail(formatOrgForbiddenError(r.body, c.orgToken));
    default:
      if (std::string m = extractOrgErrorMessage(r.body, c.orgToken); !m.empty())
        return Fail(Code::kUnavailable, "组织语音连接失败：" + m);
      return Fail(Code::kUnavailable, fmt::format("组织语音连接失败（HTTP {}）", r.status));
  }
}

// Renews the token and returns the settings as they stand afterwards, so the caller retries with
// the new values and not with its old copy. A configuration comes back only if the organisation's
// service is usable; otherwise the error says which condition failed.
Result<Config> Service::refreshAndApplyOrg(const Ctx& ctx) {
  if (!refreshOrg_) return Fail(Code::kPermission, std::string(kOrgExpiredText));
  // The callback's own error may come from the relay: it is not shown.
  auto info = refreshOrg_(ctx);
  if (!info) return Fail(Code::kPermission, "组织语音凭证已失效，自动重新同步失败，请在设置中重试");
  TRY(ApplyOrgToken(*info));
  // Read again after the renewal was applied, because the configuration the caller holds still has
  // the old token.
  const Config c = Settings();
  if (c.orgDisabled) return Fail(Code::kPermission, std::string(kOrgOff));
  if (!c.orgEnabled) return Fail(Code::kPermission, std::string(kOrgNotEnabled));
  if (orgAvailable(c)) return c;
  return Fail(Code::kPermission, "组织语音凭证无效，请联系管理员");
}

Status Service::TestMode(const Ctx& ctx, std::string_view mode, std::string_view apiKey,
                         std::string_view resourceId) {
  // Case and outer blanks of the mode do not matter. An unknown mode is refused; an empty one is
  // settled by the key and the active source.
  const std::string m = AsciiLower(trimmed(mode));
  if (m == "org") return TestOrgConnection(ctx);
  if (m == "custom") return TestConnection(ctx, apiKey, resourceId);
  if (!m.empty()) return Fail(Code::kInvalid, "无效的测试模式");
  // A key that was typed in goes before the organisation: it is what the user wants tested,
  // whichever source is active.
  if (trimmed(apiKey).empty() && activeSource(Settings()) == "org") return TestOrgConnection(ctx);
  return TestConnection(ctx, apiKey, resourceId);
}

// What was typed in goes before the saved values, so a key can be tested before it is saved; blank
// input falls back to the settings. A resource id that is still empty gets its default in
// callDoubao.
Status Service::TestConnection(const Ctx& ctx, std::string_view apiKey, std::string_view resourceId) {
  const Config c = Settings();
  std::string key = trimmed(apiKey);
  if (key.empty()) key = c.apiKey;
  if (key.empty()) return Fail(Code::kInvalid, "请先填写豆包 API Key");
  // The key is sent as a header value, where a line break would end the header early. Trimming
  // removes blanks at the ends only, so the inside is tested here.
  if (hasControlByte(key)) return Fail(Code::kInvalid, "API Key 包含无效字符");
  std::string id = trimmed(resourceId);
  if (id.empty()) id = c.resourceId;
  if (hasControlByte(id)) return Fail(Code::kInvalid, "Resource ID 包含无效字符");
  // Sends 300 ms of silence, for which the service's no-speech answer counts as success. Calling
  // callDoubao directly, not Transcribe, keeps the test out of the recorded usage.
  TRY(callDoubao(ctx, key, id, std::nullopt, SilentWAV(300)));
  return {};
}

Status Service::TestOrgConnection(const Ctx& ctx) {
  const Config c = Settings();
  if (c.orgDisabled) return Fail(Code::kPermission, std::string(kOrgOff));
  if (orgAvailable(c)) {
    // The status address is separate from the recognition address and can be missing although
    // recognition is available, so it has its own text.
    if (c.orgStatusEndpoint.empty()) return Fail(Code::kUnavailable, "组织语音状态地址缺失，请重新同步");
    return callOrgStatus(ctx, true, c);
  }
  // A known organisation without a usable service gets a different text from no organisation at
  // all.
  if (!c.orgId.empty() || !c.orgName.empty()) return Fail(Code::kUnavailable, std::string(kOrgNotEnabled));
  return Fail(Code::kUnavailable, "尚未接入组织语音服务，请先重新同步");
}

}  // namespace vesk::voice
