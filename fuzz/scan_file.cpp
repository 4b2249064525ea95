// A whole segment file as re-indexing and recovery meet it: ScanFile, then
// every fragment read again from the start of the data as playback does.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/segment/reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane;
  // A memory file, so no disk is touched; its /proc path is an ordinary path to open.
  static const int fd = [] {
    const int f = memfd_create("segment", 0);
    if (f < 0) std::abort();
    return f;
  }();
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  auto scanned = segment::ScanFile(path);
  if (!scanned) return 0;
  auto& [reader, scan] = *scanned;
  if (scan.valid_size < reader->DataStart() || scan.valid_size > static_cast<std::int64_t>(size)) std::abort();
  std::int64_t offset = reader->DataStart();
  for (int i = 0; i < scan.fragments; ++i) {
    auto head = reader->ReadFragmentHead(offset);
    auto frag = reader->ReadFragment(offset);
    if (!frag || !head || head->size != frag->size || frag->size <= 0) std::abort();  // the scan said it was whole
    for (const auto& t : frag->part.tracks) (void)reader->TimeScale(t.id);
    offset += frag->size;
  }
  (void)reader->Close();
  return 0;
}
