// The scripted relay service of the tests (fake_relay.py beside this file,
// a real SSH server on asyncssh) as a child process, with its loopback
// control API.
//
//   auto relay = e2e::FakeRelay::Start(tmp.path()).value();
//   relay->AddKey("g1", keyLine);
//   relay->Override(jsx::Obj({{"word", "devices"}, {"exit", 4}}));
//   ... dial 127.0.0.1:relay->SSHPort() pinning relay->HostKey() ...
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "group/relay.h"
#include "jsx/jsx.h"
#include "osutil/procgroup.h"

namespace vesk::e2e {

class FakeRelay {
 public:
  // Starts the fake with its files in `dir`, on free loopback ports below
  // the ephemeral range, and waits until it listens.
  [[nodiscard]] static Result<std::unique_ptr<FakeRelay>> Start(const std::string& dir);
  // `Start`, then allows the tunnel key of the data home that VESK_HOME
  // names now (made when missing) for `user`: this process may log in.
  [[nodiscard]] static Result<std::unique_ptr<FakeRelay>> StartFor(const std::string& dir, std::string_view user);
  ~FakeRelay();
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  int SSHPort() const { return sshPort_; }
  int HTTPSPort() const { return httpsPort_; }
  // "ssh-ed25519 <base64>" of this run's host key.
  const std::string& HostKey() const { return hostKey_; }
  // The PEM file of the test CA that signed the HTTPS side's certificate.
  const std::string& CAFile() const { return caFile_; }

  // One request to the control API; its JSON answer.
  [[nodiscard]] Result<jsx::Value> Control(std::string_view method, std::string_view path,
                                           const jsx::Value& body = {});
  // Shorthands of the control API; each fails the same way as `Control`.
  [[nodiscard]] Status AddKey(std::string_view user, std::string_view keyLine);
  // Allows the tunnel identity key of the data home `home` (made when
  // missing) for `user`: a service of that home may log in.
  [[nodiscard]] Status AddHomeKey(std::string_view user, const std::string& home);
  [[nodiscard]] Status Override(const jsx::Value& override);
  [[nodiscard]] Status SetGroup(const jsx::Value& group);
  [[nodiscard]] Status SetModel(const jsx::Value& members);
  [[nodiscard]] Status AnswerKeepalives(bool answer);
  // The enrolment side ({invites, relay, identity, name, refuse, slots}) and
  // the console's accounts ({accounts: {name: {password, role, ...}}}).
  [[nodiscard]] Status SetEnroll(const jsx::Value& knobs);
  [[nodiscard]] Status SetAdmin(const jsx::Value& knobs);
  // The update commands' side ({platform, text, files: {name: path},
  // close}): a platform's release file, the files "fetch" serves, the end of
  // every "watch".
  [[nodiscard]] Status SetReleases(const jsx::Value& knobs);
  // What the HTTPS side answers at `path`.
  [[nodiscard]] Status ServeHTTPS(std::string_view path, int status, std::string_view body,
                                  const jsx::Value& headers = {});
  // "https://127.0.0.1:<port>" + `path`.
  std::string HTTPSURL(std::string_view path) const;
  // The entry document naming this fake's SSH side (`v` 2).
  std::string EntryDocument() const;
  // Enrolment as a fresh host meets it: the HTTPS side serves
  // `EntryDocument()` at `EnrolmentURL()` and the invite "ABCD-EFGH" is good.
  [[nodiscard]] Status ServeEnrolment();
  std::string EnrolmentURL() const { return HTTPSURL("/enroll-entry.json"); }
  // The tunnel that logs in to this fake's SSH side as `user`; `protocol` 0
  // is the first generation, 2 the second.
  group::Tunnel TunnelAs(std::string_view user, int64_t protocol = 2) const;
  // Tenant "acme", relay number 1 and domain "relay.test" through
  // `TunnelAs(user, protocol)`.
  group::Relay RelayAs(std::string_view user, int64_t protocol = 2) const;
  [[nodiscard]] Status Clear();
  // The log of sessions: {clientVersion, user, command, stdin, exit, hostKeyAlgs}.
  [[nodiscard]] Result<jsx::List> Log();
  [[nodiscard]] Result<jsx::Value> State();
  // The port of the newest granted forward (tcpip-forward); 0 before one.
  int ForwardedPort();
  // The APNs push endpoint: a test device's X25519 private key (standard
  // base64) that opens sealed pushes; the next `times` answers ({status,
  // body}; 0: every one); every push received.
  [[nodiscard]] Status AddPushDevice(std::string_view privateKey);
  [[nodiscard]] Status AnswerPush(const jsx::Value& answer, int times = 1);
  [[nodiscard]] Result<jsx::List> Pushes();
  // The HTTPS side's certificate and key (they name 127.0.0.1), for the
  // other fakes that the same test CA vouches for.
  std::string CertFile() const { return dir_ + "/relay-cert.pem"; }
  std::string KeyFile() const { return dir_ + "/relay-key.pem"; }

  static const std::string& Script();

 private:
  FakeRelay() = default;
  std::unique_ptr<osutil::ProcGroup> proc_;
  osutil::UniqueFd stdin_;
  int sshPort_ = 0, controlPort_ = 0, httpsPort_ = 0;
  std::string hostKey_, caFile_, dir_;
};

// A relay number (5-94) whose first-generation remote port for `slot`
// (20000 + 100 × number + slot) nobody listens on now: other tests listen on
// loopback ports of that range too.
int FreeRelayNumber(int slot);

// One request to a fake's control API on 127.0.0.1:`port`; its JSON answer.
[[nodiscard]] Result<jsx::Value> ControlCall(int port, std::string_view method, std::string_view path,
                                             const jsx::Value& body = {});
// The line a fake prints once it listens, read from `fd` within `limit`.
[[nodiscard]] Result<std::string> ReadReadyLine(int fd, std::chrono::milliseconds limit);

}  // namespace vesk::e2e
