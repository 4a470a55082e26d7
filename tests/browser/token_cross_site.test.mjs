// The web kit in token mode, from a page of another site than the API: the
// page comes from nginx on "localhost", the server answers on "127.0.0.1"
// (two sites, though one machine). Once with the page's origin listed in
// STROV_ALLOWED_ORIGINS and the data in files, once with "*" and the data in
// PostgreSQL. Two clients play two devices of one
// player: token kept in a store or in memory, the self-service calls and
// what each does to the other device, and a 429's retry_after. No call ever
// carries a cookie. Everything it starts is gone when it ends.

import assert from 'node:assert/strict';
import { mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { startPostgres } from '../support/postgres_server.mjs';
import { repoRoot, request, startServer } from '../support/strov_server.mjs';
import { launchChromium } from './chromium.mjs';
import { newRunMark, startedBy, stillRunning } from './started_processes.mjs';
import { startNginxProxy } from './nginx_proxy.mjs';

const pageDir = path.join(repoRoot, 'tests', 'browser', 'sibling_page');
const tokenForm = /^[0-9a-f]{64}$/;

// Runs in the page: device A keeps its token in a store (as a game would in
// localStorage), device B in memory only.
async function playTwoDevices(api) {
  const { OrvexClient } = await import('/clients/web/orvex.js');
  const kept = { value: null };
  const store = { get: () => kept.value, set: (token) => { kept.value = token; } };
  const a = new OrvexClient({ baseUrl: api, tokenStore: store });
  const b = new OrvexClient({ baseUrl: api, token: true });
  const s = {};
  s.signup = await a.signup('ada', 'correct horse');
  s.stored = kept.value;
  s.me = await a.me();
  s.saved = await a.saveWorld({ level: 1 });
  // A third device logs in and out; its store shows what the kit kept.
  const given = [];
  const c = new OrvexClient({ baseUrl: api, tokenStore: { get: () => given.at(-1) ?? null, set: (token) => given.push(token) } });
  s.thirdLogin = await c.login('ada', 'correct horse');
  s.thirdLogout = await c.logout();
  s.thirdGiven = [...given];
  s.thirdTokenAfterLogout = (await fetch(`${api}/api/me`, { headers: { Authorization: `Bearer ${given[0]}` }, credentials: 'omit' })).status;
  s.otherLogin = await b.login('ada', 'correct horse');
  s.otherLoad = await b.loadWorld();
  s.wrongPass = await a.changePassword('wrong horse', 'new horse');
  s.shortPass = await a.changePassword('correct horse', 'abc');
  s.changed = await a.changePassword('correct horse', 'new horse');
  s.meAfterChange = await a.me();
  s.otherAfterChange = await b.me();
  s.otherHasToken = b.hasToken();
  // A page reloaded: a new client on the same store is still signed in.
  s.reloaded = await new OrvexClient({ baseUrl: api, tokenStore: store }).me();
  s.otherRelogin = await b.login('ada', 'new horse');
  s.logoutAll = await a.logoutAll();
  s.afterLogoutAll = { a: a.hasToken(), stored: kept.value };
  s.otherAfterLogoutAll = await b.me();
  s.lastLogin = await b.login('ada', 'new horse');
  s.deleteWrong = await b.deleteAccount('correct horse');
  s.keptAfterWrong = b.hasToken();
  s.deleted = await b.deleteAccount('new horse');
  s.keptAfterDelete = b.hasToken();
  s.loginGone = await b.login('ada', 'new horse');
  // Whatever else sits in the store never reaches a header.
  kept.value = 'f'.repeat(63) + '\r\nX-Injected: 1';
  s.badStore = await a.me();
  return s;
}

async function hammerLogin(api) {
  const { OrvexClient } = await import('/clients/web/orvex.js');
  const orvex = new OrvexClient({ baseUrl: api, token: true });
  for (let i = 0; i < 45; i += 1) {
    const reply = await orvex.login('nobody', 'wrong horse');
    if (reply.status === 429) return reply;
  }
  return null;
}

const fields = ({ status, ok, body, error, retry_after: retryAfter }) => ({ status, ok, body, error, retryAfter });
const okay = (body) => ({ status: 200, ok: true, body, error: '', retryAfter: 0 });
const failed = (status, error) => ({ status, ok: false, body: null, error, retryAfter: 0 });

test('token mode from another site: sign-in, both devices, self-service, retry_after', async (t) => {
  const browserDir = await mkdtemp(path.join(os.tmpdir(), 'strov-chromium-'));
  const mark = newRunMark();
  const started = [];
  const servers = [];
  let postgres;
  let left;
  let pageSite;
  let context;
  try {
    pageSite = await startNginxProxy(pageDir, null);
    const pageOrigin = `http://localhost:${pageSite.port}`;
    context = await launchChromium(browserDir, mark);
    const page = context.pages()[0] ?? (await context.newPage());
    // Each request as it goes; its headers (a promise) are awaited when read.
    const calls = [];
    page.on('request', (sent) => {
      const url = new URL(sent.url());
      if (!url.pathname.startsWith('/api/')) return;
      calls.push({ line: `${sent.method()} ${url.origin}${url.pathname}`, headers: sent.allHeaders() });
    });
    await page.goto(`${pageOrigin}/`);

    postgres = await startPostgres();
    for (const [allowed, storage] of [[pageOrigin, 'files'], ['*', 'database']]) {
      const database = storage === 'database' ? { STROV_DATABASE_URL: postgres.url() } : {};
      const server = await startServer({ STROV_ALLOWED_ORIGINS: allowed, ...database });
      servers.push(server);
      const api = `http://127.0.0.1:${server.port}`;
      const s = await page.evaluate(playTwoDevices, api);

      await t.test(`${allowed}, ${storage}: signup keeps the token out of the result, in the store`, () => {
        assert.deepEqual(fields(s.signup), okay({ user: 'ada' }));
        assert.equal(s.signup.text, '{"user":"ada"}');
        assert.match(s.stored ?? '', tokenForm);
        assert.deepEqual(fields(s.me), okay({ user: 'ada' }));
        assert.equal(s.saved.ok, true, s.saved.error);
        assert.deepEqual(fields(s.otherLogin), okay({ user: 'ada' }));
        assert.deepEqual(fields(s.otherLoad), okay({ level: 1 }));
      });

      await t.test(`${allowed}, ${storage}: logout ends the token's session and empties the store`, () => {
        assert.deepEqual(fields(s.thirdLogin), okay({ user: 'ada' }));
        assert.deepEqual(fields(s.thirdLogout), okay({ ok: true }));
        assert.equal(s.thirdGiven.length, 2);
        assert.match(s.thirdGiven[0], tokenForm);
        assert.equal(s.thirdGiven[1], '');
        assert.equal(s.thirdTokenAfterLogout, 401);
      });

      await t.test(`${allowed}, ${storage}: a password change ends the other device's session only`, () => {
        assert.deepEqual(fields(s.wrongPass), failed(401, 'wrong name or password'));
        assert.deepEqual(fields(s.shortPass), failed(400, 'password: at least 4 characters'));
        assert.deepEqual(fields(s.changed), okay({ ok: true }));
        assert.deepEqual(fields(s.meAfterChange), okay({ user: 'ada' }));
        assert.deepEqual(fields(s.otherAfterChange), failed(401, 'not signed in'));
        assert.equal(s.otherHasToken, false, 'a session the server ended is forgotten');
        assert.deepEqual(fields(s.reloaded), okay({ user: 'ada' }));
      });

      await t.test(`${allowed}, ${storage}: signing out everywhere ends both devices and empties the store`, () => {
        assert.deepEqual(fields(s.otherRelogin), okay({ user: 'ada' }));
        assert.deepEqual(fields(s.logoutAll), okay({ ok: true }));
        assert.deepEqual(s.afterLogoutAll, { a: false, stored: '' });
        assert.deepEqual(fields(s.otherAfterLogoutAll), failed(401, 'not signed in'));
      });

      await t.test(`${allowed}, ${storage}: deletion takes the right password, then the account is gone`, () => {
        assert.deepEqual(fields(s.lastLogin), okay({ user: 'ada' }));
        assert.deepEqual(fields(s.deleteWrong), failed(401, 'wrong name or password'));
        assert.equal(s.keptAfterWrong, true, 'a wrong password keeps the session');
        assert.deepEqual(fields(s.deleted), okay({ ok: true }));
        assert.equal(s.keptAfterDelete, false);
        assert.deepEqual(fields(s.loginGone), failed(401, 'wrong name or password'));
        assert.deepEqual(fields(s.badStore), failed(401, 'not signed in'));
      });

      await t.test(`${allowed}, ${storage}: every call went to the API's origin without a cookie; the token as a bearer`, async () => {
        const mine = await Promise.all(
          calls
            .filter((call) => call.line.includes(` ${api}/`) && !call.line.startsWith('OPTIONS'))
            .map(async ({ line, headers }) => ({ line, headers: await headers })),
        );
        assert.equal(mine.length, 22, mine.map((call) => call.line).join('\n'));
        const bearers = new Set();
        for (const { line, headers } of mine) {
          assert.equal(headers.cookie, undefined, line);
          const auth = headers.authorization;
          if (auth !== undefined) {
            assert.match(auth, /^Bearer [0-9a-f]{64}$/, line);
            bearers.add(auth);
          }
        }
        // The signup and the logins go without one, as does the damaged store's me().
        const bare = mine.filter((call) => call.headers.authorization === undefined).map((call) => call.line);
        assert.deepEqual(bare.sort(), [
          `GET ${api}/api/me`, `POST ${api}/api/login`, `POST ${api}/api/login`, `POST ${api}/api/login`,
          `POST ${api}/api/login`, `POST ${api}/api/login`, `POST ${api}/api/signup`,
        ]);
        assert.ok(bearers.size >= 4, 'each sign-in gave a token of its own');
        assert.deepEqual(await context.cookies(api), []);
      });
    }

    await t.test('a 429 gives the Retry-After seconds as retry_after', async () => {
      const [server] = servers;
      // Near a minute's end the count would start over under the loop.
      const secondsLeft = 60 - (Math.floor(Date.now() / 1000) % 60);
      if (secondsLeft < 8) await new Promise((done) => setTimeout(done, secondsLeft * 1000 + 200));
      const slowed = await page.evaluate(hammerLogin, `http://127.0.0.1:${server.port}`);
      const direct = await request(server.port, {
        method: 'POST', path: '/api/login', body: JSON.stringify({ user: 'nobody', pass: 'wrong horse' }),
      });
      assert.ok(slowed, 'the kit met a 429');
      assert.deepEqual([slowed.status, slowed.error], [429, 'slow down a little']);
      assert.equal(direct.status, 429);
      const header = Number(direct.headers['retry-after']);
      assert.ok(Math.abs(slowed.retry_after - header) <= 1, `kit ${slowed.retry_after}, header ${header}`);
    });

    started.push(...(await startedBy(process.pid, mark)));
    assert.ok(started.length >= 4, 'both servers, nginx and the browser were found running');
  } finally {
    await context?.close();
    for (const server of servers) await server.stop();
    await postgres?.remove();
    await pageSite?.stop();
    left = await stillRunning(started);
    await rm(browserDir, { recursive: true, force: true });
  }

  assert.deepEqual(left.map((stat) => `${stat.pid} ${stat.name}`), [], 'no process is left behind');
});
