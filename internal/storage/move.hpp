// The one move step and the one copy step that the Mover, the Archiver and
// the Mirror share. Both keep a file and the row that indexes it consistent:
// a failure leaves the source and its row as they were and no partial target.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/storage/storage.hpp"
#include "internal/store/store.hpp"

namespace orvane::storage {

// Moves the file of segment `row` into `dest_dir` and its row to `dest_root`,
// holding the storage's file lock for the whole step. True when moved; false
// with no error when the row is gone, incomplete, already on `dest_root` or
// on a folder not connected now. Neither cancellation nor the caller's
// context reaches the index update, so a started step always finishes.
[[nodiscard]] Result<bool> MoveSegment(Storage& storage, store::Store& store, const store::Segment& row,
                                       const std::string& dest_dir, const std::string& dest_root);

// Copies `source` to `target` through "<target>.moving" (0640), synced,
// renamed into place and the folder synced. Fails when the bytes copied are
// not `expected_bytes`; never leaves the ".moving" file behind.
[[nodiscard]] Status CopyFile(const std::string& source, const std::string& target, std::int64_t expected_bytes);

// Copies the file of segment `row` into the enabled, available mirror
// location `location_id` and records the copy, under the file lock. Nothing
// happens, without error, when the location is not such a mirror, the row is
// gone or lies on the mirror, or its file cannot be examined. A target of the
// same size is taken as the copy.
[[nodiscard]] Status CopySegment(const Context& ctx, Storage& storage, store::Store& store, const store::Segment& row,
                                 std::int64_t location_id);

}  // namespace orvane::storage
