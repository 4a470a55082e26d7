// The C# kit (clients/csharp/) built with Debian's Mono compiler at the
// language level Unity takes, and its test program (tests/clients/csharp/)
// run with Mono: once on its own (the JSON code, a peer of its own, no
// server) and once against a real server in each storage mode, with its data
// in files and on PostgreSQL, each time through both of Mono's HttpClient
// handlers. The program makes the checks and prints
// "N passed, N failed"; here its exit status and that line count.
//
// The compiler is STROV_MCS or `mcs`, the runtime STROV_MONO or `mono`.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtemp, readdir, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';

import { startPostgres } from '../support/postgres_server.mjs';
import { repoRoot, startServer } from '../support/strov_server.mjs';

const run = promisify(execFile);
const mcs = process.env.STROV_MCS ?? 'mcs';
const mono = process.env.STROV_MONO ?? 'mono';
// The highest level Debian's mcs takes; Unity's compiler takes it too.
const compile = ['-langversion:7.2', '-warnaserror+', '-r:System.Net.Http'];

const sources = async (dir) =>
  (await readdir(path.join(repoRoot, dir))).filter((name) => name.endsWith('.cs')).sort().map((name) => path.join(repoRoot, dir, name));

let buildDir;
let program;
let postgres;

before(async () => {
  buildDir = await mkdtemp(path.join(os.tmpdir(), 'strov-csharp-'));
  program = path.join(buildDir, 'kit_tests.exe');
  postgres = await startPostgres();
});

after(async () => {
  await postgres?.remove();
  if (buildDir) await rm(buildDir, { recursive: true, force: true });
});

// Mono's HttpClient has two ways to the network: its own port of the
// socket handler (the default here) and one over HttpWebRequest, as older
// Mono runtimes have it. Each run goes both ways.
const handlers = [
  { name: 'socket handler', env: {} },
  { name: 'web request handler', env: { DOTNET_SYSTEM_NET_HTTP_USESOCKETSHTTPHANDLER: '0' } },
];

// The test program's run, whatever its exit status.
async function runProgram(args, env) {
  try {
    const { stdout, stderr } = await run(mono, [program, ...args],
      { env: { ...process.env, ...env }, maxBuffer: 16 * 1024 * 1024, timeout: 300_000 });
    return { code: 0, stdout, stderr };
  } catch (error) {
    if (error.code === undefined || typeof error.code === 'string') throw error;
    return { code: error.code, stdout: error.stdout, stderr: error.stderr };
  }
}

function assertAllPassed({ code, stdout, stderr }, what) {
  const tally = /^(\d+) passed, (\d+) failed$/m.exec(stdout);
  assert.ok(tally, `${what}: no tally line\nstdout:\n${stdout}\nstderr:\n${stderr}`);
  assert.equal(Number(tally[2]), 0, `${what}:\n${stdout}\n${stderr}`);
  assert.ok(Number(tally[1]) > 0, `${what}: no check ran`);
  assert.equal(code, 0, `${what}: exit status\n${stdout}\n${stderr}`);
}

test('the kit compiles alone as a library, with no warning, at language level 7.2', async () => {
  const { stdout, stderr } = await run(mcs, [...compile, '-target:library', `-out:${path.join(buildDir, 'Orvex.dll')}`,
    ...await sources('clients/csharp')]);
  assert.doesNotMatch(stdout + stderr, /warning|error/i, stdout + stderr);
  // The test program is built with the kit's own files, so it sees what is internal to them.
  const built = await run(mcs, [...compile, `-out:${program}`, ...await sources('clients/csharp'), ...await sources('tests/clients/csharp')]);
  assert.doesNotMatch(built.stdout + built.stderr, /warning|error/i, built.stdout + built.stderr);
});

test('the JSON code, the wire, replies and refusals, with no server', async () => {
  for (const { name, env } of handlers) assertAllPassed(await runProgram(['local'], env), name);
});

// Each handler against a server of its own at the same time (a database of
// its own too), since both sign up the same names and use up the same
// budget of sign-ins.
for (const storage of ['files', 'database']) {
  test(`${storage}: the kit against the server`, async () => {
    await Promise.all(handlers.map(async ({ name, env }, index) => {
      let settings = {};
      if (storage === 'database') {
        const database = `csharp_kit_${index}`;
        await postgres.createDatabase(database);
        settings = { STROV_DATABASE_URL: postgres.url(database) };
      }
      const server = await startServer(settings);
      try {
        // With the data in files, the calls also go on after the server closed idle connections.
        const args = ['server', `http://127.0.0.1:${server.port}`, ...(storage === 'files' ? ['idle'] : [])];
        assertAllPassed(await runProgram(args, env), `${storage}, ${name}`);
      } finally {
        await server.stop();
      }
    }));
  });
}
