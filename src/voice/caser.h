// Giving recognised text back the spelling of hotwords: a recognised
// "claude code" becomes "Claude Code", "webrtc" becomes "WebRTC".
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace vesk::voice {

// Built once from a hotword list and never changed, so one restorer may
// serve several threads at once.
class HotwordCaser {
 public:
  // The user's hotwords (normalised) ahead of the built-in list, so that a
  // user's spelling wins; the shared built-in restorer when none remain.
  static std::shared_ptr<const HotwordCaser> New(const std::vector<std::string>& hotwords);
  // The restorer of the built-in list alone.
  static const std::shared_ptr<const HotwordCaser>& Default();

  // Every hotword found at a word start and ending before a non-alphanumeric
  // byte, matched ignoring ASCII case, written as the hotword is; the
  // longest hotword wins and matches never overlap. The text is changed in
  // place: nothing is copied, and a text without an ASCII letter or without
  // a match comes back as it went in.
  std::string Restore(std::string text) const;

  explicit HotwordCaser(const std::vector<std::string>& words);

 private:
  struct Rule {
    std::string word;   // the spelling to restore
    std::string lower;  // the same with A-Z lowered: as many bytes
  };
  std::array<std::vector<Rule>, 256> buckets_;  // by the first byte of `lower`
  bool hasAny_ = false;
};

// `HotwordCaser::New(hotwords)->Restore(text)`, without building anything
// for a text that has no ASCII letter.
std::string RestoreHotwordCasing(std::string text, const std::vector<std::string>& hotwords);

}  // namespace vesk::voice
