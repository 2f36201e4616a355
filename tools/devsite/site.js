"use strict";

// The development site's page script. It talks to the desktop program through the page bridge
// (window.__PELLWICK__.invoke) when there is one, handles "pellwick:navigate" without a request
// for the sections it can draw, answers "pellwick:refresh" with a fresh unread report, and
// mirrors what it shows to the server's log (POST /dev/page-log).
(() => {
  // Identifies this document in the log: a full page load gets a new one, a pushState does not.
  const pageId = Math.random().toString(36).slice(2, 10);
  const sections = JSON.parse(document.getElementById("section-data").textContent);
  const content = document.getElementById("content");
  const bridgeStatus = document.getElementById("bridge-status");

  function report(text) {
    fetch("/dev/page-log", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ page: pageId, path: location.pathname, text }),
      keepalive: true,
    }).catch(() => {});
  }

  function sectionFor(path) {
    return sections.find((s) => path === s.path || path.startsWith(s.path + "/")) || null;
  }

  // Draws a section as the server does; false when this page cannot draw `path` itself.
  function render(path) {
    const section = sectionFor(path);
    if (!section || !section.renderedInPage) return false;
    const heading = document.createElement("h1");
    heading.textContent = section.title;
    const blurb = document.createElement("p");
    blurb.className = "blurb";
    blurb.textContent = section.blurb;
    const nodes = [heading, blurb];
    if (path.length > section.path.length + 1) {
      const item = document.createElement("p");
      item.className = "item";
      const code = document.createElement("code");
      code.textContent = path.slice(section.path.length + 1);
      item.append("Item ", code);
      nodes.push(item);
    }
    content.replaceChildren(...nodes);
    content.dataset.path = path;
    document.title = section.title + " · Pellwick";
    for (const link of document.querySelectorAll("#sections a")) {
      if (link.getAttribute("href") === section.path) link.setAttribute("aria-current", "page");
      else link.removeAttribute("aria-current");
    }
    return true;
  }

  function showAlerts(state) {
    document.getElementById("unread-count").textContent = String(state.count);
    const list = document.getElementById("alert-list");
    const items = state.alerts
      .slice()
      .reverse()
      .map((alert) => {
        const item = document.createElement("li");
        if (!alert.read) item.className = "unread";
        const title = document.createElement("strong");
        title.textContent = alert.title;
        item.append(title, " " + alert.body);
        return item;
      });
    list.replaceChildren(...items);
  }

  function bridge() {
    const b = window.__PELLWICK__;
    return b && typeof b.invoke === "function" ? b : null;
  }

  // Reports the unread count and newest alert to the program; shows and logs its answer.
  async function reportUnread(state, reason) {
    const b = bridge();
    let answer;
    if (!b) {
      answer = "no bridge";
    } else {
      try {
        await b.invoke("set_unread", { count: state.count, latest: state.latest });
        answer = "set_unread: ok";
      } catch (error) {
        answer = "set_unread failed: " + (error && error.message ? error.message : String(error));
      }
    }
    bridgeStatus.textContent = answer;
    report(reason + ": " + answer);
  }

  async function alertsRequest(method, path) {
    const response = await fetch(path, { method, cache: "no-store" });
    if (!response.ok) throw new Error(method + " " + path + ": " + response.status);
    const state = await response.json();
    showAlerts(state);
    return state;
  }

  function failed(what, error) {
    bridgeStatus.textContent = what + " failed: " + error.message;
    report(what + " failed: " + error.message);
  }

  document.getElementById("add-alert").addEventListener("click", () => {
    alertsRequest("POST", "/api/alerts").then(
      (state) => reportUnread(state, "add alert #" + state.latest.id),
      (error) => failed("add alert", error),
    );
  });
  document.getElementById("mark-read").addEventListener("click", () => {
    alertsRequest("POST", "/api/alerts/read").then(
      (state) => reportUnread(state, "mark read"),
      (error) => failed("mark read", error),
    );
  });

  document.getElementById("button-window-open").addEventListener("click", () => {
    window.open("/brainstorm");
  });
  document.getElementById("button-blob-download").addEventListener("click", () => {
    const blob = new Blob(["Notes from " + location.pathname + "\n"], { type: "text/plain" });
    const link = document.createElement("a");
    link.href = URL.createObjectURL(blob);
    link.download = "notes.txt";
    document.body.append(link);
    link.click();
    link.remove();
    // The download holds its own reference; the URL only has to outlive the click.
    setTimeout(() => URL.revokeObjectURL(link.href), 60000);
  });

  window.addEventListener("pellwick:navigate", (event) => {
    if (typeof event.detail !== "string") return;
    const target = new URL(event.detail, location.href);
    if (target.origin !== location.origin || !render(target.pathname)) return;
    event.preventDefault();
    history.pushState({ path: target.pathname }, "", target.href);
    report("navigated in page to " + target.pathname);
  });
  window.addEventListener("popstate", () => {
    if (!render(location.pathname)) location.reload();
  });

  window.addEventListener("pellwick:refresh", () => {
    alertsRequest("GET", "/api/alerts").then(
      (state) => reportUnread(state, "refresh"),
      (error) => failed("refresh", error),
    );
  });

  report("loaded");
  alertsRequest("GET", "/api/alerts").then(
    (state) => reportUnread(state, "load"),
    (error) => failed("load", error),
  );
})();
