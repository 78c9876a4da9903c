// A running service whose voice service speaks to the scripted recogniser
// on loopback, with a paired device that signs like the web app.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "server/pairing_testing.h"
#include "support/fake_speech.h"
#include "tunnel/wire.h"
#include "voice/oneshot.h"
#include "voice/service.h"

namespace vesk::server::testing {

inline constexpr std::string_view kVoiceKey = "sk-voice-test-1234";

class VoiceService : public PairingService {
 protected:
  VoiceService() {
    fake_ = testsupport::FakeSpeech::Start().value();
    fake_->OnHTTP([this](const testsupport::SpeechRequest& r) {
      std::lock_guard lock(mu_);
      return http_ ? http_(r) : testsupport::SpeechReply{.status = 404};
    });
    env_.Set("VESK_VOICE_ENDPOINT", (fake_->HTTPBase() + "/api/v3/auc/bigmodel/recognize/flash").c_str());
    env_.Set("VESK_VOICE_STREAM_ENDPOINT", (fake_->WSBase() + "/api/v3/sauc/bigmodel_async").c_str());
    env_.Set("VESK_VOICE_ALLOW_REMOTE", nullptr);
  }
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PairingService::SetUp());
    if (startAtOnce_) { ASSERT_NO_FATAL_FAILURE(Start()); }
  }
  // The cloud source with a key: what every recognition goes through.
  void UseCloud() {
    ASSERT_TRUE(state().speech->Update({.mode = "custom", .apiKey = std::string(kVoiceKey)}));
  }
  void OnFlash(std::function<testsupport::SpeechReply(const testsupport::SpeechRequest&)> fn) {
    std::lock_guard lock(mu_);
    http_ = std::move(fn);
  }
  // The flash reply of a recognised text.
  static testsupport::SpeechReply Recognised(std::string_view text) {
    return {.headers = {{"X-Api-Status-Code", "20000000"}},
            .body = fmt::format(R"({{"result":{{"text":"{}"}}}})", text)};
  }
  // A paired device and its login token.
  std::string PairPhone() { return Pair(phone_, "phone"); }

  std::unique_ptr<testsupport::FakeSpeech> fake_;
  std::mutex mu_;
  std::function<testsupport::SpeechReply(const testsupport::SpeechRequest&)> http_;  // guarded by mu_
  TestDevice phone_;
  bool startAtOnce_ = true;
};

}  // namespace vesk::server::testing
