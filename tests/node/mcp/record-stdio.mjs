// Runs a command with its standard streams passed through, and keeps a copy
// of what it wrote and how it ended:
//
//   node record-stdio.mjs PREFIX COMMAND [ARGS...]
//
// writes PREFIX.stdout and PREFIX.stderr (the raw bytes) and PREFIX.status
// ({"code": …, "signal": …}) once the command has ended, then ends with its
// exit code; "%p" in PREFIX stands for this process's PID, for a client that
// starts the command more than once. The MCP client reads the command's
// output through this, so the test sees every byte that the client saw.
import { spawn } from "node:child_process";
import { writeFileSync } from "node:fs";

const [pattern, command, ...args] = process.argv.slice(2);
const prefix = pattern.replace("%p", String(process.pid));
const child = spawn(command, args, { stdio: ["pipe", "pipe", "pipe"] });
const out = [];
const err = [];
child.stdout.on("data", (chunk) => {
  out.push(chunk);
  process.stdout.write(chunk);
});
child.stderr.on("data", (chunk) => {
  err.push(chunk);
  process.stderr.write(chunk);
});
process.stdin.pipe(child.stdin);
// The client may close our stdout first; the command then meets a closed pipe too.
child.stdin.on("error", () => {});
process.stdout.on("error", () => {});
child.on("close", (code, signal) => {
  writeFileSync(`${prefix}.stdout`, Buffer.concat(out));
  writeFileSync(`${prefix}.stderr`, Buffer.concat(err));
  writeFileSync(`${prefix}.status`, JSON.stringify({ code, signal }));
  process.exit(code ?? 1);
});
