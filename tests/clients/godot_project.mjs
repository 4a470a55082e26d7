// A throwaway Godot project for the kit's tests: clients/godot/orvex.gd as
// the autoload "Orvex", one scenario script of tests/clients/godot/, and a
// home of its own. The scenario prints "orvex-step <name> <JSON>" lines.
//
// The engine is STROV_GODOT, or `godot3-server` on PATH.

import { spawn } from 'node:child_process';
import net from 'node:net';
import { cp, mkdir, mkdtemp, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';

import { repoRoot } from '../support/strov_server.mjs';

// `files`: more files for the project, by path within it.
export async function makeProject(scenario, files = {}) {
  const projectDir = await mkdtemp(path.join(os.tmpdir(), 'strov-godot-'));
  await mkdir(path.join(projectDir, 'addons', 'orvex'), { recursive: true });
  await mkdir(path.join(projectDir, 'home'));
  await cp(path.join(repoRoot, 'clients', 'godot', 'orvex.gd'), path.join(projectDir, 'addons', 'orvex', 'orvex.gd'));
  await cp(path.join(repoRoot, 'tests', 'clients', 'godot', scenario), path.join(projectDir, scenario));
  await writeFile(
    path.join(projectDir, 'project.godot'),
    'config_version=4\n\n[autoload]\n\nOrvex="*res://addons/orvex/orvex.gd"\n',
  );
  for (const [name, text] of Object.entries(files)) {
    await mkdir(path.dirname(path.join(projectDir, name)), { recursive: true });
    await writeFile(path.join(projectDir, name), text);
  }
  return projectDir;
}

// Runs the project's `scenario` to its end; HOME is the project's own, where
// Godot keeps its settings and logs.
export function runGodot(projectDir, scenario, env) {
  return new Promise((resolve, reject) => {
    const child = spawn(
      process.env.STROV_GODOT ?? 'godot3-server',
      ['--no-window', '--path', projectDir, '-s', `res://${scenario}`],
      { env: { ...process.env, HOME: path.join(projectDir, 'home'), ...env }, stdio: ['ignore', 'pipe', 'pipe'] },
    );
    let stdout = '';
    let stderr = '';
    child.stdout.setEncoding('utf8').on('data', (text) => { stdout += text; });
    child.stderr.setEncoding('utf8').on('data', (text) => { stderr += text; });
    // A scenario stopped by a script error never quits; don't wait forever.
    const guard = setTimeout(() => child.kill('SIGKILL'), 180_000);
    child.once('error', reject);
    child.once('exit', (code, signal) => {
      clearTimeout(guard);
      resolve({ code, signal, stdout, stderr });
    });
  });
}

// The steps a run printed, by name.
export function stepsOf(run) {
  const steps = new Map();
  for (const line of run.stdout.split('\n')) {
    const match = /^orvex-step (\S+) (.*)$/.exec(line);
    if (match) steps.set(match[1], JSON.parse(match[2]));
  }
  return steps;
}

// Another server as far as the kit can tell, on `host`:`port`: each request,
// read whole by its Content-Length, is answered with the bytes (latin1) that
// `answer({ head, body })` returns. Resolves once it listens, with its port
// and `close`.
export function startRequestPeer(host, port, answer) {
  const peer = net.createServer((socket) => {
    let pending = Buffer.alloc(0);
    socket.on('data', (piece) => {
      pending = Buffer.concat([pending, piece]);
      for (;;) {
        const end = pending.indexOf('\r\n\r\n');
        if (end < 0) return;
        const head = pending.subarray(0, end).toString('latin1');
        const length = Number(/\r\ncontent-length:\s*(\d+)/i.exec(head)?.[1] ?? 0);
        if (pending.length < end + 4 + length) return;
        const body = pending.subarray(end + 4, end + 4 + length).toString('utf8');
        pending = pending.subarray(end + 4 + length);
        socket.write(Buffer.from(answer({ head, body }), 'latin1'));
      }
    });
    socket.on('error', () => {});
  });
  return new Promise((resolve, reject) => {
    peer.once('error', reject);
    peer.listen(port, host, () => resolve({
      port: peer.address().port,
      close: () => new Promise((done) => { peer.close(done); peer.unref(); }),
    }));
  });
}
