// Files as the system writes them: errors in the "op path: reason" form,
// atomic replacement, folder syncs.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace orvane {

// Wrapped by errors for ENOENT, EEXIST and ENOSPC or EDQUOT, so callers can
// test for them.
inline const Error ErrNotExist = NewError("file does not exist");
inline const Error ErrExist = NewError("file already exists");
inline const Error ErrNoSpace = NewError("no space left");

// "op path: reason" for an errno value (reason in lower case, as the system's
// messages read), wrapping ErrNotExist, ErrExist or ErrNoSpace where they apply.
Error ErrnoError(std::string_view op, std::string_view path, int err);

Result<std::string> ReadFile(const std::string& path);
// Writes `<path>.tmp` with `mode`, syncs it, renames it over `path` and syncs
// the folder: after a crash the file is either the old or the new one.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);
// Creates (or truncates) `path` with `mode` exactly (the umask does not apply).
Status WriteFile(const std::string& path, std::string_view data, mode_t mode);
Status SyncDir(const std::string& dir);
// Creates the folder and its missing parents with `mode`.
Status MkdirAll(const std::string& path, mode_t mode);
bool Exists(const std::string& path);

}  // namespace orvane
