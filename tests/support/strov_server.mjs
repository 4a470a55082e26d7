// Starts the real server binary for the Node.js tests (the API contract and
// the browser test), and sends it plain HTTP requests.
//
// The binary is STROV_SERVER_BINARY, or build/orvex-strov of this checkout.

import { spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

export function serverBinary() {
  return process.env.STROV_SERVER_BINARY ?? path.join(repoRoot, 'build', 'orvex-strov');
}

// A loopback port that was free a moment ago. Whoever binds it next may lose
// it to someone else; callers retry.
export function freeLoopbackPort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

const bannerTimeoutMs = 10_000;

const banner = 'orvex-strov listening on ';

// Resolves `started` to whether the banner appeared before the process ended
// or the time ran out.
function spawnOnce(dataDir, address, env) {
  const child = spawn(serverBinary(), [], {
    env: { PATH: process.env.PATH, ...env, STROV_DATA: dataDir, STROV_ADDR: address },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  let stderr = '';
  const started = new Promise((resolve) => {
    const timer = setTimeout(() => resolve(false), bannerTimeoutMs);
    const settle = (value) => {
      clearTimeout(timer);
      resolve(value);
    };
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (text) => {
      stderr += text;
      if (stderr.includes(banner)) settle(true);
    });
    exited.then(() => settle(stderr.includes(banner)));
  });
  return { child, exited, started, stderr: () => stderr };
}

// Sends `signal` to `child` unless it has ended, and waits for `exited` (its
// 'exit' event, awaited from spawn on). Five seconds later it is killed.
export async function stopProcess(child, exited, signal = 'SIGTERM') {
  if (child.exitCode === null && child.signalCode === null) {
    child.kill(signal);
    const killer = setTimeout(() => child.kill('SIGKILL'), 5_000);
    await exited;
    clearTimeout(killer);
  }
}

// Starts the server on a free loopback port with a fresh data directory and
// the further settings in `env`; with `unixSocket`, on a Unix socket in that
// directory instead (its path is `socket`, `port` is then undefined).
// `stop()` ends it and removes the directory.
export async function startServer(env = {}, { unixSocket = false } = {}) {
  const dir = await mkdtemp(path.join(os.tmpdir(), 'strov-node-'));
  const dataDir = path.join(dir, 'data');
  const socket = unixSocket ? path.join(dir, 'strov.sock') : undefined;
  let lastStderr = '';
  for (let attempt = 0; attempt < 3; attempt += 1) {
    const port = unixSocket ? undefined : await freeLoopbackPort();
    const run = spawnOnce(dataDir, unixSocket ? `unix:${socket}` : `127.0.0.1:${port}`, env);
    if (await run.started) {
      return {
        port,
        socket,
        dataDir,
        pid: run.child.pid,
        stderr: run.stderr,
        async stop() {
          await stopProcess(run.child, run.exited);
          await rm(dir, { recursive: true, force: true });
        },
      };
    }
    lastStderr = run.stderr();
    await stopProcess(run.child, run.exited);
  }
  await rm(dir, { recursive: true, force: true });
  throw new Error(`server did not print its banner; stderr: ${lastStderr}`);
}

// One request on its own connection, from `localAddress` when given. `body`
// is sent as given (a string or a Buffer); `cookie` is a "name=value" pair.
// Resolves to the status, the headers (lower-case names) and the body as text.
export function request(port, { method, path: target, body, cookie, headers = {}, localAddress }) {
  return new Promise((resolve, reject) => {
    const sent = { ...headers };
    if (cookie) sent.cookie = cookie;
    if (body !== undefined) {
      sent['content-type'] ??= 'application/json';
      sent['content-length'] = Buffer.byteLength(body);
    }
    const outgoing = http.request(
      { host: '127.0.0.1', port, method, path: target, headers: sent, agent: false, localAddress },
      (incoming) => {
        const pieces = [];
        incoming.on('data', (piece) => pieces.push(piece));
        incoming.on('end', () =>
          resolve({
            status: incoming.statusCode,
            headers: incoming.headers,
            text: Buffer.concat(pieces).toString('utf8'),
          }),
        );
        incoming.on('error', reject);
      },
    );
    outgoing.on('error', reject);
    outgoing.end(body);
  });
}

// The "name=value" part of a Set-Cookie header.
export function cookiePair(setCookie) {
  return setCookie.split(';', 1)[0];
}
