// Answers of the camera, status, recordings and playback endpoints for the
// browser tests of the views, served to the page by playwright's routing:
// recordings are real fragmented MP4 made by ffmpeg, so the page's player
// really plays them. Every other API request goes to the running service.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";

function ffmpeg(args, cwd) {
  execFileSync("ffmpeg", ["-v", "error", "-y", ...args], { cwd, stdio: ["ignore", "ignore", "inherit"] });
}

// Six seconds of H.264 (and AAC unless `audio` is false) as HLS fMP4 parts of 2 s;
// H.265 instead with `hevc`, which this Chromium cannot play.
function segments(dir, audio, hevc = false) {
  const input = ["-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25"];
  if (audio) input.push("-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000");
  const video = hevc ? ["-c:v", "libx265", "-tag:v", "hvc1", "-x265-params", "log-level=error"] : ["-c:v", "libx264"];
  ffmpeg([...input, "-t", "6", ...video, "-bf", "0", "-g", "25", "-pix_fmt", "yuv420p",
    ...(audio ? ["-c:a", "aac", "-ac", "1"] : ["-an"]),
    "-f", "hls", "-hls_time", "2", "-hls_segment_type", "fmp4", "-hls_playlist_type", "vod",
    "-hls_fmp4_init_filename", "init.mp4", "-hls_segment_filename", "seg%d.m4s", "index.m3u8"], dir);
  const lengths = [...readFileSync(path.join(dir, "index.m3u8"), "utf8").matchAll(/#EXTINF:([\d.]+),/g)].map((m) => Number(m[1]));
  return {
    init: readFileSync(path.join(dir, "init.mp4")),
    parts: lengths.map((len, i) => ({ len, data: readFileSync(path.join(dir, "seg" + i + ".m4s")) })),
  };
}

export function makeMedia() {
  const root = mkdtempSync(path.join(tmpdir(), "orvane-web-media-"));
  const withAudio = path.join(root, "a"), silent = path.join(root, "v"), h265 = path.join(root, "h");
  for (const d of [withAudio, silent, h265]) execFileSync("mkdir", ["-p", d]);
  const media = { root, sound: segments(withAudio, true), silent: segments(silent, false), hevc: segments(h265, false, true) };
  ffmpeg(["-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-t", "4", "-c:v", "libx264", "-pix_fmt", "yuv420p",
    "-movflags", "+frag_keyframe+empty_moov", "export.mp4"], root);
  ffmpeg(["-f", "lavfi", "-i", "testsrc2=size=240x135", "-frames:v", "1", "snap.jpg"], root);
  media.export = readFileSync(path.join(root, "export.mp4"));
  media.snapshot = readFileSync(path.join(root, "snap.jpg"));
  return media;
}

const iso = (ms) => new Date(ms).toISOString();

// The fixture day: recordings start 20 minutes before `now` (but that day).
export function scene(now = Date.now()) {
  const midnight = new Date(now);
  midnight.setHours(0, 0, 0, 0);
  const recStart = Math.max(midnight.getTime() + 60000, now - 20 * 60000);
  const recEnd = recStart + 6000;
  const cam = (id, name, extra) => Object.assign({
    id, name, enabled: true, main_url: "rtsp://192.0.2.10/" + id, sub_url: "", streams: ["main"], vendor: "onvif",
    model: "", firmware: "", lens_of: "", record_main: true, record_sub: false, recording_paused: false, has_password: false,
  }, extra);
  const streaming = (stream, recorder, extra) => Object.assign({
    stream, state: "streaming", on_demand: false, viewers: 0, since: iso(now - 3600000), codecs: ["h264", "aac"],
    recorder, bytes_received: 123456789, packets_lost: 0,
  }, extra);
  const status = [
    { id: "front", enabled: true, events: { state: "watching", via: "onvif", active: ["person"] }, streams: [
      streaming("main", { recording: true, segment_start: iso(now - 30000), codecs: ["h264", "aac"], recorded_percent: 98.5,
        frames_skipped: 3, video: { width: 320, height: 240, fps: 25, bitrate: 512000 },
        last_error: "packet loss", last_error_at: iso(now - 60000) }, { packets_lost: 2 }),
      streaming("sub", { recording: false }, { state: "idle", on_demand: true, codecs: [] }),
    ] },
    { id: "yard", enabled: true, streams: [
      streaming("main", { recording: false, video: { width: 1920, height: 1080, fps: 2.5, bitrate: 2400000 } }, { on_demand: true, viewers: 1 }),
    ] },
    { id: "porch", enabled: true, events: { state: "error", via: "baichuan", error: "login refused" }, streams: [
      streaming("main", { recording: false, last_error: "no space left on device", last_error_at: iso(now - 5000) },
        { state: "error", last_error: "connection refused" }),
    ] },
    { id: "garage", enabled: false, streams: [] },
    // Recorded today, but not playable in this browser: H.265, and MJPEG.
    // (As the service names them: the stream its tracks, the recorder the kinds it writes.)
    { id: "drive", enabled: true, streams: [streaming("main", { recording: true, codecs: "h265" }, { codecs: ["H265"] })] },
    { id: "shed", enabled: true, streams: [streaming("main", { recording: true, codecs: "mjpeg" }, { codecs: ["M-JPEG"] })] },
  ];
  const cameras = [
    cam("front", "<img src=x onerror=alert(1)>", { sub_url: "rtsp://192.0.2.10/front-sub", streams: ["main", "sub"] }),
    cam("yard", "Yard", { record_main: false }),
    cam("porch", "Porch", { model: "P1" }),
    cam("garage", "Garage", { enabled: false }),
    cam("drive", "Drive"),
    cam("shed", "Shed", { vendor: "" }),  // its controls were never found
  ].map((c) => Object.assign(c, { status: status.find((s) => s.id === c.id) }));
  const events = {
    front: [
      { id: 1, kind: "motion", start: iso(recStart + 500), end: iso(recStart + 1500), snapshot: false },
      { id: 2, kind: "person", start: iso(recStart + 3000), end: iso(recStart + 5000), snapshot: true },
      { id: 3, kind: "face", start: iso(recStart + 3500), end: null, snapshot: false },
    ],
  };
  const points = [];
  for (let i = 59; i >= 0; i--) {
    points.push({ t: iso(now - i * 60000), cpu: 20 + (i % 7), nvr_cpu: 3 + (i % 3), memory: 41.5, rx_bps: 250000 + i * 1000, tx_bps: 90000, temp_c: 48 + (i % 4) });
  }
  return {
    now, midnight: midnight.getTime(), recStart, recEnd, cameras, events,
    status: {
      version: "x", uptime_seconds: 3725, cameras: status,
      storage: { segments: 12, bytes: 123456789, oldest: iso(recStart), newest: iso(recEnd), recordings_dir: "/srv/orvane/recordings",
        default_dir: "/srv/orvane/recordings", available: true, disk_total_bytes: 500e9, disk_free_bytes: 321e9, bytes_per_day: 2.5e9, kept_days: 14.2 },
      clients: [
        { username: "admin", device: "phone", address: "127.0.0.1:50123", kind: "live", camera: "front", stream: "main", since: iso(now - 7200000) },
        { username: "admin", address: "127.0.0.1:50124", kind: "playback", camera: "front", stream: "main", since: iso(now - 20000), playing: true, position: iso(recStart), speed: 2 },
      ],
      update_available: "2027.1.1",
    },
    stats: { interval_seconds: 60, cpus: 8, points },
    power: { reboot_required: true, reboot_reasons: ["kernel"] },
    locations: [{ id: 0, path: "/srv/orvane/recordings", role: "record", enabled: true }],
  };
}

// The cameras that recorded today (their main stream, the same six seconds).
const RECORDED = ["front", "drive", "shed"];

// Routes the page's API requests of the views to the scene; returns the log of
// what the page asked for.
export async function serve(context, s, media) {
  const log = [];
  const json = (route, body, status = 200) => route.fulfill({ status, contentType: "application/json; charset=utf-8", body: JSON.stringify(body) });
  await context.route(/\/api\/v1\/(status|cameras|system|disks|storage)(\/|\?|$)/, async (route) => {
    const req = route.request();
    const url = new URL(req.url());
    const p = url.pathname.replace("/api/v1", "");
    log.push({ method: req.method(), path: p, query: url.search, at: Date.now() });
    let m;
    if (p === "/status") return json(route, s.status);
    if (p === "/cameras") return json(route, s.cameras);
    if (p === "/system/stats") return json(route, s.stats);
    if (p === "/system/power") return json(route, s.power);
    if (p === "/disks") return json(route, { can_format: false, disks: [] });
    if (p === "/storage/locations") return json(route, s.locations);
    if ((m = /^\/cameras\/([^/]+)$/.exec(p)) && req.method() === "GET") return json(route, s.cameras.find((c) => c.id === m[1]));
    if ((m = /^\/cameras\/([^/]+)\/controls\/streams$/.exec(p))) return json(route, []);
    if ((m = /^\/cameras\/([^/]+)\/device$/.exec(p))) {
      await new Promise((r) => setTimeout(r, 300));
      log.push({ method: "done", path: p, at: Date.now() });
      return json(route, { model: "Model " + m[1], firmware: "fw-" + m[1] });
    }
    if ((m = /^\/cameras\/([^/]+)\/recording$/.exec(p)) && req.method() === "POST") return route.fulfill({ status: 204 });
    if ((m = /^\/cameras\/([^/]+)\/recordings$/.exec(p))) {
      const stream = url.searchParams.get("stream");
      const spans = RECORDED.includes(m[1]) && stream === "main" ? [{ start: new Date(s.recStart).toISOString(), end: new Date(s.recEnd).toISOString() }] : [];
      return json(route, { camera: m[1], stream, from: url.searchParams.get("from"), to: url.searchParams.get("to"), spans });
    }
    if ((m = /^\/cameras\/([^/]+)\/events$/.exec(p))) {
      return json(route, { camera: m[1], from: url.searchParams.get("from"), to: url.searchParams.get("to"), events: s.events[m[1]] || [] });
    }
    if ((m = /^\/cameras\/([^/]+)\/events\/(\d+)\/snapshot$/.exec(p))) return route.fulfill({ status: 200, contentType: "image/jpeg", body: media.snapshot });
    if (/^\/cameras\/shed\/hls\//.test(p)) return json(route, { error: "MJPEG recordings can't be played in a browser" }, 415);
    const pick = (cam) => (cam === "drive" ? media.hevc : url.searchParams.get("audio") === "0" ? media.silent : media.sound);
    if ((m = /^\/cameras\/(front|drive)\/hls\/main\/index\.m3u8$/.exec(p))) {
      const set = pick(m[1]);
      const suffix = url.searchParams.get("audio") === "0" ? "audio=0" : "";
      let text = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-INDEPENDENT-SEGMENTS\n#EXT-X-TARGETDURATION:" +
        Math.ceil(Math.max(...set.parts.map((x) => x.len))) + "\n#EXT-X-PLAYLIST-TYPE:VOD\n";
      let t = 0;
      set.parts.forEach((part, i) => {
        text += `#EXT-X-MAP:URI="${i}/init.mp4${suffix ? "?" + suffix : ""}"\n`;
        text += `#EXT-X-PROGRAM-DATE-TIME:${new Date(s.recStart + t).toISOString()}\n`;
        text += `#EXTINF:${part.len.toFixed(3)},\n${i}/media.m4s?t=${t}${suffix ? "&" + suffix : ""}\n`;
        t += Math.trunc(part.len * 1000);
      });
      text += "#EXT-X-ENDLIST\n";
      return route.fulfill({ status: 200, contentType: "application/vnd.apple.mpegurl", body: text });
    }
    if ((m = /^\/cameras\/(front|drive)\/hls\/main\/(\d+)\/(init\.mp4|media\.m4s)$/.exec(p))) {
      const set = pick(m[1]);
      const body = m[3] === "init.mp4" ? set.init : set.parts[Number(m[2])].data;
      return route.fulfill({ status: 200, contentType: m[3] === "init.mp4" ? "video/mp4" : "video/iso.segment", body });
    }
    if ((m = /^\/cameras\/([^/]+)\/export$/.exec(p))) {
      return route.fulfill({ status: 200, contentType: "video/mp4", body: media.export,
        headers: { "Content-Disposition": `attachment; filename="${m[1]}.mp4"` } });
    }
    return json(route, { error: "no such endpoint" }, 404);
  });
  return log;
}
