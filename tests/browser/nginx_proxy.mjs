// nginx on a loopback port, as a site would run it in front of the server:
// it serves the static page with the browser kit (clients/web/, at
// /clients/web/) and proxies /api/ to the server (on a loopback port, or on
// its Unix socket as the shipped site does), telling it each client's
// address in X-Forwarded-For, the scheme in X-Forwarded-Proto and the Host
// the browser used, port included, so that the browser's Origin is
// scheme://Host.

import { spawn } from 'node:child_process';
import { chmod, cp, mkdtemp, rm, writeFile } from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

import { freeLoopbackPort, repoRoot, stopProcess } from '../support/strov_server.mjs';

// `upstream`: the server's loopback port, the path of its Unix socket, or
// null for a site of static files only.
function configText(dir, port, upstream) {
  const target = typeof upstream === 'number' ? `127.0.0.1:${upstream}` : `unix:${upstream}`;
  const api = upstream === null ? '' : `
    location /api/ {
      proxy_pass http://strov;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      # The Host the browser used, port and all: the server compares it
      # with the Origin of each write.
      proxy_set_header Host $http_host;
      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
      proxy_set_header X-Forwarded-Proto $scheme;
    }`;
  const pool = upstream === null ? '' : `
  upstream strov {
    server ${target};
    keepalive 8;
  }`;
  // Started by root, the workers would run as nobody, outside the socket's
  // group (the shipped unit puts the server in nginx's group instead).
  const user = process.getuid?.() === 0 ? 'user root root;\n' : '';
  return `${user}daemon off;
worker_processes 1;
pid ${dir}/nginx.pid;
error_log ${dir}/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path ${dir}/body;
  proxy_temp_path ${dir}/proxy;
  fastcgi_temp_path ${dir}/fastcgi;
  uwsgi_temp_path ${dir}/uwsgi;
  scgi_temp_path ${dir}/scgi;
  # Browsers run a module script only if it comes as JavaScript.
  types { text/html html; text/javascript js; }${pool}
  server {
    listen 127.0.0.1:${port};
    root ${dir}/page;${api}
  }
}
`;
}

function answers(port) {
  return new Promise((resolve) => {
    const probe = http.get({ host: '127.0.0.1', port, path: '/', agent: false }, (reply) => {
      reply.resume();
      resolve(reply.statusCode === 200);
    });
    probe.on('error', () => resolve(false));
  });
}

// Starts nginx serving `pageDir` and the browser kit, and proxying /api/ to
// `upstream` (a port number or a Unix socket's path; none when null).
// `stop()` ends it gracefully and removes its files.
export async function startNginxProxy(pageDir, upstream) {
  const dir = await mkdtemp(path.join(os.tmpdir(), 'strov-nginx-'));
  // A worker started by root gives up root, and the directory is private.
  await chmod(dir, 0o755);
  await cp(pageDir, path.join(dir, 'page'), { recursive: true });
  await cp(path.join(repoRoot, 'clients', 'web'), path.join(dir, 'page', 'clients', 'web'), { recursive: true });
  for (let attempt = 0; attempt < 3; attempt += 1) {
    const port = await freeLoopbackPort();
    await writeFile(path.join(dir, 'nginx.conf'), configText(dir, port, upstream));
    // -e: the error log before the configuration is read, which would
    // otherwise go to the system's log directory.
    const child = spawn('nginx', ['-p', dir, '-c', `${dir}/nginx.conf`, '-e', `${dir}/error.log`], {
      stdio: ['ignore', 'ignore', 'inherit'],
    });
    const exited = new Promise((resolve) => child.once('exit', resolve));
    let up = false;
    for (let wait = 0; wait < 100 && child.exitCode === null && !up; wait += 1) {
      up = await answers(port);
      if (!up) await new Promise((done) => setTimeout(done, 50));
    }
    // SIGQUIT is graceful: the master waits for its workers.
    const stop = () => stopProcess(child, exited, 'SIGQUIT');
    if (up) {
      return {
        port,
        pid: child.pid,
        async stop() {
          await stop();
          await rm(dir, { recursive: true, force: true });
        },
      };
    }
    await stop();  // the port was taken, or nginx failed: its error went to stderr
  }
  await rm(dir, { recursive: true, force: true });
  throw new Error('nginx did not start');
}
