// The upload action's multipart/form-data reader, fed the body as it
// arrives, in pieces of any size, so that the form's file part is written
// once, straight into the store's temporary file.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "files/files.h"

namespace vesk::server {

// A media type lower-cased and its parameters (names lower-cased, quoted
// values unquoted, RFC 2231 "name*" values decoded into "name"); nothing
// when it does not parse.
struct MediaType {
  std::string type;
  std::map<std::string, std::string, std::less<>> params;
};
std::optional<MediaType> ParseMediaType(std::string_view v);

// Refusals of an upload that its form shares with the action.
inline const files::Fail kUploadInvalid{400, "上传内容无效，请重试"};
inline const files::Fail kUploadNotSaved{500, "无法保存文件，请重试"};
// 413 for a file past `limit` bytes, in MiB rounded up.
files::Fail UploadTooLarge(int64_t limit);

class FormReader {
 public:
  // `write` takes the first "file" part's bytes in order; false when they
  // cannot be saved. `limit`: the most that part may hold.
  FormReader(std::string_view boundary, int64_t limit, std::function<bool(std::string_view)> write);

  void Feed(std::string_view bytes);
  // After the body's last byte: the form's refusal, if any (a malformed
  // form, no file part, an empty or too large one, a write that failed).
  std::optional<files::Fail> End();

  // The "file" part: its name as sent, its content type, its size and its
  // first 512 bytes; the "mime" and "original" fields, trimmed.
  std::string filename, type, mime, original, head;
  int64_t size = 0;

 private:
  enum class State { kPreamble, kHeaders, kContent, kAfter, kDone, kFailed };
  // One step over `buf_` from `pos_`; false when it needs more bytes.
  bool Step();
  bool Fail(files::Fail f);
  // The next line from `pos_` without its CRLF (or LF), consumed; none
  // while it has not ended, and a failure when it runs past `max`.
  std::optional<std::string_view> Line(size_t max);
  void Content(std::string_view piece);

  const std::string dash_, delim_;
  const int64_t limit_;
  std::function<bool(std::string_view)> write_;
  State state_ = State::kPreamble;
  std::string buf_;  // bytes fed and not yet consumed, from `pos_`
  size_t pos_ = 0;
  std::optional<files::Fail> fail_;
  // The part being read.
  std::string name_, partName_, partType_, field_;
  bool form_ = false, isFile_ = false, haveFile_ = false;
  size_t headerBytes_ = 0;
  files::Fail fileFail_{};
};

}  // namespace vesk::server
