"use strict";

// The program answers this request with the page that stopped; the page names nothing itself.
const LOAD_AGAIN_URL = "app://pellwick/load-again";

const again = document.getElementById("again");
again.addEventListener("click", () => window.location.assign(LOAD_AGAIN_URL));
again.focus();
