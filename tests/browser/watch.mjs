// Watches the camera's web page (web/index.html) in headless Chromium while
// the virtual camera installs, and records what a person would see: every
// change of the page's state, bar, phase, component and result, with the
// time it was seen. Each time the page first shows a final state it asks
// the camera for its status at once, to prove that the result log already
// held the same code. The checks are made by the caller
// (tests/browser/run.py) on the record.
//
//   node tests/browser/watch.mjs URL RUNS RECORD.json [TIMEOUT_SECONDS [STATES]]
//
// Ends when the page has shown RUNS final results of different runs and
// then each of STATES (comma-separated page states, e.g.
// "unreadable,stale,none"), or at the timeout; writes the record either
// way. Exit status 0 when the page
// could be watched, 1 otherwise. Uses Debian's chromium
// (CHROMIUM, default /usr/bin/chromium) and playwright-core from
// tools/browser (scripts/setup.sh).

import { writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const repo = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
const require = createRequire(join(repo, "tools", "browser", "package.json"));
const { chromium } = require("playwright-core");

const [url, runsText, recordPath, timeoutText, statesText] = process.argv.slice(2);
if (!url || !runsText || !recordPath) {
  console.error("usage: node tests/browser/watch.mjs URL RUNS RECORD.json [TIMEOUT_SECONDS [STATES]]");
  process.exit(2);
}
const runs = Number(runsText);
const timeoutMs = Number(timeoutText || 600) * 1000;
const SAMPLE_MS = 50;
const laterStates = statesText ? statesText.split(",") : [];

const record = { url, page: null, samples: [], finals: [], problems: [], requests: [] };

// What does not change while the page runs: its headings, the text for a
// browser without JavaScript, and the bar's colour in each state against
// the track's (as contrast ratios).
function pageFacts() {
  const $ = (id) => document.getElementById(id);
  const luminance = (css) => {
    const [r, g, b] = css.match(/[\d.]+/g).slice(0, 3).map((v) => {
      const c = Number(v) / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const contrast = (a, b) => {
    const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
    return (x + 0.05) / (y + 0.05);
  };
  const track = $("track");
  const was = track.dataset.state;
  const bars = {};
  for (const state of ["none", "unreachable", "unreadable", "running", "done", "failed", "stale"]) {
    track.dataset.state = state;
    bars[state] = contrast(getComputedStyle($("bar")).backgroundColor, getComputedStyle(track).backgroundColor);
  }
  track.dataset.state = was;
  const noscript = document.querySelector("noscript");
  const links = noscript ? new DOMParser().parseFromString(noscript.textContent, "text/html").querySelectorAll("a") : [];
  return {
    headings: Array.from(document.querySelectorAll("h1, h2, h3"), (h) => h.tagName + " " + h.textContent),
    noscriptLinks: Array.from(links, (a) => a.getAttribute("href")),
    noscriptText: noscript ? noscript.textContent.replace(/<[^>]*>/g, "").replace(/\s+/g, " ").trim() : "",
    barContrast: bars,
  };
}

// What the page shows, read from its elements.
function snapshot() {
  const $ = (id) => document.getElementById(id);
  return {
    state: $("state").dataset.state,
    stateText: $("state").textContent,
    pid: $("state").dataset.pid || null,
    seq: $("state").dataset.seq || null,
    percent: Number($("bar").dataset.percent),
    width: $("bar").style.width,
    phase: $("phase").textContent,
    component: $("component").textContent,
    resultShown: !$("result").hidden,
    resultCode: $("result-code").textContent,
    resultMessage: $("result-message").textContent,
    notice: $("notice").hidden ? "" : $("notice").textContent,
    runningBank: $("running-bank").textContent,
    nextBank: $("next-bank").textContent,
    lastResult: $("last-result").textContent,
    safety: $("safety").textContent,
    explained: !$("explanation").hidden,
    meaning: $("result-meaning").textContent,
    written: $("result-written").textContent,
    nextBoot: $("result-next-boot").textContent,
    action: $("result-action").textContent,
    partitions: Array.from($("partitions").tBodies[0].rows, (r) => Array.from(r.cells, (c) => c.textContent)),
  };
}

async function main() {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
  });
  const started = Date.now();
  try {
    const page = await browser.newPage();
    page.on("pageerror", (e) => record.problems.push("page error: " + e.message));
    // The browser logs every answer that is not 200 as an error; the page
    // meets 404 (no document) as a matter of course.
    page.on("console", (m) => {
      if (m.type() === "error" && !m.text().startsWith("Failed to load resource")) {
        record.problems.push("console: " + m.text());
      }
    });
    // The page must reach the camera; a camera still booting is waited for.
    for (;;) {
      try {
        await page.goto(url, { timeout: 10000 });
        break;
      } catch (e) {
        if (Date.now() - started > timeoutMs) throw e;
        await new Promise((r) => setTimeout(r, 500));
      }
    }
    record.page = await page.evaluate(pageFacts);
    // The bar's accessible name, as assistive technology reads it.
    record.page.progressbarNamed = await page.getByRole("progressbar", { name: "Installation progress" }).count();
    let last = "";
    const finalRuns = new Set();
    const seenAfter = new Set();  // states shown after the last final result
    const finished = () => finalRuns.size >= runs && laterStates.every((s) => seenAfter.has(s));
    while (!finished() && Date.now() - started < timeoutMs) {
      const s = await page.evaluate(snapshot);
      const key = JSON.stringify(s);
      if (key !== last) {
        last = key;
        record.samples.push({ t: Date.now() - started, ...s });
      }
      if (finalRuns.size >= runs) seenAfter.add(s.state);
      if ((s.state === "done" || s.state === "failed") && !finalRuns.has(s.pid)) {
        finalRuns.add(s.pid);
        // The status the camera gives right now: its result log.
        const status = await page.evaluate(async () => {
          const r = await fetch("cgi-bin/status", { cache: "no-store" });
          return { http: r.status, body: await r.text() };
        });
        record.finals.push({ t: Date.now() - started, shown: s, status });
      }
      await new Promise((r) => setTimeout(r, SAMPLE_MS));
    }
    if (!finished()) {
      record.problems.push(`timed out: ${finalRuns.size} of ${runs} results shown, then ${[...seenAfter]}`);
    }
    // Requests the page is not meant to make, and what the camera answers
    // to them.
    for (const path of ["nothing", "cgi-bin/", "cgi-bin/other", "../etc/passwd", "web/index.html"]) {
      record.requests.push(
        await page.evaluate(async (p) => {
          const r = await fetch(p, { cache: "no-store" });
          return { path: p, http: r.status, type: r.headers.get("Content-Type"), body: (await r.text()).slice(0, 200) };
        }, path),
      );
    }
    record.requests.push(
      await page.evaluate(async () => {
        const r = await fetch("cgi-bin/progress", { method: "POST", body: "x" });
        return { path: "POST cgi-bin/progress", http: r.status, type: r.headers.get("Content-Type"), body: await r.text() };
      }),
    );
  } finally {
    await browser.close();
    writeFileSync(recordPath, JSON.stringify(record, null, 1));
  }
}

main().then(
  () => process.exit(0),
  (e) => {
    record.problems.push(String(e && e.stack ? e.stack : e));
    try {
      writeFileSync(recordPath, JSON.stringify(record, null, 1));
    } catch {}
    console.error(String(e));
    process.exit(1);
  },
);
