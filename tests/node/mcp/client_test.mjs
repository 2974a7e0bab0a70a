// The reference MCP client (@modelcontextprotocol/sdk's Client over
// StdioClientTransport) against `velarion-container mcp`: it lists the seven
// tools and calls each of them against a listener of this test and the
// podman test containers. The client as it comes proposes a version this
// server does not speak and gets 2024-11-05; a second connection proposes
// 2025-06-18 and has the SDK check annotations, output schemas and
// structured results; a third runs `mcp --read-only`. Every line the server
// wrote must be one JSON-RPC message, since the client itself passes over
// stray lines.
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

// Connects a client to `velarion-container mcp ARGS...`, its output recorded
// under `log`. With `version`, the client proposes that protocol version in
// place of its own newest one.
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
// on stderr, and each of its stdout lines is one reply of `requests`.
function checkRecording(log, requests) {
  const status = JSON.parse(readFileSync(`${log}.status`, "utf8"));
  assert.deepEqual(status, { code: 0, signal: null });
  assert.equal(readFileSync(`${log}.stderr`, "utf8"), "");
  const out = readFileSync(`${log}.stdout`, "utf8");
  assert.ok(out.endsWith("\n"), "the last reply ends with a line feed");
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

describe("velarion-container mcp with the reference client", () => {
  const work = mkdtempSync(path.join(os.tmpdir(), "vc-mcp-client-"));
  const log = path.join(work, "server");
  let client;
  let stderr;
  let listener;
  let requests = 0; // requests with an id, each of which must get one reply line

  const call = async (name, args) => {
    requests += 1;
    const result = await client.callTool({ name, arguments: args });
    assert.equal(result.isError, undefined);
    assert.equal(result.content.length, 1);
    assert.equal(result.content[0].type, "text");
    return result.content[0].text;
  };
  const callFails = async (name, args) => {
    requests += 1;
    return client.callTool({ name, arguments: args }).then(
      () => assert.fail(`${name} should have failed`),
      (error) => error,
    );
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

  test("the handshake names the server and offers tools", () => {
    assert.deepEqual(client.getServerVersion(), {
      name: "velarion-container-studio",
      version: "1.0.0",
    });
    assert.deepEqual(client.getServerCapabilities(), { tools: {} });
  });

  test("tools/list gives the seven tools in catalogue order", async () => {
    requests += 1;
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((tool) => tool.name), catalogue);
    const logs = tools.find((tool) => tool.name === "container_logs");
    assert.deepEqual(logs.inputSchema.required, ["id_or_name"]);
    assert.equal(logs.inputSchema.properties.tail.type, "integer");
  });

  test("list_ports and find_port name the test's listener", async () => {
    const expected = {
      protocol: "TCP",
      local_addr: `127.0.0.1:${listener.port}`,
      port: listener.port,
      state: "LISTENING",
      pid: listener.pid,
      process_name: path.basename(readlinkSync(`/proc/${listener.pid}/exe`)),
    };
    const ports = JSON.parse(await call("list_ports", {}));
    assert.deepEqual(ports.filter((p) => p.port === listener.port), [expected]);
    const found = await call("find_port", { port: listener.port });
    assert.deepEqual(JSON.parse(found), expected);
    assert.ok(found.startsWith('{\n  "protocol": "TCP",\n  "local_addr": '), found);
  });

  test("list_containers shows the test containers", async () => {
    const containers = JSON.parse(await call("list_containers", {}));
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
    let text = "";
    for (let i = 0; i < 100 && text !== everything; i += 1) {
      await new Promise((resolve) => setTimeout(resolve, 100));
      text = await call("container_logs", { id_or_name: talker });
    }
    assert.equal(text, everything);
    // Which lines make up a tail of 3 is the engine's affair (podman counts
    // both streams together); the tool keeps the streams apart, out first.
    const engine = spawnSync(path.join(engineDir, "docker"), ["logs", "--tail", "3", "--", talker],
      { encoding: "utf8" });
    const expected = engine.stdout && engine.stderr ? `${engine.stdout}\n${engine.stderr}`
      : engine.stdout + engine.stderr;
    assert.equal(await call("container_logs", { id_or_name: talker, tail: 3 }), expected);
  });

  test("restart_container restarts, and a failed restart is an internal error", async () => {
    assert.equal(
      await call("restart_container", { id_or_name: web }),
      `Container '${web}' restarted successfully.`,
    );
    const containers = JSON.parse(await call("list_containers", {}));
    assert.match(containers.find((c) => c.name === web).status, /^Up /);

    const error = await callFails("restart_container", { id_or_name: `${prefix}-nosuch` });
    assert.equal(error.code, -32603);
    assert.match(error.message, /Container restart error: Failed to restart container: .*nosuch/);
  });

  test("system_snapshot holds the listener and the containers", async () => {
    const text = await call("system_snapshot", {});
    const snapshot = JSON.parse(text);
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
    const result = JSON.parse(await call("kill_port", { port: listener.port }));
    assert.equal(result.success, true);
    assert.equal(result.pid, listener.pid);
    assert.equal(await listener.exited, "SIGKILL");
    assert.equal(await call("find_port", { port: listener.port }), "null");
  });

  test("an unknown tool is a method-not-found error", async () => {
    const error = await callFails("LIST_PORTS", {});
    assert.equal(error.code, -32601);
    assert.match(error.message, /Tool not found: LIST_PORTS/);
  });

  test("ping answers with an empty result", async () => {
    requests += 1;
    assert.deepEqual(await client.ping(), {});
  });

  test("every stdout line was one JSON-RPC reply, and stderr stayed empty", async () => {
    await client.close();
    checkRecording(log, requests);
    assert.match(readFileSync(`${log}.stdout`, "utf8"), /^\{"id":0,.*"protocolVersion":"2024-11-05"/);
    assert.equal(stderr(), "");
  });
});

// What each tool does to the machine, as its annotations must say.
const changes = new Set(["kill_port", "restart_container"]);
const returnsRecords = new Set(["list_ports", "find_port", "kill_port", "list_containers",
  "system_snapshot"]);

describe("velarion-container mcp at protocol 2025-06-18", () => {
  const work = mkdtempSync(path.join(os.tmpdir(), "vc-mcp-2025-"));
  const log = path.join(work, "server");
  let client;
  let stderr;
  let listener;
  let requests = 0;

  before(async () => {
    listener = await startListener();
    requests += 1;
    ({ client, stderr } = await connect({ log, version: "2025-06-18" }));
  });
  after(() => {
    listener?.child.kill("SIGKILL");
    rmSync(work, { recursive: true, force: true });
  });

  test("ping answers with an empty result", async () => {
    requests += 1;
    assert.deepEqual(await client.ping(), {});
  });

  test("tools/list gives titles, annotations true to each tool, bounds and output schemas",
    async () => {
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
      const find = tools.find((tool) => tool.name === "find_port");
      assert.deepEqual(find.inputSchema.properties.port,
        { description: "Port number to investigate", type: "integer", minimum: 0, maximum: 65535 });
      const listPorts = tools.find((tool) => tool.name === "list_ports");
      assert.match(listPorts.description, /TCP/);
      assert.doesNotMatch(listPorts.description, /UDP ports|TCP\/UDP/);
      const kill = tools.find((tool) => tool.name === "kill_port");
      assert.match(kill.description, /at once, without asking/);
    });

  test("results carry structured content that the client checks against the schemas",
    async () => {
      requests += 2;
      const ports = await client.callTool({ name: "list_ports", arguments: {} });
      assert.equal(ports.isError, undefined);
      assert.deepEqual(ports.structuredContent.ports, JSON.parse(ports.content[0].text));
      assert.ok(ports.structuredContent.ports.some((p) => p.pid === listener.pid));
      const found = await client.callTool({ name: "find_port", arguments: { port: listener.port } });
      assert.equal(found.structuredContent.owner.pid, listener.pid);
      assert.deepEqual(found.structuredContent.owner, JSON.parse(found.content[0].text));
    });

  test("a port given as a string, out of range or missing is -32602 naming the argument",
    async () => {
      for (const args of [{ port: String(listener.port) }, { port: 100606 }, { port: -1 }, {}]) {
        requests += 1;
        const error = await client.callTool({ name: "find_port", arguments: args }).then(
          () => assert.fail(`find_port ${JSON.stringify(args)} should have been refused`),
          (e) => e,
        );
        assert.equal(error.code, -32602, JSON.stringify(args));
        assert.match(error.message, /"port"/);
      }
    });

  test("a failed tool is a result with isError and the failure's text", async () => {
    requests += 1;
    const result = await client.callTool({
      name: "restart_container",
      arguments: { id_or_name: `vc-mcp-2025-${process.pid}-nosuch` },
    });
    assert.equal(result.isError, true);
    assert.match(result.content[0].text, /^Container restart error: Failed to restart container: /);
  });

  test("every stdout line was one JSON-RPC reply, and stderr stayed empty", async () => {
    await client.close();
    checkRecording(log, requests);
    assert.match(readFileSync(`${log}.stdout`, "utf8"), /^\{"id":0,.*"protocolVersion":"2025-06-18"/);
    assert.equal(stderr(), "");
  });
});

describe("velarion-container mcp --read-only", () => {
  const work = mkdtempSync(path.join(os.tmpdir(), "vc-mcp-read-only-"));
  const log = path.join(work, "server");
  let client;
  let listener;

  before(async () => {
    listener = await startListener();
    ({ client } = await connect({ log, args: ["--read-only"], version: "2025-06-18" }));
  });
  after(() => {
    listener?.child.kill("SIGKILL");
    rmSync(work, { recursive: true, force: true });
  });

  test("lists and runs only the tools that change nothing", async () => {
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((tool) => tool.name), catalogue.filter((name) => !changes.has(name)));
    assert.ok(tools.every((tool) => tool.annotations.readOnlyHint));
    const error = await client.callTool({ name: "kill_port", arguments: { port: listener.port } })
      .then(() => assert.fail("kill_port should have been refused"), (e) => e);
    assert.equal(error.code, -32602);
    assert.match(error.message, /read-only/);
    const found = await client.callTool({ name: "find_port", arguments: { port: listener.port } });
    assert.equal(found.structuredContent.owner.pid, listener.pid, "the listener still runs");
    await client.close();
    checkRecording(log, 4);
  });
});
