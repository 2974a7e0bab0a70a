// The MCP Inspector's command-line mode (`inspector --cli`, from the lock
// file) against the built program, as a user checks a server before handing
// it to an assistant. As it comes the Inspector agrees on 2025-11-25 in the
// handshake; with `--protocol-era auto` it asks `server/discover` first and
// speaks 2026-07-28, whose requests carry their version. Under both the tool
// list passes the Inspector's schema portability check and a tool call names
// this test's listener; read-only mode lists five tools, and a failed tool
// makes the Inspector fail with the tool's message. The server's output is
// recorded, to see which version was spoken.
//
// Environment: VC_PROGRAM (the built program), VC_MCP_NODE_DIR (where
// setup.sh installed the Inspector).
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";

const program = process.env.VC_PROGRAM;
const nodeDir = process.env.VC_MCP_NODE_DIR;
const inspectorPackage = path.join(nodeDir, "node_modules/@modelcontextprotocol/inspector");
const inspector = path.join(inspectorPackage,
  JSON.parse(readFileSync(path.join(inspectorPackage, "package.json"), "utf8")).bin.inspector);
const recorder = path.join(path.dirname(fileURLToPath(import.meta.url)), "record-stdio.mjs");

// `inspector --cli … PROGRAM mcp ARGS... OPTIONS...`: its exit status and
// output, and what each server process it started wrote on stdout. The
// server runs with a PATH that holds no container client.
function inspect(mcpArgs, options, era = []) {
  const work = mkdtempSync(path.join(os.tmpdir(), "vc-mcp-inspector-"));
  try {
    const run = spawnSync(process.execPath, [inspector, "--cli", ...era, "-e", "PATH=/nonexistent",
      process.execPath, recorder, path.join(work, "server-%p"), program, "mcp", ...mcpArgs,
      ...options], { cwd: nodeDir, encoding: "utf8", timeout: 120_000 });
    const servers = readdirSync(work).filter((name) => name.endsWith(".stdout"))
      .map((name) => readFileSync(path.join(work, name), "utf8"));
    return { status: run.status, out: run.stdout, err: run.stderr, servers };
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
}

describe("the MCP Inspector's CLI against velarion-container mcp", () => {
  let listener;
  let port;

  before(async () => {
    listener = spawn(process.execPath,
      ["-e", "const s=require('net').createServer().listen(0,'127.0.0.1',()=>console.log(s.address().port))"],
      { stdio: ["ignore", "pipe", "inherit"] });
    port = await new Promise((resolve) =>
      listener.stdout.once("data", (data) => resolve(Number(String(data).trim()))));
  });
  after(() => listener?.kill("SIGKILL"));

  const eras = [
    { name: "as it comes (2025-11-25)", era: [], spoke: /"protocolVersion":"2025-11-25"/ },
    { name: "--protocol-era auto (2026-07-28)", era: ["--protocol-era", "auto"],
      spoke: /"resultType":"complete"/ },
  ];
  for (const { name, era, spoke } of eras) {
    test(`${name}: tools/list passes the strict schema check`, () => {
      const run = inspect([], ["--method", "tools/list", "--strict"], era);
      assert.equal(run.status, 0, run.err);
      const { tools } = JSON.parse(run.out);
      assert.equal(tools.length, 7);
      assert.equal(tools.find((tool) => tool.name === "kill_port").annotations.destructiveHint,
        true);
      assert.ok(run.servers.some((out) => spoke.test(out)), run.servers.join("\n"));
    });

    test(`${name}: find_port names the test's listener`, () => {
      const run = inspect([], ["--method", "tools/call", "--tool-name", "find_port",
        "--tool-arg", `port=${port}`], era);
      assert.equal(run.status, 0, run.err);
      const result = JSON.parse(run.out);
      assert.equal(result.structuredContent.owner.pid, listener.pid);
      assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
    });
  }

  test("--protocol-era auto: server/discover offers 2026-07-28, which every result then names",
    () => {
      const run = inspect([], ["--method", "tools/list"], ["--protocol-era", "auto"]);
      assert.equal(run.status, 0, run.err);
      assert.ok(run.servers.some((out) => out.includes('"supportedVersions":["2026-07-28"]')),
        run.servers.join("\n"));
      const session = run.servers.find((out) => out.includes('"tools":['));
      assert.match(session, /"cacheScope":"public"/);
      assert.match(session, /"io.modelcontextprotocol\/serverInfo":\{"name":"velarion-container-studio"/);
      assert.doesNotMatch(run.servers.join("\n"), /"protocolVersion"/, "no handshake took place");
    });

  test("read-only mode lists only the tools that change nothing", () => {
    const run = inspect(["--read-only"], ["--method", "tools/list", "--strict"]);
    assert.equal(run.status, 0, run.err);
    assert.deepEqual(JSON.parse(run.out).tools.map((tool) => tool.name),
      ["list_ports", "find_port", "list_containers", "container_logs", "system_snapshot"]);
  });

  test("a failed tool fails the Inspector with the tool's message", () => {
    const run = inspect([], ["--method", "tools/call", "--tool-name", "container_logs",
      "--tool-arg", "id_or_name=web"]);
    assert.notEqual(run.status, 0);
    assert.match(run.err + run.out, /Container logs error: .*Cannot run docker/);
    assert.match(run.err + run.out, /isError/);
  });
});
