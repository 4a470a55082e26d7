// Behind the nginx site the server sees every client come through the
// proxy, over its Unix socket, where only the proxy can connect. Believing
// the proxy's X-Forwarded-For there gives each client its own signup and
// login allowance instead of one shared by everybody; no TCP proxy needs to
// be trusted for it.

import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { repoRoot, request, startServer } from '../support/strov_server.mjs';
import { startNginxProxy } from './nginx_proxy.mjs';

let server;
let proxy;

before(async () => {
  server = await startServer({}, { unixSocket: true });
  proxy = await startNginxProxy(path.join(repoRoot, 'tests', 'browser', 'page'), server.socket);
});

after(async () => {
  await proxy?.stop();
  await server?.stop();
});

function login(localAddress, headers = {}) {
  return request(proxy.port, {
    method: 'POST',
    path: '/api/login',
    body: JSON.stringify({ user: 'nobody', pass: 'wrong' }),
    headers,
    localAddress,
  });
}

test('four clients through the proxy each get their own twenty attempts a minute', async () => {
  const clients = ['127.0.0.2', '127.0.0.3', '127.0.0.4', '127.0.0.5'];
  // A minute boundary in the middle would start every count afresh.
  const secondsLeft = 60 - (Math.floor(Date.now() / 1000) % 60);
  if (secondsLeft < 15) await new Promise((done) => setTimeout(done, secondsLeft * 1000 + 100));

  for (const client of clients) {
    for (let attempt = 1; attempt <= 20; attempt += 1) {
      // What a client writes itself is kept by the proxy on the left, and
      // ignored, whether an address or garbage.
      const written = attempt % 2 ? '203.0.113.9' : 'garbage';
      const reply = await login(client, { 'x-forwarded-for': written });
      assert.equal(reply.status, 401, `${client}, attempt ${attempt}: ${reply.text}`);
    }
  }
  for (const client of clients) {
    const reply = await login(client);
    assert.equal(reply.status, 429, client);
    assert.equal(reply.text, '{"error":"slow down a little"}');
  }
  assert.equal((await login('127.0.0.6')).status, 401);
});
