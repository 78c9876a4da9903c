// `vesk _app update ...` as an installed copy runs it, with one difference:
// it trusts the release keys in VESK_TEST_RELEASE_KEYS (standard base64,
// comma-separated) in place of the built-in ones, so that the end-to-end
// tests can sign releases with a key of their own.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "appcmd/appcmd.h"
#include "update/release.h"

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  if (words.size() < 2 || words[0] != "_app" || words[1] != "update") {
    std::fprintf(stderr, "用法：vesk_update_probe _app update check|install --from <下载页>\n");
    return 2;
  }
  words.erase(words.begin(), words.begin() + 2);
  const char* keys = std::getenv("VESK_TEST_RELEASE_KEYS");
  return vesk::appcmd::AppUpdate(words, [&](vesk::appcmd::UpdateOptions o) {
    o.keys = vesk::update::KeysFrom(keys ? keys : "");
    return vesk::appcmd::NewManagerUpdater(std::move(o));
  });
}
