// An operator who signs in with English sees English: every console page,
// over a database that gives each page something to show, holds no character
// of the CJK ranges in its visible text, its tooltips, placeholders and
// confirmation prompts, but for the texts listed in `untranslated`, which
// stay as they are on purpose.
"use strict";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { startConsole, startHub, useBrowser } = require("./driver");

// The map's tiles are asked for (and aborted); nothing else may be.
const b = useBrowser(["tile.openstreetmap.org"]);

// CJK radicals, symbols and punctuation, kana, bopomofo, ideographs and their
// extension A, compatibility ideographs, vertical and compatibility forms,
// and the full-width forms (brackets, colon, comma).
const CJK = "[\u2E80-\u2FDF\u3000-\u303F\u3040-\u30FF\u3100-\u312F\u3190-\u31FF\u3400-\u4DBF\u4E00-\u9FFF" +
  "\uF900-\uFAFF\uFE30-\uFE4F\uFF00-\uFFEF]";

// Stored as the operator or the hub left them; shown as stored.
const renamedRule = "自訂的注入規則";
const lastError = "已加入機隊，但 Hub 還不認得這台主機；請稍候幾秒再登入，不必重新綁定。";

// Texts kept untranslated on purpose: on which page, inside which element
// (and attribute), the allowed text. What remains of a text once these are
// taken out must hold no CJK character.
const untranslated = [
  { page: "*", where: 'option[value="zh-Hant"]', text: /^繁體中文$/, why: "each language is offered under its own name" },
  { page: "/analysis", where: "table.fm-heatmap tbody th", text: /^週[一二三四五六日]$/, why: "the heatmap's weekday labels" },
  { page: "/analysis", where: "table.fm-heatmap td", attr: "title", text: /^週[一二三四五六日] \d+:00 — [\d,]+ 次$/,
    why: "a heatmap cell's tooltip: its weekday label and count" },
  { page: "/analysis", where: ".fm-trend-info, .fm-trend-legend", text: /總 IP|一般訪客|正常用戶|App用戶|機器人|攻擊者|總點擊|受攻擊/g,
    why: "the trend script's own literals" },
  { page: "/dashboard", where: ".fm-srverr-box h2", text: /^⚠️ 伺服器錯誤 5xx（後端有問題的站，非攻擊）$/,
    why: "the server-error heading has no English entry" },
  { page: "/dashboard", where: ".fm-source-box td", text: /^\(未記錄\)$/, why: "the SSH panel's stand-in for an empty account, from its query" },
  { page: "/settings", where: "p.fm-hint", text: lastError, why: "the stored fleet.last_error" },
  { page: "/rules", where: "td", text: renamedRule, why: "a rule name the operator changed" },
];

// Every text on the page a reader can see, as { where, text }: text nodes of
// visible elements (an option counts when its select does), their tooltips,
// placeholders, labels, button values and the prompts and labels scripts
// show from data attributes, and the document's title; each with the
// exceptions of this page taken out.
function leftovers(page, pathname) {
  const rules = untranslated
    .filter((u) => u.page === "*" || u.page === pathname)
    .map((u) => ({
      where: u.where,
      attr: u.attr || "",
      source: u.text instanceof RegExp ? u.text.source : u.text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&"),
      flags: u.text instanceof RegExp ? u.text.flags : "g",
    }));
  return page.evaluate(({ cjk, rules }) => {
    const isCJK = new RegExp(cjk);
    const seen = (el) => (el.tagName === "OPTION" ? el.closest("select") || el : el).checkVisibility({ checkVisibilityCSS: true });
    const describe = (el) => el.tagName.toLowerCase() + (el.id ? "#" + el.id : "") + (el.className && typeof el.className === "string" ? "." + el.className.trim().split(/\s+/).join(".") : "");
    const strip = (el, attr, text) => {
      for (const r of rules) {
        if (r.attr !== attr || !el.closest(r.where)) continue;
        text = text.replace(new RegExp(r.source, r.flags), "");
      }
      return text;
    };
    const out = [];
    const check = (el, attr, text) => {
      if (!text || !isCJK.test(text)) return;
      if (isCJK.test(strip(el, attr, text.trim()))) out.push({ where: describe(el) + (attr ? "@" + attr : ""), text: text.trim() });
    };
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const el = n.parentElement;
      if (!el || el.closest("script, style, noscript, template") || !seen(el)) continue;
      check(el, "", n.nodeValue);
    }
    for (const el of document.body.querySelectorAll("*")) {
      if (!seen(el)) continue;
      for (const a of el.attributes) {
        const shown = ["title", "placeholder", "aria-label", "alt"].includes(a.name) ||
          (a.name === "value" && el.matches("input[type=submit], input[type=button], input[type=reset]")) ||
          /^data-.*(label|confirm|ask|phase).*$/.test(a.name);
        if (shown) check(el, a.name, a.value);
      }
    }
    check(document.documentElement, "title", document.title);
    return out;
  }, { cjk: CJK, rules });
}

async function assertEnglish(page, label) {
  const pathname = new URL(page.url()).pathname.replace(/^\/console/, "");
  assert.equal(await page.getAttribute("html", "lang"), "en", label);
  assert.deepEqual(await leftovers(page, pathname), [], label + ": text outside English");
}

function accessLine(ip, ua, minutesAgo, status = 200, url = "/") {
  const t = new Date(Date.now() - minutesAgo * 60 * 1000);
  const mon = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"][t.getUTCMonth()];
  const p = (n) => String(n).padStart(2, "0");
  const when = `${p(t.getUTCDate())}/${mon}/${t.getUTCFullYear()}:${p(t.getUTCHours())}:${p(t.getUTCMinutes())}:${p(t.getUTCSeconds())} +0000`;
  return `${ip} - - [${when}] "GET ${url} HTTP/1.1" ${status} 153 "-" "${ua}"\n`;
}

// A database in which every page has rows to show: a block of every rule and
// origin, profiles of each class located on the map, web, denial and SSH
// traffic of two sites, statistics, rule tallies, probed paths, notices,
// resource samples and an unenforced target.
function seedRows() {
  const now = "datetime('now','localtime')";
  const q = (s) => "'" + s.replace(/'/g, "''") + "'";
  const codes = ["R1", "R2", "R3", "R4", "R5", "R6", "R7", "R8", "R9", "R10", "R11", "R12", "R13", "R14", "R15", "MANUAL", "IMPORT", "RF", "GRL"];
  const cats = ["attacker", "robot_good", "robot_bad", "ad_crawler", "fixed_user", "app_client", "unknown"];
  const sql = [];
  codes.forEach((code, i) => {
    const ip = `198.51.100.${i + 1}`;
    const origin = code === "GRL" ? "grimlist" : i === 0 ? "seed" : "";
    sql.push(`INSERT INTO malicious_ip (client_ip, rule_code, severity, detected_at, blocked_at, expires_at, evidence, source, matched_rules, origin, offense_count) ` +
      `VALUES ('${ip}', '${code}', '${["high", "medium", "low"][i % 3]}', ${now}, ${now}, ${i % 2 ? "NULL" : "datetime('now','localtime','+7 days')"}, ` +
      `'GET /wp-login.php 404' || char(10) || 'GET /.env 404', 'nginx,sshd', '${code},R2,R10', '${origin}', ${1 + (i % 3)})`);
    sql.push(`INSERT INTO ip_profile (client_ip, category, country, city, latitude, longitude, total_requests, first_seen, last_seen, sources) ` +
      `VALUES ('${ip}', '${cats[i % cats.length]}', '${["US", "TW", "DE"][i % 3]}', '${["Dallas", "Taipei", ""][i % 3]}', ${[32.7, 25.0, 51.0][i % 3]}, ${[-96.8, 121.5, 10.0][i % 3]}, ${10 * (i + 1)}, ${now}, ${now}, 'web,ssh')`);
    sql.push(`INSERT INTO rule_hit_log (rule_code, pass_time, hits, blocked) VALUES ('${code}', ${now}, ${5 + i}, 1)`);
  });
  sql.push(`UPDATE malicious_ip SET status = 'unblocked', unblocked_at = ${now}, unblocked_by = 'operator' WHERE rule_code = 'R6'`);
  sql.push(`UPDATE detect_rules SET rule_name = ${q(renamedRule)}, user_modified = 1 WHERE rule_code = 'R5'`);
  sql.push(`UPDATE detect_rules SET threshold = 40, params = '{"paths": ["/x"]}' WHERE rule_code = 'R2'`);
  for (const [vhost, source, status] of [["shop.example", "nginx", 200], ["shop.example", "nginx", 502], ["blog.example", "apache", 404]]) {
    sql.push(`INSERT INTO access_log (vhost, client_ip, req_time, status, method, path, user_agent, source) VALUES ('${vhost}', '198.51.100.1', ${now}, ${status}, 'GET', '/', 'Mozilla/5.0', '${source}')`);
    sql.push(`INSERT OR IGNORE INTO vhost_source (vhost, source) VALUES ('${vhost}', '${source}')`);
  }
  sql.push(`INSERT INTO source_site_daily (stat_date, source, vhost, requests, unique_ips, err_4xx, err_5xx, err_502, bytes_sent, last_5xx) VALUES ` +
    `(DATE(${now}), 'nginx', 'shop.example', 1200, 40, 12, 3, 3, 8200000, ${now}), (DATE(${now}), 'apache', 'blog.example', 300, 25, 30, 0, 0, 120000, NULL)`);
  sql.push(`INSERT INTO source_daily (stat_date, source, unique_ips) VALUES (DATE(${now}), 'nginx', 40), (DATE(${now}), 'apache', 25)`);
  sql.push(`INSERT INTO auth_fail_log (client_ip, req_time, user, method, source) VALUES ('198.51.100.15', ${now}, 'root', 'password', 'sshd'), ('198.51.100.16', ${now}, '', 'password', 'sshd')`);
  sql.push(`INSERT INTO denied_log (vhost, client_ip, req_time, module, err_code, detail, source) VALUES ('blog.example', '198.51.100.14', ${now}, 'authz_core', 'AH01630', 'client denied by server configuration', 'apache')`);
  sql.push(`WITH RECURSIVE h(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM h WHERE i < 47) INSERT INTO stats_hourly (vhost, stat_hour, requests, unique_ips, bytes_sent, err_4xx, err_5xx) ` +
    `SELECT 'shop.example', strftime('%Y-%m-%d %H:00:00', ${now}, '-' || i || ' hours'), 50 + i, 5, 10000, 2, 1 FROM h`);
  sql.push(`WITH RECURSIVE d(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM d WHERE i < 9) INSERT INTO stats_vhost_daily ` +
    `(vhost, stat_date, requests, attacker_hits, robot_hits, fixed_hits, app_hits, unique_ips, attacker_ips, robot_ips, fixed_ips, app_ips) ` +
    `SELECT 'shop.example', DATE(${now}, '-' || i || ' days'), 1000 + i, 50, 100, 200, 30, 40, 3, 5, 10, 2 FROM d`);
  sql.push(`INSERT INTO ip_daily_stats (stat_date, client_ip, requests, err_403_404, err_404_paths) VALUES (DATE(${now}), '198.51.100.1', 80, 40, 12)`);
  sql.push(`INSERT INTO log_files (inode, file_path, read_offset, last_parsed_at) VALUES (1, '/var/log/nginx/access.log', 4096, ${now}), (2, '/var/log/auth.log', 512, ${now})`);
  for (let i = 1; i <= 3; i++) sql.push(`INSERT INTO attack_path_seen (path, client_ip) VALUES ('/backup/db.sql.bak', '203.0.113.${i}')`);
  sql.push(`INSERT INTO notify_log (kind, channel, target, subject, body, ok, error) VALUES ` +
    `('message', 'email', 'ops@example.com', 'Quorvane block notice', 'Host: web-1' || char(10) || char(10) || '2 newly blocked IP(s):', 1, ''), ` +
    `('blocker', 'syslog', '', 'Quorvane firewall sync failed', 'Host: web-1', 0, 'syslog: dial: no such file')`);
  sql.push(`INSERT INTO resource_sample (captured_at, cpu_pct, mem_pct, disk_pct) VALUES (datetime(qv_now(), '-20 minutes'), 12.5, NULL, 40), (datetime(qv_now(), '-10 minutes'), 30, 55.5, 41)`);
  sql.push(`INSERT INTO blocker_unenforced (target, covers, stage, err, class, backend, mode) VALUES ('198.51.100.9', 1, 'add', 'set full', 'capacity', 'nftables', 'batch')`);
  sql.push(`INSERT INTO whitelist_ip (ip_cidr, note) VALUES ('192.0.2.0/24', 'office')`);
  return sql;
}

test("signed in with English, no page shows text outside English but the listed exceptions", async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "qv-english-"));
  const logs = path.join(dir, "logs");
  fs.mkdirSync(logs);
  fs.writeFileSync(path.join(logs, "access.log"),
    accessLine("198.51.100.200", "Mozilla/5.0", 60) + accessLine("203.0.113.61", "sqlmap/1.7.2", 50) +
    accessLine("203.0.113.62", "Mozilla/5.0", 40, 404, "/.env"));
  const gate = path.join(dir, "open");
  const hub = await startHub(path.join(dir, "hub"), { console_user: { user_id: 7, username: "Mei", lang: "en" } });
  const c = await startConsole([
    "--base", "/console", "--hub", hub.url, "--logs", logs, "--seed-gate", gate,
    // The installation's own language is Chinese: English comes from the sign-in.
    "--setting", "console.lang=zh-Hant",
    "--setting", "fleet.agent_uid=agent-1", "--setting", "fleet.api_key=key-agent-1",
    "--setting", "fleet.bound_checked_at=2999-01-01 00:00:00", "--setting", "fleet.last_error=" + lastError,
    "--setting", "notify.channels=syslog,webhook",
    ...seedRows().flatMap((s) => ["--sql", s]),
  ]);
  try {
    const page = await b.newPage(c);
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    page.on("dialog", (d) => d.accept());
    await page.goto(c.href("/login"));
    await Promise.all([page.waitForURL(c.href("/dashboard")), page.click("text=開啟這台主機")]);

    const pages = ["/dashboard", "/analysis", "/analysis?vhost=" + encodeURIComponent("https://shop.example/"), "/weblog",
      "/blocklist", "/blocklist?q=198.51.100&src=nginx", "/ips", "/ips?cat=attacker&sort=ip&dir=asc", "/whitelist",
      "/resource", "/rules", "/scandirs", "/seed", "/sysupdate", "/settings", "/notifylog"];
    for (const p of pages) {
      await page.goto(c.href(p));
      if (p === "/dashboard") await page.waitForSelector(".fm-map-homebtn");
      await assertEnglish(page, p);
    }

    // What the faults were, each in its place.
    await page.goto(c.href("/dashboard"));
    assert.equal(await page.getAttribute(".fm-map-homebtn", "title"), "Back to the starting view");
    const kinds = await page.$$eval(".fm-source-box h2", (hs) => hs.map((h) => h.firstChild.textContent.trim()));
    assert.ok(kinds.includes("Apache (web traffic)") && kinds.includes("SSH (login attempts)"), kinds.join(" | "));
    await page.goto(c.href("/rules"));
    assert.match(await page.textContent("#rule-R1"), /Scanning behaviour \(404\/403\)/);
    assert.match(await page.textContent("#rule-R15"), /SSH brute force/);
    assert.match(await page.textContent("#rule-R5"), new RegExp(renamedRule));
    await page.goto(c.href("/whitelist"));
    assert.match(await page.textContent("main"), /Loopback/);
    await page.goto(c.href("/blocklist?q=198.51.100.1&src="));
    assert.match(await page.textContent("main"), /Also matched R2, R10/);

    // The scan's progress screen, then its report.
    await page.goto(c.href("/seed"));
    await Promise.all([page.waitForURL(c.href("/seed")), page.click("#seed-preview")]);
    await page.locator("#seed-progress").waitFor();
    await assertEnglish(page, "/seed while scanning");
    fs.writeFileSync(gate, "");
    await page.locator("#seed-result-head").waitFor({ timeout: 30000 });
    assert.match(await page.textContent("#seed-apply-form button"), /^Apply these blocks \(\d+\)$/);
    assert.match(await page.textContent("#seed-clear-form button"), /^Revert the scan's blocks \(1\)$/);
    await assertEnglish(page, "/seed with a report");

    // The test button with an unusable syslog channel says so.
    await page.goto(c.href("/settings"));
    await Promise.all([page.waitForURL(c.href("/settings")), page.click("button[form=test-form]")]);
    assert.match(await page.locator(".fm-alert-error", { hasText: "switched on" }).textContent(),
      /^A notification channel is switched on but cannot be used: syslog: .+\. Fix that before testing\.$/);
    await assertEnglish(page, "/settings after the test button");
    assert.deepEqual(errors, []);
    await page.context().close();
  } finally {
    await c.stop();
    await hub.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
