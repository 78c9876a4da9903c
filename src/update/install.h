// Installing an update on Linux. An installed copy is a folder holding
// `bin/vesk` and, beside `bin`, the desktop shell `Vesk` or its `vesk.json`;
// a release's file is a .tar.gz of that folder's contents. The archive is
// unpacked into a folder of its own inside the installation, and the restart
// moves every new file over its old twin, one atomic rename each, so a
// running program keeps its image and a refused archive touches nothing.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vesk::update {

// The install folder of an executable `F/bin/vesk` (names compared exactly)
// when F holds a file `Vesk` or, failing that, `vesk.json`; else empty.
std::string PlatformAppOf(std::string_view exe);

// Whether the process may write into `path` (a missing path: no).
bool WritablePath(const std::string& path);

// The install id of the data home: 32 lower-case hexadecimal digits, made
// and saved (owner-only) on first use; empty when it cannot be saved, so an
// unsaved id is never sent.
std::string InstallID(const std::string& home);

// Unpacks the .tar.gz `archive` into the new folder `dest`. Only regular
// files, folders and links whose target stays inside are taken, modes keep
// their rwx bits; an absolute name, "..", a device, FIFO or hard link, a link
// through another link, or an archive without an executable `bin/vesk` gives
// "安装包内容无效，已停止更新". The caller removes `dest` after a failure.
[[nodiscard]] Status Unpack(const std::string& archive, const std::string& dest);

// Moves everything of the unpacked folder `staged` over its twin in `app`:
// a new folder as a whole, a file or link by one rename each, `bin/vesk`
// last; files the new version lacks stay. Every move is checked before the
// first one is made; then `staged` is removed.
[[nodiscard]] Status Replace(const std::string& staged, const std::string& app);

}  // namespace vesk::update
