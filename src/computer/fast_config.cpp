#include "computer/fast_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"
#include "config/files.h"
#include "jsx/jsx.h"

namespace vesk::computer {
namespace {

using computerapi::FastModelAgentInfo;
using computerapi::FastModelConfig;

constexpr std::string_view kFileName = "fast-model.json";
// Where earlier builds kept the same settings, tried in this order.
constexpr std::string_view kOlderNames[] = {"computer-fast.json", "computer-fast-model.json"};

bool kindByte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'; }

std::optional<std::string> normalizeKind(std::string_view s) {
  std::string v = AsciiLower(jsx::Trim(s));
  if (v.size() > 32) return std::nullopt;
  for (char c : v)
    if (!kindByte(c)) return std::nullopt;
  return v;
}

// Valid UTF-8 with no C0 or C1 control character and no DEL.
bool cleanUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7f) return false;
      ++i;
      continue;
    }
    const size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
    if (n == 0 || c > 0xf4 || i + n > s.size()) return false;
    char32_t cp = c & (0x7f >> n);
    for (size_t k = 1; k < n; ++k) {
      const auto t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (t & 0x3f);
    }
    const bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
    if (overlong || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    if (cp >= 0x80 && cp <= 0x9f) return false;
    i += n;
  }
  return true;
}

std::string trimmed(std::string_view s) { return std::string(jsx::Trim(s)); }

bool isAuto(std::string_view s) { return AsciiLower(jsx::Trim(s)) == "auto"; }

// Writes through "<path>.tmp" and a rename, owner-only.
vesk::Status writeViaTemp(const std::string& path, std::string_view bytes) {
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(Error::FromErrno("open", errno));
  auto fail = [&](std::string_view call, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(Error::FromErrno(call, err));
  };
  if (::fchmod(fd, 0600) != 0) return fail("fchmod", errno);
  for (size_t off = 0; off < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Error::FromErrno("close", err));
  }
  if (auto moved = config::AtomicRename(tmp, path); !moved) {
    ::unlink(tmp.c_str());
    return moved;
  }
  return config::ProtectPath(path);
}

}  // namespace

std::optional<std::string> normalizeFastAgent(std::string_view s) {
  auto v = normalizeKind(s);
  if (!v || *v == "auto") return std::nullopt;
  return v;
}

std::optional<std::string> normalizeFastModel(std::string_view s) {
  std::string v = trimmed(s);
  if (v.size() > 160 || !cleanUTF8(v)) return std::nullopt;
  return v;
}

std::optional<std::string> normalizeFastEffort(std::string_view s) { return normalizeKind(s); }

int64_t clampFastSteps(int64_t n) {
  if (n <= 0) return computerapi::kDefaultFastMaxSteps;
  return std::clamp<int64_t>(n, 3, 30);
}

int64_t clampFastTimeout(int64_t sec) {
  if (sec <= 0) return computerapi::kDefaultFastTimeoutSec;
  return std::clamp<int64_t>(sec, 10, 300);
}

FastModelLookup lookupFastModel(FastAgentBackend* backend, const std::vector<FastModelAgentInfo>& catalog,
                                std::string_view agent, std::string_view model) {
  FastModelLookup out;
  for (const FastModelAgentInfo& a : catalog) {
    if (AsciiEqualFold(a.Kind, agent)) {
      out.agent = &a;
      break;
    }
  }
  if (out.agent) {
    for (const computerapi::FastModelOption& m : out.agent->Models) {
      if (AsciiEqualFold(m.Value, model)) {
        out.label = m.Label;
        out.fast = m.Fast;
        return out;
      }
    }
    // A catalog that lists models says which ones have a fast mode.
    if (!out.agent->Models.empty()) return out;
  }
  out.fast = backend != nullptr && backend->SupportsFastMode(agent);
  return out;
}

std::string ShortFastModelLabel(std::string_view model, std::string_view label) {
  std::string_view l = jsx::Trim(label);
  const size_t ascii = l.find('(');
  const size_t wide = l.find("（");
  const size_t bracket = std::min(ascii, wide);
  if (bracket != std::string_view::npos && bracket > 0) l = jsx::Trim(l.substr(0, bracket));
  if (!l.empty()) return std::string(l);
  const std::string m = trimmed(model);
  if (m.empty()) return "";
  const std::string lower = AsciiLower(m);
  constexpr std::pair<std::string_view, std::string_view> kFamilies[] = {
      {"hydrogen", "Hydrogen"}, {"carbon", "Carbon"}, {"neon", "Neon"},
      {"haiku", "Haiku"},       {"sonnet", "Sonnet"}, {"opus", "Opus"},
  };
  for (const auto& [word, name] : kFamilies)
    if (lower.find(word) != std::string::npos) return std::string(name);
  return m;
}

FastConfigStore::FastConfigStore(std::string dir)
    : dir_(std::move(dir)), path_(jsx::Trim(dir_).empty() ? "" : dir_ + "/" + std::string(kFileName)) {
  cfg_.MaxSteps = computerapi::kDefaultFastMaxSteps;
  cfg_.TimeoutSec = computerapi::kDefaultFastTimeoutSec;
  load();
}

void FastConfigStore::load() {
  if (path_.empty()) return;
  auto bytes = config::ReadFile(path_);
  bool older = false;
  if (!bytes) {
    if (bytes.error().code != Code::kNotFound) {
      damaged_ = true;
      return;
    }
    for (std::string_view name : kOlderNames) {
      if (auto b = config::ReadFile(dir_ + "/" + std::string(name))) {
        bytes = std::move(b);
        older = true;
        break;
      }
    }
    if (!bytes) return;
  }
  auto parsed = computerapi::ParseJSON<FastModelConfig>(*bytes);
  if (!parsed) {
    // Ignored, as an unreadable file is; the user's file is kept aside at
    // the first save rather than lost.
    if (!older) damaged_ = true;
    return;
  }
  FastModelConfig c = std::move(*parsed);
  c.Agent = isAuto(c.Agent) ? "" : normalizeFastAgent(c.Agent).value_or("");
  auto model = normalizeFastModel(c.Model);
  c.Model = model && !c.Agent.empty() ? *model : "";
  if (c.Enabled && (c.Agent.empty() || c.Model.empty())) c.Enabled = false;
  c.Effort = normalizeFastEffort(c.Effort).value_or("");
  c.MaxSteps = clampFastSteps(c.MaxSteps);
  c.TimeoutSec = clampFastTimeout(c.TimeoutSec);
  cfg_ = std::move(c);
  if (older) {
    if (auto saved = saveLocked(cfg_); !saved) Logf("快速模型：无法写入 {}：{}", kFileName, saved.error().message);
  }
}

vesk::Status FastConfigStore::saveLocked(const FastModelConfig& c) {
  if (path_.empty()) return {};
  TRY(config::MakeDirs(dir_));
  const std::string bytes = TRY(jsx::MarshalIndent(jsx::Value(computerapi::ToJSON(c))));
  if (damaged_) {
    auto aside = config::KeepAside(path_);
    if (!aside && aside.error().code != Code::kNotFound) {
      return Fail(aside.error().code, fmt::format("{} 无法解析，且无法另存原文件，已拒绝覆写：{}", kFileName,
                                                  aside.error().message));
    }
    damaged_ = false;
  }
  return writeViaTemp(path_, bytes);
}

FastModelConfig FastConfigStore::Config() const {
  std::lock_guard lock(mu_);
  return cfg_;
}

Result<FastConfigStore::Updated> FastConfigStore::Update(const FastModelUpdate& u) {
  std::lock_guard lock(mu_);
  const FastModelConfig old = cfg_;
  FastModelConfig c = cfg_;
  if (u.enabled) c.Enabled = *u.enabled;
  if (u.agent) {
    if (isAuto(*u.agent)) return Fail(Code::kInvalid, "请指定快速模型所属的 Agent 与模型");
    auto kind = normalizeFastAgent(*u.agent);
    if (!kind) return Fail(Code::kInvalid, "不支持的快速模型 Agent，请选择已登录的 Agent");
    if (*kind != c.Agent) {
      c.Agent = *kind;
      c.Fast = false;
      if (!u.model) c.Model.clear();
      if (!u.effort) c.Effort.clear();
    }
  }
  if (u.model) {
    auto model = normalizeFastModel(*u.model);
    if (!model) return Fail(Code::kInvalid, "快速模型标识无效，请重新选择模型");
    c.Model = *model;
  }
  if (c.Agent.empty()) c.Model.clear();
  if (c.Enabled) {
    if (c.Agent.empty()) return Fail(Code::kInvalid, "启用快速模型时必须明确指定 Agent 与模型");
    if (c.Model.empty()) return Fail(Code::kInvalid, "启用快速模型时必须明确指定具体模型");
  }
  if (u.effort) {
    auto effort = normalizeFastEffort(*u.effort);
    if (!effort) return Fail(Code::kInvalid, "快速模型推理强度参数无效");
    c.Effort = *effort;
  }
  if (u.fast) c.Fast = *u.fast;
  if (u.maxSteps) {
    if (*u.maxSteps < 3 || *u.maxSteps > 30) return Fail(Code::kInvalid, "单次最大步数需在 3 到 30 之间");
    c.MaxSteps = *u.maxSteps;
  }
  if (u.timeoutSec) {
    if (*u.timeoutSec < 10 || *u.timeoutSec > 300) return Fail(Code::kInvalid, "单次超时秒数需在 10 到 300 之间");
    c.TimeoutSec = *u.timeoutSec;
  }
  c.MaxSteps = clampFastSteps(c.MaxSteps);
  c.TimeoutSec = clampFastTimeout(c.TimeoutSec);
  const bool reset = c.Agent != old.Agent || c.Model != old.Model || c.Effort != old.Effort || c.Fast != old.Fast ||
                     (!c.Enabled && old.Enabled);
  cfg_ = c;
  if (auto saved = saveLocked(c); !saved) {
    cfg_ = old;
    return std::unexpected(saved.error());
  }
  return Updated{.config = std::move(c), .reset = reset};
}

computerapi::FastModelSummary FastConfigStore::Summary(FastAgentBackend* backend,
                                                       const std::vector<FastModelAgentInfo>& catalog) const {
  const FastModelConfig c = Config();
  if (!c.Enabled || c.Agent.empty() || c.Model.empty()) return {.Label = "不启用"};
  const FastModelLookup found = lookupFastModel(backend, catalog, c.Agent, c.Model);
  std::string effort = trimmed(c.Effort);
  std::string label = ShortFastModelLabel(c.Model, found.label);
  return {.Enabled = true,
          .Agent = c.Agent,
          .Model = c.Model,
          .Label = label.empty() ? trimmed(c.Model) : std::move(label),
          .Effort = effort.empty() ? "low" : std::move(effort),
          .Fast = c.Fast && found.fast};
}

computerapi::FastModelPublic FastConfigStore::BuildPublic(FastAgentBackend* backend,
                                                          const std::vector<FastModelAgentInfo>& catalog) const {
  const FastModelConfig c = Config();
  computerapi::FastModelPublic p{.Enabled = c.Enabled,
                                 .Agent = c.Agent,
                                 .Model = c.Model,
                                 .Effort = c.Effort,
                                 .Fast = c.Fast,
                                 .MaxSteps = clampFastSteps(c.MaxSteps),
                                 .TimeoutSec = clampFastTimeout(c.TimeoutSec),
                                 .Agents = catalog};
  if (!c.Enabled || c.Agent.empty() || c.Model.empty()) {
    p.Reason = "请先在设置 → 偏好设置 → 快速模型中选择一个模型";
    return p;
  }
  const FastModelLookup found = lookupFastModel(backend, catalog, c.Agent, c.Model);
  const std::string effort = trimmed(c.Effort);
  p.EffectiveAgent = c.Agent;
  p.EffectiveModel = c.Model;
  p.EffectiveEffort = effort.empty() ? "low" : effort;
  p.EffectiveFast = c.Fast && found.fast;
  if (!found.agent) {
    p.Reason = "所选快速模型 Agent（" + c.Agent + "）当前不可用，请检查安装与登录状态";
    return p;
  }
  const FastModelAgentInfo& a = *found.agent;
  p.EffectiveAgent = a.Kind;
  p.Ready = a.Available;
  if (!a.Available) {
    if (a.Disabled) {
      p.Reason = a.Name + " 已在设置中停用，请重新启用或改选其他已登录 Agent";
    } else if (!a.Installed) {
      p.Reason = a.Name + " 尚未安装，请先安装或改选其他已登录 Agent";
    } else if (a.LoggedIn) {
      p.Reason = a.Name + " 当前暂不可用";
    } else {
      p.Reason = a.Name + " 尚未登录，请先登录或改选其他已登录 Agent";
    }
  }
  return p;
}

}  // namespace vesk::computer
