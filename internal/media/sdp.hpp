// Session descriptions (SDP, RFC 4566) as RTSP uses them: parsed from a
// camera's DESCRIBE answer, rendered for our own RTSPS server.
//
//   auto s = ParseSdp(body);            // ErrMalformed for broken m= or rtpmap lines
//   for (const Media& m : s->medias)
//     for (const Format& f : m.formats) ... CodecName(f) ...
//   std::string text = session.Render();
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/media/format.hpp"

namespace orvane::media {

using SdpAttributes = std::vector<std::pair<std::string, std::string>>;  // name, value ("" for a flag)

struct Media {
  std::string type = "video";       // "video", "audio", "application", ...
  int port = 0;
  std::string protocol = "RTP/AVP";
  std::string control;              // a=control, as written (may be relative to the base URL)
  std::string direction;            // "sendonly", "recvonly", "sendrecv", "inactive" or empty
  std::vector<Format> formats;      // in the order of the m= line
  SdpAttributes attributes;         // every other a= line, in order
  std::vector<std::string> lines;   // other lines of the media (c=, b=, i=, k=), as written
};

// A plain value; Render is the only thing that reads it as a whole.
struct Session {
  std::string origin = "- 0 0 IN IP4 127.0.0.1";
  std::string name = "Stream";         // s=
  std::string connection = "IN IP4 0.0.0.0";  // session-level c=, empty when absent
  std::string control;                 // session-level a=control
  SdpAttributes attributes;            // other session-level a= lines
  std::vector<std::string> lines;      // other session-level lines (i=, u=, e=, b=, z=, ...), as written
  std::vector<Media> medias;

  // The description as CRLF lines: v, o, s, session lines, c, t, attributes,
  // then each media with its control, rtpmap and fmtp lines.
  std::string Render() const;
};

// Parses a description (borrowed for the call). Lenient where cameras are
// sloppy (LF line ends, blank or unknown lines, fmtp for an unlisted payload
// type); ErrMalformed quoting the line for an m= or rtpmap line that cannot be
// read, or a text without any SDP line.
[[nodiscard]] Result<Session> ParseSdp(std::string_view text);

}  // namespace orvane::media
