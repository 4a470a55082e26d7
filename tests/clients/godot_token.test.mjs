// The Godot kit's token mode and self-service calls against a real server,
// with its data in files and on PostgreSQL, run headless
// (tests/clients/godot/token_scenario.gd makes the calls; the checks are
// here). A peer shows what goes on the wire and how the kit takes
// what a server that offers no token mode sends; a TLS server with a
// certificate nobody signed shows the kit naming a failed handshake.

import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { rm } from 'node:fs/promises';
import https from 'node:https';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { startPostgres } from '../support/postgres_server.mjs';
import { freeLoopbackPort, repoRoot, request, startServer } from '../support/strov_server.mjs';
import { makeProject, runGodot, startRequestPeer, stepsOf } from './godot_project.mjs';

const fixtures = path.join(repoRoot, 'tests', 'clients', 'godot');
const tokenForm = /^[0-9a-f]{64}$/;
const peerToken = randomBytes(32).toString('hex');
const cookieToken = randomBytes(32).toString('hex');

// The peer's answers to its three logins, in order.
const peerLogins = [
  { body: `{"user":"ada","token":"${peerToken}"}` },
  // A server that does not know token mode: a cookie, and no token.
  { body: '{"user":"ada"}', setCookie: `orvex_session=${cookieToken}; Path=/; HttpOnly` },
  { body: `{"user":"ada","token":"${randomBytes(32).toString('hex').toUpperCase()}"}` },
];

// Answers each login with the next of peerLogins, GET /api/me with 200 when
// it carries an Authorization and 401 otherwise, GET /api/world with 503 and
// Retry-After: 7, and a signup with 429 and no Retry-After. Keeps each
// request's head and body.
async function startTokenPeer(port) {
  const seen = [];
  const logins = [...peerLogins];
  const peer = await startRequestPeer('127.0.0.1', port, ({ head, body }) => {
    seen.push({ head, body });
    let status = '401 Unauthorized';
    let text = '{"error":"not signed in"}';
    let extra = '';
    if (head.startsWith('POST /api/login ')) {
      const login = logins.shift();
      [status, text] = ['200 OK', login.body];
      if (login.setCookie) extra = `Set-Cookie: ${login.setCookie}\r\n`;
    } else if (head.startsWith('GET /api/world ')) {
      [status, text, extra] = ['503 Service Unavailable', '{"error":"server busy, try again"}', 'Retry-After: 7\r\n'];
    } else if (head.startsWith('POST /api/signup ')) {
      [status, text] = ['429 Too Many Requests', '{"error":"slow down a little"}'];
    } else if (/\r\nauthorization:/i.test(head)) {
      [status, text] = ['200 OK', '{"user":"ada"}'];
    }
    return Buffer.from(
      `HTTP/1.1 ${status}\r\nContent-Type: application/json\r\nContent-Length: ${Buffer.byteLength(text)}\r\n${extra}\r\n${text}`,
    ).toString('latin1');
  });
  return { ...peer, seen };
}

function startTlsServer() {
  const server = https.createServer(
    { key: readFileSync(path.join(fixtures, 'self_signed_key.pem')), cert: readFileSync(path.join(fixtures, 'self_signed_cert.pem')) },
    (incoming, reply) => {
      incoming.resume();
      reply.writeHead(200, { 'content-type': 'application/json' }).end('{"user":"tls"}');
    },
  );
  server.on('tlsClientError', () => {});
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({
      port: server.address().port,
      close: () => new Promise((done) => { server.close(done); server.closeAllConnections(); }),
    }));
  });
}

const storages = ['files', 'database'];
// By storage: the run, its steps, what the peer saw, and the Retry-After of
// a 429 sent to the same client right after it.
const runs = new Map();
let tls;
let postgres;
let projectDir;

// The scenario against one server (and a fresh peer), stopped after.
async function runAgainst(storage) {
  const env = storage === 'database' ? { STROV_DATABASE_URL: postgres.url() } : {};
  const server = await startServer(env);
  const peer = await startTokenPeer(await freeLoopbackPort());
  try {
    // Near a minute's end the scenario's last loop would see the count start over.
    const secondsLeft = 60 - (Math.floor(Date.now() / 1000) % 60);
    if (secondsLeft < 20) await new Promise((done) => setTimeout(done, secondsLeft * 1000 + 200));
    const run = await runGodot(projectDir, 'token_scenario.gd', {
      ORVEX_PORT: String(server.port),
      ORVEX_TOKEN_PEER: String(peer.port),
      ORVEX_TLS_PORT: String(tls.port),
      ORVEX_CLOSED_PORT: String(await freeLoopbackPort()),
    });
    const slowed = await request(server.port, {
      method: 'POST', path: '/api/login', body: JSON.stringify({ user: 'nobody', pass: 'wrong horse' }),
    });
    const retryAfterHeader = slowed.status === 429 ? Number(slowed.headers['retry-after']) : null;
    runs.set(storage, { run, steps: stepsOf(run), seen: peer.seen, retryAfterHeader });
  } finally {
    await peer.close();
    await server.stop();
  }
}

before(async () => {
  tls = await startTlsServer();
  postgres = await startPostgres();
  projectDir = await makeProject('token_scenario.gd');
  for (const storage of storages) await runAgainst(storage);
});

after(async () => {
  await tls?.close();
  await postgres?.remove();
  if (projectDir) await rm(projectDir, { recursive: true, force: true });
});

function stepOf(storage, name) {
  const { steps } = runs.get(storage);
  assert.ok(steps.has(name), `the scenario reported ${name} (${storage})`);
  return steps.get(name);
}

// The steps that meet no server of ours (the peer, TLS) are read from the
// first run.
const step = (name) => stepOf(storages[0], name);

const fields = ({ status, ok, body, error, retry_after: retryAfter, signed_in: signedIn }) =>
  ({ status, ok, body, error, retryAfter, signedIn });

test('the scenario ran to its end', () => {
  for (const storage of storages) {
    const { run } = runs.get(storage);
    assert.match(run.stdout, /^orvex-scenario finished$/m, `${storage}: stdout:\n${run.stdout}\nstderr:\n${run.stderr}`);
    assert.equal(run.code, 0, storage);
  }
});

for (const storage of storages) {
  const step = (name) => stepOf(storage, name);

  test(`${storage}: token mode and the self-service calls against the server`, () => {
    const ok = (body, signedIn = true) => ({ status: 200, ok: true, body, error: '', retryAfter: 0, signedIn });
    const no = (status, error, signedIn) => ({ status, ok: false, body: null, error, retryAfter: 0, signedIn });
    const cases = [
      // step, what the kit gave
      ['signup', ok({ user: 'ada' })],
      ['me', ok({ user: 'ada' })],
      ['load_first', no(404, 'no saved world yet', true)],
      ['save', ok({ bytes: 11, ok: true })],
      ['other_login', ok({ user: 'ada' })],
      ['other_load', ok({ level: 1 })],
      ['password_wrong', no(401, 'wrong name or password', true)],
      ['password_short', no(400, 'password: at least 4 characters', true)],
      ['password_changed', ok({ ok: true })],
      ['me_after_change', ok({ user: 'ada' })],
      // The other device's session ended, and the kit forgot it.
      ['other_after_change', no(401, 'not signed in', false)],
      ['other_relogin', ok({ user: 'ada' })],
      ['logout_all', ok({ ok: true }, false)],
      ['other_after_logout_all', no(401, 'not signed in', false)],
      ['last_login', ok({ user: 'ada' })],
      ['delete_wrong', no(401, 'wrong name or password', true)],
      ['delete', ok({ ok: true }, false)],
      ['login_gone', no(401, 'wrong name or password', false)],
      ['me_deleted_token', no(401, 'not signed in', false)],
      ['web_signup', ok({ user: 'grace' })],
      ['web_me', ok({ user: 'grace' })],
      ['web_me_restored', ok({ user: 'grace' })],
      // The same token, logged out by the client it was restored into.
      ['web_logout', ok({ ok: true }, false)],
      ['web_me_logged_out', no(401, 'not signed in', false)],
    ];
    for (const [name, expected] of cases) assert.deepEqual(fields(step(name)), expected, name);
    assert.equal(step('deleted_token').taken, true);
    assert.equal(step('web_restore').taken, true, 'in a browser, token mode lets the game keep the token');
  });

  test(`${storage}: a sign-in hands the game the token in get_session, never in the result`, () => {
    const tokens = ['signup', 'other_login', 'other_relogin', 'last_login', 'web_signup'].map((name) => {
      const got = step(name);
      assert.match(got.session, tokenForm, name);
      assert.doesNotMatch(got.text, /token/, name);
      assert.deepEqual(JSON.parse(got.text), got.body, name);
      return got.session;
    });
    assert.equal(new Set(tokens).size, tokens.length, 'each sign-in is a session of its own');
    assert.equal(step('password_changed').session, step('signup').session, 'a password change keeps this session');
  });

  test(`${storage}: a 429 from the server gives its Retry-After as retry_after`, () => {
    const real = step('slowed');
    const { retryAfterHeader } = runs.get(storage);
    assert.deepEqual([real.status, real.error], [429, 'slow down a little']);
    assert.ok(retryAfterHeader !== null, 'the server still slowed this client down');
    assert.ok(Math.abs(real.retry_after - retryAfterHeader) <= 1, `kit ${real.retry_after}, header ${retryAfterHeader}`);
  });
}

test('on the wire: "token":true at sign-in, then a bearer header and never a cookie', () => {
  const { seen } = runs.get(storages[0]);
  const [login, me] = seen;
  assert.deepEqual(JSON.parse(login.body), { user: 'ada', pass: 'correct horse', token: true });
  const lines = me.head.split('\r\n').filter((line) => /^(authorization|cookie):/i.test(line));
  assert.deepEqual(lines, [`Authorization: Bearer ${peerToken}`]);
  for (const { head } of seen) assert.doesNotMatch(head, /\r\ncookie:/i, head);
});

test('a server that answers with a cookie and no token is no sign-in; a token of another form is refused', () => {
  assert.deepEqual(fields(step('peer_login_0')), { status: 200, ok: true, body: { user: 'ada' }, error: '', retryAfter: 0, signedIn: true });
  assert.equal(step('peer_login_0').session, peerToken);
  for (const name of ['peer_login_1', 'peer_login_2']) {
    const got = step(name);
    assert.deepEqual([got.status, got.ok, got.body, got.text], [200, false, null, ''], name);
    assert.match(got.error, /no session token/, name);
    // The token held before is kept; the cookie is not taken.
    assert.equal(got.session, peerToken, name);
  }
  for (const name of ['peer_me_0', 'peer_me_1', 'peer_me_2']) assert.equal(step(name).status, 200, name);
});

test('retry_after on a 503 from Retry-After, and 1 on a 429 without it', () => {
  const busy = step('peer_world_busy');
  assert.deepEqual([busy.status, busy.error, busy.retry_after], [503, 'server busy, try again', 7]);
  const slowed = step('peer_signup_slowed');
  assert.deepEqual([slowed.status, slowed.error, slowed.retry_after], [429, 'slow down a little', 1]);
});

test('a failed TLS handshake says so; a port where nothing listens cannot be connected to', () => {
  const handshake = /^TLS handshake with 127\.0\.0\.1:\d+ failed/;
  assert.match(step('tls_untrusted').error, handshake);
  assert.match(step('tls_to_plain').error, handshake);
  for (const name of ['tls_untrusted', 'tls_to_plain', 'tls_nobody']) assert.equal(step(name).status, 0, name);
  assert.match(step('tls_nobody').error, /^cannot connect to 127\.0\.0\.1:\d+/);
  // The same certificate, unchecked: the handshake itself works.
  assert.deepEqual(fields(step('tls_unchecked')), { status: 200, ok: true, body: { user: 'tls' }, error: '', retryAfter: 0, signedIn: false });
});
