"use strict";

const START_PATH = "/apps";
const PROBE_PATH = "/login";
const PROBE_TIMEOUT_MS = 8000;

// Fetches `url` with the probe's options and rejects once PROBE_TIMEOUT_MS have passed. The time
// limit does not rest on AbortSignal.timeout: the web views of older supported systems lack it
// (the oldest lack AbortController too), and there the call would throw before any probe, leaving
// the page blank for ever.
function probe(url) {
  const options = { mode: "no-cors", cache: "no-store" };
  const controller = typeof AbortController === "function" ? new AbortController() : null;
  if (controller) options.signal = controller.signal;
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      if (controller) controller.abort();
      reject(new Error("the site did not answer in time"));
    }, PROBE_TIMEOUT_MS);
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

function openSite() {
  const origin = window.PELLWICK_ORIGIN;
  if (!origin) return;
  const offline = document.getElementById("offline");
  offline.hidden = true;
  probe(origin + PROBE_PATH).then(
    () => {
      // A restart brings the user back to the page they had open.
      const path = typeof window.PELLWICK_START_PATH === "string" ? window.PELLWICK_START_PATH : START_PATH;
      window.location.replace(origin + path);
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
