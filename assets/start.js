"use strict";

const START_PATH = "/apps";
const PROBE_PATH = "/login";
const PROBE_TIMEOUT_MS = 8000;

function openSite() {
  const origin = window.PELLWICK_ORIGIN;
  if (!origin) return;
  const offline = document.getElementById("offline");
  offline.hidden = true;
  fetch(origin + PROBE_PATH, {
    mode: "no-cors",
    cache: "no-store",
    signal: AbortSignal.timeout(PROBE_TIMEOUT_MS),
  }).then(
    () => {
      window.location.replace(origin + START_PATH);
    },
    () => {
      offline.hidden = false;
      document.getElementById("retry").focus();
    },
  );
}

document.getElementById("retry").addEventListener("click", openSite);
window.addEventListener("online", openSite);
openSite();
