#include "clikit/login.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "config/config.h"
#include "config/files.h"
#include "osutil/process.h"

namespace vesk::clikit {
namespace {

constexpr size_t kPieceSize = 4096;
constexpr size_t kQueueDepth = 16;
constexpr size_t kMaxPending = 65536;

// The pieces the reader hands to the line thread; the reader waits while
// `kQueueDepth` are queued.
struct PieceQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> pieces;  // guarded by mu
  bool closed = false;             // guarded by mu
};

}  // namespace

std::vector<std::string> SplitFastTokens(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool begun = false;
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quote == 0) {
      if (c == ' ' || c == '\t') {
        if (begun) words.push_back(std::move(word));
        word.clear();
        begun = false;
      } else if (c == '"' || c == '\'') {
        quote = c;
        begun = true;
      } else {
        word += c;
        begun = true;
      }
      continue;
    }
    if (c == '\\' && i + 1 < line.size()) {
      char next = line[i + 1];
      if (next == quote || next == '\\') {
        word += next;
        ++i;
        continue;
      }
      if (next == 'n') {
        word += '\n';
        ++i;
        continue;
      }
    }
    if (c == quote) {
      quote = 0;
    } else {
      word += c;
    }
  }
  if (begun) words.push_back(std::move(word));
  return words;
}

std::string_view CleanFastActionLine(std::string_view raw) {
  std::string_view line = TrimSpace(raw);
  if (line.empty() || line.starts_with("```") || line.starts_with("#") || line.starts_with("//")) return {};
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (line.starts_with("- ") || line.starts_with("* ")) {
    line.remove_prefix(2);
  } else if (line.size() > 3 && digit(line[0])) {
    size_t digits = 0;
    while (digits < line.size() && digit(line[digits])) ++digits;
    if (digits <= 3 && line.substr(digits).starts_with(". ")) line.remove_prefix(digits + 2);
  }
  line = TrimSpace(line);
  while (line.starts_with('`')) line.remove_prefix(1);
  while (line.ends_with('`')) line.remove_suffix(1);
  return TrimSpace(line);
}

std::shared_future<void> StartLoginReader(osutil::UniqueFd stream,
                                          std::function<void(const std::string& line)> onLine) {
  auto queue = std::make_shared<PieceQueue>();
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> signal = done->get_future().share();

  std::thread([queue, fd = std::make_shared<osutil::UniqueFd>(std::move(stream))] {
    char buf[kPieceSize];
    while (true) {
      ssize_t n = ::read(fd->Get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::unique_lock lock(queue->mu);
      queue->cv.wait(lock, [&] { return queue->pieces.size() < kQueueDepth; });
      queue->pieces.emplace_back(buf, static_cast<size_t>(n));
      queue->cv.notify_all();
    }
    fd->Reset();
    std::lock_guard lock(queue->mu);
    queue->closed = true;
    queue->cv.notify_all();
  }).detach();

  // The quiet time is a user-visible delay, so a test home scales it.
  const auto quiet = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      config::Tick(std::chrono::milliseconds(100)));
  std::thread([queue, done, quiet, onLine = std::move(onLine)] {
    std::string pending;
    bool timerOn = false;
    std::chrono::steady_clock::time_point timerAt{};
    while (true) {
      std::string piece;
      bool closed = false, fired = false;
      {
        std::unique_lock lock(queue->mu);
        auto ready = [&] { return !queue->pieces.empty() || queue->closed; };
        if (timerOn) {
          fired = !queue->cv.wait_until(lock, timerAt, ready);
        } else {
          queue->cv.wait(lock, ready);
        }
        if (!fired) {
          if (!queue->pieces.empty()) {
            piece = std::move(queue->pieces.front());
            queue->pieces.pop_front();
            queue->cv.notify_all();
          } else {
            closed = true;
          }
        }
      }
      if (fired) {
        timerOn = false;
        if (!pending.empty() && onLine) onLine(pending);
        pending.clear();
        continue;
      }
      if (closed) {
        if (!pending.empty() && onLine) onLine(pending);
        break;
      }
      pending += piece;
      if (pending.size() > kMaxPending) pending.erase(0, pending.size() - kMaxPending);
      size_t cut;
      while ((cut = pending.find_first_of("\r\n")) != std::string::npos) {
        if (cut > 0 && onLine) onLine(pending.substr(0, cut));
        pending.erase(0, cut + 1);
      }
      timerOn = !pending.empty();
      timerAt = std::chrono::steady_clock::now() + quiet;
    }
    done->set_value();
  }).detach();
  return signal;
}

Status CopyLoginFile(const std::string& srcDir, const std::string& dstDir, const std::string& name) {
  if (srcDir.empty()) return {};
  auto data = config::ReadFile(srcDir + "/" + name);
  if (!data) {
    if (data.error().code == Code::kNotFound) return {};
    return Fail(data.error());
  }
  Status result;
  const std::string dst = dstDir + "/" + name;
  int fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    result = Fail(Error::FromErrno("open", errno));
  } else {
    osutil::UniqueFd out(fd);
    if (::fchmod(fd, 0600) != 0) {
      result = Fail(Error::FromErrno("fchmod", errno));
    } else {
      result = osutil::WriteAll(fd, *data);
    }
  }
  // Login files hold tokens: wipe the copy in memory whatever happened.
  volatile char* p = data->data();
  for (size_t i = 0; i < data->size(); ++i) p[i] = 0;
  return result;
}

}  // namespace vesk::clikit
