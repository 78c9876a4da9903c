#include "remotep2p/vp.h"

#include "remotep2p/track.h"
#include "remotep2p/wire.h"

namespace vesk::remotep2p {
namespace {

uint32_t get(std::string_view s, size_t at, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
  return v;
}

const Error kScreenLocked(Code::kCanceled, "screen locked");
const Error kUnexpectedMedia(Code::kInvalid, "unexpected media");
constexpr auto kKeyframeAskGap = std::chrono::milliseconds(400);

size_t fragmentCount(std::string_view message) { return (message.size() + kFragmentData - 1) / kFragmentData; }

// Fragment `i` of `message`.
std::string buildFragment(std::string_view message, uint8_t flags, uint32_t messageID, size_t i) {
  std::string_view data = message.substr(i * kFragmentData, kFragmentData);
  std::string f;
  f.reserve(kFragmentHeader + data.size());
  f += "VP";
  f.push_back(1);
  f.push_back(static_cast<char>(flags));
  put32(f, messageID);
  put16(f, static_cast<uint16_t>(i));
  put16(f, static_cast<uint16_t>(fragmentCount(message)));
  put32(f, static_cast<uint32_t>(message.size()));
  f += data;
  return f;
}

}  // namespace

std::vector<std::string> fragmentMessage(std::string_view message, uint8_t flags, uint32_t messageID) {
  std::vector<std::string> out;
  for (size_t i = 0; i < fragmentCount(message); ++i) out.push_back(buildFragment(message, flags, messageID, i));
  return out;
}

std::optional<FragmentHeader> parseFragmentHeader(std::string_view f) {
  if (f.size() < kFragmentHeader || f[0] != 'V' || f[1] != 'P' || f[2] != 1) return std::nullopt;
  return FragmentHeader{static_cast<uint8_t>(f[3]), get(f, 4, 4), static_cast<uint16_t>(get(f, 8, 2)),
                        static_cast<uint16_t>(get(f, 10, 2)), get(f, 12, 4)};
}

void fragmentCache::clear() {
  for (auto& p : packets_) std::string().swap(p);
  head_ = count_ = bytes_ = 0;
}

void fragmentCache::put(std::string fragment) {
  while (count_ > 0 && (count_ >= kSlots || bytes_ + fragment.size() > kMaxBytes)) {
    bytes_ -= packets_[head_].size();
    std::string().swap(packets_[head_]);
    head_ = (head_ + 1) % kSlots;
    --count_;
  }
  bytes_ += fragment.size();
  packets_[(head_ + count_) % kSlots] = std::move(fragment);
  ++count_;
}

std::optional<size_t> fragmentCache::find(uint32_t id, uint16_t number) const {
  for (size_t i = 0; i < kSlots; ++i) {
    auto h = parseFragmentHeader(packets_[i]);
    if (h && h->messageID == id && h->fragment == number) return i;
  }
  return std::nullopt;
}

std::string fragmentCache::take(size_t slot) {
  std::string f = std::move(packets_[slot]);
  packets_[slot].clear();
  bytes_ -= f.size();
  return f;
}

Sender::Sender(DataChannel& out, Queue<Subscription>* nacks, std::function<void(int, size_t)> sent,
               std::function<void()> requestKeyframe, std::function<std::string()> frameMeta)
    : out_(out),
      nacks_(nacks),
      sent_(std::move(sent)),
      requestKeyframe_(std::move(requestKeyframe)),
      frameMeta_(std::move(frameMeta)) {}

Status Sender::Send(std::string_view message, uint8_t flags, bool keyframe, std::function<bool()> stop) {
  ++messageID_;
  if (out_.bufferedAmount() > kVideoBacklog || (awaitKey_ && !keyframe)) {
    awaitKey_ = true;
    RequestKeyframe();
    return {};
  }
  if (!cache_) cache_.emplace();
  if (keyframe) cache_->clear();
  stop_ = stop;
  // Built one at a time: a frame dropped half-way costs no copies of the rest.
  for (size_t i = 0; i < fragmentCount(message); ++i) {
    if (stop_ && stop_()) return Fail(kScreenLocked);
    if (!keyframe && out_.bufferedAmount() > kVideoBacklog) {
      awaitKey_ = true;
      return {};
    }
    std::string f = buildFragment(message, flags, messageID_, i);
    TRY(sendPacket(f));
    cache_->put(std::move(f));
  }
  awaitKey_ = false;
  return {};
}

Status Sender::sendPacket(std::string_view f) {
  TRY(out_.sendBinary(f));
  if (!sent_) return {};
  int64_t n = static_cast<int64_t>(f.size()) - static_cast<int64_t>(kFragmentHeader);
  auto h = parseFragmentHeader(f);
  if (h && h->fragment == 0 && f.size() >= 34) n = static_cast<int64_t>(f.size()) - 38 - static_cast<uint8_t>(f[33]);
  if (n > 0) sent_(kFeatureScreen, static_cast<size_t>(n));
  return {};
}

Status Sender::resend(const Subscription& req) {
  if (!cache_) return {};
  for (size_t i = 1; i < req.nack.size(); ++i)
    if (req.nack[i] <= req.nack[i - 1]) return {};
  std::vector<size_t> slots;
  for (uint16_t n : req.nack) {
    auto slot = cache_->find(req.frame, n);
    if (!slot) return {};
    slots.push_back(*slot);
  }
  for (size_t slot : slots) {
    if (stop_ && stop_()) return Fail(kScreenLocked);
    if (out_.bufferedAmount() > kVideoBacklog) return {};
    std::string f = cache_->take(slot);
    TRY(out_.sendBinary(f));
  }
  return {};
}

Status Sender::SendVideo(std::string_view codec, std::string_view payload, int64_t pts, bool keyframe,
                         bool microDirty, const std::function<bool()>& stop) {
  if (!track_ || !codecFits(track_->format().mimeType, codec)) return Fail(kUnexpectedMedia);
  if (stop && stop()) return Fail(kScreenLocked);
  if (awaitKey_ && !keyframe) {
    RequestKeyframe();
    return {};
  }
  auto frame = TRY(track_->packetize(payload, pts, keyframe, microDirty, awaitKey_));
  if (out_.bufferedAmount() <= kVideoBacklog) TRY(out_.sendBinary(frame.meta));
  for (auto& p : frame.packets) {
    if (stop && stop()) return Fail(kScreenLocked);
    TRY(track_->write(std::move(p)));
  }
  if (sent_) sent_(kFeatureScreen, payload.size());
  return {};
}

Status Sender::SendVideoPadding() {
  if (!track_) return {};
  return track_->sendPadding();
}

Status Sender::Heartbeat() {
  if (nacks_) {
    if (auto req = nacks_->tryTake(); req && !awaitKey_) return resend(*req);
  }
  if (out_.bufferedAmount() > kVideoBacklog) return {};
  if (awaitKey_) RequestKeyframe();
  if (track_ && !awaitKey_) return out_.sendBinary(track_->meta());
  if (frameMeta_ && !awaitKey_) return out_.sendBinary(frameMeta_());
  std::string id;
  put32(id, messageID_);
  return out_.sendBinary(id);
}

void Sender::RequestKeyframe() {
  Clock::time_point t = now();
  if (lastKeyframeAsk_ && t - *lastKeyframeAsk_ < kKeyframeAskGap) return;
  if (out_.bufferedAmount() > kVideoBacklog) return;
  lastKeyframeAsk_ = t;
  if (requestKeyframe_) requestKeyframe_();
}

}  // namespace vesk::remotep2p
