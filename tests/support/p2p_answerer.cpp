#include "support/p2p_answerer.h"

#include <fstream>
#include <mutex>
#include <sstream>
#include <set>
#include <thread>

#include "remotep2p/vp.h"

namespace vesk::testsupport {
namespace {

using namespace remotep2p;
using namespace std::chrono_literals;

// Drops fragment 1 of each message the first time it goes out.
class DroppingChannel : public DataChannel {
 public:
  DroppingChannel(DataChannel& inner, std::atomic<int>& dropped) : inner_(inner), dropped_(dropped) {}
  void setHandlers(DataChannelHandlers) override {}
  Status sendText(std::string_view d) override { return inner_.sendText(d); }
  Status sendBinary(std::string_view d) override {
    auto h = parseFragmentHeader(d);
    if (h && h->fragment == 1 && seen_.insert(h->messageID).second) {
      ++dropped_;
      return {};
    }
    return inner_.sendBinary(d);
  }
  uint64_t bufferedAmount() const override { return inner_.bufferedAmount(); }
  void setBufferedAmountLowThreshold(uint64_t n) override { inner_.setBufferedAmountLowThreshold(n); }
  void close() override {}

 private:
  DataChannel& inner_;
  std::atomic<int>& dropped_;
  std::set<uint32_t> seen_;
};

void serveEcho(const std::shared_ptr<Scope>& scope, Channel& ch) {
  while (auto req = ch.Requests->take(scope.get(), Clock::time_point::max()))
    if (!ch.SendText(*req)) return;
}

void serveFile(const std::shared_ptr<Scope>& scope, Channel& ch) {
  auto w = ch.MakeFileWriter(scope);
  w->Header()["Content-Type"] = {"application/octet-stream"};
  w->Header()["Content-Length"] = {std::to_string(answererFixture().size())};
  w->WriteHeader(200);
  (void)w->Write(answererFixture());
  // The device closes the channel once it has everything.
  ch.KeyRequests.take(scope.get(), Clock::time_point::max());
  while (!scope->done()) ch.KeyRequests.take(scope.get(), Clock::time_point::max());
}

void serveVideo(const std::shared_ptr<Scope>& scope, Channel& ch, bool drop, std::atomic<int>& dropped) {
  DroppingChannel filter(ch.dc(), dropped);
  DataChannel& out = drop ? static_cast<DataChannel&>(filter) : ch.dc();
  auto frames = answererFrames();
  size_t next = 0;
  bool key = true;
  Sender s(out, &*ch.nacks, ch.sent, [&] { key = true; });
  auto stop = [scope] { return scope->done(); };
  auto due = Clock::now();
  while (!scope->done()) {
    if (next < frames.size() && Clock::now() >= due) {
      // The fixture's first frame is its keyframe; a later ask resends it.
      size_t i = key ? 0 : next;
      if (!s.Send(frames[i], static_cast<uint8_t>(frames[i][4]), i == 0, stop)) return;
      key = false;
      next = i + 1;
      due = Clock::now() + 30ms;
    }
    auto wake = ch.box.wait(scope.get(), next < frames.size() ? due : Clock::now() + 1s, [&] {
      return ch.Pings.readyLocked() || ch.KeyRequests.readyLocked();
    });
    if (wake == Mailbox::Wake::kDone) return;
    if (ch.KeyRequests.tryTake()) key = true;
    if (ch.Pings.tryTake() && !s.Heartbeat()) return;
  }
}

}  // namespace

Result<std::vector<AccessUnit>> loadAccessUnits(const std::string& path, VideoCodec codec) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Code::kNotFound, "no fixture " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string data = ss.str();
  std::vector<AccessUnit> out;
  std::string_view all(data);
  auto type = [codec](std::string_view nal) {
    return codec == VideoCodec::kH264 ? static_cast<uint8_t>(nal[0]) & 0x1f : (static_cast<uint8_t>(nal[0]) >> 1) & 0x3f;
  };
  const unsigned aud = codec == VideoCodec::kH264 ? 9 : 35;
  for (std::string_view nal : splitAnnexB(all)) {
    unsigned t = type(nal);
    if (t == aud || out.empty()) out.emplace_back();
    out.back().data += std::string("\0\0\0\1", 4);
    out.back().data += nal;
    if (codec == VideoCodec::kH264 ? t == 5 : (t >= 16 && t <= 21)) out.back().keyframe = true;
  }
  return out;
}

const std::string& answererFixture() {
  static const std::string data = [] {
    std::string d(1 << 20, '\0');
    uint32_t x = 2463534242u;
    for (auto& c : d) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    return d;
  }();
  return data;
}

std::vector<std::string> answererFrames() {
  std::vector<std::string> frames;
  for (int i = 0; i < 6; ++i) {
    // A V264 packet's shape: magic, version, flags at offset 4, then payload.
    std::string f = "V264";
    f.push_back(i == 0 ? 0x01 : 0x00);
    f.resize(40000, static_cast<char>('a' + i));
    frames.push_back(std::move(f));
  }
  return frames;
}

Answerer::Answerer(AnswererOptions options) : options_(options) {}

Answerer::~Answerer() { Close(); }

void Answerer::Close() {
  root_->cancel();
  for (auto& t : serving_)
    if (t.joinable()) t.join();
  serving_.clear();
  sessions_.clear();
}

Result<std::string> Answerer::Offer(std::string_view sdp) {
  auto stats = stats_;
  Observer obs{.Open = [stats] { ++stats->opened; }};
  auto got = AnswerObserved(root_, "test-device", "test-client", sdp, std::move(obs), {},
                            {.loopbackOnly = true});
  if (!got) return Fail(got.error());
  auto session = got->first;
  sessions_.push_back(session);
  bool drop = options_.dropFragments;
  serving_.emplace_back([session, stats, drop] {
    session->Serve([stats, drop](std::shared_ptr<Scope> scope, const Identity&, Subscription sub, Channel& ch) {
      ++stats->channels;
      if (sub.label.starts_with("input:")) serveEcho(scope, ch);
      else if (sub.label == "file") serveFile(scope, ch);
      else if (sub.label.starts_with("video:")) serveVideo(scope, ch, drop, stats->dropped);
    });
    stats->ended = true;
  });
  return std::move(got->second);
}

}  // namespace vesk::testsupport
