/*
 * Reads a multipart/form-data body through a state machine: preamble, headers, content and what
 * follows a boundary, then headers again for the next part. Feed appends bytes to a buffer and
 * runs Step until it wants more or has finished; End, called last, gives the verdict. File bytes
 * leave through the write callback as soon as they cannot belong to a boundary, so only a short
 * tail waits between pieces. ParseMediaType reads the Content-Disposition values that tell which
 * part is the file.
 */
#include "server/files/form.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/strings.h"

namespace vesk::server {
namespace {

constexpr size_t kHead = 512;
constexpr size_t kPreambleLine = 64 * 1024;
constexpr size_t kHeaderLine = 16 * 1024;
constexpr size_t kHeadersTotal = 64 * 1024;
constexpr size_t kAfterBoundary = 1024;
const files::Fail& kInvalid = kUploadInvalid;

// The cast matters because char may be signed. '*' passes, which lets ParseMediaType read
// "filename*" as one key.
bool TokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// kMore means the bytes so far fit both answers, so the caller must keep the candidate in the
// buffer and ask again when more has come.
enum class Delimiter { kYes, kNo, kMore };
// Whether what follows a "\r\n--boundary" makes it a delimiter: "--" (the
// last one), or transport padding (spaces and tabs) and the line's end.
// Anything else makes it content that merely begins like one.
Delimiter DelimiterAfter(std::string_view rest) {
  if (rest.empty()) return Delimiter::kMore;
  if (rest[0] == '-') return rest.size() < 2 ? Delimiter::kMore : rest[1] == '-' ? Delimiter::kYes : Delimiter::kNo;
  size_t i = 0;
  while (i < rest.size() && i <= kAfterBoundary && (rest[i] == ' ' || rest[i] == '\t')) ++i;
  // Bounds the held bytes: without it a boundary followed by endless spaces would stay undecided
  // and pile up in the buffer.
  if (i > kAfterBoundary) return Delimiter::kNo;
  if (i == rest.size()) return Delimiter::kMore;
  if (rest[i] == '\n') return Delimiter::kYes;
  if (rest[i] != '\r') return Delimiter::kNo;
  if (i + 1 == rest.size()) return Delimiter::kMore;
  return rest[i + 1] == '\n' ? Delimiter::kYes : Delimiter::kNo;
}

}  // namespace

std::optional<MediaType> ParseMediaType(std::string_view v) {
  MediaType out;
  const size_t semi = v.find(';');
  const std::string_view type = TrimSpace(v.substr(0, semi));
  const size_t slash = type.find('/');
  auto token = [](std::string_view t) { return !t.empty() && std::all_of(t.begin(), t.end(), TokenChar); };
  // A type without a slash must pass as well, because Content-Disposition values such as
  // "form-data" are parsed here too.
  if (slash == std::string_view::npos ? !token(type) : !token(type.substr(0, slash)) || !token(type.substr(slash + 1)))
    return std::nullopt;
  out.type = AsciiLower(type);
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : v.substr(semi + 1);
  // Starred values are kept apart so that a decoded one replaces its plain twin whichever comes
  // first; in one map the pair would count as a duplicate.
  std::map<std::string, std::string, std::less<>> extended;
  for (;;) {
    rest = TrimSpace(rest);
    while (!rest.empty() && rest.front() == ';') rest = TrimSpace(rest.substr(1));
    if (rest.empty()) break;
    size_t k = 0;
    while (k < rest.size() && TokenChar(rest[k])) ++k;
    std::string key = AsciiLower(rest.substr(0, k));
    rest = TrimSpace(rest.substr(k));
    if (key.empty() || rest.empty() || rest.front() != '=') return std::nullopt;
    rest = TrimSpace(rest.substr(1));
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        value += rest[i];
      }
      if (i >= rest.size()) return std::nullopt;
      rest = rest.substr(i + 1);
    } else {
      size_t i = 0;
      while (i < rest.size() && TokenChar(rest[i])) ++i;
      if (i == 0) return std::nullopt;
      value = std::string(rest.substr(0, i));
      rest = rest.substr(i);
    }
    auto& into = key.ends_with('*') ? extended : out.params;
    if (key.ends_with('*')) key.pop_back();
    if (!into.emplace(key, value).second) return std::nullopt;  // said twice
  }
  // RFC 2231: charset'language'percent-encoded, in UTF-8 or ASCII only.
  for (const auto& [key, raw] : extended) {
    // For UTF-8''x%20y the quotes are at 5 and 6 and decoding starts at 7, giving "x y". A value
    // that cannot be decoded is dropped, and a plain parameter of that name stays.
    const size_t a = raw.find('\''), b = a == std::string::npos ? a : raw.find('\'', a + 1);
    if (b == std::string::npos) continue;
    const std::string charset = AsciiLower(raw.substr(0, a));
    if (charset != "utf-8" && charset != "us-ascii") continue;
    if (auto decoded = PercentDecode(std::string_view(raw).substr(b + 1))) out.params[key] = *decoded;
  }
  return out;
}

files::Fail UploadTooLarge(int64_t limit) {
  // Adding 2^20 - 1 before the shift rounds up: 1048577 bytes gives 2. A limit of zero still reads
  // as 1.
  return {413, fmt::format("文件超过 {} MB，无法上传", std::max<int64_t>(1, (limit + (1 << 20) - 1) >> 20))};
}

// delim_ is built from dash_, so dash_ must stay declared first in the class. The first boundary
// may open the body and is matched as a line against dash_; later ones include the CRLF ahead of
// them, which thus is not content.
FormReader::FormReader(std::string_view boundary, int64_t limit, std::function<bool(std::string_view)> write)
    : dash_("--" + std::string(boundary)), delim_("\r\n" + dash_), limit_(limit), write_(std::move(write)) {}

// Clearing the buffer invalidates the views that Line handed out, so nothing may read them after
// this call. The false result lets Step return it directly and end Feed's loop.
bool FormReader::Fail(files::Fail f) {
  fail_ = std::move(f);
  state_ = State::kFailed;
  buf_.clear();
  pos_ = 0;
  return false;
}

std::optional<std::string_view> FormReader::Line(size_t max) {
  const size_t nl = buf_.find('\n', pos_);
  if (nl == std::string::npos) {
    if (buf_.size() - pos_ > max) Fail(kInvalid);
    return std::nullopt;
  }
  std::string_view line(buf_.data() + pos_, nl - pos_);
  if (line.size() > max) {
    Fail(kInvalid);
    return std::nullopt;
  }
  if (line.ends_with('\r')) line.remove_suffix(1);
  pos_ = nl + 1;
  return line;
}

void FormReader::Content(std::string_view piece) {
  if (isFile_) {
    // After a failure the rest of the part is dropped; Step raises the recorded failure at the
    // part's end.
    if (fileFail_.status != 0) return;
    if (head.size() < kHead) head.append(piece.substr(0, kHead - head.size()));
    size += static_cast<int64_t>(piece.size());
    // The piece that crosses the limit is not written at all, and what earlier pieces wrote stays
    // written.
    if (size > limit_) {
      fileFail_ = UploadTooLarge(limit_);
    } else if (!write_(piece)) {
      fileFail_ = kUploadNotSaved;
    }
  } else if (form_ && (partName_ == "mime" || partName_ == "original")) {
    const size_t cap = partName_ == "mime" ? 256 : 16;
    if (field_.size() < cap) field_.append(piece.substr(0, cap - field_.size()));
  }
}

bool FormReader::Step() {
  switch (state_) {
    case State::kPreamble: {
      // Up to the first boundary line.
      auto line = Line(kPreambleLine);
      if (!line) return false;
      const std::string_view l = TrimSpace(*line);
      if (l == dash_ + "--") return Fail(kInvalid);  // no part at all
      if (l == dash_) {
        state_ = State::kHeaders;
        form_ = isFile_ = false;
        partName_.clear(), name_.clear(), partType_.clear();
        headerBytes_ = 0;
      }
      return true;
    }
    case State::kHeaders: {
      auto line = Line(kHeaderLine);
      if (!line) return false;
      if (line->empty()) {
        // A second "file" part gets isFile_ false, so Content lets its bytes go and the first
        // file's name, type and size stand.
        isFile_ = form_ && partName_ == "file" && !haveFile_;
        field_.clear();
        state_ = State::kContent;
        return true;
      }
      if ((headerBytes_ += line->size()) > kHeadersTotal) return Fail(kInvalid);
      const size_t colon = line->find(':');
      if (colon == std::string_view::npos) return Fail(kInvalid);
      const std::string key = AsciiLower(TrimSpace(line->substr(0, colon)));
      const std::string_view val = TrimSpace(line->substr(colon + 1));
      if (key == "content-disposition") {
        // A disposition that does not parse leaves the part without a name.
        if (auto m = ParseMediaType(val); m && m->type == "form-data") {
          form_ = true;
          partName_ = m->params.contains("name") ? m->params["name"] : "";
          if (auto it = m->params.find("filename"); it != m->params.end()) name_ = it->second;
        }
      } else if (key == "content-type") {
        partType_ = std::string(val);
      }
      return true;
    }
    case State::kContent: {
      // The part's content up to the next delimiter; the bytes that may
      // begin one wait for more.
      size_t at = buf_.find(delim_, pos_);
      Delimiter d = Delimiter::kNo;
      while (at != std::string::npos &&
             (d = DelimiterAfter(std::string_view(buf_).substr(at + delim_.size()))) == Delimiter::kNo)
        at = buf_.find(delim_, at + 1);
      const size_t left = buf_.size() - pos_;
      // Without a match the last delim_.size() - 1 bytes may begin a delimiter and stay. With
      // boundary "bnd" delim_ has 7 bytes, so of 10 left 4 go out and 6 wait. With a match
      // everything before it goes out, even while kMore leaves it undecided.
      const size_t take = at != std::string::npos ? at - pos_ : left < delim_.size() ? 0 : left - (delim_.size() - 1);
      Content(std::string_view(buf_).substr(pos_, take));
      pos_ += take;
      if (at == std::string::npos || d == Delimiter::kMore) return false;
      pos_ += delim_.size();
      if (fileFail_.status != 0) return Fail(fileFail_);
      if (isFile_) {
        haveFile_ = true;
        filename = name_;
        type = partType_;
      } else if (form_ && partName_ == "mime") {
        mime = std::string(TrimSpace(field_));
      } else if (form_ && partName_ == "original") {
        original = std::string(TrimSpace(field_));
      }
      state_ = State::kAfter;
      return true;
    }
    case State::kAfter: {
      // After a boundary: "--" ends the body, else the line ends.
      if (buf_.size() - pos_ < 2) return false;
      if (std::string_view(buf_).substr(pos_, 2) == "--") {
        state_ = State::kDone;
        buf_.clear();
        pos_ = 0;
        return false;
      }
      auto rest = Line(kAfterBoundary);
      if (!rest) return false;
      if (!TrimSpace(*rest).empty()) return Fail(kInvalid);
      state_ = State::kHeaders;
      form_ = isFile_ = false;
      partName_.clear(), name_.clear(), partType_.clear();
      headerBytes_ = 0;
      return true;
    }
    case State::kDone:
    case State::kFailed:
      return false;
  }
  return false;
}

void FormReader::Feed(std::string_view bytes) {
  // What follows the last boundary, or a failure, is not looked at.
  if (state_ == State::kDone || state_ == State::kFailed) return;
  buf_.append(bytes);
  while (Step()) {
  }
  if (state_ != State::kDone && state_ != State::kFailed) {
    // Consumed bytes are erased only after the loop, because Step reads lines as views into buf_.
    // A finished or failed reader has emptied the buffer already.
    buf_.erase(0, pos_);
    pos_ = 0;
  }
}

std::optional<files::Fail> FormReader::End() {
  if (state_ == State::kFailed) return fail_;
  // Without the closing boundary the form is refused even when the whole file part was read, since
  // the body may have been cut.
  if (state_ != State::kDone || !haveFile_) return kInvalid;
  if (size == 0) return files::Fail{400, "不能发送空文件"};
  return std::nullopt;
}

}  // namespace vesk::server
