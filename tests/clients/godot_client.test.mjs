// The Godot kit (clients/godot/orvex.gd), run headless as an autoload of a
// throwaway project against a real server: tests/clients/godot/client_scenario.gd
// makes the calls and prints what each gave; the checks are here.
//
// The engine is STROV_GODOT, or `godot3-server` on PATH. The scenario waits
// out the server's 30 s idle close once, so this takes about 35 s.

import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { readFile, rm } from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { cookiePair, freeLoopbackPort, request, startServer } from '../support/strov_server.mjs';
import { makeProject, runGodot, startRequestPeer, stepsOf } from './godot_project.mjs';

const capBytes = 4 * 1024 * 1024;
const sha256 = (text) => createHash('sha256').update(text, 'utf8').digest('hex');

// Over 32 KiB, so the server sends it chunked; white space, number spelling
// and characters of every UTF-8 length must come back as they went.
function bigWorld() {
  const rooms = [];
  for (let i = 0; i < 2000; i += 1) {
    rooms.push(`{"id": ${i}, "name": "Raum ${i} — café 東京 🐉", "pos": [${i}.50, -${i}e0],\r\n\t"tags": ["a", "\\u00e9\\n"]}`);
  }
  return `{"rooms": [\n${rooms.join(',\n')}\n], "seed": 1.0e-3}\n`;
}

// Exactly `bytes` of UTF-8: a string of mixed characters, padded with spaces.
function worldOfBytes(bytes) {
  const unit = 'aé東🐉';  // 1 + 2 + 3 + 4 bytes
  const head = '{"note": "';
  const tail = '"}';
  const units = Math.floor((bytes - head.length - tail.length) / 10);
  const text = head + unit.repeat(units) + tail;
  return text + ' '.repeat(bytes - Buffer.byteLength(text));
}

const big = bigWorld();
const cap = worldOfBytes(capBytes);
// One byte over the cap, in fewer characters than the cap: only a count of
// bytes refuses it.
const over = `"${'é'.repeat(capBytes / 2 - 1)}x"`;

// Another server as far as the kit can tell, on `host`:`port`: it answers a
// login with 200 and the next of `setCookies` as its Set-Cookie line, byte
// for byte (a lone CR goes out as it is), any other request with 200 when it
// carried a Cookie and 401 otherwise, and keeps each request's head as it came.
async function startPeer(host, port, setCookies = []) {
  const heads = [];
  const cookies = [...setCookies];
  const peer = await startRequestPeer(host, port, ({ head }) => {
    heads.push(head);
    const login = head.startsWith('POST /api/login ');
    const signedIn = login || /\r\ncookie:/i.test(head);
    const body = signedIn ? '{"user":"ada"}' : '{"error":"not signed in"}';
    const setCookie = login && cookies.length > 0 ? `Set-Cookie: ${cookies.shift()}\r\n` : '';
    return `HTTP/1.1 ${signedIn ? '200 OK' : '401 Unauthorized'}\r\nContent-Type: application/json\r\n` +
      `Content-Length: ${body.length}\r\n${setCookie}\r\n${body}`;
  });
  return { ...peer, heads };
}

// Set-Cookie lines the cookie peer sends, one per login, and the session the
// kit holds after each. A value not of the server's token form is ignored,
// whichever way Godot splits a line at a lone CR; the logout form clears.
const tokens = Array.from({ length: 6 }, () => randomBytes(32).toString('hex'));
const cookieRows = [
  // Set-Cookie, session held after it
  [`orvex_session=${tokens[0]}; Path=/; HttpOnly`, tokens[0]],
  [`orvex_session=${tokens[1].slice(0, 32)}\rX-Injected: 1\r${tokens[1].slice(32)}; Path=/`, tokens[0]],
  [`orvex_session=${tokens[2].toUpperCase()}; Path=/`, tokens[0]],
  [`orvex_session=${tokens[3].slice(1)}; Path=/`, tokens[0]],
  [`orvex_session=${tokens[4].slice(0, 20)} ${tokens[4].slice(20)}; Path=/`, tokens[0]],
  [`orvex_session=${tokens[5]}; Path=/; Max-Age=2592000`, tokens[5]],
  ['orvex_session=; Path=/; Max-Age=0', ''],
];

let server;
let hostPeer;
let portPeer;
let cookiePeer;
let projectDir;
let run;
let steps = new Map();

before(async () => {
  server = await startServer();
  hostPeer = await startPeer('127.0.0.2', server.port);
  portPeer = await startPeer('127.0.0.1', await freeLoopbackPort());
  cookiePeer = await startPeer('127.0.0.1', await freeLoopbackPort(), cookieRows.map(([line]) => line));
  projectDir = await makeProject('client_scenario.gd', {
    'worlds/big.json': big,
    'worlds/cap.json': cap,
    'worlds/over.json': over,
  });
  run = await runGodot(projectDir, 'client_scenario.gd', {
    ORVEX_PORT: String(server.port),
    ORVEX_PORT_PEER: String(portPeer.port),
    ORVEX_COOKIE_PEER: String(cookiePeer.port),
    ORVEX_COOKIE_ROWS: String(cookieRows.length),
  });
  steps = stepsOf(run);
});

after(async () => {
  await server?.stop();
  for (const peer of [hostPeer, portPeer, cookiePeer]) await peer?.close();
  if (projectDir) await rm(projectDir, { recursive: true, force: true });
});

function step(name) {
  assert.ok(steps.has(name), `the scenario reported ${name}`);
  return steps.get(name);
}

test('the scenario ran to its end', () => {
  assert.match(run.stdout, /^orvex-scenario finished$/m, `stdout:\n${run.stdout}\nstderr:\n${run.stderr}`);
  assert.equal(run.code, 0);
});

test('each call gives the status and the decoded reply or the server\'s message', () => {
  const cases = [
    // step, status, body (when 200) or error
    ['me_signed_out', 401, 'not signed in'],
    ['signup', 200, { user: 'ada' }],
    ['signup_taken', 409, 'that name is taken'],
    ['me', 200, { user: 'ada' }],
    ['login_wrong', 401, 'wrong name or password'],
    ['login', 200, { user: 'ada' }],
    ['load_nothing', 404, 'no saved world yet'],
    ['load_dictionary', 200, { level: 3, hero: { name: 'Ada', hp: 17 }, inventory: ['lamp', 'rope'] }],
    ['load_array', 200, [1, 'two', null, true]],
    ['save_invalid_text', 400, 'not valid JSON'],
    ['save_queued', 200, { bytes: 10, ok: true }],
    ['load_queued', 200, ['queued']],
    ['logout', 200, { ok: true }],
    ['me_logged_out', 401, 'not signed in'],
    ['load_logged_out', 401, 'not signed in'],
    ['save_logged_out_large', 401, 'not signed in'],
    ['signup_after_close', 200, { user: 'grace' }],
    ['me_after_close', 200, { user: 'grace' }],
    ['idle_signup', 200, { user: 'bob' }],
    ['signup_after_idle', 200, { user: 'carol' }],
    ['me_after_idle', 200, { user: 'carol' }],
  ];
  for (const [name, status, expected] of cases) {
    const got = step(name);
    assert.equal(got.status, status, name);
    assert.equal(got.ok, status === 200, name);
    if (status === 200) {
      assert.deepEqual(got.body, expected, name);
      assert.equal(got.error, '', name);
    } else {
      assert.equal(got.error, expected, name);
      assert.equal(got.body, null, name);
    }
  }
  // What save_world sent is what load_world read back.
  assert.deepEqual(step('save_dictionary').body, { bytes: step('load_dictionary').bytes, ok: true });
  assert.deepEqual(step('save_array').body, { bytes: step('load_array').bytes, ok: true });
});

test('two devices, one world: a stale version is a conflict, the current one brings no body', () => {
  // The version is the ETag as the server sent it: 16 bytes of SHA-256 of the stored text.
  const versionOf = (text) => `"${sha256(text).slice(0, 32)}"`;
  const fields = ({ status, ok, conflict, unchanged, version, error, body, bytes }) =>
    ({ status, ok, conflict, unchanged, version, error, body, bytes });
  const first = versionOf('["queued"]');
  const second = versionOf('{"device":"a"}');
  assert.equal(step('save_queued').version, first);
  assert.equal(step('load_queued').version, first);
  const cases = [
    // step, what the kit gave
    ['save_versioned', { status: 200, ok: true, conflict: false, unchanged: false, version: second, error: '', body: { bytes: 14, ok: true }, bytes: 22 }],
    ['save_stale', { status: 412, ok: false, conflict: true, unchanged: false, version: '', error: 'world changed since you read it', body: null, bytes: 43 }],
    ['load_unchanged', { status: 304, ok: false, conflict: false, unchanged: true, version: second, error: '', body: null, bytes: 0 }],
    // The stale save stored nothing.
    ['load_changed', { status: 200, ok: true, conflict: false, unchanged: false, version: second, error: '', body: { device: 'a' }, bytes: 14 }],
    ['save_any_version', { status: 200, ok: true, conflict: false, unchanged: false, version: first, error: '', body: { bytes: 10, ok: true }, bytes: 22 }],
  ];
  for (const [name, expected] of cases) assert.deepEqual(fields(step(name)), expected, name);
  // A version that is not one is refused before sending: nothing of it can reach the request's head.
  for (const name of ['save_bad_version', 'load_bad_version']) {
    const got = step(name);
    assert.deepEqual([got.status, got.conflict, got.unchanged, got.version], [0, false, false, ''], name);
    assert.match(got.error, /takes a version as load_world or save_world gave it/, name);
  }
});

test('the session is kept from Set-Cookie and dropped at logout', () => {
  assert.equal(step('me_signed_out').signed_in, false);
  assert.equal(step('signup_taken').signed_in, true, 'a refused signup keeps the session it had');
  assert.equal(step('logout').signed_in, false);
  assert.equal(step('signup_after_close').signed_in, true);
});

test('refusals made before sending', () => {
  for (const [name, message] of [
    ['save_not_container', /Dictionary or an Array/],
    ['save_over_cap', new RegExp(`${capBytes + 1} bytes`)],
  ]) {
    const got = step(name);
    assert.equal(got.status, 0, name);
    assert.equal(got.ok, false, name);
    assert.match(got.error, message, name);
  }
  assert.deepEqual(step('save_at_cap').body, { bytes: capBytes, ok: true }, 'exactly 4 MiB is taken');
});

test('large worlds travel byte for byte, and a chunked reply is read whole', async () => {
  assert.deepEqual(step('save_big').body, { bytes: Buffer.byteLength(big), ok: true });
  for (const [name, text] of [['load_big', big], ['load_after_refusal', cap]]) {
    const got = step(name);
    assert.equal(got.bytes, Buffer.byteLength(text), name);
    assert.equal(got.sha256, sha256(text), name);
  }
  // The refused save left the 4 MiB world on disk exactly as the kit sent it.
  assert.equal(await readFile(path.join(server.dataDir, 'worlds', 'ada.json'), 'utf8'), cap);
  // And the replies the kit read were chunked ones.
  const login = await request(server.port, {
    method: 'POST',
    path: '/api/login',
    body: JSON.stringify({ user: 'ada', pass: 'correct horse' }),
  });
  const reply = await request(server.port, { method: 'GET', path: '/api/world', cookie: cookiePair(login.headers['set-cookie'][0]) });
  assert.equal(reply.headers['transfer-encoding'], 'chunked');
});

test('one connection is kept, and opened again after the server closed it', () => {
  const player = [
    'me_signed_out', 'signup', 'signup_taken', 'me', 'login', 'load_nothing', 'save_dictionary', 'load_big',
    'load_queued', 'save_stale', 'load_unchanged', 'load_changed', 'save_any_version', 'save_over_cap', 'load_after_refusal', 'logout', 'save_logged_out_large',
  ];
  for (const name of player) assert.equal(step(name).connections, 1, name);
  // "Connection: close" after the refused large save; then the idle close.
  assert.equal(step('signup_after_close').connections, 2);
  assert.equal(step('me_after_close').connections, 2);
  assert.equal(step('idle_signup').connections, 1);
  assert.equal(step('signup_after_idle').connections, 2);
});

test('set_session takes only a token as the server makes them, or "" to sign out', () => {
  const refused = step('set_session_refused');
  assert.deepEqual(refused.returned, Array(9).fill(false));
  assert.equal(refused.kept, true, 'a refused token leaves the session as it was');
  assert.deepEqual(step('me_after_refusals').body, { user: 'grace' });
  // Each refusal says why, on standard error.
  const said = run.stderr.match(/set_session: a token is 64 lower-case hexadecimal characters/g) ?? [];
  assert.equal(said.length, 9, run.stderr);

  assert.equal(step('set_session_unknown').returned, true);
  assert.equal(step('me_unknown_token').status, 401, 'a well-formed token the server does not know');
  assert.equal(step('set_session_restored').returned, true);
  assert.deepEqual(step('me_restored').body, { user: 'grace' });
  assert.deepEqual(step('set_session_empty'), { returned: true, signed_in: false });
});

test('in a browser the kit leaves the cookie to it and tells signed-in from the replies', () => {
  const login = step('web_login');
  assert.deepEqual([login.status, login.signed_in], [200, true]);
  assert.deepEqual(step('web_session'), { session: '', set: false }, 'no token to read or set');
  assert.match(run.stderr, /set_session: in a browser the browser keeps the session/);
  // No Cookie of the kit's own went with it, and the 401 signs it out.
  const me = step('web_me');
  assert.deepEqual([me.status, me.error, me.signed_in], [401, 'not signed in', false]);
});

test('credentials sent in clear to another machine are warned of once per client', () => {
  const cases = [
    // host, warned
    ['127.0.0.1', false], ['127.200.3.4', false], ['localhost', false], ['LocalHost', false], ['::1', false],
    ['[::1]', false], ['0:0:0:0:0:0:0:1', false],
    ['192.0.2.7', true], ['example.invalid', true], ['::ffff:192.0.2.8', true], ['198.51.100.1', true],
    ['2001:db8::1', true],
  ];
  const warnings = run.stderr.split('\n').filter((line) => line.includes('passwords go to'));
  for (const [host, warned] of cases) {
    const got = step(`clear_text_${host}`);
    assert.equal(got.statuses.length, 2, host);  // both calls ended (how depends on the network)
    const lines = warnings.filter((line) => line.includes(`passwords go to ${host} in clear text`));
    assert.equal(lines.length, warned ? 1 : 0, `${host}:\n${run.stderr}`);
  }
  assert.equal(step('tls_remote').status, 0);
  assert.ok(!run.stderr.includes('192.0.2.9'), 'no warning with use_tls');
  // The scenario's own clients, on 127.0.0.1, were never warned.
  assert.equal(warnings.length, cases.filter(([, warned]) => warned).length, run.stderr);
});

test('a session goes to the server that gave it and nowhere else; a new place is a new connection', () => {
  const fields = ({ status, error, connections, signed_in }) => ({ status, error, connections, signed_in });
  const cases = [
    // step, what the kit gave (errors: the server's, or the peer's)
    ['travel_home', { status: 200, error: '', connections: 1, signed_in: true }],
    ['travel_host', { status: 401, error: 'not signed in', connections: 2, signed_in: false }],
    ['travel_back', { status: 401, error: 'not signed in', connections: 3, signed_in: false }],
    ['travel_home_again', { status: 200, error: '', connections: 3, signed_in: true }],
    ['travel_port', { status: 401, error: 'not signed in', connections: 4, signed_in: false }],
    ['travel_home_third', { status: 200, error: '', connections: 5, signed_in: true }],
    // The same place as before the scheme changed: the kept connection, and no session.
    ['travel_tls_back', { status: 401, error: 'not signed in', connections: 5, signed_in: false }],
  ];
  for (const [name, expected] of cases) assert.deepEqual(fields(step(name)), expected, name);
  assert.deepEqual(step('travel_tls'), { session: '', signed_in: false });
  // Each peer saw the one request sent its way, and no token with it.
  for (const [name, peer] of [['host', hostPeer], ['port', portPeer]]) {
    assert.equal(peer.heads.length, 1, `${name}: ${peer.heads}`);
    assert.match(peer.heads[0], /^GET \/api\/me HTTP\/1\.1\r\n/, name);
    assert.doesNotMatch(peer.heads[0], /cookie/i, name);
  }
});

test('a Set-Cookie is taken only as a session token; nothing else reaches a request', () => {
  const heads = cookiePeer.heads;
  assert.equal(heads.length, 2 * cookieRows.length, heads.join('\n---\n'));
  cookieRows.forEach(([line, held], row) => {
    const got = step(`cookie_${row}`);
    assert.equal(got.session, held, line);
    assert.deepEqual([got.login, got.me], [200, held === '' ? 401 : 200], line);
    const me = heads[2 * row + 1];
    const cookies = me.split('\r\n').filter((header) => /^cookie:/i.test(header));
    assert.deepEqual(cookies, held === '' ? [] : [`Cookie: orvex_session=${held}`], line);
  });
  for (const head of heads) {
    assert.doesNotMatch(head, /\r(?!\n)|X-Injected/, head);
  }
  const warned = run.stderr.match(/ignored a Set-Cookie orvex_session that is not a session token/g) ?? [];
  assert.equal(warned.length, 4, run.stderr);
});
