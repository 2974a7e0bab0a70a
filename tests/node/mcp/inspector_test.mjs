// The MCP Inspector's command-line mode (`inspector --cli`, from the lock
// file) against the built program, as a user checks a server before handing
// it to an assistant: the tool list passes the Inspector's schema
// portability check, a tool call names this test's listener, read-only mode
// lists five tools, and a failed tool makes the Inspector fail with the
// tool's message. The Inspector proposes a protocol version newer than any
// this server speaks, so the connection runs at 2024-11-05.
//
// Environment: VC_PROGRAM (the built program), VC_MCP_NODE_DIR (where
// setup.sh installed the Inspector).
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { readFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

const program = process.env.VC_PROGRAM;
const nodeDir = process.env.VC_MCP_NODE_DIR;
const inspectorPackage = path.join(nodeDir, "node_modules/@modelcontextprotocol/inspector");
const inspector = path.join(inspectorPackage,
  JSON.parse(readFileSync(path.join(inspectorPackage, "package.json"), "utf8")).bin.inspector);

// `inspector --cli PROGRAM mcp ARGS... OPTIONS...`: its exit status and
// output. The server runs with a PATH that holds no container client.
function inspect(mcpArgs, options) {
  const run = spawnSync(process.execPath, [inspector, "--cli", "-e", "PATH=/nonexistent",
    program, "mcp", ...mcpArgs, ...options], { cwd: nodeDir, encoding: "utf8", timeout: 120_000 });
  return { status: run.status, out: run.stdout, err: run.stderr };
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

  test("tools/list passes the strict schema check", () => {
    const run = inspect([], ["--method", "tools/list", "--strict"]);
    assert.equal(run.status, 0, run.err);
    assert.equal(JSON.parse(run.out).tools.length, 7);
  });

  test("find_port names the test's listener", () => {
    const run = inspect([], ["--method", "tools/call", "--tool-name", "find_port",
      "--tool-arg", `port=${port}`]);
    assert.equal(run.status, 0, run.err);
    const found = JSON.parse(JSON.parse(run.out).content[0].text);
    assert.equal(found.pid, listener.pid);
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
    assert.equal(run.status, 1);
    assert.match(run.err + run.out, /Container logs error: .*Cannot run docker/);
  });
});
