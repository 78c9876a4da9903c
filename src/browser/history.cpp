#include "browser/history.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "base/strings.h"
#include "browser/discovery.h"
#include "cdp/url.h"
#include "jsx/jsx.h"

namespace vesk::browser {

namespace {

// U+1F434, the horse face that marks an agent's tab.
constexpr std::string_view kAgentMarker = "\xF0\x9F\x90\xB4";

std::string_view trimUnicode(std::string_view s) { return jsx::Trim(s); }

// Without surrounding blanks and leading agent markers.
std::string_view stripMarkers(std::string_view s) {
  s = trimUnicode(s);
  while (s.starts_with(kAgentMarker)) s = trimUnicode(s.substr(kAgentMarker.size()));
  return s;
}

// Decodes one UTF-8 character at `s[i]`; a broken sequence reads as one
// byte of U+FFFD.
char32_t nextRune(std::string_view s, size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  const size_t n = c < 0x80 ? 1 : c >= 0xF0 && c < 0xF5 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t r = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    r = (r << 6) | (b & 0x3F);
  }
  i += n;
  return r;
}

void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// The decoded names of a query's parameters ("a=1&b&c=" has a, b and c).
std::unordered_set<std::string> queryNames(std::string_view q) {
  std::unordered_set<std::string> names;
  while (!q.empty()) {
    const size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::string name(pair.substr(0, pair.find('=')));
    std::replace(name.begin(), name.end(), '+', ' ');
    if (auto decoded = PercentDecode(name)) names.insert(std::move(*decoded));
  }
  return names;
}

}  // namespace

std::optional<Persistable> sanitizePersistableURL(std::string_view raw) {
  auto checked = ValidateNavURL(raw);
  if (!checked || checked->empty() || AsciiEqualFold(*checked, "about:blank")) return std::nullopt;
  auto u = cdp::ParseURL(*checked);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) return std::nullopt;
  u->hasUser = false;
  u->user.clear();
  Persistable p{.url = u->String()};
  std::string name = AsciiLower(u->Hostname());
  if (name.starts_with("www.")) name.erase(0, 4);
  const std::string port = u->Port();
  const bool defaultPort = (u->scheme == "http" && port == "80") || (u->scheme == "https" && port == "443");
  if (!port.empty() && !defaultPort) name += ":" + port;
  p.host = name.empty() ? AsciiLower(u->host) : name;
  p.origin = AsciiLower(u->scheme + "://" + u->host);
  return p;
}

std::string cleanSavedTitle(std::string_view title, std::string_view fallback) {
  const std::string_view s = stripMarkers(title);
  std::string out;
  size_t kept = 0;
  for (size_t i = 0; i < s.size() && kept < 80;) {
    const char32_t r = nextRune(s, i);
    if (r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0x9F)) continue;
    appendRune(out, r);
    ++kept;
  }
  const std::string_view cleaned = trimUnicode(out);
  return cleaned.empty() ? std::string(fallback) : std::string(cleaned);
}

bool isTransientAuthPage(std::string_view address, std::string_view title) {
  auto u = cdp::ParseURL(trimUnicode(address));
  if (!u) return false;
  const std::string path = AsciiLower(PercentDecode(u->path).value_or(u->path));
  for (std::string_view part : {"/login/oauth", "/auth/callback", "/oauth", "/sso", "/authorize", "/callback"}) {
    if (path.find(part) != std::string::npos) return true;
  }
  for (std::string_view rest = path; !rest.empty();) {
    const size_t slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    for (std::string_view word : {"sso", "oidc", "saml", "oauth", "oauth2", "callback", "authorize"}) {
      if (seg == word) return true;
    }
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  const auto names = queryNames(u->rawQuery);
  const auto has = [&](const char* n) { return names.contains(n); };
  if ((has("redirect_uri") || has("redirect_url")) &&
      (has("client_id") || has("response_type") || has("appid") || has("app_id"))) {
    return true;
  }
  const std::string t = AsciiLower(stripMarkers(title));
  for (std::string_view word : {"sso", "oauth", "oauth2", "callback", "redirect", "authorize", "redirecting",
                                "redirecting...", "跳转中", "跳转中...", "跳转中…", "正在跳转", "正在跳转...",
                                "正在跳转…"}) {
    if (t == word) return true;
  }
  const std::string host = AsciiLower(u->Hostname());
  for (std::string_view prefix : {"oauth.", "oauth-", "sso.", "sso-"}) {
    if (host.starts_with(prefix) && (t.empty() || t == host || t.starts_with("http://") || t.starts_with("https://"))) {
      return true;
    }
  }
  return t.empty() && has("code") && has("state");
}

bool isBlankTabURL(std::string_view address) {
  const std::string_view s = TrimSpace(address);
  return s.empty() || AsciiEqualFold(s, "about:blank");
}

std::vector<browserapi::SavedTab> normalizeSavedTabs(const std::vector<browserapi::SavedTab>& tabs) {
  std::vector<browserapi::SavedTab> out;
  std::unordered_set<std::string> taken;
  for (const auto& t : tabs) {
    if (out.size() >= kMaxSavedTabs) break;
    auto p = sanitizePersistableURL(t.url);
    if (!p || taken.contains(p->url) || isTransientAuthPage(p->url, t.title)) continue;
    taken.insert(p->url);
    out.push_back({.url = p->url, .title = cleanSavedTitle(t.title, p->host), .host = p->host});
  }
  return out;
}

std::vector<browserapi::FrequentSite> normalizeFrequentSites(const std::vector<browserapi::FrequentSite>& sites) {
  std::vector<browserapi::FrequentSite> out;
  std::vector<std::string> origins;  // beside `out`
  for (const auto& s : sites) {
    auto p = sanitizePersistableURL(s.url);
    if (!p || isTransientAuthPage(p->url, s.title)) continue;
    const int visits = s.visits <= 0 ? 1 : s.visits;
    std::string title = cleanSavedTitle(s.title, p->host);
    auto at = std::find(origins.begin(), origins.end(), p->origin);
    if (at == origins.end()) {
      origins.push_back(p->origin);
      out.push_back({.url = p->url, .title = std::move(title), .host = p->host, .visits = visits,
                     .lastVisitedAt = s.lastVisitedAt});
      continue;
    }
    browserapi::FrequentSite& e = out[static_cast<size_t>(at - origins.begin())];
    e.visits += visits;
    if (s.lastVisitedAt >= e.lastVisitedAt) {
      e.lastVisitedAt = s.lastVisitedAt;
      e.url = p->url;
      if (title != p->host) e.title = std::move(title);
    }
  }
  sortFrequentSites(out);
  return out;
}

void sortFrequentSites(std::vector<browserapi::FrequentSite>& sites) {
  std::stable_sort(sites.begin(), sites.end(), [](const auto& a, const auto& b) {
    if (a.visits != b.visits) return a.visits > b.visits;
    if (a.lastVisitedAt != b.lastVisitedAt) return a.lastVisitedAt > b.lastVisitedAt;
    return a.url < b.url;
  });
  if (sites.size() > kMaxFrequentSites) sites.resize(kMaxFrequentSites);
}

}  // namespace vesk::browser
