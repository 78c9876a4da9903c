// Picture variants of claimed files: a small JPEG thumbnail for lists and
// chips, a large preview for the viewer, kept in a bounded cache; the source
// bytes whenever a smaller variant would not help.
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>

#include "base/strings.h"
#include "files/files.h"
#include "files/picture.h"
#include "osutil/unique_fd.h"

namespace vesk::files {
namespace {

constexpr int64_t kMaxPixels = 64'000'000;

// Pictures are made smaller two at a time at most, and only while their
// pixels fit a budget: a 64 Mpx picture is some 256 MB decoded, and a burst
// of them must not take the service's memory. A picture past the budget is
// made alone. A place is held until the picture's decoded and scaled forms
// are freed; the last one out hands the freed memory back to the system,
// which the allocator would otherwise keep for the next burst.
class PictureBudget {
 public:
  static constexpr int kAtOnce = 2;
  static constexpr int64_t kBytes = int64_t{384} << 20;
  static constexpr int64_t kTrimAfter = int64_t{64} << 20;

  void Take(int64_t bytes) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return busy_ == 0 || (busy_ < kAtOnce && used_ + bytes <= kBytes); });
    ++busy_;
    used_ += bytes;
  }
  void Give(int64_t bytes) {
    bool trim;
    {
      std::lock_guard lock(mu_);
      --busy_;
      used_ -= bytes;
      worked_ += bytes;
      // Small pictures (a gallery's thumbnails) leave little to give back.
      trim = busy_ == 0 && worked_ >= kTrimAfter;
      if (trim) worked_ = 0;
    }
    cv_.notify_all();
    if (trim) ::malloc_trim(0);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int busy_ = 0;      // guarded by mu_
  int64_t used_ = 0;    // guarded by mu_
  int64_t worked_ = 0;  // guarded by mu_; the bytes of the pictures made since the last trim
};
PictureBudget& Budget() {
  static auto* b = new PictureBudget();
  return *b;
}

// A place in the budget for the life of one picture's work.
class PicturePlace {
 public:
  explicit PicturePlace(int64_t bytes) : bytes_(bytes) { Budget().Take(bytes_); }
  ~PicturePlace() { Budget().Give(bytes_); }
  PicturePlace(const PicturePlace&) = delete;
  PicturePlace& operator=(const PicturePlace&) = delete;

 private:
  const int64_t bytes_;
};

int RoundSide(double v) { return std::max(1, static_cast<int>(std::lround(v))); }

std::optional<std::string> ReadAll(int fd, int64_t size) {
  // Not zeroed first: every byte kept is one read.
  std::string bytes;
  bool failed = false;
  bytes.resize_and_overwrite(static_cast<size_t>(size), [&](char* p, size_t n) {
    size_t got = 0;
    while (got < n) {
      const ssize_t r = ::pread(fd, p + got, n - got, static_cast<off_t>(got));
      if (r < 0) failed = true;
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    return got;
  });
  if (failed) return std::nullopt;
  return bytes;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> thumbCache::get(const thumbKey& k) {
  std::lock_guard lock(mu_);
  auto it = items_.find(k);
  if (it == items_.end()) return std::nullopt;
  order_.splice(order_.begin(), order_, it->second);
  return std::pair{it->second->data, it->second->contentType};
}

void thumbCache::put(const thumbKey& k, std::string data, std::string contentType) {
  if (data.empty() || static_cast<int64_t>(data.size()) > maxBytes_) return;
  std::lock_guard lock(mu_);
  if (auto it = items_.find(k); it != items_.end()) {
    totalBytes_ += static_cast<int64_t>(data.size()) - static_cast<int64_t>(it->second->data.size());
    it->second->data = std::move(data);
    it->second->contentType = std::move(contentType);
    order_.splice(order_.begin(), order_, it->second);
  } else {
    totalBytes_ += static_cast<int64_t>(data.size());
    order_.push_front({k, std::move(data), std::move(contentType)});
    items_[k] = order_.begin();
  }
  while (order_.size() > maxEntries_ || totalBytes_ > maxBytes_) {
    totalBytes_ -= static_cast<int64_t>(order_.back().data.size());
    items_.erase(order_.back().key);
    order_.pop_back();
  }
}

size_t thumbCache::size() const {
  std::lock_guard lock(mu_);
  return order_.size();
}
int64_t thumbCache::bytes() const {
  std::lock_guard lock(mu_);
  return totalBytes_;
}

bool isThumbCandidate(std::string_view type) {
  const std::string t = AsciiLower(TrimSpace(type.substr(0, type.find(';'))));
  return t == "image/png" || t == "image/jpeg" || t == "image/jpg" || t == "image/webp";
}

std::pair<int, int> imageDimensions(int w, int h, std::string_view variant) {
  const bool preview = variant == "preview";
  const int longer = std::max(w, h), shorter = std::min(w, h);
  int limit = 960, side = longer;
  if (preview) {
    if (static_cast<double>(longer) / shorter > 2.2) {
      limit = 1200;
      side = shorter;
    } else {
      limit = 2400;
    }
  }
  int nw = w, nh = h;
  if (side > limit) {
    const double f = static_cast<double>(limit) / side;
    nw = RoundSide(w * f);
    nh = RoundSide(h * f);
  }
  if (preview && int64_t{nw} * nh > 6'000'000) {
    const double f = std::sqrt(6'000'000.0 / (static_cast<double>(w) * h));
    nw = std::clamp(static_cast<int>(w * f), 1, 6'000'000);
    nh = std::clamp(static_cast<int>(h * f), 1, 6'000'000);
  }
  return {nw, nh};
}

std::optional<std::pair<std::string, std::string>> resizeImage(std::string_view bytes, std::string_view type,
                                                               std::string_view variant) {
  if (bytes.empty() || !isThumbCandidate(type)) return std::nullopt;
  const PictureFormat format = FormatOf(bytes);
  if (format != PictureFormat::kPNG && format != PictureFormat::kJPEG && format != PictureFormat::kWebP)
    return std::nullopt;
  auto size = PictureSize(bytes);
  if (!size) return std::nullopt;
  const auto [w, h0] = *size;
  if (w <= 0 || h0 <= 0 || int64_t{w} * h0 > kMaxPixels) return std::nullopt;
  const bool thumb = variant != "preview";
  // A tall picture's thumbnail is its top square.
  const bool tall = thumb && h0 > w && static_cast<double>(h0) / w > 2.4;
  const int h = tall ? w : h0;
  const auto [tw, th] = imageDimensions(w, h, variant);
  const bool resized = tw != w || th != h;
  const size_t threshold = thumb ? 81'920 : 245'760;
  if (!tall && !resized && bytes.size() <= threshold) return std::nullopt;

  // The decoded picture, the scaled one and the encoder's copy.
  PicturePlace place(int64_t{w} * h0 * 4 + int64_t{tw} * th * 8);
  std::optional<Picture> pic = DecodePicture(bytes, tall ? 0 : tw, tall ? 0 : th);
  if (!pic) return std::nullopt;
  // A JPEG may have come out smaller than stored, never smaller than the target.
  const int cropH = tall ? std::min(pic->h, pic->w) : pic->h;
  std::string out, outType;
  if (thumb) {
    Picture canvas = std::move(*pic);
    canvas.h = cropH;
    canvas.px.resize(static_cast<size_t>(canvas.w) * cropH * 4);
    if (format != PictureFormat::kJPEG) {
      // Over white: premultiplied, so white adds what alpha leaves.
      for (size_t i = 0; i < canvas.px.size(); i += 4) {
        const int rest = 255 - canvas.px[i + 3];
        for (int c = 0; c < 3; ++c) canvas.px[i + c] = static_cast<uint8_t>(std::min(255, canvas.px[i + c] + rest));
        canvas.px[i + 3] = 255;
      }
    }
    if (canvas.w != tw || canvas.h != th) canvas = Scale(canvas, tw, th);
    auto jpeg = EncodeJPEG(canvas, 80);
    if (!jpeg) return std::nullopt;
    out = std::move(*jpeg);
    outType = "image/jpeg";
  } else {
    const bool alpha = !pic->Opaque();
    Picture scaled = pic->w != tw || pic->h != th ? Scale(*pic, tw, th) : std::move(*pic);
    pic.reset();
    auto enc = encodePreview(scaled, alpha, outType);
    if (!enc) return std::nullopt;
    out = std::move(*enc);
  }
  if ((thumb && (tall || resized)) || out.size() < bytes.size()) return std::pair{std::move(out), std::move(outType)};
  return std::nullopt;
}

Result<Variant> Files::ReadClaimedVariant(const Claimed& c, std::string_view ticket, std::string_view variant) {
  const bool resizable = (variant == "thumb" || variant == "preview") && c.Kind == "image" && isThumbCandidate(c.Type);
  std::optional<thumbKey> key;
  std::string bytes;
  if (c.Load) {
    auto loaded = c.Load();
    if (!loaded) return vesk::Fail(loaded.error());
    bytes = std::move(*loaded);
    if (resizable && !ticket.empty())
      key = thumbKey{"ticket:" + std::string(ticket), 0, static_cast<int64_t>(bytes.size()), std::string(variant)};
    if (key)
      if (auto hit = thumbs_->get(*key)) return Variant{hit->first, hit->second, std::string(variant), key->size};
  } else {
    int64_t fileSize = 0, mtimeNs = 0;
    osutil::UniqueFd fd = OpenClaimed(c, &fileSize, &mtimeNs);
    if (!fd) return vesk::Fail(Code::kNotFound, "文件不存在");
    if (resizable) key = thumbKey{c.File, mtimeNs, fileSize, std::string(variant)};
    if (key)
      if (auto hit = thumbs_->get(*key)) return Variant{hit->first, hit->second, std::string(variant), key->size};
    auto all = ReadAll(fd.Get(), fileSize);
    if (!all) return vesk::Fail(Code::kIO, "文件读不了");
    bytes = std::move(*all);
  }
  const auto size = static_cast<int64_t>(bytes.size());
  if (resizable) {
    if (auto made = resizeImage(bytes, c.Type, variant)) {
      // A file that changed between the status and the read is not kept.
      if (key && key->size == size) thumbs_->put(*key, made->first, made->second);
      return Variant{std::move(made->first), std::move(made->second), std::string(variant), size};
    }
  }
  return Variant{.bytes = std::move(bytes), .type = c.Type, .variant = "original", .size = size};
}

}  // namespace vesk::files
