// Reads segment files, also while their writer still appends to them: every
// read is positional, and what is whole is decided by box sizes and the
// current file size alone. Each Reader owns its file handle; a Reader may be
// used by one task at a time, many Readers may read one file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/time.hpp"
#include "internal/mp4/init.hpp"
#include "internal/mp4/part.hpp"

namespace orvane::segment {

// The bytes at an offset end before a whole box or fragment: the normal state
// of the tail of a file still being written. Readers stop there; it is not damage.
inline const Error ErrIncompleteFragment = NewError("incomplete fragment");
// No fragment begins at the offset: the file ends there.
inline const Error ErrEndOfFile = NewError("EOF");
// The file could not be read (permission, I/O error): nothing is known about
// its contents, unlike a failure that names damage in them. A missing file
// wraps ErrNotExist instead.
inline const Error ErrUnreadable = NewError("segment file cannot be read");

struct Fragment {
  std::int64_t offset = 0;  // of its moof
  std::int64_t size = 0;    // moof and mdat together
  mp4::Part part;
};

struct TrackStart {
  int id = 0;
  std::uint64_t base_time = 0;  // tfdt, 0 without one
  int samples = 0;
  bool first_sync = false;
};

struct FragmentHead {
  std::int64_t offset = 0;
  std::int64_t size = 0;
  std::vector<TrackStart> tracks;  // in traf order
};

struct Scan {
  int fragments = 0;                // whole fragments
  Duration duration{0};             // latest end of any track, from decode time 0
  std::int64_t valid_size = 0;      // just after the last whole fragment
  bool truncated = false;           // stopped at something other than the end of the file
};

class Reader {
 public:
  // Opens the file and reads its header. Errors read "<path>: <cause>".
  [[nodiscard]] static Result<std::unique_ptr<Reader>> Open(const std::string& path);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  const mp4::Init& Init() const { return init_; }
  std::int64_t DataStart() const { return data_start_; }

  // The moof and mdat at `offset`. ErrEndOfFile when the file ends there,
  // ErrIncompleteFragment when it ends inside the fragment.
  [[nodiscard]] Result<Fragment> ReadFragment(std::int64_t offset) const;
  // Only the moof at `offset`, for seeking; a fragment whose samples are not
  // all on disk yet gives ErrIncompleteFragment.
  [[nodiscard]] Result<FragmentHead> ReadFragmentHead(std::int64_t offset) const;
  // The time scale of a track of the header; 90000 for a track it lacks.
  std::uint32_t TimeScale(std::uint32_t track_id) const;
  [[nodiscard]] Status Close();

 private:
  Reader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  struct BoxHead {
    std::uint32_t type = 0;
    std::int64_t size = 0;
    int header_bytes = 8;
  };
  Result<BoxHead> ReadBoxHead(std::int64_t offset) const;
  // Reads exactly n bytes at `offset`; a short read is ErrIncompleteFragment.
  Status ReadAt(std::int64_t offset, std::string& out, std::size_t n) const;
  Result<std::int64_t> FileSize() const;
  // Steps 1-3 shared by ReadFragment and ReadFragmentHead.
  Result<std::pair<BoxHead, BoxHead>> FragmentBoxes(std::int64_t offset) const;

  int fd_ = -1;
  std::string path_;
  mp4::Init init_;
  std::int64_t data_start_ = 0;
};

// The moof parser used for seeking: the timing head of every traf. `moof` is
// the whole box, header included.
[[nodiscard]] Result<std::vector<TrackStart>> ParseMoofHead(std::string_view moof);

// Opens the file and walks every fragment. Only a failure of Open is an
// error; a fragment that cannot be read ends the walk with `truncated` set.
// The Reader is returned open.
[[nodiscard]] Result<std::pair<std::unique_ptr<Reader>, Scan>> ScanFile(const std::string& path);

}  // namespace orvane::segment
