#include "remotep2p/session.h"

#include <map>

#include "remotep2p/stack.h"

namespace vesk::remotep2p {
namespace {

const Error kInvalidSession(Code::kInvalid, "invalid session");

}  // namespace

Result<std::pair<std::shared_ptr<PeerSession>, std::string>> AnswerObserved(
    const std::shared_ptr<Scope>& parent, std::string_view deviceID, std::string_view clientID,
    std::string_view offerText, Observer observer, std::vector<std::string> stunURLs, SessionOptions options) {
  if (deviceID.empty() || clientID.empty() || offerText.size() > kMaxOffer) return Fail(kInvalidSession);
  SdpOffer offer = TRY(parseOffer(offerText));
  if (!offer.application) return Fail(Code::kInvalid, "sdp: no data section");
  MediaOffer media = TRY(videoOffers(offer));

  StackSettings settings{.stunURLs = std::move(stunURLs), .loopbackOnly = options.loopbackOnly};
  TransportFactory factory = options.transport ? options.transport : TransportFactory(newStackTransport);
  std::shared_ptr<PeerSession> s(new PeerSession());
  s->observer_ = std::move(observer);
  s->identity_ = {std::string(deviceID), std::string(clientID)};
  s->options_ = std::move(options);
  s->scope_ = Scope::make(parent);
  s->wakeToken_ = s->scope_->onCancel([box = &s->box_] { box->notify(); });
  auto pc = factory(settings);
  if (!pc) {
    s->Close();
    return Fail(pc.error());
  }
  s->pc_ = std::move(*pc);
  if (auto st = s->addVideoTracks(media); !st) {
    s->Close();
    return Fail(st.error());
  }
  auto answer = s->negotiate(offer);
  if (!answer) {
    s->Close();
    return Fail(answer.error());
  }
  return std::pair(s, std::move(*answer));
}

PeerSession::~PeerSession() {
  Close();
  scope_->removeOnCancel(wakeToken_);
  for (auto& t : tasks_)
    if (t.joinable()) t.join();
}

void PeerSession::Close() {
  scope_->cancel();
  std::call_once(closed_, [this] {
    if (pc_) pc_->close();
  });
}

Status PeerSession::addVideoTracks(const MediaOffer& offer) {
  if (offer.formats.empty()) return {};
  RtpSink* sink = pc_->rtpSink();
  if (!sink) return Fail(Code::kInvalid, "unexpected media");
  if (options_.rtpFilter) {
    filter_ = options_.rtpFilter(*sink);
    sink = filter_.get();
  }
  media_ = std::make_shared<MediaLink>(sink, offer.flexFEC);
  for (const auto& f : offer.formats) media_->addTrack(f);
  pc_->setVideoSections(media_->answerSections());
  std::weak_ptr<MediaLink> weak = media_;
  pc_->setRtcpHandler([weak](std::string_view rtcp) {
    if (auto m = weak.lock()) m->onRtcp(rtcp);
  });
  return {};
}

Result<std::string> PeerSession::negotiate(const SdpOffer& offer) {
  std::weak_ptr<PeerSession> weak = weak_from_this();
  pc_->setEvents({
      .onState =
          [weak](ConnectionState st) {
            auto s = weak.lock();
            if (!s) return;
            if (st == ConnectionState::kDisconnected || st == ConnectionState::kFailed) {
              if (!s->scope_->done() && s->observer_.Dropped) s->observer_.Dropped();
              s->scope_->cancel();
            } else if (st == ConnectionState::kClosed) {
              s->scope_->cancel();
            }
          },
      .onInbandChannel =
          [weak] {
            if (auto s = weak.lock()) s->scope_->cancel();
          },
  });
  ctrl_ = TRY(pc_->createDataChannel("ctrl", 0, /*reliable=*/true));
  ctrl_->setHandlers({
      .onOpen =
          [weak] {
            if (auto s = weak.lock(); s && s->observer_.Open) s->observer_.Open();
          },
      .onClose =
          [weak] {
            if (auto s = weak.lock()) s->scope_->cancel();
          },
      .onMessage =
          [weak](bool binary, std::string_view data) {
            auto s = weak.lock();
            if (!s) return;
            if (binary || data.size() > kMaxControlMessage || !s->messages_.tryPut(std::string(data)))
              s->scope_->cancel();
          },
  });
  TRY(pc_->setRemoteDescription(offer));
  if (observer_.Accepted) observer_.Accepted();
  auto answer = pc_->answer(offer, Clock::now() + options_.answerWait, *scope_);
  if (!answer) return Fail(answer.error());
  if (scope_->done()) return Fail(Scope::canceledError());
  return answer;
}

void PeerSession::Serve(Handler handler) {
  std::map<uint16_t, std::shared_ptr<Channel>> channels;
  uint16_t lastID = 0;
  auto deadline = Clock::now() + options_.inactivity;
  while (true) {
    std::optional<std::string> msg;
    std::optional<uint16_t> ended;
    auto wake = box_.wait(scope_.get(), deadline, [&] {
      if ((ended = ended_.tryTakeLocked())) return true;
      return (msg = messages_.tryTakeLocked()).has_value();
    });
    if (wake != Mailbox::Wake::kReady) break;
    if (ended) {
      channels.erase(*ended);
      continue;
    }
    auto sub = decodeSubscription(*msg);
    if (!sub) break;
    auto it = channels.find(sub->id);
    Channel* ch = it == channels.end() ? nullptr : it->second.get();
    if (sub->op == "pli") {
      if (ch) ch->KeyRequests.tryPut({});
    } else if (sub->op == "ping") {
      if (!channels.empty()) deadline = Clock::now() + options_.inactivity;
      for (auto& [id, c] : channels) {
        if (auto p = sub->painted.find(id); p != sub->painted.end() && c->video) c->video->painted(p->second);
        c->Pings.tryPut({});
      }
    } else if (sub->op == "pull") {
      if (ch) {
        if (ch->credits) {
          ch->credits->tryPut({});
        } else if (!sub->nack.empty() && sub->nack.size() <= 4 && ch->nacks && ch->nacks->tryPut(*sub)) {
          ch->Pings.tryPut({});
        }
      }
    } else if (sub->op == "subscribe") {
      ChannelPolicy policy = policyFor(sub->label);
      if (!policy.enabled || sub->id <= lastID || sub->id > kMaxChannelID || channels.size() >= kMaxChannels)
        break;
      auto opened = open(policy, handler, *sub);
      if (!opened) break;
      channels[sub->id] = std::move(*opened);
      lastID = sub->id;
    } else if (sub->op == "unsubscribe") {
      if (ch) {
        ch->cancel();
        channels.erase(it);
      }
    } else {
      break;
    }
  }
  Close();
  for (auto& t : tasks_)
    if (t.joinable()) t.join();
  tasks_.clear();
}

Result<std::shared_ptr<Channel>> PeerSession::open(ChannelPolicy policy, const Handler& handler,
                                                   const Subscription& sub) {
  auto dc = TRY(pc_->createDataChannel(sub.label, sub.id, policy.reliable));
  auto ch = std::make_shared<Channel>(sub.label, dc, Scope::make(scope_), policy.reliable);
  if (observer_.Sent) {
    bool browser = sub.label.ends_with(":browser");
    ch->sent = [sent = observer_.Sent, browser](int feature, size_t n) { sent(browser, feature, n); };
  }
  bool requests = sub.label.starts_with("input:") || sub.label.starts_with("sharp:");
  if (requests) ch->Requests.emplace(ch->box, 8);
  std::weak_ptr<Channel> weak = ch;
  DataChannelHandlers h{
      .onOpen = [weak] { if (auto c = weak.lock()) c->opened.tryPut({}); },
      .onClose = [weak] { if (auto c = weak.lock()) c->cancel(); },
      .onBufferedAmountLow = [weak] { if (auto c = weak.lock()) c->drained.tryPut({}); },
  };
  if (requests) {
    bool input = sub.label.starts_with("input:");
    h.onMessage = [weak, input](bool binary, std::string_view data) {
      auto c = weak.lock();
      if (!c) return;
      if (binary || data.size() > kMaxChannelRequest || !c->Requests->tryPut(std::string(data))) {
        c->cancel();
        return;
      }
      if (input && c->sent) c->sent(kFeatureScreen, data.size());
    };
  }
  if (sub.label.starts_with("video:")) {
    if (sub.videoMid.empty()) {
      ch->nacks.emplace(ch->box, 1);
    } else if (auto t = media_ ? media_->claim(sub.videoMid) : nullptr) {
      ch->video = t;
      t->setKeyRequests(&ch->KeyRequests);
    } else {
      ch->cancel();  // no such track, or another channel has it
    }
  }
  dc->setHandlers(std::move(h));

  tasks_.emplace_back([this, ch, dc, handler, sub] {
    if (ch->opened.take(&ch->scope(), Clock::time_point::max()) && !ch->scope().done() && handler)
      handler(ch->scopePtr(), identity_, sub, *ch);
    ended_.tryPut(sub.id);
    if (ch->video) ch->video->stop();
    dc->close();
    ch->cancel();
  });
  return ch;
}

}  // namespace vesk::remotep2p
