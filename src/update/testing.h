// Helpers for the update tests: a release key and release files made with
// the project's own release tool (`vesk _release keygen|sign`, run in the
// test's process), and installer archives written with libarchive.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "jsx/jsx.h"
#include "update/release.h"
#include "update/release_cmd.h"

namespace vesk::update::testing {

struct ReleaseKey {
  std::string seed;       // standard base64, as the tool prints it
  std::string publicKey;  // standard base64

  // The raw key, for a manager's `Keys`.
  std::vector<std::string> Keys() const { return {DecodeBase64Std(publicKey).value()}; }
};

// `vesk _release keygen`.
inline ReleaseKey MakeKey() {
  std::istringstream in;
  std::ostringstream out, err;
  ReleaseEnv env{.in = &in, .out = &out, .err = &err};
  if (ReleaseMainWith({"keygen"}, env) != 0) return {};
  jsx::Value doc = jsx::Decode(out.str()).value_or(jsx::Value());
  std::string seed;
  if (const jsx::List* fields = jsx::Get(doc, "fields").AsList(); fields && !fields->empty())
    seed = jsx::Str(jsx::Get((*fields)[0], "value"));
  return {seed, std::string(TrimSpace(err.str()))};
}

// `vesk _release sign --target <platform> --file <installer> --history
// <CHANGELOG.md>` with a changelog of `history` (newest first) written beside
// the installer; the release file's text, or the tool's error.
inline std::string Sign(const ReleaseKey& key, std::string_view platform, const std::string& installer,
                        const std::vector<Note>& history) {
  const std::string changelog = installer + ".CHANGELOG.md";
  {
    std::ofstream f(changelog);
    f << "# 更新记录\n\n";
    for (const Note& n : history) f << "## v" << n.Version << "（2026-01-02）\n\n" << n.Notes << "\n\n";
  }
  std::istringstream in(key.seed + "\n");
  std::ostringstream out, err;
  ReleaseEnv env{.in = &in, .out = &out, .err = &err};
  const int rc = ReleaseMainWith(
      {"sign", "--target", std::string(platform), "--file", installer, "--history", changelog, "--date", "2026-01-02"},
      env);
  std::remove(changelog.c_str());
  return rc == 0 ? std::string(TrimSpace(out.str())) : "error: " + err.str();
}

// One member of an installer archive.
struct Member {
  enum Kind { kFile, kDir, kLink, kHardLink, kFifo, kDevice };
  std::string name;
  std::string content;  // a file's bytes; a link's target
  Kind kind = kFile;
  mode_t mode = 0644;
};

// Writes the members as a .tar.gz (pax) archive at `path`.
inline bool WriteArchive(const std::string& path, const std::vector<Member>& members) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  bool ok = archive_write_open_filename(a, path.c_str()) == ARCHIVE_OK;
  for (const Member& m : members) {
    if (!ok) break;
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_perm(e, m.mode);
    switch (m.kind) {
      case Member::kFile:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_size(e, static_cast<la_int64_t>(m.content.size()));
        break;
      case Member::kDir:
        archive_entry_set_filetype(e, AE_IFDIR);
        break;
      case Member::kLink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, m.content.c_str());
        break;
      case Member::kHardLink:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, m.content.c_str());
        break;
      case Member::kFifo:
        archive_entry_set_filetype(e, AE_IFIFO);
        break;
      case Member::kDevice:
        archive_entry_set_filetype(e, AE_IFCHR);
        archive_entry_set_rdev(e, makedev(1, 3));
        break;
    }
    ok = archive_write_header(a, e) == ARCHIVE_OK;
    if (ok && m.kind == Member::kFile && !m.content.empty())
      ok = archive_write_data(a, m.content.data(), m.content.size()) == static_cast<la_ssize_t>(m.content.size());
    archive_entry_free(e);
  }
  ok = archive_write_close(a) == ARCHIVE_OK && ok;
  archive_write_free(a);
  return ok;
}

}  // namespace vesk::update::testing
