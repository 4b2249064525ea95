// The load half of bench/event_streams.sh: many live event streams over TLS
// on loopback, events at a steady rate through triggers, and GET /api/v1/me
// timed idle and meanwhile. Node's own https and tls only.
//
//   node bench/event_streams.mjs BASE PASSWORD [STREAMS=500] [RATE=50] [SECONDS=30] [READERS=4]
//
// BASE is "https://127.0.0.1:PORT/"; PASSWORD the administrator's initial one.
// The streams are split over READERS child processes so that the client's
// own event loop is not what is measured. Delivery latency of a notice is the
// time it is read minus the event time it carries (its "end" when set, else
// its "start"): the server's clock and ours are the same clock.
//
// What the machine adds is reported beside it: the CPU the service, the
// readers and the prober used meanwhile (a reader near a whole core delays
// its own streams), and a control: the prober times the same request to a
// tiny node https server in a process of its own, idle and under the load,
// so that a slower GET me is told apart from a busier machine. CONTROL_CERT
// and CONTROL_KEY name its certificate; NVR_PID the service's process.
import fs from "node:fs";
import https from "node:https";
import { fork } from "node:child_process";
import { fileURLToPath } from "node:url";

const self = fileURLToPath(import.meta.url);
const agentOpts = { keepAlive: true, rejectUnauthorized: false };
const wallMs = () => performance.timeOrigin + performance.now();

// "2024-05-01T10:00:00.123456789+02:00" → milliseconds since the epoch, with the fraction.
function eventMs(text) {
  const m = /^(.*T\d\d:\d\d:\d\d)(?:\.(\d+))?(Z|[+-]\d\d:\d\d)$/.exec(text);
  if (!m) throw new Error("bad time " + text);
  return Date.parse(m[1] + m[3]) + (m[2] ? Number("0." + m[2]) * 1000 : 0);
}

function call(agent, base, method, path, token, body) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? undefined : JSON.stringify(body);
    const headers = {};
    if (token) headers.Authorization = "Bearer " + token;
    if (data) Object.assign(headers, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(data) });
    const req = https.request(new URL("api/v1/" + path, base), { method, agent, headers }, (res) => {
      let text = "";
      res.setEncoding("utf8");
      res.on("data", (c) => { text += c; });
      res.on("end", () => resolve({ status: res.statusCode, body: text ? JSON.parse(text) : undefined }));
    });
    req.on("error", reject);
    req.end(data);
  });
}

function percentile(sorted, p) {
  if (!sorted.length) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}
const summary = (list) => {
  const s = Float64Array.from(list).sort();
  return { n: s.length, p50: percentile(s, 50), p99: percentile(s, 99), max: s[s.length - 1] };
};
const fmt = (x) => (Number.isFinite(x) ? x.toFixed(2) : "-");

// CPU seconds (user + system) of process `pid` so far; NaN when unknown.
function cpuSeconds(pid) {
  try {
    const f = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
    const fields = f.slice(f.lastIndexOf(")") + 2).split(" ");
    return (Number(fields[11]) + Number(fields[12])) / 100;  // utime, stime in clock ticks (USER_HZ 100)
  } catch {
    return NaN;
  }
}
const ownCpu = () => { const u = process.cpuUsage(); return (u.user + u.system) / 1e6; };

// ---- the control child: a tiny https server answering one JSON of the size of GET me's
function control(cert, key) {
  const body = JSON.stringify({ id: 1, username: "admin", role: "admin", cameras: [], must_change_password: false, pad: "x".repeat(40) });
  const srv = https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) }, (req, res) => {
    res.writeHead(200, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body) });
    res.end(body);
  });
  srv.listen(0, "127.0.0.1", () => process.send({ type: "ready", port: srv.address().port }));
  process.on("message", (m) => { if (m.type === "stop") process.exit(0); });
}

// ---- a reader child: `count` streams; reports when all are open, then the latencies at the end
async function reader(base, token, count) {
  const agent = new https.Agent({ ...agentOpts, maxSockets: Infinity });
  const latencies = [];
  const received = new Array(count).fill(0);
  const seen = new Set();  // the notices any of these streams got
  let open = 0, stopping = false, cpuAtOpen = 0;
  const reqs = [];
  for (let i = 0; i < count; i++) {
    const req = https.get(new URL("api/v1/events/stream", base), { agent, headers: { Authorization: "Bearer " + token } }, (res) => {
      if (res.statusCode !== 200) throw new Error("stream answered " + res.statusCode);
      res.setEncoding("utf8");
      let buf = "";
      res.on("data", (chunk) => {
        const now = wallMs();
        buf += chunk;
        let end;
        while ((end = buf.indexOf("\n\n")) >= 0) {
          const record = buf.slice(0, end);
          buf = buf.slice(end + 2);
          if (record === ": events") {
            if (++open === count) {
              cpuAtOpen = ownCpu();
              process.send({ type: "open" });
            }
            continue;
          }
          const data = record.split("\n").find((l) => l.startsWith("data: "));
          if (!data) continue;
          const n = JSON.parse(data.slice(6));
          received[i]++;
          seen.add(n.id + (n.end ? "e" : "s"));
          latencies.push(now - eventMs(n.end ?? n.start));
        }
      });
    });
    req.on("error", (e) => { if (!stopping) throw e; });
    reqs.push(req);
  }
  process.on("message", (m) => {
    if (m.type !== "stop") return;
    stopping = true;
    for (const r of reqs) r.destroy();
    // Disconnect only once the (large) report is written.
    const cpu = ownCpu() - cpuAtOpen;
    process.send({ type: "done", latencies, received, seen: [...seen], cpu }, () => process.disconnect());
  });
}

// ---- a prober child: GET me one after another over one keep-alive TLS connection
async function prober(base, token, controlPort) {
  const agent = new https.Agent({ ...agentOpts, maxSockets: 1 });
  const controlAgent = new https.Agent({ ...agentOpts, maxSockets: 1 });
  const controlBase = controlPort ? `https://127.0.0.1:${controlPort}/` : null;
  let phase = null;
  const times = {};
  process.on("message", (m) => {
    if (m.type === "phase") phase = m.phase;
    if (m.type === "stop") {
      process.send({ type: "done", times }, () => process.exit(0));
    }
  });
  await call(agent, base, "GET", "me", token);  // the connection and TLS session first
  if (controlBase) await call(controlAgent, controlBase, "GET", "me", null);
  process.send({ type: "ready" });
  for (;;) {
    if (!phase) {
      await new Promise((r) => setTimeout(r, 20));
      continue;
    }
    const p = phase;
    const t0 = performance.now();
    const r = await call(agent, base, "GET", "me", token);
    const took = performance.now() - t0;
    if (r.status !== 200) throw new Error("me answered " + r.status);
    (times[p] ??= []).push(took);
    if (controlBase) {
      await new Promise((r) => setTimeout(r, 10));
      const c0 = performance.now();
      await call(controlAgent, controlBase, "GET", "me", null);
      (times["control " + p] ??= []).push(performance.now() - c0);
    }
    await new Promise((r) => setTimeout(r, 20));  // about 40 requests a second
  }
}

const message = (child, type) => new Promise((resolve, reject) => {
  const on = (m) => { if (m.type === type) { child.off("message", on); resolve(m); } };
  child.on("message", on);
  child.once("exit", (code) => reject(new Error("a child ended with " + code + " before " + type)));
});

async function main(base, password, streams, rate, seconds, readers) {
  const agent = new https.Agent(agentOpts);
  const first = await call(agent, base, "POST", "login", null, { username: "admin", password });
  if (first.status !== 200) throw new Error("login " + first.status);
  const newPassword = "a long enough benchmark password";
  const changed = await call(agent, base, "POST", "me/password", first.body.token, { current_password: password, new_password: newPassword });
  if (changed.status !== 204) throw new Error("password change " + changed.status);
  const token = (await call(agent, base, "POST", "login", null, { username: "admin", password: newPassword })).body.token;
  const cameras = Array.from({ length: 10 }, (_, i) => "c" + i);
  for (const id of cameras) {
    const r = await call(agent, base, "POST", "cameras", token, { id, name: id, main_url: "rtsp://127.0.0.2:1/" + id, record_main: false });
    if (r.status !== 201) throw new Error("camera " + id + ": " + r.status + " " + JSON.stringify(r.body));
  }

  let controlChild = null, controlPort = "";
  if (process.env.CONTROL_CERT) {
    controlChild = fork(self, ["control", process.env.CONTROL_CERT, process.env.CONTROL_KEY]);
    controlPort = String((await message(controlChild, "ready")).port);
  }
  const nvrPid = Number(process.env.NVR_PID || 0);
  const probe = fork(self, ["probe", base, token, controlPort]);
  await message(probe, "ready");
  probe.send({ type: "phase", phase: "idle" });
  await new Promise((r) => setTimeout(r, 10000));
  probe.send({ type: "phase", phase: "opening" });

  const children = [];
  const per = Math.ceil(streams / readers);
  const opened = [];
  for (let i = 0, left = streams; i < readers && left > 0; i++, left -= per) {
    const c = fork(self, ["read", base, token, String(Math.min(per, left))]);
    children.push(c);
    opened.push(message(c, "open"));
  }
  const t0 = performance.now();
  await Promise.all(opened);
  const openMs = performance.now() - t0;
  probe.send({ type: "phase", phase: "load" });
  const nvrCpu0 = cpuSeconds(nvrPid), wall0 = performance.now();

  // `rate` notices a second: a trigger opens (one notice) and is stopped
  // (another) at the camera's next turn. Each camera's calls go in order, so
  // every call publishes one notice.
  const interval = 1000 / rate;
  let sent = 0, failed = 0;
  const posts = [];
  const chains = cameras.map(() => Promise.resolve());
  const start = performance.now();
  for (let tick = 0; performance.now() - start < seconds * 1000; tick++) {
    const c = tick % cameras.length, cam = cameras[c];
    const opening = Math.floor(tick / cameras.length) % 2 === 0;
    const t = performance.now();
    chains[c] = chains[c].then(() => (opening
      ? call(agent, base, "POST", `cameras/${cam}/trigger`, token, { kind: "motion", seconds: 60 })
      : call(agent, base, "DELETE", `cameras/${cam}/trigger?kind=motion`, token)))
      .then((r) => { if (r.status !== 200 && r.status !== 204) failed++; posts.push(performance.now() - t); });
    sent++;
    const wait = start + (tick + 1) * interval - performance.now();
    if (wait > 0) await new Promise((r) => setTimeout(r, wait));
  }
  await Promise.all(chains);
  const nvrCpu = cpuSeconds(nvrPid) - nvrCpu0, loadSeconds = (performance.now() - wall0) / 1000;
  const postTimes = posts;
  await new Promise((r) => setTimeout(r, 2000));  // the last notices arrive
  probe.send({ type: "phase", phase: "after" });

  const results = await Promise.all(children.map((c) => { const d = message(c, "done"); c.send({ type: "stop" }); return d; }));
  const probed = message(probe, "done");
  probe.send({ type: "stop" });
  const { times } = await probed;
  if (controlChild) controlChild.send({ type: "stop" });
  const latencies = results.flatMap((r) => r.latencies);
  const received = results.flatMap((r) => r.received);
  const lat = summary(latencies);
  const idle = summary(times.idle ?? []);
  const load = summary(times.load ?? []);
  const published = new Set(results.flatMap((r) => r.seen)).size;
  const missing = received.reduce((a, n) => a + (published - n), 0);
  console.log(`streams ${streams} (over ${children.length} reader processes), all open after ${fmt(openMs)} ms`);
  console.log(`events sent ${sent} at ${rate}/s for ${seconds} s (${failed} trigger calls failed); trigger call p99 (from its turn) ${fmt(summary(postTimes).p99)} ms`);
  console.log(`notices published ${published}, delivered ${lat.n} of ${published * streams} (${missing} missing)`);
  console.log(`delivery latency ms: p50 ${fmt(lat.p50)} p99 ${fmt(lat.p99)} max ${fmt(lat.max)}`);
  console.log(`GET /api/v1/me idle ms: n ${idle.n} p50 ${fmt(idle.p50)} p99 ${fmt(idle.p99)}`);
  console.log(`GET /api/v1/me under load ms: n ${load.n} p50 ${fmt(load.p50)} p99 ${fmt(load.p99)} (${fmt(load.p99 / idle.p99)}x idle)`);
  if (controlChild) {
    const ci = summary(times["control idle"] ?? []), cl = summary(times["control load"] ?? []);
    console.log(`control (node https in its own process, same prober) ms: idle p50 ${fmt(ci.p50)} p99 ${fmt(ci.p99)}; ` +
                `under load p50 ${fmt(cl.p50)} p99 ${fmt(cl.p99)} (${fmt(cl.p99 / ci.p99)}x idle)`);
  }
  const readerCpu = results.map((r) => r.cpu / loadSeconds);
  console.log(`CPU under load (cores): service ${fmt(nvrCpu / loadSeconds)}, readers ${fmt(readerCpu.reduce((a, x) => a + x, 0))} ` +
              `(busiest ${fmt(Math.max(...readerCpu))}), machine load average ${fs.readFileSync("/proc/loadavg", "utf8").split(" ")[0]} on ${(await import("node:os")).availableParallelism()} cores`);
  agent.destroy();
}

const [mode, ...args] = process.argv.slice(2);
if (mode === "read") await reader(args[0], args[1], Number(args[2]));
else if (mode === "probe") await prober(args[0], args[1], args[2]);
else if (mode === "control") control(args[0], args[1]);
else {
  const [base, password, streams = "500", rate = "50", seconds = "30", readers = "4"] = [mode, ...args];
  await main(base, password, Number(streams), Number(rate), Number(seconds), Number(readers));
}
