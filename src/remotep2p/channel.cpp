#include "remotep2p/channel.h"

#include <atomic>
#include <charconv>
#include <cmath>

#include "base/strings.h"
#include "jsx/jsx.h"

namespace vesk::remotep2p {
namespace {

constexpr uint64_t kAudioBacklog = 4096;
constexpr uint64_t kReplyBacklog = 32768;
constexpr size_t kReplyChunk = 16384;
constexpr size_t kVAUDHeader = 26;

std::atomic<int64_t> replyWaitMs{0};

std::chrono::milliseconds replyWait() {
  int64_t ms = replyWaitMs.load();
  return ms > 0 ? std::chrono::milliseconds(ms) : kReplyWait;
}

std::unexpected<Error> badMessage(std::string_view what) {
  return Fail(Code::kInvalid, fmt::format("bad control message: {}", what));
}

Result<std::string> stringMember(const jsx::Object& o, std::string_view key) {
  const jsx::Value& v = o.Get(key);
  if (v.IsAbsent()) return std::string();
  if (auto* s = v.AsString()) return *s;
  return badMessage(key);
}

Result<uint64_t> uintMember(const jsx::Value& v, std::string_view key, uint64_t max) {
  if (v.IsAbsent()) return 0;
  if (!jsx::IsInteger(v)) return badMessage(key);
  double d = jsx::Num(v);
  if (!(d >= 0) || d > static_cast<double>(max)) return badMessage(key);
  return static_cast<uint64_t>(d);
}

}  // namespace

void setReplyWaitForTest(std::chrono::milliseconds d) { replyWaitMs.store(d.count()); }

Result<Subscription> decodeSubscription(std::string_view text) {
  auto v = jsx::Decode(text);
  if (!v) return badMessage("not json");
  jsx::Object* o = v->AsObject();
  if (!o) return badMessage("not an object");
  Subscription s;
  s.videoMid = TRY(stringMember(*o, "videoMid"));
  s.op = TRY(stringMember(*o, "op"));
  s.id = static_cast<uint16_t>(TRY(uintMember(o->Get("id"), "id", 65535)));
  s.label = TRY(stringMember(*o, "label"));
  s.streamId = TRY(stringMember(*o, "streamId"));
  s.profile = TRY(stringMember(*o, "profile"));
  s.displayId = TRY(stringMember(*o, "displayId"));
  s.ticket = TRY(stringMember(*o, "ticket"));
  s.variant = TRY(stringMember(*o, "variant"));
  s.range = TRY(stringMember(*o, "range"));
  s.frame = static_cast<uint32_t>(TRY(uintMember(o->Get("frame"), "frame", UINT32_MAX)));
  if (const jsx::Value& n = o->Get("nack"); !n.IsAbsent()) {
    const jsx::List* list = n.AsList();
    if (!list) return badMessage("nack");
    for (const auto& e : *list) s.nack.push_back(static_cast<uint16_t>(TRY(uintMember(e, "nack", 65535))));
  }
  if (const jsx::Value& p = o->Get("painted"); !p.IsAbsent()) {
    jsx::Object* po = p.AsObject();
    if (!po) return badMessage("painted");
    for (const auto& [key, val] : po->entries()) {
      unsigned id = 0;
      auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
      if (ec != std::errc() || end != key.data() + key.size() || id > 65535) return badMessage("painted");
      s.painted[static_cast<uint16_t>(id)] = static_cast<uint32_t>(TRY(uintMember(val, "painted", UINT32_MAX)));
    }
  }
  return s;
}

ChannelPolicy policyFor(std::string_view label) {
  std::string_view kind = label.substr(0, label.find(':'));
  if (kind == "video" || kind == "audio") return {true, false};
  if (kind == "file" || kind == "sharp" || kind == "input") return {true, true};
  return {};
}

Channel::Channel(std::string label, std::shared_ptr<DataChannel> dc, std::shared_ptr<Scope> scope, bool reliable)
    : label_(std::move(label)), dc_(std::move(dc)), scope_(std::move(scope)) {
  if (reliable) credits.emplace(box, 1);
  wakeToken_ = scope_->onCancel([this] { box.notify(); });
}

Channel::~Channel() { scope_->removeOnCancel(wakeToken_); }

Status Channel::SendText(std::string_view data) {
  TRY(dc_->sendText(data));
  if (sent && label_.starts_with("input:")) sent(kFeatureScreen, data.size());
  return {};
}

Status Channel::SendAudio(std::string_view packet) {
  if (dc_->bufferedAmount() > kAudioBacklog) return {};
  TRY(dc_->sendBinary(packet));
  if (sent && packet.size() > kVAUDHeader) sent(kFeatureAudio, packet.size() - kVAUDHeader);
  return {};
}

std::unique_ptr<FileWriter> Channel::MakeFileWriter(std::shared_ptr<Scope> scope) {
  return std::make_unique<FileWriter>(std::move(scope), *this);
}

Status Channel::SendSharp(std::shared_ptr<Scope> scope, std::string_view image,
                          const std::function<bool()>& keepGoing) {
  FileWriter w(std::move(scope), *this);
  w.countBody = true;
  TRY(w.writeChunks(image, keepGoing ? &keepGoing : nullptr, kFeatureScreen));
  return {};
}

FileWriter::FileWriter(std::shared_ptr<Scope> scope, Channel& ch) : scope_(std::move(scope)), ch_(ch) {
  ch_.dc().setBufferedAmountLowThreshold(kReplyChunk);
  wakeToken_ = scope_->onCancel([&ch] { ch.box.notify(); });
}

FileWriter::~FileWriter() { scope_->removeOnCancel(wakeToken_); }

void FileWriter::WriteHeader(int status) {
  countBody = status == 200 || status == 206;
  auto headers = jsx::NewObject();
  for (const auto& [name, values] : header_) {
    jsx::List list;
    for (const auto& v : values) list.emplace_back(v);
    headers->Set(name, jsx::Value(std::move(list)));
  }
  auto head = jsx::Marshal(jsx::Value(jsx::Obj({{"status", status}, {"headers", jsx::Value(headers)}})));
  if (!head) {
    if (!err_) err_ = head.error();
    return;
  }
  if (auto st = ch_.SendText(*head); !st && !err_) err_ = st.error();
}

Result<size_t> FileWriter::Write(std::string_view data) { return writeChunks(data, nullptr, kFeatureFiles); }

Status FileWriter::wait(Signal& q) {
  Mailbox::Wake why;
  if (q.take(scope_.get(), Clock::now() + replyWait(), &why)) return {};
  if (why == Mailbox::Wake::kDone) return Fail(Scope::canceledError());
  return Fail(Code::kTimeout, "peer link: no progress");
}

Result<size_t> FileWriter::writeChunks(std::string_view data, const std::function<bool()>* keepGoing,
                                       int feature) {
  size_t written = 0;
  while (written < data.size()) {
    if (err_) return Fail(*err_);
    if (scope_->done()) return Fail(Scope::canceledError());
    if (remaining_ == 0) {
      // A channel without credits (not reliable) never gets a reply.
      if (!ch_.credits) return Fail(Code::kInvalid, "peer link: channel has no credits");
      TRY(wait(*ch_.credits));
      remaining_ = 8;
    }
    while (ch_.dc().bufferedAmount() > kReplyBacklog) TRY(wait(ch_.drained));
    if (keepGoing && !(*keepGoing)()) return Fail(Scope::canceledError());
    size_t n = std::min(kReplyChunk, data.size() - written);
    TRY(ch_.dc().sendBinary(data.substr(written, n)));
    if (countBody && ch_.sent) ch_.sent(feature, n);
    written += n;
    --remaining_;
  }
  return written;
}

}  // namespace vesk::remotep2p
