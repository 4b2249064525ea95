// What the views know about a camera record: its streams and live addresses.
import { state } from "./state.js";

// ---------------------------------------------------------------- shared camera helpers

export function hasSub(cam) {
  return !!(cam && ((cam.sub_url && cam.sub_url !== "") || (Array.isArray(cam.streams) && cam.streams.includes("sub"))));
}

// location.hostname already brackets an IPv6 host; bracket only a bare one.
function rtspsHost() {
  const host = location.hostname;
  return host.includes(":") && !host.startsWith("[") ? "[" + host + "]" : host;
}
export function rtspsURL(kind, camera, stream) {
  const port = state.info && state.info.rtsps_port ? state.info.rtsps_port : 8322;
  return "rtsps://" + rtspsHost() + ":" + port + "/" + kind + "/" + camera + "/" + stream;
}
