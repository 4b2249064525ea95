// Writes one segment file: a fragmented MP4 header for the given tracks, then
// one fragment (moof + mdat) per Flush. Each track keeps its newest sample
// back until the next one gives its duration.
//
// Crash safety: the file on disk always ends at a fragment boundary except
// while a write is in progress. A write that fails part-way is cut back off
// the file; if even that fails the writer turns broken: it writes nothing
// more, and its owner must leave the segment incomplete so that recovery
// cuts the file at its last whole fragment.
//
// Owned and called by one task (the recorder); not thread-safe. Blocks on
// disk I/O in Create, Flush and Close.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/mp4/init.hpp"
#include "internal/mp4/part.hpp"

struct iovec;

namespace orvane::segment {

// Track ID, time scale and codec of one track of the header. Track 1 is the
// video track (time scale 90000); track 2, when present, the audio track.
using TrackSettings = mp4::InitTrack;

// Returned by Flush and Close once a torn write could not be cut back.
inline const Error ErrWriterBroken = NewError("segment file has a torn fragment");

class Writer {
 public:
  // Creates the parent folders (0750) and the file (0640, exclusively: an
  // existing file fails with an error that wraps ErrExist), and writes the
  // header. On failure no file is left behind.
  [[nodiscard]] static Result<std::unique_ptr<Writer>> Create(const std::string& path,
                                                              std::vector<TrackSettings> tracks);
  ~Writer();  // closes the file if Close was not called; writes nothing
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Adds one sample to the track at `index` (0-based, into the tracks given to
  // Create; it must name one). `t` is the decode time in ticks of that
  // track's scale; decode times of a track are made strictly increasing.
  // The payload is kept until the fragment is written.
  void WriteSample(std::size_t index, std::int64_t t, std::int32_t composition_offset, mp4::Bytes payload, bool key);

  // When the track's pending sample starts before `t`, makes Close end it at
  // `t` (at most 2^31 ticks later).
  void EndTrackAt(std::size_t index, std::int64_t t);

  // Writes one fragment of every sample whose duration is known; nothing when
  // there is none (no sequence number is used then).
  [[nodiscard]] Status Flush();

  // Ends every pending sample, writes the last fragment, syncs and closes the
  // file; the first failure of the three is returned.
  [[nodiscard]] Status Close();
  // Forgets every sample not yet written, so that Close ends the file at
  // its last whole fragment: after a failed Flush the samples kept back
  // would follow a hole of the lost fragment's length.
  void DropUnwritten();

  // The time waiting for the next fragment on the first track.
  orvane::Duration Buffered() const;
  // The latest end of any track's samples with a known duration.
  orvane::Duration Duration() const;
  // Whole fragments in the file.
  std::uint32_t Fragments() const { return seq_; }
  // Bytes in the file, up to the end of the last whole fragment.
  std::int64_t Size() const { return size_; }
  // A torn fragment is on disk: the segment must not be marked complete.
  bool Broken() const { return broken_; }
  // Close synced and closed the file: what it wrote is on the disk.
  bool Synced() const { return synced_; }

 private:
  struct Track {
    TrackSettings init;
    std::optional<mp4::Sample> pending;
    std::int64_t pending_at = 0;
    std::int64_t frag_start = 0;
    std::vector<mp4::Sample> samples;  // durations known, waiting for the next fragment
    std::int64_t end = 0;
    std::uint32_t last_dur = 0;
    bool started = false;
  };
  Writer(int fd, std::string path, std::vector<Track> tracks);
  // Writes buf_ and then the payloads at the end of the last whole fragment.
  Status WriteOut(const mp4::Part* part);

  int fd_ = -1;
  std::string path_;
  std::vector<Track> tracks_;
  std::uint32_t seq_ = 0;
  std::int64_t size_ = 0;
  std::string buf_;          // box bytes of the next write; keeps its capacity
  std::vector<iovec> iov_;   // the pieces of the next write; keeps its capacity
  bool broken_ = false;
  bool synced_ = false;
};

}  // namespace orvane::segment
