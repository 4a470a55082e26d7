// A real PostgreSQL for the Node.js tests: Debian's initdb and pg_ctl in a
// fresh temporary directory, listening on a free loopback port, with a role
// and a database for the server under test. As root (initdb refuses root)
// PostgreSQL's programs run as the `postgres` user, who owns the directory.
// A small guardian process stops the cluster and removes the directory when
// `remove()` asks, or when this process ends without asking (killed, or a
// crash), since its pipe from here closes then.

import { execFile, spawn } from 'node:child_process';
import { appendFile, chown, mkdtemp, readdir } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

import { freeLoopbackPort } from './strov_server.mjs';

const run = promisify(execFile);

const superuser = 'strov_super';
const role = 'strov_test';
const password = 'pg-test-secret-5c1e';
export const defaultDatabase = 'strov_test';

// Debian installs each major version's programs here; the newest present wins.
async function binDir() {
  const root = '/usr/lib/postgresql';
  const versions = existsSync(root) ? await readdir(root) : [];
  const usable = versions
    .filter((version) => existsSync(path.join(root, version, 'bin', 'initdb')))
    .sort((a, b) => Number(b) - Number(a));
  if (usable.length === 0) throw new Error(`no PostgreSQL under ${root} (install the postgresql package)`);
  return path.join(root, usable[0], 'bin');
}

async function postgresIdentity() {
  if (process.getuid() !== 0) return {};
  const [uid, gid] = await Promise.all([run('id', ['-u', 'postgres']), run('id', ['-g', 'postgres'])]);
  return { uid: Number(uid.stdout), gid: Number(gid.stdout) };
}

// The environment of every step: the caller's PG* settings left out, so a
// developer's own cannot point a step elsewhere.
function stepEnv() {
  const env = Object.fromEntries(Object.entries(process.env).filter(([name]) => !name.startsWith('PG')));
  return { ...env, LC_ALL: 'C' };
}

export async function startPostgres() {
  const bin = await binDir();
  const identity = await postgresIdentity();
  const dir = await mkdtemp(path.join(os.tmpdir(), 'strov-pg-'));
  if (identity.uid !== undefined) await chown(dir, identity.uid, identity.gid);
  const data = path.join(dir, 'data');

  const guardian = spawn('/bin/sh', ['-c', 'read _; "$0" -D "$1" -m immediate -w stop; rm -rf "$2"',
    path.join(bin, 'pg_ctl'), data, dir], { stdio: ['pipe', 'ignore', 'ignore'], detached: true, ...identity });
  const guardianExited = new Promise((resolve) => guardian.once('exit', resolve));
  guardian.unref();
  guardian.stdin.unref();

  const step = async (program, args, asServer = true) => {
    try {
      await run(path.join(bin, program), args, { cwd: dir, env: stepEnv(), ...(asServer ? identity : {}) });
    } catch (error) {
      throw new Error(`${program} ${args.join(' ')} failed:\n${error.stdout}${error.stderr}`);
    }
  };
  const sql = (statement, database = 'postgres') =>
    step('psql', ['-X', '-q', '-v', 'ON_ERROR_STOP=1', '-h', dir, '-p', String(port), '-U', superuser,
      '-d', database, '-c', statement], false);

  let port = 0;
  let running = false;
  // A fresh cluster takes a free port, and another when that one was taken
  // in the meantime; a restart keeps its port, as the server under test knows it.
  const start = async () => {
    const fresh = port === 0;
    for (let attempt = 1; ; attempt += 1) {
      if (fresh) port = await freeLoopbackPort();
      try {
        await step('pg_ctl', ['-D', data, '-l', path.join(dir, 'server.log'), '-o', `-p ${port}`, '-w', '-t', '60', 'start']);
        running = true;
        return;
      } catch (error) {
        if (!fresh || attempt === 5) throw error;
      }
    }
  };
  const remove = async () => {
    guardian.ref();  // this process waits for the cleanup
    guardian.stdin.end();
    await guardianExited;
  };

  try {
    // The local socket (the superuser's set-up) is trusted; TCP needs the
    // role's password, as a deployment's would.
    await step('initdb', ['-D', data, '-U', superuser, '-E', 'UTF8', '--locale=C', '--auth-local=trust',
      '--auth-host=scram-sha-256', '--no-sync']);
    await appendFile(path.join(data, 'postgresql.conf'),
      `listen_addresses = '127.0.0.1'\nunix_socket_directories = '${dir}'\nfsync = off\nshared_buffers = 32MB\n`);
    await start();
    await sql(`CREATE ROLE ${role} LOGIN PASSWORD '${password}'`);
    await sql(`CREATE DATABASE ${defaultDatabase} OWNER ${role}`);
  } catch (error) {
    await remove();
    throw error;
  }

  return {
    get port() { return port; },
    get running() { return running; },
    // A libpq key=value string for the role over TCP, password included.
    url: (database = defaultDatabase) =>
      `host=127.0.0.1 port=${port} dbname=${database} user=${role} password=${password}`,
    createDatabase: (name) => sql(`CREATE DATABASE ${name} OWNER ${role}`),
    // At once, as a crash would (no checkpoint); start() brings it back on its port.
    async stop() {
      await step('pg_ctl', ['-D', data, '-m', 'immediate', '-w', 'stop']);
      running = false;
    },
    start,
    remove,
  };
}
