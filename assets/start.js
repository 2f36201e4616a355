"use strict";

const START_PATH = "/apps";
const PROBE_PATH = "/login";
const PROBE_TIMEOUT_MS = 8000;
// Offline, the page tries again by itself: first after RETRY_FIRST_MS, each pause twice the one
// before, up to RETRY_LONGEST_MS. Each probe after a failed one may wait twice as long as it (up to
// PROBE_LONGEST_MS): a slow site is not a missing one. The message still shows after
// PROBE_TIMEOUT_MS.
const RETRY_FIRST_MS = 2000;
const RETRY_LONGEST_MS = 60000;
const PROBE_LONGEST_MS = 60000;

const offline = document.getElementById("offline");
const retry = document.getElementById("retry");

let failures = 0; // probes failed in a row
let running = 0; // probes under way
let retryTimer = null;
// False once the way into the site was sent out of the window: trying again by itself would only
// send it out again, so the page waits for the user.
let automatic = true;
const query = new URLSearchParams(window.location.search);
// The in-app page that failed to load, when this page stands in for it.
let returnTo = query.get("return");
// Why the program opened this page in place of the site's, when it already knows: "offline" (the
// site is away) or "sent-out" (the way into the site led out of the window). Not kept in the
// address, so that reloading the page starts afresh.
const openedAs = query.get("state");
if (openedAs !== null) {
  query.delete("state");
  const rest = query.toString();
  history.replaceState(history.state, "", window.location.pathname + (rest ? "?" + rest : ""));
}

// Fetches `url` with the probe's options and rejects once `limit` ms have passed. The time limit
// does not rest on AbortSignal.timeout: the web views of older supported systems lack it (the
// oldest lack AbortController too), and there the call would throw before any probe, leaving the
// page blank for ever.
function probe(url, limit) {
  const options = { mode: "no-cors", cache: "no-store" };
  const controller = typeof AbortController === "function" ? new AbortController() : null;
  if (controller) options.signal = controller.signal;
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      if (controller) controller.abort();
      reject(new Error("the site did not answer in time"));
    }, limit);
    fetch(url, options).then(
      (response) => {
        clearTimeout(timer);
        resolve(response);
      },
      (error) => {
        clearTimeout(timer);
        reject(error);
      },
    );
  });
}

// Only a path of the site: the program names it, and nothing else may take the window elsewhere.
function destination() {
  if (typeof returnTo === "string" && returnTo.startsWith("/") && !returnTo.startsWith("//"))
    return returnTo;
  // A restart brings the user back to the page they had open.
  return typeof window.PELLWICK_START_PATH === "string" ? window.PELLWICK_START_PATH : START_PATH;
}

function showOffline() {
  offline.hidden = false;
  if (document.activeElement !== retry) retry.focus();
}

function stopRetrying() {
  clearTimeout(retryTimer);
  retryTimer = null;
}

function scheduleRetry() {
  if (!automatic || running > 0 || retryTimer !== null) return;
  const pause = Math.min(RETRY_FIRST_MS * 2 ** Math.max(failures - 1, 0), RETRY_LONGEST_MS);
  retryTimer = setTimeout(() => {
    retryTimer = null;
    openSite(false);
  }, pause);
}

function failed() {
  failures += 1;
  automatic = true;
  showOffline();
  scheduleRetry();
}

// Probes the site and, once it answers, replaces this page with the site's page. `hide`: the
// message goes away while the probe runs (a click, the network back); a retry of its own keeps it.
function openSite(hide) {
  const origin = window.PELLWICK_ORIGIN;
  if (!origin) return;
  stopRetrying();
  if (hide) offline.hidden = true;
  running += 1;
  const limit = Math.min(PROBE_TIMEOUT_MS * 2 ** failures, PROBE_LONGEST_MS);
  const notice = setTimeout(showOffline, PROBE_TIMEOUT_MS);
  probe(origin + PROBE_PATH, limit).then(
    () => {
      clearTimeout(notice);
      running -= 1;
      window.location.replace(origin + destination());
    },
    () => {
      clearTimeout(notice);
      running -= 1;
      failed();
    },
  );
}

// Offline, the window shown or focused again is a moment worth trying at once.
function retryNow() {
  if (automatic && !offline.hidden && running === 0) openSite(false);
}

retry.addEventListener("click", () => openSite(true));
window.addEventListener("online", () => openSite(true));
window.addEventListener("focus", retryNow);
document.addEventListener("visibilitychange", () => {
  if (document.visibilityState === "visible") retryNow();
});
// From the program: the page this one opened failed to load, the site being away.
window.addEventListener("pellwick:load-failed", (event) => {
  if (typeof event.detail === "string") returnTo = event.detail;
  failed();
});
function sentOut() {
  automatic = false;
  stopRetrying();
  showOffline();
}

// From the program: the way into the site led out of the window.
window.addEventListener("pellwick:sent-out", sentOut);
if (openedAs === "offline") failed();
else if (openedAs === "sent-out") sentOut();
else openSite(true);
