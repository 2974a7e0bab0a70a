// The reference MCP client (@modelcontextprotocol/sdk's Client over
// StdioClientTransport) against `velarion-container mcp`: the client as it
// comes, proposing its newest version, agrees on 2025-11-25 with the server,
// sees titles, annotations and output schemas, and calls every tool against
// a listener of this test and the podman test containers, the SDK checking
// structured results against the schemas; a connection whose proposal a
// relay rewrites to 2024-11-05 gets that version's replies, with arguments
// checked; another at 2025-06-18; and `mcp --read-only`. Every line the
// server wrote must be one JSON-RPC message, since the client itself passes
// over stray lines.
//
// Environment: VC_PROGRAM (the built program), VC_ENGINE_DIR (the `docker`
// shim of tests/containers/engine-env.sh), VC_MCP_NODE_DIR (where setup.sh
// installed the client).
import assert from "node:assert/strict";
import { execFileSync, spawn, spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, readlinkSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";

const program = process.env.VC_PROGRAM;
const engineDir = process.env.VC_ENGINE_DIR;
const require = createRequire(path.join(process.env.VC_MCP_NODE_DIR, "package.json"));
const { Client } = require("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = require("@modelcontextprotocol/sdk/client/stdio.js");
const recorder = path.join(path.dirname(fileURLToPath(import.meta.url)), "record-stdio.mjs");

const image = "localhost/vc-test:1";
const prefix = `vc-mcp-client-${process.pid}`;
const web = `${prefix}-web`;
const talker = `${prefix}-talker`;
const docker = (...args) =>
  execFileSync(path.join(engineDir, "docker"), args, { encoding: "utf8", stdio: "pipe" });

const catalogue = [
  "list_ports",
  "find_port",
  "kill_port",
  "list_containers",
  "container_logs",
  "restart_container",
  "system_snapshot",
];
// What each tool does to the machine, as its annotations must say.
const changes = new Set(["kill_port", "restart_container"]);
const returnsRecords = new Set(["list_ports", "find_port", "kill_port", "list_containers",
  "system_snapshot"]);

// A TCP port on 127.0.0.1 that was free a moment ago.
async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// A child process that listens on an ephemeral port of 127.0.0.1.
async function startListener() {
  const child = spawn(
    process.execPath,
    ["-e", "const s=require('net').createServer().listen(0,'127.0.0.1',()=>console.log(s.address().port))"],
    { stdio: ["ignore", "pipe", "inherit"] },
  );
  const port = await new Promise((resolve, reject) => {
    child.stdout.once("data", (data) => resolve(Number(String(data).trim())));
    child.once("exit", () => reject(new Error("listener ended early")));
  });
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve(signal)));
  return { child, port, pid: child.pid, exited };
}

// The record of the listener as list_ports and find_port give it.
function listenerRecord(listener) {
  return {
    protocol: "TCP",
    local_addr: `127.0.0.1:${listener.port}`,
    port: listener.port,
    state: "LISTENING",
    pid: listener.pid,
    process_name: path.basename(readlinkSync(`/proc/${listener.pid}/exe`)),
  };
}

// Connects a client to `velarion-container mcp ARGS...`, its output recorded
// under `log`. With `version`, a relay rewrites the client's proposal to it.
async function connect({ log, args = [], version }) {
  const transport = new StdioClientTransport({
    command: process.execPath,
    args: [recorder, log, program, "mcp", ...args],
    env: { PATH: `${engineDir}:${process.env.PATH}` },
    stderr: "pipe",
  });
  let stderr = "";
  transport.stderr.on("data", (chunk) => (stderr += chunk));
  if (version) {
    const send = transport.send.bind(transport);
    transport.send = (message, options) => {
      if (message.method === "initialize") {
        message.params.protocolVersion = version;
      }
      return send(message, options);
    };
  }
  const client = new Client(
    { name: "velarion-test-client", version: "1.0.0" },
    { enforceStrictCapabilities: true },
  );
  await client.connect(transport);
  return { client, stderr: () => stderr };
}

// After the client has closed: the server ended with status 0, wrote nothing
// on stderr, agreed on `version`, and each of its stdout lines is one reply
// of `requests`.
function checkRecording(log, requests, version) {
  const status = JSON.parse(readFileSync(`${log}.status`, "utf8"));
  assert.deepEqual(status, { code: 0, signal: null });
  assert.equal(readFileSync(`${log}.stderr`, "utf8"), "");
  const out = readFileSync(`${log}.stdout`, "utf8");
  assert.ok(out.endsWith("\n"), "the last reply ends with a line feed");
  assert.match(out, new RegExp(`^\\{"id":0,.*"protocolVersion":"${version}"`));
  const lines = out.slice(0, -1).split("\n");
  assert.equal(lines.length, requests);
  for (const line of lines) {
    assert.ok(!line.includes("\r"), line);
    assert.match(line, /^\{"(error|id)":/);
    const message = JSON.parse(line);
    assert.equal(message.jsonrpc, "2.0");
    assert.ok(Number.isInteger(message.id), line);
    assert.ok(("result" in message) !== ("error" in message), line);
    assert.deepEqual(Object.keys(message).sort(), Object.keys(message));
  }
}

// The error a request is refused with.
const refusal = (promise) =>
  promise.then((result) => assert.fail(`should have been refused: ${JSON.stringify(result)}`),
    (error) => error);

describe("velarion-container mcp with the reference client as it comes", () => {
  const work = mkdtempSync(path.join(os.tmpdir(), "vc-mcp-client-"));
  const log = path.join(work, "server");
  let client;
  let stderr;
  let listener;
  let requests = 0; // requests with an id, each of which must get one reply line

  // A tool's result whose text is its structured content, written out; the
  // SDK has checked that content against the tool's output schema.
  const structured = async (name, args) => {
    requests += 1;
    const result = await client.callTool({ name, arguments: args });
    assert.equal(result.isError, undefined, JSON.stringify(result));
    assert.equal(result.content.length, 1);
    assert.equal(result.content[0].text, JSON.stringify(result.structuredContent, null, 2));
    return result.structuredContent;
  };
  const text = async (name, args) => {
    requests += 1;
    const result = await client.callTool({ name, arguments: args });
    assert.equal(result.isError, undefined, JSON.stringify(result));
    assert.equal(result.structuredContent, undefined);
    return result.content[0].text;
  };
  const failure = async (name, args) => {
    requests += 1;
    const result = await client.callTool({ name, arguments: args });
    assert.equal(result.isError, true, JSON.stringify(result));
    return result.content[0].text;
  };

  before(async () => {
    const webPort = await freePort();
    docker("run", "-d", "--name", web, "--stop-timeout", "1", "-p", `127.0.0.1:${webPort}:8080`,
      image, "/bin/httpd", "-f", "-p", "8080");
    docker("run", "-d", "--name", talker, "--stop-timeout", "1", image, "/bin/sh", "-c",
      'trap "exit 0" TERM; for i in 1 2 3 4 5; do echo out $i; echo err $i >&2; done; ' +
        "while :; do sleep 0.1; done");
    listener = await startListener();

    requests += 1; // initialize
    ({ client, stderr } = await connect({ log }));
  });

  after(() => {
    listener?.child.kill("SIGKILL");
    for (const name of [web, talker]) {
      try {
        docker("rm", "-f", "-t", "0", name);
      } catch {
        // already gone
      }
    }
    rmSync(work, { recursive: true, force: true });
  });

  test("the handshake agrees on 2025-11-25 and names the server with its title and icon", () => {
    const server = client.getServerVersion();
    assert.equal(server.name, "velarion-container-studio");
    assert.equal(server.version, "1.0.0");
    assert.equal(server.title, "Velarion Container & Process Studio");
    assert.match(server.description, /TCP ports/);
    assert.deepEqual(server.icons.map(({ mimeType, sizes }) => ({ mimeType, sizes })),
      [{ mimeType: "image/svg+xml", sizes: ["any"] }]);
    const icon = Buffer.from(server.icons[0].src.replace(/^data:image\/svg\+xml;base64,/, ""),
      "base64").toString();
    assert.match(icon, /^<svg /);
    assert.deepEqual(client.getServerCapabilities(), { tools: {} });
  });

  test("tools/list gives titles, annotations true to each tool and output schemas", async () => {
    requests += 1;
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((tool) => tool.name), catalogue);
    for (const tool of tools) {
      assert.ok(tool.title, tool.name);
      assert.deepEqual(tool.annotations, {
        title: tool.title,
        readOnlyHint: !changes.has(tool.name),
        destructiveHint: changes.has(tool.name),
        idempotentHint: !changes.has(tool.name),
        openWorldHint: false,
      });
      assert.equal("outputSchema" in tool, returnsRecords.has(tool.name), tool.name);
    }
    assert.equal(tools.find((tool) => tool.name === "kill_port").annotations.destructiveHint, true);
    const find = tools.find((tool) => tool.name === "find_port");
    assert.deepEqual(find.inputSchema.properties.port,
      { description: "Port number to investigate", type: "integer", minimum: 0, maximum: 65535 });
    const logs = tools.find((tool) => tool.name === "container_logs");
    assert.deepEqual(logs.inputSchema.required, ["id_or_name"]);
    assert.match(logs.description, /At most 1 MiB/);
  });

  test("list_ports and find_port name the test's listener", async () => {
    const expected = listenerRecord(listener);
    const { ports } = await structured("list_ports", {});
    assert.deepEqual(ports.filter((p) => p.port === listener.port), [expected]);
    assert.deepEqual(await structured("find_port", { port: listener.port }), { owner: expected });
  });

  test("an argument outside the schema is the tool's failure, naming it", async () => {
    for (const port of [String(listener.port), 100606, -1]) {
      assert.match(await failure("find_port", { port }),
        /^Invalid arguments for tool find_port: "port" must be a whole number from 0 to 65535/);
    }
    assert.match(await failure("container_logs", {}), /"id_or_name" is required/);
  });

  test("list_containers shows the test containers", async () => {
    const { containers } = await structured("list_containers", {});
    const ours = containers.filter((c) => c.name === web || c.name === talker);
    assert.deepEqual(ours.map((c) => c.name).sort(), [talker, web].sort());
    for (const c of ours) {
      assert.deepEqual(Object.keys(c), ["id", "image", "name", "status", "ports"]);
      assert.equal(c.image, image);
      assert.match(c.status, /^Up /);
    }
    assert.match(ours.find((c) => c.name === web).ports, /->8080\/tcp/);
  });

  test("container_logs gives standard output, then standard error", async () => {
    const numbered = (stream) => [1, 2, 3, 4, 5].map((i) => `${stream} ${i}\n`).join("");
    const everything = `${numbered("out")}\n${numbered("err")}`;
    // The talker's lines reach the log a moment after it starts.
    let logs = "";
    for (let i = 0; i < 100 && logs !== everything; i += 1) {
      await new Promise((resolve) => setTimeout(resolve, 100));
      logs = await text("container_logs", { id_or_name: talker });
    }
    assert.equal(logs, everything);
    // Which lines make up a tail of 3 is the engine's affair (podman counts
    // both streams together); the tool keeps the streams apart, out first.
    const engine = spawnSync(path.join(engineDir, "docker"), ["logs", "--tail", "3", "--", talker],
      { encoding: "utf8" });
    const expected = engine.stdout && engine.stderr ? `${engine.stdout}\n${engine.stderr}`
      : engine.stdout + engine.stderr;
    assert.equal(await text("container_logs", { id_or_name: talker, tail: 3 }), expected);
  });

  test("container_logs of a container the engine does not know is a failure", async () => {
    assert.match(await failure("container_logs", { id_or_name: `${prefix}-nosuch` }),
      /^Container logs error: Failed to read container logs: .*nosuch/);
  });

  test("restart_container restarts, and a failed restart is the tool's failure", async () => {
    assert.equal(
      await text("restart_container", { id_or_name: web }),
      `Container '${web}' restarted successfully.`,
    );
    const { containers } = await structured("list_containers", {});
    assert.match(containers.find((c) => c.name === web).status, /^Up /);
    assert.match(await failure("restart_container", { id_or_name: `${prefix}-nosuch` }),
      /^Container restart error: Failed to restart container: .*nosuch/);
  });

  test("system_snapshot holds the listener and the containers", async () => {
    const snapshot = await structured("system_snapshot", {});
    assert.deepEqual(Object.keys(snapshot), [
      "active_ports_count",
      "listening_ports",
      "containers_count",
      "containers",
      "docker_available",
    ]);
    assert.equal(snapshot.docker_available, true);
    assert.equal(snapshot.active_ports_count, snapshot.listening_ports.length);
    assert.equal(snapshot.containers_count, snapshot.containers.length);
    assert.ok(snapshot.listening_ports.some((p) => p.pid === listener.pid));
    const names = snapshot.containers.map((c) => c.name);
    assert.ok(names.includes(web) && names.includes(talker), names.join(", "));
  });

  test("kill_port ends the listener, after which the port is free", async () => {
    const result = await structured("kill_port", { port: listener.port });
    assert.equal(result.success, true);
    assert.equal(result.pid, listener.pid);
    assert.equal(await listener.exited, "SIGKILL");
    assert.deepEqual(await structured("find_port", { port: listener.port }), { owner: null });
  });

  test("an unknown tool is an invalid-params error", async () => {
    requests += 1;
    const error = await refusal(client.callTool({ name: "LIST_PORTS", arguments: {} }));
    assert.equal(error.code, -32602);
    assert.match(error.message, /Tool not found: LIST_PORTS/);
  });

  test("ping answers with an empty result", async () => {
    requests += 1;
    assert.deepEqual(await client.ping(), {});
  });

  test("every stdout line was one JSON-RPC reply, and stderr stayed empty", async () => {
    await client.close();
    checkRecording(log, requests, "2025-11-25");
    assert.equal(stderr(), "");
  });
});

describe("velarion-container mcp at protocol 2024-11-05", () => {
  const work = mkdtempSync(path.join(os.tmpdir(), "vc-mcp-2024-"));
  const log = path.join(work, "server");
  let client;
  let listener;
  let requests = 0;

  before(async () => {
    listener = await startListener();
    requests += 1;
    ({ client } = await connect({ log, version: "2024-11-05" }));
  });
  after(() => {
    listener?.child.kill("SIGKILL");
    rmSync(work, { recursive: true, force: true });
  });

  test("the original descriptors, and the record alone as the text", async () => {
    requests += 2;
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((tool) => tool.name), catalogue);
    assert.ok(tools.every((tool) => !("annotations" in tool) && !("outputSchema" in tool)));
    const found = await client.callTool({ name: "find_port", arguments: { port: listener.port } });
    assert.deepEqual(JSON.parse(found.content[0].text), listenerRecord(listener));
    assert.equal(found.structuredContent, undefined);
  });

  // A held port given as text was once reported free.
  test("a held port given as text or in an array is -32602 naming the argument", async () => {
    for (const port of [String(listener.port), ` ${listener.port}`, [listener.port]]) {
      requests += 1;
      const error = await refusal(client.callTool({ name: "find_port", arguments: { port } }));
      assert.equal(error.code, -32602, JSON.stringify(port));
      assert.match(error.message, /"port" must be a whole number from 0 to 65535/);
    }
    requests += 1;
    const error = await refusal(client.callTool({ name: "container_logs", arguments: {} }));
    assert.match(error.message, /"id_or_name" is required/);
  });

  test("a failed tool is an internal error, an unknown one method-not-found", async () => {
    requests += 2;
    const failed = await refusal(client.callTool({ name: "restart_container",
      arguments: { id_or_name: `vc-mcp-2024-${process.pid}-nosuch` } }));
    assert.equal(failed.code, -32603);
    assert.match(failed.message, /Container restart error: /);
    const unknown = await refusal(client.callTool({ name: "LIST_PORTS", arguments: {} }));
    assert.equal(unknown.code, -32601);
  });

  test("every stdout line was one JSON-RPC reply", async () => {
    await client.close();
    checkRecording(log, requests, "2024-11-05");
  });
});

describe("velarion-container mcp at protocol 2025-06-18", () => {
  const work = mkdtempSync(path.join(os.tmpdir(), "vc-mcp-2025-"));
  const log = path.join(work, "server");
  let client;
  let listener;
  let requests = 0;

  before(async () => {
    listener = await startListener();
    requests += 1;
    ({ client } = await connect({ log, version: "2025-06-18" }));
  });
  after(() => {
    listener?.child.kill("SIGKILL");
    rmSync(work, { recursive: true, force: true });
  });

  test("results carry structured content, written out as their text", async () => {
    requests += 1;
    const found = await client.callTool({ name: "find_port", arguments: { port: listener.port } });
    assert.deepEqual(found.structuredContent, { owner: listenerRecord(listener) });
    assert.equal(found.content[0].text, JSON.stringify(found.structuredContent, null, 2));
  });

  test("an invalid argument is -32602, a failed tool a result with isError", async () => {
    requests += 2;
    const error = await refusal(client.callTool({ name: "find_port", arguments: { port: -1 } }));
    assert.equal(error.code, -32602);
    assert.match(error.message, /"port"/);
    const result = await client.callTool({
      name: "restart_container",
      arguments: { id_or_name: `vc-mcp-2025-${process.pid}-nosuch` },
    });
    assert.equal(result.isError, true);
    assert.match(result.content[0].text, /^Container restart error: /);
  });

  test("every stdout line was one JSON-RPC reply", async () => {
    await client.close();
    checkRecording(log, requests, "2025-06-18");
  });
});

describe("velarion-container mcp --read-only", () => {
  const work = mkdtempSync(path.join(os.tmpdir(), "vc-mcp-read-only-"));
  const log = path.join(work, "server");
  let client;
  let listener;

  before(async () => {
    listener = await startListener();
    ({ client } = await connect({ log, args: ["--read-only"] }));
  });
  after(() => {
    listener?.child.kill("SIGKILL");
    rmSync(work, { recursive: true, force: true });
  });

  test("lists and runs only the tools that change nothing", async () => {
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((tool) => tool.name), catalogue.filter((name) => !changes.has(name)));
    assert.ok(tools.every((tool) => tool.annotations.readOnlyHint));
    const error = await refusal(
      client.callTool({ name: "kill_port", arguments: { port: listener.port } }));
    assert.equal(error.code, -32602);
    assert.match(error.message, /read-only/);
    const found = await client.callTool({ name: "find_port", arguments: { port: listener.port } });
    assert.equal(found.structuredContent.owner.pid, listener.pid, "the listener still runs");
    await client.close();
    checkRecording(log, 4, "2025-11-25");
  });
});
