// The page's own modal dialogs: questions, masked password questions, and waits
// that cannot be dismissed.
import { append, el } from "./dom.js";

// A modal dialog; `build` gets a close function and returns the content.
export function modal(build) {
  return new Promise((resolve) => {
    const dlg = el("dialog", {});
    let done = false;
    const close = (value) => {
      if (done) return;
      done = true;
      dlg.close();
      dlg.remove();
      resolve(value);
    };
    dlg.addEventListener("cancel", (e) => {
      e.preventDefault();
      close(null);
    });
    append(dlg, build(close));
    document.body.appendChild(dlg);
    dlg.showModal();
    const focus = dlg.querySelector("[data-focus]");
    if (focus) focus.focus();
  });
}

// A question with a dangerous action and "Cancel"; true only for the action.
export async function ask(question, action) {
  const answer = await modal((close) => [
    el("p", {}, question),
    el("div", { class: "actions" },
      el("button", { type: "button", onclick: () => close(false) }, "Cancel"),
      el("button", { type: "button", class: "danger", "data-focus": true, onclick: () => close(true) }, action)),
  ]);
  return answer === true;
}

// The page's own masked password question (never the browser's prompt):
// the typed password, or null when cancelled.
export function askPassword(question, action) {
  return modal((close) => {
    const input = el("input", { type: "password", autocomplete: "current-password", "data-focus": true, "aria-label": "Your password" });
    return el("form", {
      method: "dialog",
      onsubmit: (e) => {
        e.preventDefault();
        if (input.value !== "") close(input.value);
      },
    },
      el("p", {}, question),
      el("label", {}, "Your password", input),
      el("div", { class: "actions" },
        el("button", { type: "button", onclick: () => close(null) }, "Cancel"),
        el("button", { type: "submit", class: "primary" }, action)));
  });
}

// A masked question of the page's own (a password never goes through the
// browser's prompt): the typed text, or null when cancelled or left empty.
export function askSecret(question, label, action, autocomplete) {
  return modal((close) => {
    const input = el("input", { type: "password", autocomplete, "data-focus": true, "aria-label": label });
    return el("form", {
      method: "dialog",
      onsubmit: (e) => {
        e.preventDefault();
        if (input.value !== "") close(input.value);
      },
    },
      el("p", {}, question),
      el("label", {}, label, input),
      el("div", { class: "actions" },
        el("button", { type: "button", onclick: () => close(null) }, "Cancel"),
        el("button", { type: "submit", class: "primary" }, action)));
  });
}

// A dialog that Escape does not close; close() removes it.
export function blockingDialog(...content) {
  const dlg = el("dialog", { class: "blocking" }, content);
  dlg.addEventListener("cancel", (e) => e.preventDefault());
  document.body.appendChild(dlg);
  dlg.showModal();
  return { dlg, close: () => { dlg.close(); dlg.remove(); } };
}
