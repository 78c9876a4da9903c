// A host's TLS entry as far as another host's direct link sees it: a real
// TLS server on loopback with a host certificate for a relay host name,
// whose handshakes wait until the test releases them and whose answers the
// test scripts per request. For probe and link tests of the group.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "devices/crypto.h"

namespace vesk::testsupport {

class TlsPeer {
 public:
  // What the peer does with one request.
  enum class Act {
    kAnswer,     // `body` with the status set (200 at first)
    kClose,      // closes the connection without an answer
    kHang,       // never answers (until the peer stops)
    kSwallow,    // reads whatever more the client sends and never answers
    kBreakBody,  // a head promising more than it sends, then a close
  };
  struct Seen {
    std::string method, path, body;
  };
  using Script = std::function<Act(const Seen&)>;

  // Listens on loopback `port` (0: a free one) with a certificate for
  // `name` made from `key`. Handshakes wait for `Release` unless `released`.
  [[nodiscard]] static Result<std::unique_ptr<TlsPeer>> Start(const devices::EcKey& key, const std::string& name,
                                                              bool released = true, int port = 0);
  ~TlsPeer();  // closes every connection and waits for its threads
  TlsPeer(const TlsPeer&) = delete;
  TlsPeer& operator=(const TlsPeer&) = delete;

  int Port() const;
  std::string Addr() const;  // "127.0.0.1:<port>"
  void Release();
  void SetScript(Script s);
  void SetBody(std::string body);
  void SetStatus(int status);  // of every answer from now on (200 at first)
  int Requests() const;     // requests read so far
  int Handshakes() const;   // TLS handshakes finished
  int Connections() const;  // TCP connections taken
  // Closes every open connection (the listener stays).
  void Break();

  struct Impl;

 private:
  TlsPeer() = default;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::testsupport
