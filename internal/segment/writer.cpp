/*
 * Collects samples per track and appends them to a file as numbered fragments. A sample first
 * waits as its track's pending one; the next sample or Close gives it a duration and moves it to
 * the list that Flush turns into a fragment. Create and Flush both write through WriteOut, which
 * starts at size_ and advances it only when every byte was written. So size_ marks the end of the
 * last whole fragment, and a failed write is cut back to it.
 */
#include "internal/segment/writer.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>

#include <fmt/format.h>

#include "internal/base/file.hpp"
#include "internal/base/path.hpp"
#include "internal/mp4/box.hpp"
#include "internal/segment/ticks.hpp"

namespace orvane::segment {
namespace {

// Longest duration given to a sample; it fits the 32-bit field and is about 6.6 hours at a scale
// of 90000.
constexpr std::int64_t kMaxSampleTicks = std::int64_t(1) << 31;

}  // namespace

Writer::Writer(int fd, std::string path, std::vector<Track> tracks)
    : fd_(fd), path_(std::move(path)), tracks_(std::move(tracks)) {}

Writer::~Writer() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<Writer>> Writer::Create(const std::string& path, std::vector<TrackSettings> settings) {
  ORVANE_TRY(MkdirAll(path::Dir(path), 0750));
  // O_EXCL means the file is new, so the unlink in discard below can only remove what this call
  // made.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  std::vector<Track> tracks;
  tracks.reserve(settings.size());
  mp4::Init init;
  for (auto& s : settings) {
    // Copied before the move below empties s.
    init.tracks.push_back(s);
    Track t;
    t.init = std::move(s);
    tracks.push_back(std::move(t));
  }
  std::unique_ptr<Writer> w(new Writer(fd, path, std::move(tracks)));
  auto discard = [&] {
    ::close(w->fd_);
    // Keeps the destructor from closing the same descriptor number a second time.
    w->fd_ = -1;
    ::unlink(path.c_str());
  };
  if (auto s = mp4::MarshalInit(init, w->buf_); !s) {
    discard();
    return Fail(s.error(), "marshal init");
  }
  // Without a part only the header goes out, and size_ then stands where the first fragment
  // begins.
  if (auto s = w->WriteOut(nullptr); !s) {
    discard();
    return std::unexpected(s.error());
  }
  return w;
}

void Writer::WriteSample(std::size_t index, std::int64_t t, std::int32_t composition_offset, mp4::Bytes payload,
                         bool key) {
  assert(index < tracks_.size());
  Track& tr = tracks_[index];
  mp4::Sample sample{.duration = 0, .composition_offset = composition_offset, .non_sync = !key,
                     .payload = std::move(payload)};
  // A first sample keeps its time, even 0. Later ones must pass pending_at: after 0 and 3000, a
  // sample at 100 is moved to 3001, and the one at 3000 lasts 1 tick.
  if (tr.started && t <= tr.pending_at) t = tr.pending_at + 1;
  if (tr.pending) {
    const std::int64_t dur = std::clamp<std::int64_t>(t - tr.pending_at, 1, kMaxSampleTicks);
    tr.pending->duration = static_cast<std::uint32_t>(dur);
    tr.last_dur = static_cast<std::uint32_t>(dur);
    // The first sample in the list sets the base time of the whole fragment.
    if (tr.samples.empty()) tr.frag_start = tr.pending_at;
    tr.samples.push_back(std::move(*tr.pending));
    tr.end = tr.pending_at + dur;
  }
  tr.pending = std::move(sample);
  tr.pending_at = t;
  tr.started = true;
}

// Only changes last_dur, which Close gives to the pending sample. A later WriteSample on the track
// replaces it, so this call belongs after the track's last sample.
void Writer::EndTrackAt(std::size_t index, std::int64_t t) {
  assert(index < tracks_.size());
  Track& tr = tracks_[index];
  if (!tr.pending || t <= tr.pending_at) return;
  tr.last_dur = static_cast<std::uint32_t>(std::min(t - tr.pending_at, kMaxSampleTicks));
}

// Lends the samples to the part and takes them back afterwards: whole if the fragment could not be
// built, emptied once a write was tried.
Status Writer::Flush() {
  if (broken_) return Fail(ErrWriterBroken, path_);
  if (fd_ < 0) return Fail(fmt::format("write {}: file is closed", path_));
  mp4::Part part{.sequence_number = seq_ + 1, .tracks = {}};
  for (auto& tr : tracks_) {
    if (tr.samples.empty()) continue;
    part.tracks.push_back(mp4::PartTrack{.id = tr.init.id, .base_time = static_cast<std::uint64_t>(tr.frag_start),
                                         .samples = std::move(tr.samples)});
    tr.samples.clear();
  }
  if (part.tracks.empty()) return {};
  buf_.clear();
  // The result is the payload size; the mdat box adds 8 header bytes, which count toward the
  // limit.
  auto payload = mp4::MarshalPartHeader(part, buf_);
  // Readers refuse boxes over 256 MiB; a fragment they cannot read is never written.
  if (payload && *payload + 8 > mp4::kMaxBoxBytes)
    payload = Fail(fmt::format("mdat of {} bytes is over the {} a reader accepts", *payload, mp4::kMaxBoxBytes));
  if (!payload) {
    // Give the samples back: they go out with the next fragment, or at Close.
    std::size_t k = 0;
    // part.tracks keeps the order of tracks_ but leaves out tracks without samples, so k moves on
    // only when the ids match.
    for (auto& tr : tracks_)
      if (k < part.tracks.size() && part.tracks[k].id == tr.init.id) tr.samples = std::move(part.tracks[k++].samples);
    buf_.clear();
    return Fail(payload.error(), "marshal fragment");
  }
  // The samples go whatever the write does: a fragment that did not reach the
  // disk is not retried, its sequence number is only used once it did.
  Status written = WriteOut(&part);
  std::size_t k = 0;
  for (auto& tr : tracks_) {
    if (k < part.tracks.size() && part.tracks[k].id == tr.init.id) {
      tr.samples = std::move(part.tracks[k++].samples);
      tr.samples.clear();  // frees the payloads, keeps the list's capacity for the next fragment
    }
  }
  if (!written) return written;
  seq_++;
  return {};
}

// Repeats the write until all pieces are out, since one call may write only some of them. The
// offset is passed each time, so the descriptor's own position plays no part.
Status Writer::WriteOut(const mp4::Part* part) {
  // One gathered write: box bytes from buf_, payloads straight from the samples.
  std::vector<iovec>& iov = iov_;
  iov.clear();
  iov.push_back({buf_.data(), buf_.size()});
  if (part)
    for (const auto& t : part->tracks)
      for (const auto& s : t.samples)
        if (!s.payload.empty()) iov.push_back({const_cast<std::uint8_t*>(s.payload.data()), s.payload.size()});
  std::size_t first = 0;
  std::int64_t at = size_;
  int err = 0;
  while (first < iov.size()) {
    // The system takes at most IOV_MAX pieces per call; the rest go in the next round.
    const int count = static_cast<int>(std::min<std::size_t>(iov.size() - first, IOV_MAX));
    const ssize_t n = ::pwritev(fd_, iov.data() + first, count, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    // No progress without an error would loop forever, so it counts as an I/O error.
    if (n == 0) {
      err = EIO;
      break;
    }
    at += n;
    // Skips the pieces written in full and shortens the one cut in the middle: with pieces of 100
    // and 50 bytes and 120 written, the second goes on at byte 20 with 30 left.
    auto left = static_cast<std::size_t>(n);
    while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (left > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  buf_.clear();
  if (err == 0) {
    size_ = at;
    return {};
  }
  // Cut the torn bytes off, so the file still ends at its last whole fragment
  // and the next fragment (or Close) does not append after garbage.
  // When even that fails, what the file holds after size_ is unknown.
  if (::ftruncate(fd_, size_) != 0) broken_ = true;
  return Fail(ErrnoError("write", path_, err));
}

Status Writer::Close() {
  if (fd_ < 0) return Fail(fmt::format("close {}: file is closed", path_));
  for (auto& tr : tracks_) {
    if (!tr.pending) continue;
    std::int64_t dur = tr.last_dur;
    // A track that never got a duration uses 1/30 s: 3000 ticks at 90000, 1600 at 48000. The lower
    // bound keeps scales under 30 from giving 0.
    if (dur == 0) dur = std::max<std::int64_t>(1, tr.init.time_scale / 30);
    tr.pending->duration = static_cast<std::uint32_t>(dur);
    if (tr.samples.empty()) tr.frag_start = tr.pending_at;
    tr.samples.push_back(std::move(*tr.pending));
    tr.pending.reset();
    tr.end = tr.pending_at + dur;
  }
  Status first = Flush();
  // Sync and close run even after a failed Flush, so earlier fragments still reach the disk and
  // the descriptor is released.
  bool synced = ::fsync(fd_) == 0;
  if (!synced && first) first = Fail(ErrnoError("sync", path_, errno));
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    synced = false;  // NFS and others report a failed write-back only here
    if (first) first = Fail(ErrnoError("close", path_, errno));
  }
  synced_ = synced;
  return first;
}

// Leaves started and pending_at alone, so decode times on a track keep rising afterwards.
void Writer::DropUnwritten() {
  for (auto& tr : tracks_) {
    tr.pending.reset();
    tr.samples.clear();
  }
}

Duration Writer::Buffered() const {
  // The empty list must be caught here, because end and frag_start still hold the values of the
  // last fragment.
  if (tracks_.empty() || tracks_[0].samples.empty()) return orvane::Duration(0);
  return TicksToDuration(tracks_[0].end - tracks_[0].frag_start, tracks_[0].init.time_scale);
}

Duration Writer::Duration() const {
  // The type needs its namespace here, as the method's own name hides it.
  orvane::Duration longest(0);
  for (const auto& tr : tracks_) longest = std::max(longest, TicksToDuration(tr.end, tr.init.time_scale));
  return longest;
}

}  // namespace orvane::segment
