#include "internal/segment/reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>

#include <fmt/format.h>

#include "internal/base/file.hpp"
#include "internal/base/text.hpp"
#include "internal/mp4/box.hpp"
#include "internal/segment/ticks.hpp"

namespace orvane::segment {
namespace {

using mp4::FourCC;
using mp4::FourCCText;
using mp4::LoadU32;
using mp4::LoadU64;

constexpr std::int64_t kMaxBoxBytes = static_cast<std::int64_t>(mp4::kMaxBoxBytes);

std::string Q(std::uint32_t type) { return Quote(FourCCText(type)); }

// A system call's failure, told apart from damage in the file's contents:
// a missing file still wraps ErrNotExist, any other errno wraps ErrUnreadable.
Error AccessError(std::string_view op, const std::string& path, int err) {
  Error e = ErrnoError(op, path, err);
  if (err == ENOENT) return e;
  return WrapAs(ErrUnreadable, e.what());
}

// One child box of a moof or traf body.
struct Child {
  std::uint32_t type;
  std::string_view body;
};

// Walks a body; `fn` gets each child and may fail, which ends the walk. The box
// rules are the fragment parser's (a size of 0 runs to the end of the parent),
// so every fragment that ScanFile counts can also be sought.
template <class Fn>
Status WalkChildren(std::string_view data, Fn&& fn) {
  for (mp4::BoxReader boxes(data); !boxes.Done();) {
    ORVANE_TRY_ASSIGN(mp4::Box box, boxes.Next());
    ORVANE_TRY(fn(Child{box.type, box.body}));
  }
  return {};
}

}  // namespace

Result<std::vector<TrackStart>> ParseMoofHead(std::string_view moof) {
  if (moof.size() < 8) return Fail("truncated box header");
  // The real header length: a moof may use a 64-bit size like any box.
  std::size_t header = 8;
  if (LoadU32(moof.data()) == 1) {
    if (moof.size() < 16) return Fail("truncated box header");
    header = 16;
  }
  std::vector<TrackStart> tracks;
  auto status = WalkChildren(moof.substr(header), [&](const Child& traf) -> Status {
    if (traf.type != FourCC("traf")) return {};
    TrackStart ts;
    std::int64_t samples = 0;
    bool has_default_flags = false;
    std::uint32_t default_flags = 0;
    bool known = false;
    ORVANE_TRY(WalkChildren(traf.body, [&](const Child& c) -> Status {
      // Other children are passed over, whatever their size, as the fragment
      // parser passes them over: a fragment the scan counts must also be found
      // here, or seeking fails inside an indexed recording.
      if (c.type != FourCC("tfdt") && c.type != FourCC("tfhd") && c.type != FourCC("trun")) return {};
      if (c.body.size() < 4) return Fail(fmt::format("short {}", FourCCText(c.type)));
      const auto version = static_cast<std::uint8_t>(c.body[0]);
      const std::uint32_t flags = LoadU32(c.body.data()) & 0xFFFFFF;
      const std::string_view b = c.body.substr(4);
      if (c.type == FourCC("tfdt")) {
        if (version == 1 && b.size() >= 8) ts.base_time = LoadU64(b.data());
        else if (b.size() >= 4) ts.base_time = LoadU32(b.data());
        else return Fail("short tfdt");
      } else if (c.type == FourCC("tfhd")) {
        if (b.size() < 4) return Fail("short tfhd");
        ts.id = static_cast<int>(LoadU32(b.data()));
        if (flags & 0x000020) {
          std::size_t at = 4;
          if (flags & 0x000001) at += 8;
          if (flags & 0x000002) at += 4;
          if (flags & 0x000008) at += 4;
          if (flags & 0x000010) at += 4;
          if (b.size() < at + 4) return Fail("short tfhd");
          has_default_flags = true;
          default_flags = LoadU32(b.data() + at);
        }
      } else if (c.type == FourCC("trun")) {
        if (b.size() < 4) return Fail("short trun");
        const std::uint32_t count = LoadU32(b.data());
        samples += count;
        if (!known && count > 0) {
          std::size_t at = 4;
          if (flags & 0x000001) at += 4;
          bool have = false;
          if (flags & 0x000004) {
            have = true;
          } else if (flags & 0x000400) {
            if (flags & 0x000100) at += 4;
            if (flags & 0x000200) at += 4;
            have = true;
          }
          if (have) {
            if (b.size() < at + 4) return Fail("short trun");
            ts.first_sync = (LoadU32(b.data() + at) & 0x00010000) == 0;
            known = true;
          }
        }
      }
      return {};
    }));
    if (!known) ts.first_sync = samples > 0 && !(has_default_flags && (default_flags & 0x00010000));
    ts.samples = static_cast<int>(std::min<std::int64_t>(samples, INT_MAX));
    tracks.push_back(ts);
    return {};
  });
  if (!status) return std::unexpected(status.error());
  return tracks;
}

Reader::~Reader() {
  if (fd_ >= 0) ::close(fd_);
}

Status Reader::ReadAt(std::int64_t offset, std::string& out, std::size_t n) const {
  out.resize(n);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd_, out.data() + got, n - got, offset + static_cast<std::int64_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(AccessError("read", path_, errno));
    }
    if (r == 0) return Fail(ErrIncompleteFragment);
    got += static_cast<std::size_t>(r);
  }
  return {};
}

Result<std::int64_t> Reader::FileSize() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Fail(AccessError("stat", path_, errno));
  return static_cast<std::int64_t>(st.st_size);
}

Result<Reader::BoxHead> Reader::ReadBoxHead(std::int64_t offset) const {
  std::string b;
  ORVANE_TRY(ReadAt(offset, b, 8));
  BoxHead h;
  std::uint64_t size = LoadU32(b.data());
  h.type = LoadU32(b.data() + 4);
  if (size == 0) return Fail(fmt::format("box {} without size", Q(h.type)));
  if (size == 1) {
    ORVANE_TRY(ReadAt(offset + 8, b, 8));
    size = LoadU64(b.data());
    h.header_bytes = 16;
  }
  if (size < static_cast<std::uint64_t>(h.header_bytes) || size > static_cast<std::uint64_t>(kMaxBoxBytes))
    return Fail(fmt::format("box {} has invalid size {}", Q(h.type), size));
  h.size = static_cast<std::int64_t>(size);
  return h;
}

Result<std::unique_ptr<Reader>> Reader::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(AccessError("open", path, errno));
  std::unique_ptr<Reader> r(new Reader(fd, path));
  auto fail = [&](const Error& e) { return Fail(e, path); };
  std::int64_t offset = 0;
  for (;;) {
    auto h = r->ReadBoxHead(offset);
    if (!h) return fail(h.error());
    if (h->type == FourCC("moov")) {
      const std::int64_t end = offset + h->size;
      // The whole header is read at once; ftyp boxes before it count too.
      if (end > kMaxBoxBytes) return fail(NewError(fmt::format("header of {} bytes", end)));
      std::string header;
      if (auto s = r->ReadAt(0, header, static_cast<std::size_t>(end)); !s) return fail(s.error());
      auto init = mp4::ParseInit(header);
      if (!init) return fail(init.error());
      r->init_ = std::move(*init);
      r->data_start_ = end;
      return r;
    }
    if (h->type != FourCC("ftyp"))
      return fail(NewError(fmt::format("unexpected box {} before moov", Q(h->type))));
    offset += h->size;
    // Any number of ftyp boxes may come first, but not more than a header's worth.
    if (offset > kMaxBoxBytes) return fail(NewError(fmt::format("header of over {} bytes", kMaxBoxBytes)));
  }
}

Result<std::pair<Reader::BoxHead, Reader::BoxHead>> Reader::FragmentBoxes(std::int64_t offset) const {
  auto moof = ReadBoxHead(offset);
  if (!moof) {
    if (!Is(moof.error(), ErrIncompleteFragment)) return std::unexpected(moof.error());
    auto size = FileSize();
    if (!size) return std::unexpected(size.error());
    return Fail(offset >= *size ? ErrEndOfFile : ErrIncompleteFragment);
  }
  if (moof->type != FourCC("moof")) return Fail(fmt::format("unexpected box {} at {}", Q(moof->type), offset));
  auto mdat = ReadBoxHead(offset + moof->size);
  if (!mdat) return std::unexpected(mdat.error());
  if (mdat->type != FourCC("mdat")) return Fail(fmt::format("unexpected box {} after moof", Q(mdat->type)));
  return std::pair{*moof, *mdat};
}

Result<Fragment> Reader::ReadFragment(std::int64_t offset) const {
  auto boxes = FragmentBoxes(offset);
  if (!boxes) return std::unexpected(boxes.error());
  const std::int64_t size = boxes->first.size + boxes->second.size;
  std::string bytes;
  ORVANE_TRY(ReadAt(offset, bytes, static_cast<std::size_t>(size)));
  auto parts = mp4::ParseParts(bytes, static_cast<std::uint64_t>(offset));
  if (!parts) return Fail(parts.error(), fmt::format("parse fragment at {}", offset));
  if (parts->size() != 1) return Fail(fmt::format("fragment at {} has {} parts", offset, parts->size()));
  return Fragment{.offset = offset, .size = size, .part = std::move(parts->front())};
}

Result<FragmentHead> Reader::ReadFragmentHead(std::int64_t offset) const {
  auto boxes = FragmentBoxes(offset);
  if (!boxes) return std::unexpected(boxes.error());
  const std::int64_t size = boxes->first.size + boxes->second.size;
  auto file_size = FileSize();
  if (!file_size) return std::unexpected(file_size.error());
  if (*file_size < offset + size) return Fail(ErrIncompleteFragment);
  std::string moof;
  ORVANE_TRY(ReadAt(offset, moof, static_cast<std::size_t>(boxes->first.size)));
  auto tracks = ParseMoofHead(moof);
  if (!tracks) return Fail(tracks.error(), fmt::format("parse fragment at {}", offset));
  return FragmentHead{.offset = offset, .size = size, .tracks = std::move(*tracks)};
}

std::uint32_t Reader::TimeScale(std::uint32_t track_id) const {
  for (const auto& t : init_.tracks)
    if (t.id == track_id) return t.time_scale;
  return 90000;
}

Status Reader::Close() {
  if (fd_ < 0) return {};
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return Fail(ErrnoError("close", path_, errno));
  return {};
}

Result<std::pair<std::unique_ptr<Reader>, Scan>> ScanFile(const std::string& path) {
  auto reader = Reader::Open(path);
  if (!reader) return std::unexpected(reader.error());
  Scan scan;
  scan.valid_size = (*reader)->DataStart();
  std::int64_t offset = scan.valid_size;
  for (;;) {
    auto frag = (*reader)->ReadFragment(offset);
    if (!frag) {
      if (!Is(frag.error(), ErrEndOfFile)) scan.truncated = true;
      break;
    }
    // Decode times past what a Duration holds (about 292 years) are damage, not a
    // recording: the walk ends there as at any other fragment that cannot be read.
    constexpr std::uint64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
    Duration longest = scan.duration;
    bool damaged = false;
    for (const auto& t : frag->part.tracks) {
      std::uint64_t end = t.base_time;
      for (const auto& s : t.samples) end += s.duration;
      const std::uint32_t scale = (*reader)->TimeScale(t.id);
      if (scale != 0 && end / scale >= kMaxSeconds) {
        damaged = true;
        break;
      }
      longest = std::max(longest, TicksToDuration(static_cast<std::int64_t>(end), scale));
    }
    if (damaged) {
      scan.truncated = true;
      break;
    }
    scan.fragments++;
    scan.duration = longest;
    offset += frag->size;
    scan.valid_size = offset;
  }
  return std::pair{std::move(*reader), scan};
}

}  // namespace orvane::segment
