// The host side of peer-link tests: answers a device's offer with the real
// stack and serves scripted channels.
//   "input:*"  echoes every request back as text;
//   "file"     a `FileWriter` reply of the fixture (`answererFixture`);
//   "video:*"  VP frames (a keyframe, then deltas) from a V264 fixture (six
//              synthetic frames, or the H.264 clip with `fixtureVideo`), with
//              a send filter that drops chosen fragments on their first
//              send so that only NACK pulls bring them back; on a channel
//              with a "videoMid", the H.264 or H.265 fixture on the RTP
//              track at 30 frames a second, through a send filter that drops
//              and delays chosen packets.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "remotep2p/rtp.h"
#include "remotep2p/session.h"

namespace vesk::testsupport {

// One frame of an Annex B fixture cut at its access unit delimiters.
struct AccessUnit {
  std::string data;
  bool keyframe = false;
};
[[nodiscard]] Result<std::vector<AccessUnit>> loadAccessUnits(const std::string& path, remotep2p::VideoCodec codec);

// 1 MiB of a fixed pattern.
const std::string& answererFixture();
// The V264 frames the video channel sends, in order.
std::vector<std::string> answererFrames();

struct AnswererOptions {
  bool dropFragments = true;  // fragment 1 of every frame, on its first send
  std::string fixtures;       // folder of clip.h264 and clip.h265
  int dropEvery = 0;          // every n-th first send of a media packet, 0 for none
  std::chrono::milliseconds delay{0};  // added to every RTP and RTCP packet
  bool loopVideo = false;     // the fixture again and again, else once
  // The data-channel video is the H.264 fixture as V264 packets at 30 frames
  // a second (a keyframe request jumps to the next keyframe), not the six
  // synthetic frames.
  bool fixtureVideo = false;
  // A track's presentation times count from this Unix time (whole seconds),
  // so that a test's other stream can share its clock; 0: from its first frame.
  int64_t epochSeconds = 0;
};

struct AnswererStats {
  std::atomic<int> opened{0}, channels{0}, dropped{0};
  std::atomic<int> keyRequests{0}, framesSent{0}, rtpDropped{0};
  std::atomic<bool> ended{false};
};

class Answerer {
 public:
  explicit Answerer(AnswererOptions options = {});
  ~Answerer();
  // Answers and starts serving on a thread of its own.
  [[nodiscard]] Result<std::string> Offer(std::string_view sdp);
  [[nodiscard]] Result<std::string> Offer(std::string_view sdp, const AnswererOptions& options);
  AnswererStats& stats() { return *stats_; }
  void Close();

 private:
  AnswererOptions options_;
  std::shared_ptr<AnswererStats> stats_ = std::make_shared<AnswererStats>();
  std::shared_ptr<remotep2p::Scope> root_ = remotep2p::Scope::make();
  std::vector<std::shared_ptr<remotep2p::PeerSession>> sessions_;
  std::vector<std::thread> serving_;
};

}  // namespace vesk::testsupport
