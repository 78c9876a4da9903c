// Signed release files: the release record, its checks, the installer file
// names of the seven platforms, signing and verifying, and release notes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vesk::update {

// The platforms, in the order messages list them. The Linux ones are what
// this build itself runs on (`_app update` asks for them).
inline constexpr std::string_view kTargets[] = {"darwin-arm64",  "darwin-amd64", "windows-amd64", "windows-arm64",
                                                "android-arm64", "linux-amd64",  "linux-arm64"};

// The sibling app's bundle identifier, which its code-signing requirement
// must name.
inline constexpr std::string_view kFernhopBundleID = "app.fernhop.desktop";

struct Note {
  std::string Version;  // JSON "version"
  std::string Notes;    // JSON "notes"
  bool operator==(const Note&) const = default;
};

struct Release {
  std::string Version;
  std::string Target;       // left out of the JSON when empty
  int64_t VersionCode = 0;  // left out when 0
  int64_t MinSdk = 0;       // left out when 0
  std::string Date;
  std::string File;
  int64_t Size = 0;
  std::string SHA256;
  std::string Notes;
  std::vector<Note> History;  // null in the JSON when empty

  // The record check for a platform (empty: the record's target, else
  // "darwin-arm64").
  [[nodiscard]] Status Check(std::string_view platform) const;
  // The notes a user of `version` is shown: the history entries above it and
  // not above this release, newest first, blank ones left out; this
  // release's own note when none qualifies.
  std::vector<Note> Since(std::string_view version) const;
  bool operator==(const Release&) const = default;
};

struct FernhopRelease {
  std::string Version;
  std::string Date;
  std::string File;
  int64_t Size = 0;
  std::string SHA256;
  std::string Requirement;
  std::string Notes;
  std::vector<Note> History;
  std::string Icon;  // left out when empty

  [[nodiscard]] Status Check() const;
  bool operator==(const FernhopRelease&) const = default;
};

// An Ed25519 private key held as its 32-byte seed; the seed is wiped when the
// key goes away.
class PrivateKey {
 public:
  // A new key from the system's cryptographic random source.
  [[nodiscard]] static Result<PrivateKey> Generate();
  // "发版私钥格式不对" unless the seed has exactly 32 bytes.
  [[nodiscard]] static Result<PrivateKey> FromSeed(std::string_view seed);

  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;
  PrivateKey(PrivateKey&& other) noexcept : seed_(std::move(other.seed_)) { other.wipe(); }
  PrivateKey& operator=(PrivateKey&& other) noexcept;
  ~PrivateKey() { wipe(); }

  const std::string& Seed() const { return seed_; }
  // The 32-byte public key.
  [[nodiscard]] Result<std::string> PublicKey() const;
  // The 64-byte signature of `message`.
  [[nodiscard]] Result<std::string> Sign(std::string_view message) const;

 private:
  explicit PrivateKey(std::string seed) : seed_(std::move(seed)) {}
  void wipe();
  std::string seed_;
};

// The header text of a platform's release file.
[[nodiscard]] Result<std::string> HeaderFor(std::string_view platform);
// "Vesk-<version><suffix>" for the platform.
[[nodiscard]] Result<std::string> FileNameFor(std::string_view platform, std::string_view version);
// The version in an installer's base name, when it fits the platform.
std::pair<std::string, bool> ParseFileName(std::string_view platform, std::string_view fileName);

// Checks the record and gives the signed release file (three base64url parts).
[[nodiscard]] Result<std::string> SignFor(const PrivateKey& key, std::string_view platform, const Release& r);
// Verifies a release file for one platform against the keys (raw 32-byte
// public keys; entries of another size are skipped).
[[nodiscard]] Result<Release> ParseFor(std::string_view text, std::string_view platform,
                                       const std::vector<std::string>& keys);
// Verifies for the platform its header names; gives the record and platform.
[[nodiscard]] Result<std::pair<Release, std::string>> ParseAny(std::string_view text,
                                                               const std::vector<std::string>& keys);

[[nodiscard]] Result<std::string> SignFernhop(const PrivateKey& key, const FernhopRelease& r);
// Verifies a sibling-app manifest against the keys and checks its record.
[[nodiscard]] Result<FernhopRelease> ParseFernhop(std::string_view text, const std::vector<std::string>& keys);

// The decoded first part of a compact JWS (surrounding white space
// ignored); empty when it does not decode.
std::string HeaderOf(std::string_view text);
// The header of the sibling app's manifests.
inline constexpr std::string_view kFernhopHeader = R"({"alg":"EdDSA","typ":"vesk-fernhop"})";

// The order of release versions: -1, 0 or 1 as `a` is below, equal to or
// above `b`. A version is "major.minor.patch" (1 to 4 digits each) with an
// optional "-" and pre-release part; a release is above its pre-releases,
// pre-release parts compare run by run (digit runs as numbers, below letter
// runs; letter runs without regard to case). An unparsable text is below
// every parsable one and equal to any other unparsable one. Agent versions
// keep their own looser order (base/version.h).
int CompareVersion(std::string_view a, std::string_view b);

// The platform of the running program: "linux-amd64" or "linux-arm64".
std::string RunningTarget();

// Notes from a Markdown changelog; `limit` <= 0 means all.
[[nodiscard]] Result<std::vector<Note>> ParseChangelog(std::string_view data, int limit);
// Notes from a history file: a JSON list of notes (a ".json" name or text
// starting with "[") or a Markdown changelog.
[[nodiscard]] Result<std::vector<Note>> ParseHistory(std::string_view data, std::string_view fileName, int limit);

// The release-verification public keys built into the program (raw 32 bytes
// each). The build setting VESK_RELEASE_KEYS (comma-separated standard base64)
// replaces the built-in list; entries that do not decode to 32 bytes are
// skipped, so with none usable every release file is refused.
std::vector<std::string> Keys();
// `Keys` applied to a given list text.
std::vector<std::string> KeysFrom(std::string_view list);

// JSON of the records, as signed.
[[nodiscard]] Result<std::string> ReleaseJSON(const Release& r);
[[nodiscard]] Result<std::string> FernhopJSON(const FernhopRelease& r);

// Standard and URL-safe (unpadded) base64.
std::string Base64Std(std::string_view bytes);
[[nodiscard]] Result<std::string> DecodeBase64Std(std::string_view text);
std::string Base64URL(std::string_view bytes);
[[nodiscard]] Result<std::string> DecodeBase64URL(std::string_view text);

}  // namespace vesk::update
