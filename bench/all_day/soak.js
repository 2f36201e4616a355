"use strict";

// A day of use, driven from inside each page the site shows: bridge calls, in-app page changes
// (most drawn in the page, every fifth a full load, so the history grows as a user's does), a new
// alert now and then (a notification while the window is not focused) and a download. The step
// survives full loads in sessionStorage; the bench is told of each one and answers the plan. The
// bench measures while the page holds (after the warm-up, halfway and at the end alike): its
// question is then answered only when the hold ends, or after a while.
(async () => {
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const ask = async (query) => (await fetch("/bench/step?" + query, { cache: "no-store" })).json();
  const key = "pellwick-bench-step";
  let step = Number(sessionStorage.getItem(key) || "0");
  const bridge = window.__PELLWICK__ && window.__PELLWICK__.invoke ? window.__PELLWICK__ : null;
  const sections = ["/apps", "/brainstorm", "/web", "/alerts", "/settings", "/export"];
  for (;;) {
    const plan = await ask("n=" + step);
    if (plan.hold || step >= plan.steps) {
      await sleep(100);
      continue;
    }
    if (bridge) {
      for (let i = 0; i < plan.calls; ++i) {
        await bridge.invoke("set_unread", { count: (step + i) % 40, latest: null }).catch(() => {});
      }
      if (step % 50 === 25) {
        const latest = { id: step, title: "Rank change " + step, body: "An app moved." };
        await bridge.invoke("set_unread", { count: 1, latest }).catch(() => {});
      }
    }
    if (step % 100 === 50) {
      const button = document.getElementById("button-blob-download");
      if (button) button.click();
    }
    step += 1;
    sessionStorage.setItem(key, String(step));
    const path = sections[step % sections.length] + "/item-" + step;
    if (step % 5 === 0) {
      location.assign(path);
      return;
    }
    const event = new CustomEvent("pellwick:navigate", { detail: path, cancelable: true });
    window.dispatchEvent(event);
    if (!event.defaultPrevented) {
      location.assign(path);
      return;
    }
  }
})();
