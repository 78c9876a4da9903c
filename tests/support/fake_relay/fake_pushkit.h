// The scripted Huawei Push Kit of the tests (fake_pushkit.py beside this
// file) as a child process, served with the fake relay's certificate so that
// the relay's test CA vouches for it.
//
//   auto kit = e2e::FakePushKit::Start({.cert = relay->CertFile(), .key = relay->KeyFile(),
//                                       .accountKey = home + "/push-key.pem", ...}).value();
//   ... VESK_PUSH_URL = kit->URL() ...
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "jsx/jsx.h"
#include "osutil/procgroup.h"

namespace vesk::e2e {

class FakePushKit {
 public:
  struct Options {
    std::string cert, key;  // TLS server certificate and key
    std::string accountKey;  // the service account's RSA private key (PEM)
    std::string project, keyId, subAccount;
  };
  [[nodiscard]] static Result<std::unique_ptr<FakePushKit>> Start(const Options& o);
  ~FakePushKit();
  FakePushKit(const FakePushKit&) = delete;
  FakePushKit& operator=(const FakePushKit&) = delete;

  // "https://127.0.0.1:<port>", the API base.
  std::string URL() const;
  // Every request: {path, token, claims, body, problems}.
  [[nodiscard]] Result<jsx::List> Requests();
  // The next `times` answers ({status, body}).
  [[nodiscard]] Status Answer(int status, const jsx::Value& body, int times = 1);

 private:
  FakePushKit() = default;
  std::unique_ptr<osutil::ProcGroup> proc_;
  osutil::UniqueFd stdin_;
  int port_ = 0, controlPort_ = 0;
};

}  // namespace vesk::e2e
