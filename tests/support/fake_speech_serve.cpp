// The scripted speech recogniser as a program for the browser tests: it
// prints its port, answers streams with a partial text every five audio
// frames and a final text at the end, answers the one-shot API with a fixed
// text, and keeps what audio it got in files the test reads.
//
//   vesk_fake_speech_serve <record-folder> [refuse-streams]
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "support/fake_speech.h"

using namespace vesk::testsupport;

int main(int argc, char** argv) {
  if (argc < 2) { std::cerr << "usage: vesk_fake_speech_serve <record-folder> [refuse-streams]\n"; return 2; }
  const std::string dir = argv[1];
  const bool refuse = argc > 2 && std::string(argv[2]) == "refuse-streams";
  auto started = FakeSpeech::Start();
  if (!started) { std::cerr << started.error().message << "\n"; return 1; }
  auto fake = std::move(*started);
  std::mutex mu;
  int streams = 0, shots = 0;
  if (refuse) fake->OnUpgrade([](const SpeechRequest&) { return SpeechReply{.status = 404, .body = "not here"}; });
  fake->OnStream([&](SpeechStream& s) {
    int n;
    { std::lock_guard lock(mu); n = ++streams; }
    std::string pcm;
    int frames = 0;
    int32_t seq = 1;
    const char* partials[] = {"你好", "你好世界", "你好世界语音"};
    while (auto f = s.Next()) {
      if (f->type == 2) {
        pcm += f->payload;
        ++frames;
        if (!f->last() && frames % 5 == 0) {
          std::string text = partials[std::min(frames / 5 - 1, 2)];
          s.Send(ResultFrame(R"({"result":{"text":")" + text + R"("}})", 1, ++seq));
        }
      }
      if (f->last()) break;
    }
    std::ofstream(dir + "/stream-" + std::to_string(n) + ".pcm", std::ios::binary) << pcm;
    s.Send(ResultFrame(R"({"result":{"text":"你好世界语音输入"},"audio_info":{"duration":2000}})", 3, -(seq + 1)));
    while (s.Next()) {}
  });
  fake->OnHTTP([&](const SpeechRequest& r) {
    int n;
    { std::lock_guard lock(mu); n = ++shots; }
    std::ofstream(dir + "/oneshot-" + std::to_string(n) + ".json", std::ios::binary) << r.body;
    return SpeechReply{.headers = {{"X-Api-Status-Code", "20000000"}}, .body = R"({"result":{"text":"一次识别的文字"}})"};
  });
  std::cout << "port=" << fake->Port() << std::endl;
  // Until the test closes our input.
  std::string line;
  while (std::getline(std::cin, line)) {}
  return 0;
}
