// The Web HUD page in headless Chromium against the built program, with the
// podman test engine behind its `docker` shim: the tables fill, the filter,
// the kill and restart actions with their dialogs, values shown as text, long
// names cut, the daemon-offline row, the page of a read-only HUD, the ports
// while the container client hangs, the page of a HUD that went away, and
// the log panel through the client and through the engine's API socket.
// Needs VC_PROGRAM, VC_CONTAINER_ENGINE_DIR and VC_ARTIFACT_DIR (where the
// screenshots go); VC_TESTS_DIR for podman's API service.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

const program = process.env.VC_PROGRAM;
const engineDir = process.env.VC_CONTAINER_ENGINE_DIR;
const artifacts = process.env.VC_ARTIFACT_DIR;
assert.ok(program && engineDir && artifacts, "VC_PROGRAM, VC_CONTAINER_ENGINE_DIR, VC_ARTIFACT_DIR");

const work = fs.mkdtempSync(path.join(os.tmpdir(), "vc-hud-browser-"));
const prefix = `vc-hud-browser-${process.pid}`;
const web = `${prefix}-web`;
const worker = `${prefix}-worker`;
const oddName = `busybox<b>&"'`;
const children = [];
let browser;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const docker = (...args) => execFileSync(path.join(engineDir, "docker"), args, { encoding: "utf8" });
const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

async function until(what, check, ms = 10000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) {
      return value;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out waiting for ${what}`);
    }
    await sleep(50);
  }
}

// A directory of stand-ins: `xdg-open` that does nothing, and with `offline`
// a `docker` that answers as the client does when no daemon runs.
function standIns(name, offline) {
  const dir = path.join(work, name);
  fs.mkdirSync(dir);
  fs.writeFileSync(path.join(dir, "xdg-open"), "#!/bin/sh\nexit 0\n", { mode: 0o755 });
  if (offline) {
    fs.writeFileSync(
      path.join(dir, "docker"),
      "#!/bin/sh\necho 'Cannot connect to the Docker daemon at unix:///var/run/docker.sock. " +
        "Is the docker daemon running?' >&2\nexit 1\n",
      { mode: 0o755 });
  }
  return dir;
}

function start(command, args, env = process.env) {
  const child = spawn(command, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  children.push(child);
  let out = "";
  child.stdout.on("data", (chunk) => (out += chunk));
  child.stderr.on("data", (chunk) => (out += chunk));
  return { child, output: () => out };
}

async function startHud(pathDirs, extraArgs = [], extraEnv = {}) {
  const env = { ...process.env, ...extraEnv, PATH: [...pathDirs, process.env.PATH].join(":") };
  const hud = start(program, ["ui", "-p", "0", ...extraArgs], env);
  const match = await until("the HUD's announcement", () =>
    hud.output().match(/Web HUD Live: \x1b\[1;36mhttp:\/\/127\.0\.0\.1:(\d+)/));
  return { ...hud, port: Number(match[1]) };
}

// A HUD on `port` that may take long to announce itself (its banner waits for
// the container client): it is there once its page answers.
async function startHudOn(port, pathDirs, env = {}) {
  const hud = start(program, ["ui", "-p", String(port)],
    { ...process.env, ...env, PATH: [...pathDirs, process.env.PATH].join(":") });
  await until("the HUD's page", async () => {
    try {
      return (await fetch(`http://127.0.0.1:${port}/api/mode`)).ok;
    } catch {
      return false;
    }
  }, 15000);
  return { ...hud, port };
}

// A listener in a process of its own; its port once it listens.
async function startListener(command, args) {
  const listener = start(command, args);
  const port = await until("the listener's port", () => {
    const match = listener.output().match(/port (\d+)/);
    return match && Number(match[1]);
  });
  return { ...listener, port };
}

const nodeListener = () =>
  startListener(process.execPath, [
    "-e",
    "const s = require('net').createServer().listen(0, '127.0.0.1', () => console.log('port ' + s.address().port));",
  ]);

async function freePort() {
  const probe = await nodeListener();
  probe.child.kill("SIGKILL");
  await until("the probe's end", () => probe.child.exitCode !== null || probe.child.signalCode);
  return probe.port;
}

// A page of the HUD whose outside requests (the web-font service) fail, as
// they do without a network; it records its requests and hands each dialog
// to `page.dialogs`.
async function openHud(port) {
  const page = await browser.newPage({ viewport: { width: 1440, height: 860 } });
  page.requests = [];
  page.dialogs = (dialog) => dialog.dismiss();
  page.on("dialog", (dialog) => page.dialogs(dialog));
  page.on("request", (r) => page.requests.push(`${r.method()} ${new URL(r.url()).pathname}`));
  page.firstSnapshot = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/snapshot",
    { timeout: 30000 });
  // A page closed before its first snapshot is no failure of its own.
  page.firstSnapshot.catch(() => {});
  await page.route("**/*", (route) =>
    new URL(route.request().url()).host === `127.0.0.1:${port}` ? route.continue() : route.abort());
  await page.goto(`http://127.0.0.1:${port}/`);
  return page;
}

const snapshots = (page) => page.requests.filter((r) => r === "GET /api/snapshot").length;

// Rows of a table body as the texts of their cells, with the count beside the title.
const table = (page, body, count) =>
  page.evaluate(
    ([bodyId, countId]) => ({
      count: document.getElementById(countId).textContent,
      rows: [...document.getElementById(bodyId).rows].map((row) =>
        [...row.cells].map((cell) => cell.textContent)),
    }),
    [body, count]);

function nextDialog(page, answer) {
  return new Promise((resolve) => {
    page.dialogs = async (dialog) => {
      page.dialogs = (other) => other.dismiss();
      const seen = { type: dialog.type(), message: dialog.message() };
      await (answer ? dialog.accept() : dialog.dismiss());
      resolve(seen);
    };
  });
}

let hud;
let victim;
let odd;
let long;
// busybox runs the applet of its first argument when its own name starts with "busybox".
const longName = "busybox-" + "l".repeat(242);

before(async () => {
  fs.mkdirSync(artifacts, { recursive: true });
  const idle = 'trap "exit 0" TERM; while :; do sleep 0.2; done';
  docker("run", "-d", "--name", web, "--stop-timeout", "1", "-p",
    `127.0.0.1:${await freePort()}:8080`, "localhost/vc-test:1", "/bin/httpd", "-f", "-p", "8080");
  docker("run", "-d", "--name", worker, "localhost/vc-test:1", "/bin/sh", "-c", idle);

  victim = await nodeListener();
  const oddBinary = path.join(work, oddName);
  fs.copyFileSync("/bin/busybox", oddBinary);
  fs.chmodSync(oddBinary, 0o755);
  const oddPort = await freePort();
  odd = start(oddBinary, ["httpd", "-f", "-p", `127.0.0.1:${oddPort}`]);
  odd.port = oddPort;
  const longBinary = path.join(work, longName);
  fs.copyFileSync("/bin/busybox", longBinary);
  fs.chmodSync(longBinary, 0o755);
  const longPort = await freePort();
  long = start(longBinary, ["httpd", "-f", "-p", `127.0.0.1:${longPort}`]);
  long.port = longPort;

  hud = await startHud([standIns("online", false), engineDir]);
  browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
});

after(async () => {
  await browser?.close();
  for (const child of children) {
    child.kill("SIGKILL");
  }
  try {
    docker("rm", "-f", "-t", "0", web, worker);
  } catch {
    // already gone
  }
  fs.rmSync(work, { recursive: true, force: true });
});

test("the dashboard against a running HUD", async (t) => {
  const page = await openHud(hud.port);

  await t.test("both tables fill from the first snapshot, counts included", async () => {
    // The refresh that runs at load brings both (however long the machine
    // takes for it), and the page shows them.
    const first = await (await page.firstSnapshot).json();
    assert.ok(first.listening_ports.some((p) => p.port === victim.port), "first snapshot: ports");
    assert.ok(first.containers.some((c) => c.name === web), "first snapshot: containers");
    await until("both tables", async () => {
      const ports = await table(page, "ports-body", "port-count");
      const containers = await table(page, "containers-body", "container-count");
      return ports.rows.some((row) => row[0] === `:${victim.port}`) &&
        containers.rows.some((row) => row[0] === web);
    });
    const ports = await table(page, "ports-body", "port-count");
    assert.equal(ports.count, `(${ports.rows.length} active)`);
    const own = ports.rows.find((row) => row[0] === `:${hud.port}`);
    // No kill button on the dashboard's own port.
    assert.deepEqual(own, [`:${hud.port}`, "velarion-container", String(hud.child.pid),
      `127.0.0.1:${hud.port}`, ""]);
    const containers = await table(page, "containers-body", "container-count");
    assert.equal(containers.count, `(${containers.rows.length} active)`);
    const row = containers.rows.find((r) => r[0] === web);
    assert.equal(row[1], "localhost/vc-test:1");
    assert.match(row[2], /^Up /);
    assert.match(row[3], /^127\.0\.0\.1:\d+->8080\/tcp$/);
    assert.equal(row[6], "LogsRestart");
  });

  await t.test("a process name with markup characters is shown literally", async () => {
    const ports = await until("the odd listener", async () => {
      const current = await table(page, "ports-body", "port-count");
      return current.rows.some((row) => row[0] === `:${odd.port}`) && current;
    });
    assert.equal(ports.rows.find((row) => row[0] === `:${odd.port}`)[1], oddName);
    assert.equal(await page.locator("#ports-body b").count(), 0);
    await page.screenshot({ path: path.join(artifacts, "hud.png") });
  });

  await t.test("the filter narrows the rows, and every refresh keeps it", async () => {
    const query = String(victim.port);
    const matches = (row) => row[0].includes(query) || row[1].toLowerCase().includes(query);
    await page.locator("#port-filter").fill("");
    await page.locator("#port-filter").pressSequentially(query);
    const filtered = await until("a filtered table", async () => {
      const current = await table(page, "ports-body", "port-count");
      return current.rows.every(matches) &&
        current.rows.some((row) => row[0] === `:${victim.port}`) && current;
    });
    await page.screenshot({ path: path.join(artifacts, "hud-filtered.png") });
    const before = page.requests.filter((r) => r === "GET /api/ports").length;
    await until("the next refresh", () =>
      page.requests.filter((r) => r === "GET /api/ports").length > before + 1, 15000);
    const after = await table(page, "ports-body", "port-count");
    assert.ok(after.rows.every(matches), JSON.stringify(after.rows));
    assert.equal(after.rows.length, filtered.rows.length);
    assert.notEqual(after.count, `(${after.rows.length} active)`, "the count is of every port");
    assert.equal(await page.locator("#port-filter").inputValue(), query);
    await page.locator("#port-filter").fill("");
  });

  await t.test("a long process name is cut to its column and shown whole on hover", async () => {
    const row = await until("the long name's row", async () =>
      (await table(page, "ports-body", "port-count")).rows.find((r) => r[0] === `:${long.port}`));
    assert.equal(row[1], longName);
    const title = await page.locator("#ports-body span.capped").evaluateAll(
      (spans, name) => spans.find((span) => span.textContent === name)?.title, longName);
    assert.equal(title, longName);
    const widths = await page.locator("#ports-table").evaluate((t) => ({
      table: t.scrollWidth, area: t.parentElement.clientWidth }));
    assert.ok(widths.table <= widths.area, JSON.stringify(widths));
  });

  const killButton = page.locator(`#ports-body button[data-port="${victim.port}"]`);

  await t.test("declining the confirmation sends nothing", async () => {
    const question = nextDialog(page, false);
    await killButton.click();
    const row = (await table(page, "ports-body", "port-count")).rows
      .find((r) => r[0] === `:${victim.port}`);
    assert.deepEqual(await question, {
      type: "confirm",
      message: `Are you sure you want to terminate ${row[1]} (PID ${victim.child.pid}) and every ` +
        `other process holding port ${victim.port}?`,
    });
    await sleep(500);
    assert.ok(!page.requests.includes("POST /api/kill"));
    assert.ok(alive(victim.child.pid));
  });

  await t.test("accepting it kills the listener; the alert shows the server's message", async () => {
    const question = nextDialog(page, true);
    const reply = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/kill");
    await killButton.click();
    assert.equal((await question).type, "confirm");
    const alert = nextDialog(page, true);
    const result = await (await reply).json();
    assert.equal(result.port, victim.port);
    assert.equal(result.pid, victim.child.pid);
    assert.equal(result.success, true);
    assert.deepEqual(await alert, { type: "alert", message: result.message });
    await until("the listener's end", () => victim.child.exitCode !== null || victim.child.signalCode);
    const refreshed = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/snapshot");
    await refreshed;
  });

  await t.test("Restart restarts the container and says so", async () => {
    const startedAt = () => docker("inspect", "--format", "{{.State.StartedAt}}", web).trim();
    const before = startedAt();
    const alert = nextDialog(page, true);
    await page.locator("#containers-body button").filter({ hasText: "Restart" })
      .and(page.locator(`[data-name="${web}"]`)).click();
    assert.deepEqual(await alert, {
      type: "alert",
      message: `Container '${web}' restarted successfully.`,
    });
    assert.notEqual(startedAt(), before);
  });

  await page.close();
});

test("with the container engine unreachable the daemon-offline row appears", async () => {
  const offline = await startHud([standIns("offline", true)]);
  const page = await openHud(offline.port).catch((error) => {
    const end = offline.child.exitCode ?? offline.child.signalCode ?? "still running";
    throw new Error(`${error.message}\nthe HUD: ${end}\n${offline.output()}`);
  });
  // The placeholder row until the first snapshot has been drawn is also one
  // cell: the row is read once the snapshot's reply is in.
  await page.firstSnapshot;
  const containers = await until("the offline row", async () => {
    const current = await table(page, "containers-body", "container-count");
    return current.rows[0]?.[0] !== "Scanning containers..." && current;
  });
  assert.deepEqual(containers, {
    count: "(0 active)",
    rows: [["Docker daemon is not active on host. Local port monitor is running at 100%."]],
  });
  const color = await page.locator("#containers-body td").evaluate((td) => getComputedStyle(td).color);
  assert.equal(color, "rgb(245, 158, 11)");
  await page.screenshot({ path: path.join(artifacts, "hud-offline.png") });
  await page.close();
});

test("a read-only HUD's page shows no buttons", async () => {
  const readOnly = await startHud([standIns("read-only", false), engineDir], ["--read-only"]);
  const page = await openHud(readOnly.port);
  await until("both tables", async () => {
    const ports = await table(page, "ports-body", "port-count");
    const containers = await table(page, "containers-body", "container-count");
    return ports.rows.some((row) => row[0] === `:${readOnly.port}`) &&
      containers.rows.some((row) => row[0] === web);
  }, 30000);
  // Reading a log changes nothing: its button stays.
  assert.equal(await page.locator(
    "#ports-body button, #containers-body button:not([data-logs])").count(), 0);
  assert.ok(await page.locator("#containers-body button[data-logs]").count() > 0);
  assert.match(await page.locator("#last-refresh").textContent(), /read-only/);
  await page.close();
  readOnly.child.kill("SIGKILL");
});

test("the ports are shown while the container client hangs", async () => {
  const dir = standIns("hanging", false);
  fs.writeFileSync(path.join(dir, "docker"), "#!/bin/sh\nexec sleep 1000\n", { mode: 0o755 });
  const hanging = await startHudOn(await freePort(), [dir]);
  const page = await openHud(hanging.port);
  await until("the ports", async () =>
    (await table(page, "ports-body", "port-count")).rows.some((row) => row[0] === `:${hanging.port}`));
  assert.deepEqual((await table(page, "containers-body", "container-count")).rows,
    [["Scanning containers..."]]);
  await page.close();
  hanging.child.kill("SIGKILL");
});

test("the page of a HUD that went away shows it and disables its buttons", async () => {
  const gone = await startHud([standIns("gone", true)]);
  const page = await openHud(gone.port);
  // The dashboard's own row has no button; another listener's row has one.
  const button = page.locator(`#ports-body button[data-port="${odd.port}"]`);
  await until("a listener's row", async () => (await button.count()) === 1, 30000);
  assert.equal(await button.isDisabled(), false);
  gone.child.kill("SIGKILL");
  await until("the offline state", () =>
    page.evaluate(() => document.body.classList.contains("offline")), 15000);
  assert.equal(await button.isDisabled(), true);
  assert.match(await page.locator("#last-refresh").textContent(), /offline/);
  const dot = await page.locator(".live-dot").evaluate((d) => getComputedStyle(d).backgroundColor);
  assert.equal(dot, "rgb(244, 63, 94)");
  await page.screenshot({ path: path.join(artifacts, "hud-gone.png") });
  await page.close();
});

// The processes under `pid` (its children, theirs, and so on) whose command
// line holds `text`.
function descendants(pid, text) {
  const children = new Map();
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) {
      continue;
    }
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, "utf8");
      const parent = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      children.set(parent, [...(children.get(parent) ?? []), Number(entry)]);
    } catch {
      // ended meanwhile
    }
  }
  const found = [];
  const walk = (at) => {
    for (const child of children.get(at) ?? []) {
      try {
        if (fs.readFileSync(`/proc/${child}/cmdline`, "utf8").split("\0").join(" ").includes(text)) {
          found.push(child);
        }
      } catch {
        // ended meanwhile
      }
      walk(child);
    }
  };
  walk(pid);
  return found;
}

// The TCP connections the process `pid` holds open (established), and how
// many Unix sockets it holds (the engine's API among them).
function connectionsOf(pid) {
  const inodes = new Set();
  for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
    try {
      const match = fs.readlinkSync(`/proc/${pid}/fd/${fd}`).match(/^socket:\[(\d+)\]$/);
      if (match) {
        inodes.add(match[1]);
      }
    } catch {
      // closed meanwhile
    }
  }
  let tcp = 0;
  for (const table of ["/proc/net/tcp", "/proc/net/tcp6"]) {
    for (const line of fs.readFileSync(table, "utf8").split("\n").slice(1)) {
      const fields = line.trim().split(/\s+/);
      if (fields.length > 9 && fields[3] === "01" && inodes.has(fields[9])) {
        tcp += 1;
      }
    }
  }
  let unix = 0;
  for (const line of fs.readFileSync("/proc/net/unix", "utf8").split("\n").slice(1)) {
    const fields = line.trim().split(/\s+/);
    if (fields.length > 6 && inodes.has(fields[6])) {
      unix += 1;
    }
  }
  return { tcp, unix };
}

test("the log panel follows a container's log, pauses, filters and ends with the panel", async (t) => {
  // A container that prints each new text the test writes into its folder.
  const says = path.join(work, "says");
  fs.mkdirSync(says);
  const sayer = `${prefix}-sayer`;
  docker("run", "-d", "--name", sayer, "-v", `${says}:/w`, "localhost/vc-test:1", "/bin/sh", "-c",
    'trap "exit 0" TERM; echo "before the panel"; last=; while :; do if [ -e /w/say ]; then ' +
    'now=$(cat /w/say); if [ "$now" != "$last" ]; then echo "$now"; last=$now; fi; fi; ' +
    "sleep 0.05; done");
  t.after(() => {
    try {
      docker("rm", "-f", "-t", "0", sayer);
    } catch {
      // already gone
    }
  });
  let said = 0;
  const say = (text) => {
    said += 1;
    fs.writeFileSync(path.join(says, "say.tmp"), `${text}\n`);
    fs.renameSync(path.join(says, "say.tmp"), path.join(says, "say"));
  };

  // podman's own API service, for a HUD that follows through the socket.
  const socket = path.join(work, "api.sock");
  const service = Number(execFileSync("bash",
    [path.join(process.env.VC_TESTS_DIR, "containers", "engine-service.sh"), engineDir, socket],
    { encoding: "utf8" }).trim());
  t.after(() => process.kill(service, "SIGTERM"));
  const onSocket = await startHud([standIns("socket", false)], [], { DOCKER_HOST: `unix://${socket}` });

  const lines = (page) => page.locator("#log-lines .log-line").evaluateAll((all) =>
    all.map((line) => ({ text: line.textContent, shown: !line.hidden })));
  const shown = async (page) => (await lines(page)).filter((l) => l.shown).map((l) => l.text);

  for (const [label, server] of [["through the client", hud], ["through the API socket", onSocket]]) {
    await t.test(label, async () => {
      // What the HUD holds with no page open (the engine's API: nothing).
      const idle = connectionsOf(server.child.pid);
      const page = await openHud(server.port);
      const logs = page.locator(`#containers-body button[data-logs="${sayer}"]`);
      await until("the container's row", async () => (await logs.count()) === 1, 30000);
      await logs.click();
      assert.equal(await page.locator("#log-panel").isVisible(), true);
      assert.equal(await page.locator("#log-title").textContent(), `Logs: ${sayer}`);
      await until("the log's last lines", async () => (await shown(page)).includes("before the panel"));
      assert.equal(await page.locator("#log-state").textContent(), "live");

      // A line written now is in the panel within a second.
      const fresh = `fresh line ${said}`;
      say(fresh);
      await until("the fresh line", async () => (await shown(page)).includes(fresh), 1000);

      // Paused, new lines are held back; resuming shows them in order.
      await page.locator("#log-pause").click();
      assert.equal(await page.locator("#log-pause").textContent(), "Resume");
      const held = `held line ${said}`;
      say(held);
      await sleep(1000);
      assert.ok(!(await shown(page)).includes(held), "a line shown while paused");
      await page.locator("#log-pause").click();
      await until("the held line", async () => (await shown(page)).includes(held), 1000);
      const order = await shown(page);
      assert.ok(order.indexOf(fresh) < order.indexOf(held), JSON.stringify(order));

      // The filter hides every line without its text, old and new.
      await page.locator("#log-filter").fill("KEEP");
      const kept = `keep me ${said}`;
      say(kept);
      await sleep(100);
      const dropped = `drop me ${said}`;
      say(dropped);
      await until("the dropped line", async () => (await lines(page)).some((l) => l.text === dropped));
      const filtered = await lines(page);
      assert.ok(filtered.some((l) => l.text === kept && l.shown), JSON.stringify(filtered));
      assert.ok(filtered.every((l) => l.shown === l.text.includes("keep")), JSON.stringify(filtered));
      await page.screenshot({ path: path.join(artifacts, `hud-logs-${server === hud ? "client" : "socket"}.png`) });
      await page.locator("#log-filter").fill("");
      assert.ok((await shown(page)).includes(fresh));

      // Closing the panel ends the stream on the server: the client run
      // behind it ends, and so does the connection.
      if (server === hud) {
        assert.ok(descendants(server.child.pid, "logs -f").length > 0, "no docker logs -f runs");
      }
      await page.locator("#log-close").click();
      assert.equal(await page.locator("#log-panel").isVisible(), false);
      await until("the follower's end", () => descendants(server.child.pid, "logs -f").length === 0);
      // Reopened, then the page closed: nothing of the stream is left.
      await logs.click();
      await until("the reopened log", async () => (await shown(page)).includes(fresh));
      await page.close();
      await until("no connection left", () => {
        const open = connectionsOf(server.child.pid);
        return open.tcp === 0 && open.unix <= idle.unix && descendants(server.child.pid, "logs -f").length === 0;
      }).catch((error) => {
        throw new Error(`${error.message}: ${JSON.stringify(connectionsOf(server.child.pid))}, ` +
          `followers ${descendants(server.child.pid, "logs -f")}`);
      });
    });
  }
  onSocket.child.kill("SIGKILL");
});
