// The browser-test driver: starts the console fixture (a real console router
// over a temporary database on 127.0.0.1) and Debian's chromium through
// playwright-core. Every request to a host other than the console's is
// counted (and aborted where a route can), so a page that reaches out, by
// itself or through a redirect, shows up as a failure.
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

// Launches chromium; newPage(opts) gives a page in a fresh context. Every
// request its pages make to a host but this machine's loopback address (the
// console, the stand-in hub) is counted in blocked: the first request of a
// chain is aborted by a route, and the hops of a redirect, which no route
// sees, are caught from the context's request and response events and the
// redirect chains behind them.
async function launch() {
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
  });
  const blocked = [];
  const counted = new WeakSet();
  const offHost = (u) => {
    if (u.startsWith("data:") || u.startsWith("about:") || u.startsWith("blob:")) return false;
    const host = new URL(u).hostname;
    return !(host === "127.0.0.1" || host === "localhost" || host === "[::1]");
  };
  const count = (request) => {
    for (let r = request; r && !counted.has(r); r = r.redirectedFrom()) {
      counted.add(r);
      if (offHost(r.url())) blocked.push(r.url());
    }
  };
  async function newPage(_consoleInfo, opts = {}) {
    const context = await browser.newContext(opts);
    context.on("request", count);
    context.on("requestfailed", count);
    context.on("response", (response) => count(response.request()));
    await context.route("**/*", (route) => {
      count(route.request());
      return offHost(route.request().url()) ? route.abort() : route.continue();
    });
    return context.newPage();
  }
  return { browser, newPage, blocked, close: () => browser.close() };
}

// Runs fn(c) with a console fixture started with args (startConsole) and
// stops the fixture afterwards, whatever fn did.
async function withConsole(args, fn) {
  const c = await startConsole(args);
  try {
    await fn(c);
  } finally {
    await c.stop();
  }
}

// A page of the launched browser b (launch or useBrowser), in a fresh
// context of the given options, that carries console c's session.
async function signedIn(b, c, opts = {}) {
  const page = await b.newPage(c, opts);
  await page.context().addCookies([c.cookie()]);
  return page;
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

module.exports = { startConsole, startHub, launch, useBrowser, watchDialogs, withConsole, signedIn };
