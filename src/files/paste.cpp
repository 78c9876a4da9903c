// Pasted pictures and text: files of their own in the data home's "pasted"
// folder, created exclusively (never overwritten), kept a day by default.
#include "files/paste.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>

#include "base/strings.h"
#include "jsx/jsx.h"

namespace vesk::files {
namespace {

namespace fs = std::filesystem;

// Broken-down time in the machine's time zone, for file names. localtime_r fills the caller's
// struct, so concurrent calls share no buffer.
std::tm Local(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return tm;
}

// Creates the first free name of `nameOf(attempt)` and writes `bytes`.
Result<std::string> Store(const std::string& dir, std::string_view bytes, const std::string& what,
                          const std::function<std::string(int)>& nameOf) {
  std::error_code ec;
  // A folder that already exists is no error here.
  fs::create_directories(dir, ec);
  if (ec) return vesk::Fail(Code::kIO, what + "存不下：" + ec.message());
  ::chmod(dir.c_str(), 0700);
  for (int attempt = 1; attempt <= 99; ++attempt) {
    const std::string path = dir + "/" + nameOf(attempt);
    // O_EXCL makes the check for a free name and its creation one step, so two pastes at the same
    // moment cannot get the same file, and a link already at that name counts as taken.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      // Only a taken name is worth another attempt; a full disk or missing permission would fail
      // for the next name as well.
      if (errno == EEXIST) continue;
      return vesk::Fail(Code::kIO, what + "存不下：" + std::strerror(errno));
    }
    std::string failure;
    // write may take only part of the bytes, so `at` moves on by what was written, and an
    // interrupted call is simply repeated.
    for (size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
      if (n < 0) {
        if (errno == EINTR) continue;
        failure = std::strerror(errno);
        break;
      }
      at += static_cast<size_t>(n);
    }
    // close can report a write error that came late. The first failure is kept, as it is nearer
    // the cause.
    if (::close(fd) != 0 && failure.empty()) failure = std::strerror(errno);
    // A partly written file is removed, so a returned path stands for complete content.
    if (!failure.empty()) {
      ::unlink(path.c_str());
      return vesk::Fail(Code::kIO, what + "存不下：" + failure);
    }
    return path;
  }
  return vesk::Fail(Code::kIO, what + "存不下：同一秒粘贴的太多");
}

}  // namespace

std::string pastedDir(std::string_view home) { return std::string(home) + "/pasted"; }

// Read from the environment on each call. The whole value must be a number: "3600" is an hour, but
// "60s" stops at the "s" and falls back to a day.
std::chrono::seconds pasteKeep() {
  const char* v = std::getenv("VESK_PASTE_KEEP");
  if (v) {
    char* end = nullptr;
    const long long n = std::strtoll(v, &end, 10);
    if (end != v && *end == '\0' && n >= 1) return std::chrono::seconds(n);
  }
  return std::chrono::hours(24);
}

// Parameters and letter case are ignored: "Text/Plain; charset=utf-8" is compared as "text/plain".
bool isTextPasteContentType(std::string_view header) {
  std::string_view media = TrimSpace(header.substr(0, header.find(';')));
  const std::string t = AsciiLower(media);
  return t == "text/plain" || t == "application/json";
}

// CRLF and a lone CR each count as one line break, and one final break does not start a new line:
// "a\r\nb\n" becomes "a\nb" and gives 2. Empty text counts as 1.
int countTextLines(std::string_view text) {
  std::string s;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      s += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      s += text[i];
    }
  }
  if (!s.empty() && s.back() == '\n') s.pop_back();
  if (s.empty()) return 1;
  return static_cast<int>(std::count(s.begin(), s.end(), '\n')) + 1;
}

std::string textPasteExt(std::string_view text) {
  const std::string_view t = TrimSpace(text);
  // The first character is tested before decoding, so a bare number or quoted string stays .txt
  // although it is valid JSON.
  if ((t.starts_with('{') || t.starts_with('[')) && jsx::Decode(t)) return ".json";
  return ".txt";
}

// Judged by the leading bytes, never by a declared type. In WebP the four bytes between "RIFF" and
// "WEBP" hold a size and are skipped.
std::string imageExt(std::string_view b) {
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return ".png";
  if (b.size() >= 3 && b.substr(0, 3) == "\xff\xd8\xff") return ".jpg";
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return ".gif";
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return ".webp";
  return {};
}

Result<std::string> savePasted(std::string_view home, std::string_view bytes, std::chrono::system_clock::time_point now) {
  const std::string ext = imageExt(bytes);
  if (ext.empty()) return vesk::Fail(Code::kInvalid, "只能粘贴 PNG、JPEG、GIF、WebP 图片");
  const std::tm tm = Local(now);
  // tm_year counts from 1900 and tm_mon from 0. The stem is only exact to the second, so Store
  // asks for further attempts, which add " 2", " 3" and so on before the extension.
  const std::string stem = fmt::format("图片 {:04d}-{:02d}-{:02d} {:02d}.{:02d}.{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return Store(pastedDir(home), bytes, "图片", [&](int attempt) {
    return attempt == 1 ? stem + ext : fmt::format("{} {}{}", stem, attempt, ext);
  });
}

Result<PastedText> savePastedText(std::string_view home, std::string_view text,
                                  std::chrono::system_clock::time_point now) {
  if (TrimSpace(text).empty()) return vesk::Fail(Code::kInvalid, "文本不能为空");
  if (text.find('\0') != std::string_view::npos) return vesk::Fail(Code::kInvalid, "只能粘贴纯文本内容");
  // Line count and extension only shape the name; the text itself is stored unchanged.
  const int lines = countTextLines(text);
  const std::string ext = textPasteExt(text);
  const std::tm tm = Local(now);
  // Three lines pasted at 09:05:07 give pasted-090507-3行.txt, and a second such paste in that
  // second gives pasted-090507-3行-2.txt. The returned name is pasted-3行.txt for both, so only the
  // path identifies the file.
  const std::string stem = fmt::format("pasted-{:02d}{:02d}{:02d}-{}行", tm.tm_hour, tm.tm_min, tm.tm_sec, lines);
  auto path = Store(pastedDir(home), text, "文本", [&](int attempt) {
    return attempt == 1 ? stem + ext : fmt::format("{}-{}{}", stem, attempt, ext);
  });
  if (!path) return vesk::Fail(path.error());
  return PastedText{*path, fmt::format("pasted-{}行{}", lines, ext)};
}

void cleanPasted(std::string_view home, std::chrono::system_clock::time_point now) {
  std::error_code ec;
  const auto cut = now - pasteKeep();
  // If the folder cannot be opened, for instance because nothing was pasted yet, ec is set and the
  // loop has no rounds.
  for (const fs::directory_entry& e : fs::directory_iterator(pastedDir(home), ec)) {
    struct stat st {};
    // lstat looks at a link itself, not its target, matching unlink below, which removes just the
    // link. Folders are left alone.
    if (::lstat(e.path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    const auto mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (mtime < cut) ::unlink(e.path().c_str());
  }
}

}  // namespace vesk::files
