// The audit log ("#/audit"), for administrators.
import { api } from "../js/api.js";
import { cards, el, page } from "../js/dom.js";
import { fmtTime } from "../js/format.js";
import { VIEWS, state } from "../js/state.js";

// ---------------------------------------------------------------- audit log

VIEWS.audit = async () => {
  const generation = state.routing;
  const entries = await api("GET", "/audit?limit=200");
  if (generation !== state.routing) return;
  const table = el("table", {},
    el("thead", {}, el("tr", {}, ["Time", "User", "From", "Action", "Detail"].map((h) => el("th", {}, h)))),
    el("tbody", {}, entries.map((e) => el("tr", {},
      el("td", {}, fmtTime(e.at)), el("td", {}, e.username), el("td", {}, e.remote), el("td", {}, e.action), el("td", {}, e.detail)))));
  page("Audit log", el("section", { class: "panel" }, cards(table)));
};
