/*
 * Keeps one process-wide sink behind a mutex and hands each line to it, or to standard error while
 * none is set.
 */
#include "base/log.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace vesk {
namespace {

struct SinkHolder {
  std::mutex mu;
  LogSink sink;  // guarded by mu
};

SinkHolder& holder() {
  static SinkHolder* h = new SinkHolder;  // never destroyed: logging may run during exit
  return *h;
}

}  // namespace

void SetLogSink(LogSink sink) {
  auto& h = holder();
  std::lock_guard lock(h.mu);
  h.sink = std::move(sink);
}

void Log(std::string_view line) {
  auto& h = holder();
  LogSink sink;
  {
    // Copied out so that the sink runs without the lock and may itself call Log or SetLogSink.
    std::lock_guard lock(h.mu);
    sink = h.sink;
  }
  if (sink) {
    sink(line);
    return;
  }
  std::string out(line);
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stderr);
}

}  // namespace vesk
