// The Recordings player: HLS through the player script (loaded at the first
// playback) or the browser's own, on the playlist's wall clock.
import { noteVersion } from "./api.js";
import { hasSub, rtspsURL } from "./cameras.js";
import { copyLine, el } from "./dom.js";
import { fmtTime } from "./format.js";
import { DAY, share, streamsOf } from "./timeline.js";

// ---------------------------------------------------------------- the player

let hlsScript = null;  // the promise of the player script, loaded once per page
function loadHls() {
  if (!hlsScript) {
    hlsScript = new Promise((resolve) => {
      const s = el("script", { src: "/vendor/hls.light.min.js" });
      s.addEventListener("load", () => resolve(window.Hls || null));
      s.addEventListener("error", () => resolve(null));
      document.head.appendChild(s);
    });
  }
  return hlsScript;
}

// Reads the playlist's entries: position on the player's time line (the "t"
// value), wall-clock start and length, all in milliseconds.
function playlistEntries(text) {
  const out = [];
  let pdt = NaN, len = 0;
  for (const line of text.split("\n")) {
    if (line.startsWith("#EXT-X-PROGRAM-DATE-TIME:")) pdt = Date.parse(line.slice(25));
    else if (line.startsWith("#EXTINF:")) len = parseFloat(line.slice(8)) * 1000;
    else if (line && !line.startsWith("#")) {
      const m = /[?&]t=(\d+)/.exec(line);
      if (m && !isNaN(pdt)) out.push({ pos: Number(m[1]), start: pdt, len });
      pdt = NaN;
    }
  }
  return out;
}

// The video codec a stream records, as people name it ("H.265"), or "" when
// its status does not say.
const VIDEO = { h264: "H.264", avc: "H.264", h265: "H.265", hevc: "H.265", mjpeg: "MJPEG", jpeg: "MJPEG" };
function videoCodec(cam, stream) {
  const st = ((cam.status && cam.status.streams) || []).find((x) => x.stream === stream);
  if (!st) return "";
  // The stream names its tracks ("M-JPEG", "H265"), the recorder lists its kinds ("mjpeg,pcmu").
  const recorded = st.recorder && typeof st.recorder.codecs === "string" ? st.recorder.codecs.split(",") : [];
  for (const c of [...recorded, ...(st.codecs || [])]) {
    const name = VIDEO[String(c).toLowerCase().replace(/[^a-z0-9]/g, "")];
    if (name) return name;
  }
  return "";
}

const NO_ANSWER = "The NVR did not answer: check the connection to it and try again.";

export class Player {
  constructor() {
    this.generation = 0;
    this.camera = null;
    this.stream = "main";
    this.at = NaN;  // the moment the last load was asked for
    this.sound = true;
    this.entries = [];
    this.hls = null;
    this.cursorBar = null;
    this.dayStart = 0;
    this.video = el("video", { controls: true, playsinline: true, preload: "auto" });
    this.title = el("strong");
    this.clock = el("span", { class: "mono" });
    this.note = el("p", { class: "muted", role: "status" });
    this.choice = el("select", { "aria-label": "Stream", onchange: () => {
      this.stream = this.choice.value;
      this.load(this.now());
    } });
    this.panel = el("section", { class: "panel player", hidden: true },
      el("div", { class: "head" }, this.title, this.choice, this.clock,
        el("span", { class: "spacer" }), el("button", { type: "button", onclick: () => this.close() }, "Close")),
      this.video, this.note);
    this.video.addEventListener("timeupdate", () => this.tick());
    this.video.addEventListener("ended", () => this.atEnd());
  }

  open(cam, at, dayStart, spans) {
    this.dayStart = dayStart;
    if (this.camera && this.camera.id === cam.id && this.entries.length) {
      this.seek(at);
      return;
    }
    this.camera = cam;
    this.sound = true;
    const streams = streamsOf(cam);
    const recorded = (s) => (spans[s] || []).length > 0;
    this.stream = recorded("sub") ? "sub" : recorded("main") ? "main" : streams.includes("sub") || hasSub(cam) ? "sub" : "main";
    this.choice.replaceChildren(...streams.map((s) => el("option", { value: s }, s)));
    this.choice.value = this.stream;
    this.title.textContent = cam.name || cam.id;
    this.panel.hidden = false;
    this.load(at);
    this.cursorBar = document.querySelector('.bar[data-camera="' + CSS.escape(cam.id) + '"]');
    this.moveCursor();
    this.panel.scrollIntoView({ block: "nearest" });
  }

  drop() {
    if (this.hls) {
      this.hls.destroy();
      this.hls = null;
    }
    this.video.pause();
    this.video.removeAttribute("src");
    this.video.load();
  }

  // The player's position (seconds) of a wall-clock moment (ms).
  positionOf(at) {
    const e = this.entries;
    if (!e.length) return 0;
    let pick = null;
    for (const x of e) if (x.start <= at) pick = x;
    if (!pick) return e[0].pos / 1000;
    return (pick.pos + Math.min(at - pick.start, pick.len)) / 1000;
  }

  // The wall-clock moment (ms) playing now, or NaN.
  now() {
    const cur = this.video.currentTime * 1000;
    let pick = null;
    for (const x of this.entries) if (x.pos <= cur) pick = x;
    if (pick) return pick.start + Math.min(Math.max(0, cur - pick.pos), pick.len);
    if (!this.hls && this.video.getStartDate) {
      const d = this.video.getStartDate().getTime();
      if (!isNaN(d)) return d + cur;
    }
    return this.entries.length ? this.entries[0].start : NaN;
  }

  async load(at) {
    const generation = ++this.generation;
    this.drop();
    this.entries = [];
    this.clock.textContent = "";  // no moment is known until the new entries are read
    this.moveCursor();
    this.note.textContent = "Loading…";
    this.note.className = "muted";
    this.video.hidden = false;
    this.at = at;
    if (videoCodec(this.camera, this.stream) === "MJPEG") {
      // The API refuses such a playlist; asking would only be refused.
      this.cannotPlay("MJPEG");
      return;
    }
    const from = new Date(this.dayStart).toISOString(), to = new Date(this.dayStart + DAY).toISOString();
    const url = "/api/v1/cameras/" + encodeURIComponent(this.camera.id) + "/hls/" + this.stream + "/index.m3u8?from=" +
      encodeURIComponent(from) + "&to=" + encodeURIComponent(to) + (this.sound ? "" : "&audio=0");
    let text;
    try {
      const res = await fetch(url, { credentials: "same-origin" });
      noteVersion(res);
      if (generation !== this.generation) return;
      if (!res.ok) {
        let msg = "HTTP " + res.status;
        try {
          const data = await res.json();
          if (data && data.error) msg = data.error;
        } catch (e) { /* keep the status */ }
        if (generation === this.generation) this.fail(msg);
        return;
      }
      text = await res.text();
    } catch (e) {
      // The browser's own text ("Failed to fetch") says nothing to the user.
      if (generation === this.generation) this.fail(NO_ANSWER);
      return;
    }
    if (generation !== this.generation) return;
    this.entries = playlistEntries(text);
    if (!this.entries.length) {
      this.fail("Nothing recorded that day.");
      return;
    }
    const startPosition = this.positionOf(isNaN(at) ? this.entries[0].start : at);
    const Hls = await loadHls();
    if (generation !== this.generation) return;
    if (Hls && Hls.isSupported()) {
      const hls = new Hls({ enableWorker: false, startPosition, maxBufferLength: 30, maxBufferHole: 0.5, preferManagedMediaSource: false });
      this.hls = hls;
      hls.on(Hls.Events.MANIFEST_PARSED, () => {
        if (generation !== this.generation) return;
        this.note.textContent = this.sound ? "" : "Without sound: the browser refused this recording's audio.";
        this.note.className = "muted";
        this.start();
      });
      hls.on(Hls.Events.ERROR, (_, data) => {
        if (generation !== this.generation || !data.fatal) return;
        const media = data.type === Hls.ErrorTypes.MEDIA_ERROR;
        if (this.sound && (media || data.details === "bufferAppendError")) {
          this.sound = false;
          this.load(this.now());
          return;
        }
        if (media || data.details === "manifestIncompatibleCodecsError") {
          this.cannotPlay(videoCodec(this.camera, this.stream));
        } else if (data.type === Hls.ErrorTypes.NETWORK_ERROR) {
          this.fail(NO_ANSWER);
        } else {
          this.fail("Playback failed: " + data.details);
        }
      });
      hls.loadSource(url);
      hls.attachMedia(this.video);
      return;
    }
    if (this.video.canPlayType("application/vnd.apple.mpegurl")) {
      this.video.src = url;
      this.video.addEventListener("loadedmetadata", () => {
        if (generation !== this.generation) return;
        this.video.currentTime = startPosition;
        this.note.textContent = "";
        this.start();
      }, { once: true });
      return;
    }
    this.fail("This browser can't play HLS.");
  }

  // A failed load leaves a stopped, empty player with the reason (and what
  // to do about it, as nodes after the text).
  fail(text, ...more) {
    this.drop();
    this.entries = [];
    this.clock.textContent = "";
    this.moveCursor();
    this.note.replaceChildren(text, ...more);
    this.note.className = "error";
    this.video.hidden = true;  // an empty player says nothing the note does not
  }

  // A recording this browser cannot decode: its codec named, the sub stream
  // offered when there is one to try, and the address that plays it in a
  // player, from the moment asked for.
  cannotPlay(codec) {
    const sub = this.stream !== "sub" && streamsOf(this.camera).includes("sub");
    const start = isNaN(this.at) ? (this.entries.length ? this.entries[0].start : this.dayStart) : this.at;
    const url = rtspsURL("playback", this.camera.id, this.stream) + "?start=" + encodeURIComponent(new Date(start).toISOString());
    this.fail((codec ? "This browser can't play " + codec + " video: " : "This browser can't play this stream: ") +
      (sub ? "try the sub stream, or play it" : "play it") + " in a player such as VLC or mpv from its RTSPS address.",
    copyLine("Copy", url));
  }

  // Plays only while the panel is shown and part of the page.
  start() {
    if (this.panel.hidden || !this.panel.isConnected) return;
    const p = this.video.play();
    if (p && p.catch) p.catch(() => { /* the browser refused to start: left paused */ });
  }

  seek(at) {
    this.video.currentTime = this.positionOf(at);
    this.start();
  }

  tick() {
    const t = this.now();
    if (!isNaN(t)) this.clock.textContent = fmtTime(new Date(t));
    this.moveCursor();
  }

  moveCursor() {
    for (const c of document.querySelectorAll(".bar .cursor")) c.remove();
    if (!this.camera || !this.cursorBar || !this.cursorBar.isConnected) return;
    const t = this.now();
    if (isNaN(t)) return;  // no moment known yet
    this.cursorBar.appendChild(el("div", { class: "cursor", style: { left: share(t, this.dayStart) + "%" } }));
  }

  // Today's playlist ends at the last finished file: 5 s after its end, load
  // again from there to take in the files finished meanwhile.
  atEnd() {
    const last = this.entries[this.entries.length - 1];
    if (!last || Date.now() - (last.start + last.len) >= DAY) return;
    const generation = this.generation;
    setTimeout(() => {
      if (generation !== this.generation || !this.video.ended) return;
      this.load(last.start + last.len);
    }, 5000);
  }

  close() {
    this.generation++;
    this.drop();
    this.panel.hidden = true;
    for (const c of document.querySelectorAll(".bar .cursor")) c.remove();
    this.camera = null;
    this.entries = [];
  }
}
