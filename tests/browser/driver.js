// The browser-test driver: starts the console fixture (a real console router
// over a temporary database on 127.0.0.1) and Debian's chromium through
// playwright-core. Every request to a host other than the console's is
// aborted and counted, so a page that reaches out shows up as a failure.
"use strict";

const { spawn } = require("node:child_process");
const path = require("node:path");
const readline = require("node:readline");

const root = process.env.QV_SOURCE_DIR || path.resolve(__dirname, "../..");
const { chromium } = require(path.join(root, "node_modules", "playwright-core"));

const CHROMIUM = process.env.QV_CHROMIUM || "/usr/bin/chromium";

// Starts the fixture with its arguments; resolves to
// { url, base, session, token, db, href(path), cookie(), stop() }.
function startConsole(args = []) {
  const bin = process.env.QV_CONSOLE_FIXTURE;
  if (!bin) throw new Error("QV_CONSOLE_FIXTURE is not set (run through ctest)");
  const child = spawn(bin, args, { stdio: ["pipe", "pipe", "inherit"], env: { ...process.env, TZ: "UTC" } });
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    child.on("error", reject);
    child.on("exit", (code) => reject(new Error("console fixture ended with " + code)));
    lines.once("line", (line) => {
      const info = JSON.parse(line);
      info.href = (p) => info.url + info.base + p;
      info.cookie = () => ({ name: "session_id", value: info.session, url: info.url });
      info.stop = () =>
        new Promise((done) => {
          child.removeAllListeners("exit");
          child.once("exit", () => done());
          child.stdin.end();
        });
      resolve(info);
    });
  });
}

// Starts the stand-in hub (tests/hub/standin.py) on 127.0.0.1; resolves to
// { url, stop() }. script: the stand-in's first script (an object).
function startHub(dir, script = {}) {
  const fs = require("node:fs");
  fs.mkdirSync(dir + "/files", { recursive: true });
  fs.writeFileSync(dir + "/hub-script.json", JSON.stringify(script));
  const ready = dir + "/hub-ready";
  const child = spawn("/usr/bin/python3", [
    path.join(root, "tests/hub/standin.py"), "--host", "127.0.0.1", "--record", dir + "/hub-record.jsonl",
    "--ready", ready, "--script", dir + "/hub-script.json", "--files", dir + "/files",
  ], { stdio: ["ignore", "inherit", "inherit"] });
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const poll = () => {
      if (fs.existsSync(ready)) {
        const port = fs.readFileSync(ready, "utf8").trim();
        return resolve({
          url: "http://127.0.0.1:" + port,
          stop: () => new Promise((done) => { child.once("exit", done); child.kill(); }),
        });
      }
      if (Date.now() - started > 20000) return reject(new Error("the stand-in hub did not start"));
      setTimeout(poll, 20);
    };
    poll();
  });
}

// Launches chromium; newPage(opts) gives a page in a fresh context whose
// requests to any host but this machine's loopback address (the console,
// the stand-in hub) are aborted and counted in blocked.
async function launch() {
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
  });
  const blocked = [];
  async function newPage(_consoleInfo, opts = {}) {
    const context = await browser.newContext(opts);
    await context.route("**/*", (route) => {
      const u = route.request().url();
      if (u.startsWith("data:") || u.startsWith("about:")) return route.continue();
      const host = new URL(u).hostname;
      if (host === "127.0.0.1" || host === "localhost" || host === "[::1]") return route.continue();
      blocked.push(u);
      return route.abort();
    });
    return context.newPage();
  }
  return { browser, newPage, blocked, close: () => browser.close() };
}

// Dismisses every dialog page opens from now on and returns their messages
// as they come: a hostile text that runs script shows up here.
function watchDialogs(page, into = []) {
  page.on("dialog", (d) => {
    into.push(d.message());
    d.dismiss();
  });
  return into;
}

// One chromium for the tests of a file: launched before them and closed
// after, when no request may have gone to another host (but for the hosts in
// allowed, which were aborted all the same). Stands for the launched browser.
function useBrowser(allowed = []) {
  const { before, after } = require("node:test");
  const assert = require("node:assert/strict");
  let b;
  before(async () => {
    b = await launch();
  });
  after(async () => {
    await b.close();
    const others = b.blocked.filter((u) => !allowed.includes(new URL(u).hostname));
    assert.deepEqual(others, [], "requests to other hosts");
  });
  return new Proxy({}, { get: (_, key) => b[key] });
}

module.exports = { startConsole, startHub, launch, useBrowser, watchDialogs };
