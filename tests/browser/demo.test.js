// The demo of `make run` in chromium: scripts/run-demo as `make run` starts
// it (its scratch folder and ports moved aside), signed in through its demo
// hub, showing its data; then stopped as Ctrl-C stops it, with nothing of it
// left running.
"use strict";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");
const { useBrowser } = require("./driver");

const b = useBrowser();
const root = process.env.QV_SOURCE_DIR || path.resolve(__dirname, "../..");

// A port nobody listens on just now.
function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function refused(port) {
  return new Promise((resolve) => {
    const c = net.connect(port, "127.0.0.1");
    c.on("connect", () => {
      c.destroy();
      resolve(false);
    });
    c.on("error", () => resolve(true));
  });
}

// The live processes (not zombies) of process group pgid or whose command
// line mentions text, as "pid command".
function leftOver(pgid, text) {
  const out = [];
  for (const pid of fs.readdirSync("/proc").filter((n) => /^\d+$/.test(n))) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      const cmd = fs.readFileSync(`/proc/${pid}/cmdline`, "utf8").replaceAll("\0", " ");
      if (fields[0] !== "Z" && (Number(fields[2]) === pgid || cmd.includes(text))) out.push(pid + " " + cmd);
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

test("make run's demo signs in through its demo hub and shows its data; Ctrl-C leaves nothing running", async () => {
  const build = process.env.QV_BUILD_DIR;
  if (!build) throw new Error("QV_BUILD_DIR is not set (run through ctest)");
  const dir = fs.mkdtempSync(os.tmpdir() + "/qv-demo-");
  const port = await freePort();
  // Its own process group, as a terminal gives `make run`: Ctrl-C goes to
  // the whole group.
  const demo = spawn(path.join(root, "scripts/run-demo"), [build], {
    detached: true,
    stdio: ["ignore", "pipe", "pipe"],
    env: { ...process.env, QV_DEMO_DIR: dir + "/var", QV_DEMO_PORT: String(port), QV_DEMO_HUB_PORT: "0" },
  });
  let output = "";
  const exited = new Promise((resolve) => demo.once("exit", (code, signal) => resolve({ code, signal })));
  demo.stdout.on("data", (d) => (output += d));
  demo.stderr.on("data", (d) => (output += d));
  try {
    const origin = "http://127.0.0.1:" + port;
    const started = Date.now();
    while (!output.includes(`Console: ${origin}/\n`)) {
      const done = await Promise.race([exited, new Promise((r) => setTimeout(() => r(null), 100))]);
      assert.equal(done, null, "run-demo ended early:\n" + output);
      assert.ok(Date.now() - started < 120000, "no console address within 2 minutes:\n" + output);
    }
    assert.match(output, /^Demo hub: http:\/\/127\.0\.0\.1:\d+ .*demo.*signs in anyone who can reach it as "operator"/m);
    assert.match(output, /^Press "Open this host" there/m);
    const hubPort = Number(fs.readFileSync(dir + "/var/hub-port", "utf8"));

    const page = await b.newPage();
    await page.goto(origin + "/");
    await Promise.all([page.waitForURL(origin + "/dashboard"), page.click("text=Open this host")]);
    assert.equal(await page.textContent(".fm-user"), "operator");
    const blocked = await page.locator(".fm-card", { hasText: "Currently blocked IPs" }).locator(".fm-card-num").textContent();
    assert.ok(Number(blocked.replaceAll(",", "")) >= 5, "blocked IPs on the dashboard: " + blocked);

    await page.goto(origin + "/blocklist");
    const blocks = await page.textContent("body");
    for (const scanner of ["203.0.113.77", "203.0.113.90", "203.0.113.10"]) assert.ok(blocks.includes(scanner), scanner);
    await page.goto(origin + "/ips");
    assert.match(await page.textContent("body"), /198\.51\.100\.\d+/);
    await page.goto(origin + "/analysis");
    const analysis = await page.textContent("body");
    assert.ok(analysis.includes("shop.example") && analysis.includes("blog.example"), "both sites on /analysis");
    await page.context().close();

    process.kill(-demo.pid, "SIGINT");
    const timer = setTimeout(() => process.kill(-demo.pid, "SIGKILL"), 30000);
    const end = await exited;
    clearTimeout(timer);
    assert.notEqual(end.signal, "SIGKILL", "run-demo did not stop within 30 s:\n" + output);
    assert.deepEqual(leftOver(demo.pid, dir), []);
    assert.ok(await refused(port), "the console still listens");
    assert.ok(await refused(hubPort), "the demo hub still listens");
  } finally {
    try {
      process.kill(-demo.pid, "SIGKILL");
    } catch {
      // stopped already
    }
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
