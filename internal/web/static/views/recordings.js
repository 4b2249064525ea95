// The Recordings view ("#/recordings"): one day's timeline, downloads and the player.
import { api } from "../js/api.js";
import { rtspsURL } from "../js/cameras.js";
import { append, cards, copyLine, el, errorText, page } from "../js/dom.js";
import { fmtClock, fmtTime, pad2 } from "../js/format.js";
import { Player } from "../js/player.js";
import { VIEWS, previewHide, setPreviewHide, state, store } from "../js/state.js";
import { DAY, KINDS, fmtDuration, isoDate, kindOf, share, shownKinds, streamsOf } from "../js/timeline.js";

// ---------------------------------------------------------------- Recordings

VIEWS.recordings = async () => {
  const generation = state.routing;
  const cameras = await api("GET", "/cameras");
  if (generation !== state.routing) return;
  if (cameras.length === 0) {
    page("Recordings", el("p", { class: "muted" }, "No cameras."));
    return;
  }
  const kinds = shownKinds();
  const player = new Player();
  state.leave = () => {
    player.close();
    previewHide();
  };
  const date = el("input", { type: "date", value: isoDate(new Date()), "aria-label": "Day" });
  const grid = el("div", { class: "grid-box" });
  const downloads = el("section", { class: "panel", hidden: true });
  let day = null;   // { start (ms), spans, events } of the loaded day
  let openPanel = "";

  const kindBoxes = KINDS.map((k) => el("label", { class: "kind-box" },
    el("input", { type: "checkbox", checked: kinds.has(k), onchange: (e) => {
      if (e.target.checked) kinds.add(k);
      else kinds.delete(k);
      store("eventKinds", JSON.stringify(KINDS.filter((x) => kinds.has(x))));
      draw();
    } }),
    el("span", { class: "swatch k-" + k }), k));

  const load = async () => {
    const mine = ++loadCounter;
    player.close();
    downloads.hidden = true;
    openPanel = "";
    const start = new Date(date.value + "T00:00:00");
    if (isNaN(start)) return;
    const from = start.toISOString(), to = new Date(start.getTime() + DAY).toISOString();
    grid.replaceChildren(el("p", { class: "muted" }, "Loading…"));
    const q = "from=" + encodeURIComponent(from) + "&to=" + encodeURIComponent(to);
    try {
      const requests = [];
      for (const c of cameras) {
        const id = encodeURIComponent(c.id);
        for (const s of streamsOf(c)) requests.push(api("GET", "/cameras/" + id + "/recordings?stream=" + s + "&" + q).then((r) => ["spans", c.id, s, r.spans || []]));
        requests.push(api("GET", "/cameras/" + id + "/events?" + q).then((r) => ["events", c.id, "", r.events || []]));
      }
      const answers = await Promise.all(requests);
      if (mine !== loadCounter || generation !== state.routing) return;
      day = { start: start.getTime(), spans: new Map(), events: new Map() };
      for (const [what, id, s, list] of answers) {
        if (what === "spans") {
          if (!day.spans.has(id)) day.spans.set(id, {});
          day.spans.get(id)[s] = list;
        } else {
          day.events.set(id, list);
        }
      }
      draw();
    } catch (e) {
      if (mine === loadCounter) grid.replaceChildren(errorText(e));
    }
  };
  let loadCounter = 0;
  date.addEventListener("change", load);

  const camName = (c) => c.name || c.id;
  const eventsShown = (id) => (day.events.get(id) || []).filter((e) => kinds.has(kindOf(e.kind)));
  const endOf = (e) => (e.end ? Date.parse(e.end) : Date.now());

  // An event's picture: its own, else the nearest within 10 s of its start (the later at a tie).
  const pictureOf = (id, ev) => {
    if (ev.snapshot) return ev;
    let best = null, dist = Infinity;
    for (const o of day.events.get(id) || []) {
      if (!o.snapshot) continue;
      const d = Math.abs(Date.parse(o.start) - Date.parse(ev.start));
      if (d <= 10000 && d <= dist) {
        best = o;
        dist = d;
      }
    }
    return best;
  };
  const snapshotURL = (id, ev) => "/api/v1/cameras/" + encodeURIComponent(id) + "/events/" + ev.id + "/snapshot";

  const preview = el("img", { class: "preview", alt: "", hidden: true });
  document.body.appendChild(preview);
  setPreviewHide(() => { preview.hidden = true; });
  const oldLeave = state.leave;
  state.leave = () => {
    oldLeave();
    preview.remove();
  };

  function draw() {
    previewHide();
    if (!day) return;
    const ticks = el("div", { class: "ticks" }, [0, 6, 12, 18, 24].map((h) => el("span", { style: { left: (h / 24) * 100 + "%" } }, pad2(h) + ":00")));
    const rows = [el("div"), ticks, el("div")];
    for (const c of cameras) {
      const spans = day.spans.get(c.id) || {};
      const evs = eventsShown(c.id);
      const any = Object.values(spans).some((l) => l.length) || (day.events.get(c.id) || []).length > 0;
      const rec = el("div", { class: "bar", title: "Click to play from there", "data-camera": c.id });
      for (const s of ["main", "sub"]) {
        for (const sp of spans[s] || []) {
          const a = share(Date.parse(sp.start), day.start), b = share(Date.parse(sp.end), day.start);
          append(rec, el("div", { class: "span " + s, title: s + ": " + fmtTime(sp.start) + " – " + fmtTime(sp.end),
            style: { left: a + "%", width: Math.max(0.1, b - a) + "%" } }));
        }
      }
      rec.addEventListener("click", (e) => {
        const r = rec.getBoundingClientRect();
        play(c, day.start + ((e.clientX - r.left) / r.width) * DAY);
      });
      const evBar = el("div", { class: "bar events", title: "Click to play from there" });
      const marks = [];
      for (const k of KINDS) {
        for (const ev of evs.filter((x) => kindOf(x.kind) === k)) {
          const a = share(Date.parse(ev.start), day.start), b = share(endOf(ev), day.start);
          const m = el("div", { class: "mark " + k + " k-" + k, style: { left: a + "%", width: Math.max(0.2, b - a) + "%" } });
          marks.push({ ev, node: m });
          append(evBar, m);
        }
      }
      const pick = (clientX) => {
        let best = null, dist = Infinity;
        for (const mk of marks) {
          const r = mk.node.getBoundingClientRect();
          const d = clientX < r.left ? r.left - clientX : clientX > r.right ? clientX - r.right : 0;
          if (d <= 7 && d <= dist) {
            best = mk;
            dist = d;
          }
        }
        return best;
      };
      evBar.addEventListener("mousemove", (e) => {
        const mk = pick(e.clientX);
        if (!mk) {
          evBar.title = "Click to play from there";
          previewHide();
          return;
        }
        const pic = pictureOf(c.id, mk.ev);
        evBar.title = mk.ev.kind + ": " + fmtClock(mk.ev.start) + " – " + (mk.ev.end ? fmtClock(mk.ev.end) : "now") + (pic ? "" : " (no picture)");
        if (pic) {
          const url = snapshotURL(c.id, pic);
          if (preview.getAttribute("src") !== url) preview.src = url;
          const r = mk.node.getBoundingClientRect();
          preview.style.setProperty("left", Math.max(4, Math.min(window.innerWidth - 244, r.left)) + "px");
          preview.style.setProperty("top", Math.max(4, r.top - 141) + "px");
          preview.hidden = false;
        } else {
          previewHide();
        }
      });
      evBar.addEventListener("mouseleave", previewHide);
      evBar.addEventListener("click", (e) => {
        const mk = pick(e.clientX);
        const r = evBar.getBoundingClientRect();
        play(c, mk ? Date.parse(mk.ev.start) - 3000 : day.start + ((e.clientX - r.left) / r.width) * DAY);
      });
      const button = el("button", { type: "button", disabled: !any, class: openPanel === c.id ? "primary" : null,
        onclick: () => {
          openPanel = openPanel === c.id ? "" : c.id;
          draw();
        } }, "Download");
      rows.push(el("div", { class: "name" }, camName(c)), el("div", { class: "bars" }, rec, evBar), button);
    }
    grid.replaceChildren(el("div", { class: "grid" }, rows));
    player.cursorBar = grid.querySelector('.bar[data-camera="' + CSS.escape(player.camera ? player.camera.id : "") + '"]');
    player.moveCursor();
    drawDownloads();
  }

  function exportURL(id, stream, from, to) {
    return "/api/v1/cameras/" + encodeURIComponent(id) + "/export?stream=" + stream +
      "&from=" + encodeURIComponent(new Date(from).toISOString()) + "&to=" + encodeURIComponent(new Date(to).toISOString());
  }

  function drawDownloads() {
    const c = cameras.find((x) => x.id === openPanel);
    if (!c) {
      downloads.hidden = true;
      return;
    }
    const spans = day.spans.get(c.id) || {};
    const list = [];
    for (const s of ["main", "sub"]) for (const sp of spans[s] || []) list.push([s, sp]);
    list.sort((a, b) => Date.parse(a[1].start) - Date.parse(b[1].start));
    const spanPart = list.length === 0 ? el("p", { class: "muted" }, "Nothing recorded that day.") : (() => {
      const t = el("table", {}, el("thead", {}, el("tr", {}, el("th", {}, "Stream"), el("th", {}, "From"), el("th", {}, "To"), el("th", {}, "Playback URL"), el("th"))));
      append(t, el("tbody", {}, list.map(([s, sp]) => {
        const from = Date.parse(sp.start), to = Math.min(Date.parse(sp.end), from + DAY);
        const url = rtspsURL("playback", c.id, s) + "?start=" + encodeURIComponent(new Date(from).toISOString());
        return el("tr", {}, el("td", {}, el("span", { class: "tag " + s }, s)), el("td", {}, fmtTime(sp.start)), el("td", {}, fmtTime(sp.end)),
          el("td", {}, copyLine("Copy", url)), el("td", {}, el("a", { class: "button", href: exportURL(c.id, s, from, to), download: "" }, "Download MP4")));
      })));
      return cards(t);
    })();
    const evs = eventsShown(c.id);
    const evPart = evs.length === 0 ? el("p", { class: "muted" }, "No events of the kinds shown that day.") : (() => {
      const t = el("table", {}, el("tbody", {}, evs.map((ev) => {
        const pic = pictureOf(c.id, ev);
        const start = Date.parse(ev.start), end = endOf(ev);
        return el("tr", {},
          el("td", {}, pic ? el("a", { href: snapshotURL(c.id, pic), target: "_blank", rel: "noopener" },
            el("img", { class: "thumb", loading: "lazy", alt: ev.kind, src: snapshotURL(c.id, pic) })) : el("span", { class: "muted" }, "No picture")),
          el("td", {}, fmtClock(ev.start)),
          el("td", {}, el("span", { class: "tag" }, ev.kind)),
          el("td", {}, (ev.end ? "" : "lasting, ") + fmtDuration(end - start)),
          el("td", {}, el("button", { type: "button", onclick: () => play(c, start - 3000) }, "Play")),
          el("td", {}, el("a", { class: "button", href: exportURL(c.id, "main", start - 10000, end + 10000), download: "" }, "Download MP4")));
      })));
      return cards(t);
    })();
    downloads.replaceChildren(el("h2", {}, "Downloads · " + camName(c)), spanPart, el("h2", {}, "Events"), evPart);
    downloads.hidden = false;
  }

  function play(cam, at) {
    const spans = day.spans.get(cam.id) || {};
    player.open(cam, at, day.start, spans);
  }

  page("Recordings",
    el("section", { class: "panel" }, el("div", { class: "legend" }, date,
      el("span", { class: "tag main" }, "main"), el("span", { class: "tag sub" }, "sub"), kindBoxes)),
    el("section", { class: "panel" }, grid),
    downloads,
    player.panel);
  await load();
};
