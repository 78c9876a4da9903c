// A client of one event stream for the tests: it connects to the loopback
// port with a login cookie, and a thread splits the reply into events as
// they arrive.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "server/testing.h"
#include "testkit/testkit.h"

namespace vesk::server::testing {

using namespace std::chrono_literals;

struct SSEEvent {
  std::string name;  // ":" for a comment
  std::string data;
};

// A client of one event stream: a thread reads the reply and splits it into
// events as they arrive.
class SSEClient {
 public:
  SSEClient(int port, const std::string& target, const std::string& cookie) {
    fd_ = testkit::ConnectLoopback(port);
    std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nCookie: {}\r\n\r\n", target, port, cookie);
    if (fd_ >= 0) (void)!::write(fd_, req.data(), req.size());
    reader_ = std::thread([this] { Read(); });
  }
  // On a connected socket it takes over (the admin socket needs no cookie).
  SSEClient(int fd, const std::string& target) : fd_(fd) {
    std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: vesk\r\n\r\n", target);
    if (fd_ >= 0) (void)!::write(fd_, req.data(), req.size());
    reader_ = std::thread([this] { Read(); });
  }
  ~SSEClient() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    reader_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  std::vector<SSEEvent> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<SSEEvent> Named(std::string_view name) {
    std::vector<SSEEvent> out;
    for (SSEEvent& e : Events())
      if (e.name == name) out.push_back(std::move(e));
    return out;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return events_.size();
  }
  // Waits for the event at `index` (counted from the start).
  std::optional<SSEEvent> At(size_t index, std::chrono::milliseconds limit = 5s) {
    if (!Eventually([&] { return Count() > index || Ended(); }, limit)) return std::nullopt;
    std::lock_guard lock(mu_);
    if (index >= events_.size()) return std::nullopt;
    return events_[index];
  }
  bool Ended() const { return ended_.load(); }
  std::string Head() {
    std::lock_guard lock(mu_);
    return head_;
  }

 private:
  void Read() {
    std::string buf;
    bool inBody = false;
    char chunk[16384];
    for (;;) {
      ssize_t n = fd_ < 0 ? 0 : ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      std::lock_guard lock(mu_);
      if (!inBody) {
        size_t end = buf.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        head_ = buf.substr(0, end);
        buf.erase(0, end + 4);
        inBody = true;
      }
      for (size_t end; (end = buf.find("\n\n")) != std::string::npos;) {
        std::string block = buf.substr(0, end);
        buf.erase(0, end + 2);
        SSEEvent ev;
        if (block.starts_with(":")) {
          ev.name = ":";
          ev.data = block.substr(1);
        } else if (block.starts_with("data: ")) {  // an event without a name
          ev.data = block.substr(6);
        } else {
          size_t nl = block.find('\n');
          ev.name = block.substr(7, nl - 7);
          ev.data = block.substr(nl + 7);
        }
        events_.push_back(std::move(ev));
      }
    }
    ended_ = true;
  }

  int fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::string head_;
  std::vector<SSEEvent> events_;
  std::atomic<bool> ended_ = false;
};

// A patch as a client applies it to the frame it holds: drop `unset`, take
// `set`, drop `remove`, replace upserted rows in place, append the others,
// then arrange the rows by `order`.
inline jsx::ObjectPtr ApplyOverviewPatch(const jsx::Value& base, const jsx::Value& patch) {
  jsx::ObjectPtr out = base.AsObject()->Clone();
  if (const jsx::List* unset = jsx::Get(patch, "unset").AsList())
    for (const jsx::Value& k : *unset) out->Delete(jsx::Str(k));
  if (const jsx::Object* set = jsx::Get(patch, "set").AsObject())
    for (const auto& [k, v] : set->entries()) out->Set(k, v);
  jsx::List rows = *out->Get("sessions").AsList();
  auto idOf = [](const jsx::Value& r) {
    std::string s = jsx::Str(jsx::Get(r, "session"));
    return s.empty() ? jsx::Str(jsx::Get(r, "key")) : s;
  };
  if (const jsx::List* rm = jsx::Get(patch, "remove").AsList())
    for (const jsx::Value& id : *rm) std::erase_if(rows, [&](const jsx::Value& r) { return idOf(r) == jsx::Str(id); });
  if (const jsx::List* up = jsx::Get(patch, "upsert").AsList())
    for (const jsx::Value& row : *up) {
      auto it = std::find_if(rows.begin(), rows.end(), [&](const jsx::Value& r) { return idOf(r) == idOf(row); });
      if (it != rows.end()) *it = row;
      else rows.push_back(row);
    }
  if (const jsx::List* order = jsx::Get(patch, "order").AsList()) {
    jsx::List sorted;
    for (const jsx::Value& id : *order)
      for (const jsx::Value& r : rows)
        if (idOf(r) == jsx::Str(id)) sorted.push_back(r);
    rows = std::move(sorted);
  }
  out->Set("sessions", std::move(rows));
  return out;
}

}  // namespace vesk::server::testing
