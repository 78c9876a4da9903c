// The rules that decide what a browser remembers: which addresses may be
// stored (saved tabs, frequent sites), how their titles are cleaned, which
// pages are passing sign-in steps never to be kept, and the order and cut of
// the frequent sites.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browserapi/records.h"

namespace vesk::browser {

inline constexpr size_t kMaxSavedTabs = 8;
inline constexpr size_t kMaxFrequentSites = 8;

// The stored form of an address.
struct Persistable {
  std::string url;     // the checked address without user information
  std::string host;    // the site label: lower-case host without "www.", the port unless the default
  std::string origin;  // lower-case scheme "://" host part (port and "www." kept): one site, one key
};

// The persistable form of `raw` (checked by `ValidateNavURL`): none for a
// refused address, "about:blank", or anything but http and https with a
// host.
std::optional<Persistable> sanitizePersistableURL(std::string_view raw);

// A title to store: without surrounding blanks, leading agent markers and
// control characters, at most 80 characters; `fallback` when nothing is left.
std::string cleanSavedTitle(std::string_view title, std::string_view fallback);

// Whether the address or title shows a passing sign-in, redirect or
// callback step (OAuth, SSO, "正在跳转…").
bool isTransientAuthPage(std::string_view address, std::string_view title);

// An empty or "about:blank" address (any case, blanks around it).
bool isBlankTabURL(std::string_view address);

// What browser.json's saved tabs may hold: persistable, each address once,
// no passing sign-in page (its address may carry a code or a token), titles
// cleaned, at most `kMaxSavedTabs`.
std::vector<browserapi::SavedTab> normalizeSavedTabs(const std::vector<browserapi::SavedTab>& tabs);

// What browser.json's frequent sites may hold: persistable, no passing
// sign-in page, at least one visit, one entry per site (visits summed, the
// newest visit's address and time kept), in `sortFrequentSites` order.
std::vector<browserapi::FrequentSite> normalizeFrequentSites(const std::vector<browserapi::FrequentSite>& sites);

// More visits first, then the later visit, then the smaller address (byte
// order); stable, then cut to `kMaxFrequentSites`.
void sortFrequentSites(std::vector<browserapi::FrequentSite>& sites);

}  // namespace vesk::browser
