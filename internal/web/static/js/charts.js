// The Status view's load charts: a line drawing per figure, redrawn when its
// width changes.
import { api } from "./api.js";
import { el, errorText } from "./dom.js";
import { fmtBits, fmtHM } from "./format.js";
import { state } from "./state.js";

// ---------------------------------------------------------------- Load charts

export function loadPanel(generation) {
  const box = el("div");
  const buttons = {};
  const show = async (hours) => {
    for (const [h, b] of Object.entries(buttons)) b.classList.toggle("primary", Number(h) === hours);
    let data;
    try {
      data = await api("GET", "/system/stats?hours=" + hours);
    } catch (e) {
      if (generation === state.routing) box.replaceChildren(errorText(e));
      return;
    }
    if (generation !== state.routing) return;
    const points = data.points || [];
    if (points.length === 0) {
      box.replaceChildren(el("p", { class: "muted" }, "Collecting: the first figures appear a minute after the NVR starts, and cover the time since then."));
      return;
    }
    const interval = (data.interval_seconds || 60) * 1000;
    const pct = (v) => (v >= 0 && v < 10 ? v.toFixed(1) : String(Math.round(v))) + " %";
    const specs = [
      { title: "CPU", series: [["cpu", "Machine"], ["nvr_cpu", "NVR"]], fmt: pct, min: 10 },
      { title: "Network", series: [["rx_bps", "In"], ["tx_bps", "Out"]], fmt: fmtBits, min: 125000 },
      { title: "Memory in use", series: [["memory", "Memory"]], fmt: pct, min: 10 },
      { title: "Temperature", series: [["temp_c", "CPU"]], fmt: (v) => Math.round(v) + " °C", temp: true },
    ];
    const charts = specs.filter((s) => s.series.some(([k]) => points.some((p) => typeof p[k] === "number")))
      .map((s) => chart(s, points, interval));
    box.replaceChildren(el("div", { class: "charts" }, charts),
      el("p", { class: "muted small" }, "Averages per minute since the NVR started (kept for a day), of this machine: " +
        (data.cpus || "?") + " CPU cores. The NVR's share is its own CPU use."));
  };
  buttons[1] = el("button", { type: "button", onclick: () => show(1) }, "Last hour");
  buttons[24] = el("button", { type: "button", onclick: () => show(24) }, "Last 24 hours");
  show(24);
  return el("section", { class: "panel" }, el("div", { class: "row" }, el("h2", {}, "Load"), buttons[1], buttons[24]), box);
}

function niceTop(bottom, top) {
  if (top <= bottom) top = bottom + 1;
  const step = Math.pow(10, Math.floor(Math.log10(top - bottom)));
  for (const k of [1, 2, 5, 10]) if (bottom + k * step >= top) return bottom + k * step;
  return top;
}

// One line chart on a canvas, redrawn when its width changes.
function chart(spec, points, interval) {
  const H = 120, ML = 64, MR = 8, MT = 8, MB = 20;
  const times = points.map((p) => Date.parse(p.t));
  const t0 = times[0], t1 = Math.max(times[times.length - 1], t0 + interval);
  const values = [];
  for (const [k] of spec.series) for (const p of points) if (typeof p[k] === "number") values.push(p[k]);
  let bottom, top;
  if (spec.temp) {
    bottom = Math.floor(Math.min(...values) - 2);
    top = Math.ceil(Math.max(...values) + 2);
  } else {
    bottom = 0;
    top = Math.max(spec.min, ...values);
  }
  top = niceTop(bottom, top);
  const latest = spec.series.filter(([k]) => points.some((p) => typeof p[k] === "number")).map(([k, label]) => {
    const last = [...points].reverse().find((p) => typeof p[k] === "number");
    return el("span", { class: "small" }, (spec.series.length > 1 ? label + " " : "") + spec.fmt(last[k]));
  });
  const canvas = el("canvas", { height: H, "aria-label": spec.title });
  const tip = el("div", { class: "tip", hidden: true });
  const box = el("div", { class: "chart" }, el("div", { class: "head" }, el("strong", {}, spec.title), el("span", { class: "row" }, latest)), canvas, tip);
  let width = 0, hover = -1;
  const colour = (name) => getComputedStyle(document.documentElement).getPropertyValue(name).trim();
  const x = (t) => ML + ((t - t0) / (t1 - t0)) * (width - ML - MR);
  const y = (v) => MT + (1 - (v - bottom) / (top - bottom)) * (H - MT - MB);
  const draw = () => {
    const ctx = canvas.getContext("2d");
    const ratio = window.devicePixelRatio || 1;
    canvas.width = width * ratio;
    canvas.height = H * ratio;
    canvas.style.setProperty("height", H + "px");
    ctx.scale(ratio, ratio);
    ctx.clearRect(0, 0, width, H);
    ctx.font = "11px sans-serif";
    ctx.strokeStyle = colour("--border");
    ctx.fillStyle = colour("--muted");
    for (const v of [bottom, (bottom + top) / 2, top]) {
      ctx.beginPath();
      ctx.moveTo(ML, y(v));
      ctx.lineTo(width - MR, y(v));
      ctx.stroke();
      ctx.textAlign = "right";
      ctx.fillText(spec.fmt(v), ML - 6, y(v) + 4);
    }
    [t0, (t0 + t1) / 2, t1].forEach((t, i) => {
      ctx.textAlign = ["left", "center", "right"][i];
      ctx.fillText(fmtHM(new Date(t)), x(t), H - 4);
    });
    spec.series.forEach(([k], si) => {
      ctx.strokeStyle = colour(si === 0 ? "--series-1" : "--series-2");
      ctx.lineWidth = 1.5;
      ctx.beginPath();
      let open = false;
      points.forEach((p, i) => {
        const v = p[k];
        const gap = i > 0 && times[i] - times[i - 1] > 2.5 * interval;
        if (typeof v !== "number" || gap) open = false;
        if (typeof v !== "number") return;
        if (open) ctx.lineTo(x(times[i]), y(v));
        else ctx.moveTo(x(times[i]), y(v));
        open = true;
      });
      ctx.stroke();
    });
    if (hover >= 0) {
      ctx.strokeStyle = colour("--muted");
      ctx.beginPath();
      ctx.moveTo(x(times[hover]), MT);
      ctx.lineTo(x(times[hover]), H - MB);
      ctx.stroke();
      spec.series.forEach(([k], si) => {
        const v = points[hover][k];
        if (typeof v !== "number") return;
        ctx.fillStyle = colour(si === 0 ? "--series-1" : "--series-2");
        ctx.beginPath();
        ctx.arc(x(times[hover]), y(v), 3, 0, 2 * Math.PI);
        ctx.fill();
      });
    }
  };
  const resize = () => {
    if (!box.isConnected) {
      observer.disconnect();
      return;
    }
    const w = Math.max(200, Math.floor(box.clientWidth));
    if (w !== width) {
      width = w;
      draw();
    }
  };
  const observer = new ResizeObserver(resize);
  observer.observe(box);
  canvas.addEventListener("mousemove", (e) => {
    const r = canvas.getBoundingClientRect();
    const t = t0 + ((e.clientX - r.left - ML) / (width - ML - MR)) * (t1 - t0);
    let best = 0;
    times.forEach((ti, i) => { if (Math.abs(ti - t) < Math.abs(times[best] - t)) best = i; });
    hover = best;
    draw();
    tip.replaceChildren(el("div", {}, fmtHM(new Date(times[best]))),
      ...spec.series.map(([k, label]) => el("div", {}, label + ": " + (typeof points[best][k] === "number" ? spec.fmt(points[best][k]) : "–"))));
    tip.hidden = false;
    const px = x(times[best]);
    tip.style.setProperty("left", px < width / 2 ? px + 8 + "px" : "auto");
    tip.style.setProperty("right", px < width / 2 ? "auto" : width - px + 8 + "px");
  });
  canvas.addEventListener("mouseleave", () => {
    hover = -1;
    tip.hidden = true;
    draw();
  });
  return box;
}
