// Finding a segment's file for readers, also after the mover, archiver or
// mirror has put it elsewhere.
#include "internal/base/path.hpp"
#include "internal/segment/reader.hpp"
#include "internal/storage/storage.hpp"

namespace orvane::storage {

std::string Storage::File(const store::Segment& row) const { return path::Join({RootDir(row.Root), row.Path}); }

Result<Storage::Opened> Storage::Open(const Context& ctx, store::Store& store, const store::Segment& row) const {
  auto first = segment::Reader::Open(File(row));
  if (first) return Opened{std::move(*first), row};
  // The file may have moved after the row was read: the stored row knows where.
  if (auto stored = store.Segment(ctx, row.ID); stored && stored->Root != row.Root) {
    if (auto r = segment::Reader::Open(File(*stored))) return Opened{std::move(*r), std::move(*stored)};
  }
  if (auto copies = store.SegmentCopies(ctx, row.ID)) {
    for (const std::string& root : *copies) {
      store::Segment copy = row;
      copy.Root = root;
      if (auto r = segment::Reader::Open(File(copy))) return Opened{std::move(*r), std::move(copy)};
    }
  }
  return Fail(first.error());
}

}  // namespace orvane::storage
