// Settings → Storage: folders, the estimate, drives, moves, re-indexing and the database.
import { api } from "../js/api.js";
import { ask, blockingDialog, modal } from "../js/dialogs.js";
import { append, cards, el, poll, toast } from "../js/dom.js";
import { fmtBytes, fmtDays, fmtTime } from "../js/format.js";
import { restarting } from "../js/restart.js";
import { change, route } from "../js/route.js";
import { TABS } from "./settings.js";

// ---------------------------------------------------------------- settings: storage

const ROLE_LABELS = { record: "records (pool)", archive: "archive", mirror: "mirror" };
const FS_NAMES = { ext2: "ext2", ext3: "ext3", ext4: "ext4", xfs: "XFS", btrfs: "Btrfs", exfat: "exFAT", ntfs: "NTFS", vfat: "FAT32" };
const RECORDABLE_FS = ["ext2", "ext3", "ext4", "xfs", "btrfs", "exfat", "ntfs"];
const fsName = (t) => (t ? FS_NAMES[t] || t : "no file system");
const under = (path, mount) => path === mount || path.startsWith(mount.replace(/\/$/, "") + "/");

function driveTitle(d) {
  return (d.model || d.name) + " (" + fmtBytes(d.size_bytes) + ", " + String(d.transport || "").toUpperCase() + ")";
}

TABS.storage = async () => {
  const [storage, locations, disks, reindex] = await Promise.all([
    api("GET", "/storage"), api("GET", "/storage/locations"), api("GET", "/disks"), api("GET", "/storage/reindex")]);
  return [
    locationsSection(storage, locations),
    estimateSection(storage.estimate),
    drivesSection(disks, locations),
    otherFoldersSection(storage, locations),
    locations.length > 0 ? reindexSection(reindex) : null,
    databaseSection(storage),
  ];
};

function locationsSection(storage, locations) {
  const section = el("section", { class: "panel" }, el("h2", {}, "Folders for recordings"));
  if (!storage.available && locations.length > 0) {
    append(section, el("p", { class: "error" }, "No recordings folder is available, so nothing is being recorded: " + (storage.error || "")));
  }
  if (locations.length === 0) {
    append(section, el("p", { class: "muted" }, "No folders yet. Add one for recordings (a pool folder) below, before adding cameras."));
  } else {
    const rows = locations.map((l) => {
      const path = "/storage/locations/" + encodeURIComponent(l.id);
      const needed = l.needed_by || [];
      const locked = l.primary || needed.length > 0;
      const tip = needed.length > 0 ? needed.join(", ") + " would have nowhere else to record: tick Used for another pool folder (or add one) first, or stop their recording on the Cameras page." : null;
      const put = async (body) => {
        try {
          await api("PUT", path, body);
          toast("Saved");
        } catch (e) {
          toast(e.message);
          route();
        }
      };
      const role = el("select", { "aria-label": "Role of " + l.path, disabled: locked, title: tip, onchange: () => put({ role: role.value }) },
        Object.entries(ROLE_LABELS).map(([v, label]) => el("option", { value: v }, label)));
      role.value = l.role;
      const used = el("input", { type: "checkbox", "aria-label": "Used: " + l.path, checked: !!l.enabled, disabled: locked, title: tip,
        onchange: () => put({ enabled: used.checked }) });
      return el("tr", {},
        el("td", {}, el("div", { class: "mono" }, l.path),
          l.primary ? el("div", { class: "muted small" }, "The first recordings folder, always used") : null,
          l.recording && l.recording.length ? el("div", { class: "small" }, "Recording now: " + l.recording.join(", ")) : null,
          l.role === "record" && !l.enabled && l.segments > 0 ? el("div", { class: "warn small" }, "Not used: move its recordings into the pool below, then remove it") : null),
        el("td", {}, role),
        el("td", {}, used),
        el("td", {}, l.available ? fmtBytes(l.disk_free_bytes) + " free of " + fmtBytes(l.disk_total_bytes) : el("span", { class: "error" }, "not available")),
        el("td", {}, l.segments + " files, " + fmtBytes(l.bytes)),
        el("td", {}, el("button", {
          type: "button", class: "small", disabled: locked, title: tip,
          onclick: async () => {
            if (await ask("Stop using " + l.path + "? Its recordings stay there and remain playable while it is connected.", "Remove")) {
              change(() => api("DELETE", path), "Removed");
            }
          },
        }, "Remove")));
    });
    append(section, cards(el("table", { class: "locations" },
      el("thead", {}, el("tr", {}, ["Folder", "Role", "Used", "Drive", "Holds", ""].map((h) => el("th", {}, h)))),
      el("tbody", {}, rows))));
  }
  append(section, el("ul", { class: "muted small" },
    el("li", {}, "records (pool): each new recording goes to the present pool folder with the most free space."),
    el("li", {}, "archive: recordings older than the archive age move there."),
    el("li", {}, "mirror: a copy of every recording of the cameras set to it.")));

  const known = new Set(locations.map((l) => l.path));
  const free = (storage.volumes || []).filter((v) => !known.has(v.folder || v.path));
  const msg = el("p", { class: "error", role: "alert" });
  const form = el("form", {
    class: "row",
    onsubmit: async (e) => {
      e.preventDefault();
      msg.textContent = "";
      try {
        await api("POST", "/storage/locations", { path: form.newpath.value, role: form.newrole.value });
      } catch (err) {
        msg.textContent = err.message;
        return;
      }
      toast("Added");
      route();
    },
  },
    el("input", { name: "newpath", type: "text", required: true, class: "mono wide", "aria-label": "Folder to add",
      placeholder: free.length ? free[0].folder || free[0].path : "/media/NVR/orvane-nvr" }),
    el("select", { name: "newrole", "aria-label": "Role of the new folder" }, Object.entries(ROLE_LABELS).map(([v, label]) => el("option", { value: v }, label))),
    el("button", { type: "submit", class: "primary" }, "Add folder"));
  append(section, [form, msg]);
  if (free.length) {
    append(section, el("div", { class: "row small" }, "Connected drives:", free.map((v) =>
      el("button", { type: "button", class: "small", onclick: () => { form.newpath.value = v.folder || v.path; } },
        (v.folder || v.path) + " (" + fmtBytes(v.free_bytes) + " free)"))));
  }
  return section;
}

function estimateSection(e) {
  const section = el("section", { class: "panel" }, el("h2", {}, "How long recordings are kept"));
  if (!e) {
    append(section, el("p", { class: "muted" }, "How long recordings are kept is estimated here after an hour of recording."));
    return section;
  }
  const over = e.measured_hours >= 23 ? "the last 24 hours" : "the last " + Math.max(1, Math.round(e.measured_hours)) + " hours, so far";
  append(section, el("p", {}, "Recording " + fmtBytes(e.bytes_per_day) + " a day (measured over " + over + "). The recording drives have room for " +
    fmtBytes(e.capacity_bytes) + " of recordings, above Keep free disk" +
    (e.space_days === null || e.space_days === undefined ? ", more than every camera's Keep recordings needs."
      : ": about " + fmtDays(e.space_days) + " of them, after which the oldest are deleted to make room.")));
  append(section, cards(el("table", {},
    el("thead", {}, el("tr", {}, ["Camera", "Per day", "Kept"].map((h) => el("th", {}, h)))),
    el("tbody", {}, (e.cameras || []).map((c) => el("tr", {},
      el("td", {}, c.name || c.id), el("td", {}, fmtBytes(c.bytes_per_day)),
      el("td", {}, fmtDays(c.kept_days) + (c.by_space ? " (space)" : " (Keep recordings)"))))))));
  append(section, el("p", { class: "muted small" }, "An estimate at the current rate. Recordings around kept events stay longer, and cameras that record to some folders only are counted as if they shared all of them."));
  return section;
}

function drivesSection(disks, locations) {
  const section = el("section", { class: "panel" });
  if (!disks.can_format && (disks.disks || []).length === 0) {
    section.hidden = true;
    return section;
  }
  const body = el("div", {});
  append(section, [el("h2", {}, "Drives"),
    el("p", { class: "muted" }, "Connected drives. Formatting one erases it and prepares it for recordings (ext4); then add it above. Unmount a drive before unplugging it."),
    body]);
  let shown = JSON.stringify(disks);
  body.replaceChildren(drivesTable(disks, locations));
  poll(section, 5000, async () => {
    if (document.querySelector("dialog")) return true;
    const fresh = await api("GET", "/disks");
    const text = JSON.stringify(fresh);
    if (text !== shown && section.isConnected && !document.querySelector("dialog")) {
      shown = text;
      body.replaceChildren(drivesTable(fresh, locations));
    }
    return true;
  });
  return section;
}

function drivesTable(disks, locations) {
  const list = disks.disks || [];
  if (list.length === 0) return el("p", { class: "muted" }, "No drives connected. Plug in a USB or NVMe drive; it appears here within a few seconds.");
  const rows = list.map((d) => {
    const parts = d.partitions || [];
    const several = parts.length > 1;
    const mounted = parts.filter((p) => p.mountpoint);
    const held = locations.filter((l) => mounted.some((p) => under(l.path, p.mountpoint)));
    let stateCell;
    if (held.length > 0) {
      stateCell = [el("div", {}, held.some((l) => l.enabled) ? "In use" : "Not used"),
        held.map((l) => el("div", { class: "small" }, ROLE_LABELS[l.role] + " folder " + l.path))];
    } else if (d.usable && mounted.length > 0) {
      stateCell = [el("div", {}, "Ready"), el("div", { class: "small" }, "add " + mounted[0].mountpoint + "/orvane-nvr above")];
    } else if (d.usable) {
      stateCell = "Not mounted";
    } else if (parts.length === 0) {
      stateCell = "Not formatted";
    } else {
      stateCell = "No file system the NVR can record to";
    }
    const cells = [
      el("td", { title: d.serial || null }, el("div", {}, d.model || d.name),
        el("div", { class: "muted small" }, fmtBytes(d.size_bytes) + ", " + String(d.transport || "").toUpperCase() + ", /dev/" + d.name)),
      el("td", {}, parts.length === 0 ? "empty" : parts.map((p) => el("div", {},
        (p.label ? "\u201c" + p.label + "\u201d " : "") + fsName(p.fs_type) + ", " + fmtBytes(p.size_bytes),
        p.mountpoint ? el("div", { class: "muted small mono" }, p.mountpoint) : null))),
      el("td", {}, stateCell),
    ];
    if (disks.can_format) {
      const reasons = [];
      const buttons = [];
      for (const p of parts) {
        if (p.mountpoint && p.mountpoint.startsWith("/media/")) {
          const why = d.unmount_blocked && d.unmount_blocked[p.name];
          if (why) reasons.push(why);
          buttons.push(el("button", {
            type: "button", class: "small", disabled: !!why, title: why ? "Can't be unmounted: " + why : null,
            onclick: async () => {
              if (!(await ask("Unmount " + p.mountpoint + "? It can then be unplugged safely. It is mounted again when plugged back in.", "Unmount"))) return;
              change(() => api("POST", "/disks/unmount", { name: p.name, serial: d.serial }), "Unmounted: " + driveTitle(d) + " can be unplugged");
            },
          }, several ? "Unmount " + p.name : "Unmount"));
        } else if (!p.mountpoint && RECORDABLE_FS.includes(p.fs_type)) {
          buttons.push(el("button", {
            type: "button", class: "small",
            onclick: () => change(() => api("POST", "/disks/mount", { name: p.name, serial: d.serial }), "Mounted"),
          }, several ? "Mount " + p.name : "Mount"));
        }
      }
      if (d.blocked) reasons.push(d.blocked);
      buttons.push(el("button", {
        type: "button", class: "small", disabled: !!d.blocked, title: d.blocked ? "Can't be formatted: " + d.blocked : null,
        onclick: () => formatDialog(d, list),
      }, "Format\u2026"));
      const first = reasons[0];
      cells.push(el("td", {}, el("div", { class: "row" }, buttons),
        first ? el("div", { class: "muted small" }, first.charAt(0).toUpperCase() + first.slice(1) + ".") : null));
    }
    return el("tr", {}, cells);
  });
  const heads = ["Drive", "Contents", "State"].concat(disks.can_format ? [""] : []);
  return cards(el("table", { class: "drives" }, el("thead", {}, el("tr", {}, heads.map((h) => el("th", {}, h)))), el("tbody", {}, rows)));
}

// "NVR", else "NVR2", "NVR3", ...: the first that no partition of another drive bears as its label.
function suggestedLabel(drive, all) {
  const taken = new Set();
  for (const d of all) {
    if (d.name === drive.name && d.serial === drive.serial) continue;
    for (const p of d.partitions || []) if (p.label) taken.add(p.label.toLowerCase());
  }
  if (!taken.has("nvr")) return "NVR";
  for (let n = 2; ; n++) if (!taken.has("nvr" + n)) return "NVR" + n;
}

function formatDialog(d, all) {
  const title = driveTitle(d);
  const name = el("input", { type: "text", id: "fmt-name", maxlength: 16, pattern: "[A-Za-z0-9_\\-]{1,16}", value: suggestedLabel(d, all), autocomplete: "off" });
  const confirm = el("input", { type: "text", id: "fmt-confirm", autocomplete: "off" });
  const password = el("input", { type: "password", id: "fmt-password", autocomplete: "current-password" });
  const msg = el("p", { class: "error", role: "alert" });
  const go = el("button", { type: "submit", class: "danger" }, "Erase and format");
  const ready = () => { go.disabled = !(confirm.value.trim() === "ERASE" && /^[A-Za-z0-9_-]{1,16}$/.test(name.value) && password.value !== ""); };
  for (const i of [name, confirm, password]) i.addEventListener("input", ready);
  ready();
  const parts = d.partitions || [];
  const open = () => modal((close) => el("form", {
    method: "dialog",
    onsubmit: (e) => {
      e.preventDefault();
      if (!go.disabled) close(true);
    },
  },
    el("h2", {}, "Format drive"),
    el("p", {}, title + ", /dev/" + d.name),
    parts.length ? [el("p", {}, "It contains:"), el("ul", {}, parts.map((p) => el("li", {},
      (p.label ? "\u201c" + p.label + "\u201d, " : "") + fsName(p.fs_type) + ", " + fmtBytes(p.size_bytes) + (p.mountpoint ? ", " + p.mountpoint : ""))))]
      : el("p", {}, "It has no partitions."),
    el("p", { class: "error" }, "All data on this drive will be erased: every partition and file on it. It cannot be recovered. Copy anything you want to keep elsewhere first."),
    el("p", {}, "It gets one ext4 partition for recordings, named as below (mounted at /media/<name>)."),
    el("label", { for: "fmt-name" }, "Name"), name,
    el("label", { for: "fmt-confirm" }, "Type ERASE to confirm"), confirm,
    el("label", { for: "fmt-password" }, "Your password"), password,
    msg,
    el("div", { class: "actions" }, el("button", { type: "button", onclick: () => close(false) }, "Cancel"), go)));
  const run = async () => {
    if (!(await open())) return;
    if (!(await ask("Last check: erase everything on " + title + "? This cannot be undone.", "Erase the drive"))) return;
    const wait = blockingDialog(el("h2", {}, "Formatting " + title), el("p", {}, "This takes up to a minute. Don't unplug the drive or leave this page."));
    let res;
    try {
      res = await api("POST", "/disks/format", { name: d.name, serial: d.serial, size_bytes: d.size_bytes, label: name.value, password: password.value });
    } catch (e) {
      wait.close();
      msg.textContent = e.message;
      run();
      return;
    }
    wait.close();
    toast("Formatted. Add " + res.path + " under Storage to record to it.");
    route();
  };
  run();
}

function moveText(m) {
  const tail = () => {
    const extra = [];
    if (m.skipped) extra.push(m.skipped + " skipped.");
    if (m.failed) extra.push(m.failed + " failed.");
    return extra.length ? " " + extra.join(" ") : "";
  };
  switch (m.state) {
    case "running": {
      const share = m.total > 0 ? Math.floor(((m.moved + m.skipped + m.failed) * 100) / m.total) : 0;
      return el("p", {}, "Moving: " + m.moved + " of " + m.total + " (" + fmtBytes(m.moved_bytes) + " of " + fmtBytes(m.total_bytes) + "), " + share + "%." + tail());
    }
    case "done": return el("p", { class: "ok" }, "Moved " + m.moved + " recordings (" + fmtBytes(m.moved_bytes) + ")." + tail());
    case "cancelled": return el("p", {}, "Cancelled after " + m.moved + " of " + m.total + " recordings." + tail());
    case "failed": return el("p", { class: "error" }, "Stopped after " + m.moved + " of " + m.total + " recordings: " + (m.error || "") + tail());
    default: return null;
  }
}

function otherFoldersSection(storage, locations) {
  const others = storage.other_folders || [];
  const move = storage.move && storage.move.state && storage.move.state !== "idle" ? storage.move : null;
  const section = el("section", { class: "panel" }, el("h2", {}, "Recordings in other folders"));
  if (others.length === 0 && !move) {
    section.hidden = true;
    return section;
  }
  const running = move && move.state === "running";
  append(section, el("p", { class: "muted" }, "Recordings in folders no longer used: pool folders with Used unticked, and folders recorded to before. " +
    "They remain playable while their drive is connected. Move them into the pool to empty a drive before removing it."));
  if (others.length) {
    append(section, cards(el("table", {},
      el("thead", {}, el("tr", {}, ["Folder", "Recordings", "Size", ""].map((h) => el("th", {}, h)))),
      el("tbody", {}, others.map((f) => el("tr", {}, el("td", { class: "mono" }, f.path), el("td", {}, String(f.segments)),
        el("td", {}, fmtBytes(f.bytes)), el("td", { class: f.available ? "" : "muted" }, f.available ? "connected" : "not connected, skipped")))))));
  }
  const progress = el("div", {});
  const show = (m) => {
    progress.replaceChildren();
    if (!m) return;
    append(progress, moveText(m));
    if (m.errors && m.errors.length) append(progress, el("ul", { class: "small" }, m.errors.map((e) => el("li", {}, e))));
  };
  show(move);
  const connected = others.filter((f) => f.available);
  const count = connected.reduce((n, f) => n + f.segments, 0);
  const pool = storage.recordings_dir || "the pool";
  const actions = el("div", { class: "row" },
    !running && connected.length ? el("button", {
      type: "button", class: "primary",
      onclick: async () => {
        if (!(await ask("Move " + count + " recordings to " + pool + "? They stay playable while they are moved; the originals are deleted after each copy.", "Move"))) return;
        change(() => api("POST", "/storage/move"));
      },
    }, "Move into the pool") : null,
    running ? el("button", { type: "button", onclick: () => change(() => api("DELETE", "/storage/move")) }, "Cancel") : null);
  append(section, [progress, actions]);
  if (running) {
    poll(section, 1000, async () => {
      const fresh = await api("GET", "/storage");
      if (!section.isConnected) return false;
      if (!fresh.move || fresh.move.state !== "running") {
        route();
        return false;
      }
      show(fresh.move);
      return true;
    });
  }
  return section;
}

function reindexSection(job) {
  const line = el("p", {});
  const button = el("button", {
    type: "button",
    onclick: async () => {
      button.disabled = true;
      try {
        show(await api("POST", "/storage/reindex"));
      } catch (e) {
        toast(e.message);
        button.disabled = false;
        return;
      }
      follow();
    },
  }, "Find recordings");
  const section = el("section", { class: "panel" }, el("h2", {}, "Find recordings"),
    el("p", { class: "muted" }, "Recordings in these folders that the NVR doesn't know, such as from before a reflash or from a restored backup, are added to the timeline. " +
      "Files changed in the last 10 minutes are left for next time."),
    line, button);
  const show = (j) => {
    line.className = "";
    button.disabled = j.state === "running";
    switch (j.state) {
      case "running": line.textContent = "Looking in " + (j.folder || "\u2026") + ": " + j.added + " found so far\u2026"; break;
      case "done": line.textContent = "Done " + fmtTime(j.finished_at) + ": " + j.added + (j.added === 1 ? " recording" : " recordings") + " added."; break;
      case "failed":
        line.className = "error";
        line.textContent = "Stopped after " + j.added + ": " + (j.error || "");
        break;
      default: line.textContent = "";
    }
  };
  const follow = () => poll(section, 2000, async () => {
    const j = await api("GET", "/storage/reindex");
    show(j);
    return j.state === "running";
  });
  show(job);
  if (job.state === "running") follow();
  return section;
}

// Where the database lies, and its move to the recordings drive and back:
// shown when it is off the system disk or can be moved.
function databaseSection(storage) {
  const db = storage.database;
  if (!db) return null;
  const onSystem = db.dir === db.default_dir;
  if (onSystem && !db.can_move) return null;
  const target = storage.database_target || "";
  const section = el("section", { class: "panel" }, el("h2", {}, "Database"),
    el("p", {}, "Database: " + db.dir + (onSystem ? " (system disk)" : "")));
  if (onSystem) {
    append(section, el("p", { class: "muted" }, "It holds the cameras, users and the recordings index, and is written to all the time, which wears out an SD card. " +
      (target ? "Move it to the recordings drive." : "Add a recordings folder on a drive first, then move it there.")));
  } else {
    append(section, el("p", { class: "muted" }, "Keep this drive connected: the NVR doesn't start without it. The master key and the certificate stay in " + db.default_dir));
  }
  if (db.note) append(section, el("p", { class: "error" }, db.note));
  if (!db.can_move) return section;
  const msg = el("p", { class: "error" });
  const to = onSystem ? "recordings" : "system";
  const question = onSystem
    ? "Move the database to " + target + "? The drive must then stay connected: the NVR doesn't start without it."
    : "Move the database back to " + db.default_dir + " on the system disk?";
  const button = el("button", {
    type: "button",
    disabled: onSystem && !target,
    onclick: async () => {
      if (!(await ask(question, "Move and restart"))) return;
      msg.textContent = "";
      try {
        await restarting("Moving the database. The NVR restarts; recording pauses for a few seconds.",
          () => api("POST", "/storage/database", { to }));
      } catch (e) {
        msg.textContent = e.message;
      }
    },
  }, onSystem ? "Move to the recordings drive" : "Move back to the system disk");
  append(section, [button, msg]);
  return section;
}
