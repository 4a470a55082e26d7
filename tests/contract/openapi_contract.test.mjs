// Sends every example in docs/openapi.yaml to a fresh server and compares the
// reply's status, Content-Type, Set-Cookie and body with the document, so the
// document cannot drift from the server. The `x-` fields that say how to set
// up each example are described in the document's own introduction.

import assert from 'node:assert/strict';
import { mkdir, readFile } from 'node:fs/promises';
import net from 'node:net';
import path from 'node:path';
import { describe, test } from 'node:test';
import YAML from 'yaml';

import { cookiePair, repoRoot, request, startServer } from '../support/strov_server.mjs';

const api = YAML.parse(await readFile(path.join(repoRoot, 'docs', 'openapi.yaml'), 'utf8'));

// Follows local references ("#/components/...") until a real object.
function resolved(node) {
  let current = node;
  while (current?.$ref !== undefined) {
    assert.ok(current.$ref.startsWith('#/'), `only local references are used: ${current.$ref}`);
    current = current.$ref
      .slice(2)
      .split('/')
      .map((part) => part.replaceAll('~1', '/').replaceAll('~0', '~'))
      .reduce((object, key) => object?.[key], api);
    assert.ok(current !== undefined, `unresolved reference ${node.$ref}`);
  }
  return current;
}

const httpMethods = ['get', 'put', 'post', 'delete', 'patch', 'head', 'options'];

function operations() {
  const found = [];
  for (const [target, item] of Object.entries(api.paths)) {
    for (const method of httpMethods) {
      if (item[method]) found.push({ method: method.toUpperCase(), target, operation: item[method] });
    }
  }
  return found;
}

function requestExamples(operation) {
  const body = resolved(operation.requestBody);
  if (!body) return null;
  return resolved(body.content['application/json']).examples ?? {};
}

// One case per documented reply example.
function replyCases() {
  const cases = [];
  for (const { method, target, operation } of operations()) {
    for (const [status, reply] of Object.entries(operation.responses)) {
      const response = resolved(reply);
      for (const [mediaType, media] of Object.entries(response.content ?? {})) {
        for (const [name, example] of Object.entries(media.examples ?? {})) {
          cases.push({ method, target, operation, status: Number(status), response, mediaType, name, example });
        }
      }
    }
  }
  return cases;
}

function bodyOf(requestExample) {
  if ('x-raw-body' in requestExample) return requestExample['x-raw-body'];
  return JSON.stringify(requestExample.value);
}

const account = resolved(api.components.examples.Account).value;
const world = resolved(api.components.examples.World).value;
const sessionCookieName = api.components.securitySchemes.session.name;

// Waits until at least `seconds` are left in the current clock minute, the
// window the attempt limit counts in.
async function awaitMinuteRoom(seconds) {
  const left = 60 - (Date.now() / 1000) % 60;
  if (left < seconds) await new Promise((done) => setTimeout(done, left * 1000 + 100));
}

// What `x-given` names. Each step gets the case's state: the server, the
// cookie the request will carry, the operation.
const givenSteps = {
  async 'signed-up'(state) {
    const reply = await request(state.server.port, { method: 'POST', path: '/api/signup', body: JSON.stringify(account) });
    assert.equal(reply.status, 200, `signing up the Account example: ${reply.text}`);
    state.accountCookie = cookiePair(reply.headers['set-cookie'][0]);
  },
  async 'signed-in'(state) {
    await givenSteps['signed-up'](state);
    state.cookie = state.accountCookie;
  },
  async 'world-saved'(state) {
    const reply = await request(state.server.port, {
      method: 'PUT', path: '/api/world', body: JSON.stringify(world), cookie: state.cookie,
    });
    assert.equal(reply.status, 200, `saving the World example: ${reply.text}`);
  },
  async 'logged-out'(state) {
    const reply = await request(state.server.port, { method: 'POST', path: '/api/logout', cookie: state.cookie });
    assert.equal(reply.status, 200, reply.text);
  },
  async 'unknown-session'(state) {
    state.cookie = `${sessionCookieName}=${'0'.repeat(64)}`;
  },
  // Uses up the minute's attempts, alternating signup and login since they
  // share one count; each of them must still have been admitted.
  async 'attempts-used'(state) {
    const limit = state.operation['x-attempts-per-minute'];
    assert.equal(typeof limit, 'number', 'the operation documents x-attempts-per-minute');
    await awaitMinuteRoom(10);
    for (let attempt = 0; attempt < limit; attempt += 1) {
      const target = attempt % 2 === 0 ? '/api/signup' : '/api/login';
      const reply = await request(state.server.port, { method: 'POST', path: target, body: '{}' });
      assert.equal(reply.status, 400, `attempt ${attempt + 1} of ${limit} is admitted`);
    }
  },
  // A directory where the next save puts its temporary file makes that save
  // fail, for the accounts file and for the Account example's world.
  async 'storage-failing'(state) {
    await mkdir(path.join(state.server.dataDir, 'users.json.tmp'));
    await mkdir(path.join(state.server.dataDir, 'worlds', `${account.user}.json.tmp`));
  },
};

function checkSetCookie(actual, documented, where) {
  if (!documented) {
    assert.equal(actual, undefined, `${where}: no Set-Cookie is documented`);
    return;
  }
  const header = resolved(documented);
  const pattern = new RegExp(header.schema.pattern);
  assert.match(header.example, pattern, `${where}: the documented Set-Cookie example fits its pattern`);
  assert.equal(actual?.length, 1, `${where}: one Set-Cookie`);
  assert.match(actual[0], pattern, where);
}

async function withServer(body) {
  const server = await startServer();
  try {
    await body(server);
  } finally {
    await server.stop();
  }
}

describe('every documented example', { concurrency: 8 }, () => {
  for (const testCase of replyCases()) {
    const { method, target, operation, status, response, mediaType, name, example } = testCase;
    test(`${method} ${target} ${status} ${name}`, () =>
      withServer(async (server) => {
        const state = { server, operation, cookie: undefined };
        for (const step of example['x-given'] ?? []) {
          assert.ok(step in givenSteps, `unknown x-given step "${step}"`);
          await givenSteps[step](state);
        }

        let body;
        const requestExamplesOfOperation = requestExamples(operation);
        if (requestExamplesOfOperation) {
          const requestName = example['x-request'] ?? name;
          const requestExample = requestExamplesOfOperation[requestName];
          assert.ok(requestExample, `a request example named "${requestName}"`);
          body = bodyOf(resolved(requestExample));
        }

        const headers = example['x-headers'] ?? {};
        const reply = await request(server.port, { method, path: target, body, cookie: state.cookie, headers });
        assert.equal(reply.status, status, reply.text);
        assert.equal(reply.headers['content-type'], mediaType);
        checkSetCookie(reply.headers['set-cookie'], response.headers?.['Set-Cookie'], `${status} ${name}`);
        assert.deepEqual(JSON.parse(reply.text), example.value);
      }),
    );
  }
});

test('every documented reply has an example, and every request example is sent', () => {
  const sent = new Set();
  for (const testCase of replyCases()) sent.add(`${testCase.method} ${testCase.target} ${testCase.example['x-request'] ?? testCase.name}`);
  for (const { method, target, operation } of operations()) {
    for (const [status, reply] of Object.entries(operation.responses)) {
      const examples = Object.values(resolved(reply).content?.['application/json']?.examples ?? {});
      assert.ok(examples.length > 0, `${method} ${target} ${status} has an example`);
    }
    for (const requestName of Object.keys(requestExamples(operation) ?? {})) {
      assert.ok(sent.has(`${method} ${target} ${requestName}`), `${method} ${target} request example "${requestName}" is sent`);
    }
  }
});

test('unlisted methods and paths get the documented 404', () =>
  withServer(async (server) => {
    const response = resolved(api.components.responses.NoSuchRoute);
    const expected = Object.values(response.content['application/json'].examples)[0].value;
    assert.ok(response['x-sent-for'].length > 0);
    for (const line of response['x-sent-for']) {
      const [method, target] = line.split(' ');
      const reply = await request(server.port, { method, path: target, body: method === 'GET' ? undefined : '{}' });
      assert.equal(reply.status, 404, line);
      assert.deepEqual(JSON.parse(reply.text), expected, line);
    }
  }));

// The exact bytes, and the whole reply as the server wrote it, up to its
// close: the HTTP layer's refusals are not requests an HTTP client would send.
function rawExchange(port, bytes) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    const chunks = [];
    socket.on('connect', () => socket.write(bytes));
    socket.on('data', (chunk) => chunks.push(chunk));
    socket.on('error', reject);
    socket.on('close', () => resolve(Buffer.concat(chunks).toString('latin1')));
    socket.setTimeout(5000, () => socket.destroy(new Error('no close within 5 s')));
  });
}

describe('the HTTP layer\'s own refusals', () => {
  const refusals = Object.entries(api.components.responses).filter(([, response]) => 'x-raw-request' in response);
  test('are documented', () => assert.ok(refusals.length > 0));
  for (const [name, response] of refusals) {
    test(name, () =>
      withServer(async (server) => {
        const bytes = response['x-raw-request'].replace(/\{fill (\d+)\}/g, (_, count) => 'a'.repeat(Number(count)));
        const raw = await rawExchange(server.port, bytes);
        const [head, body] = [raw.slice(0, raw.indexOf('\r\n\r\n')), raw.slice(raw.indexOf('\r\n\r\n') + 4)];
        const [statusLine, ...fields] = head.split('\r\n');
        assert.match(statusLine, new RegExp(`^HTTP/1\\.[01] ${response['x-status']} `), statusLine);
        const field = (wanted) => fields.find((line) => line.toLowerCase().startsWith(`${wanted}:`))?.slice(wanted.length + 1).trim();
        assert.equal(field('content-type'), 'application/json');
        assert.equal(field('connection'), 'close');
        const expected = Object.values(response.content['application/json'].examples)[0].value;
        assert.deepEqual(JSON.parse(body), expected);
      }),
    );
  }
});

describe('the documented world limits', () => {
  const put = api.paths['/api/world'].put;
  const maxBytes = put['x-max-body-bytes'];
  const maxDepth = put['x-max-depth'];
  const refusal = Object.values(resolved(put.responses['400']).content['application/json'].examples)[0].value;

  async function putAsSignedIn(server, body) {
    const state = { server };
    await givenSteps['signed-in'](state);
    return request(server.port, { method: 'PUT', path: '/api/world', body, cookie: state.cookie });
  }

  const cases = [
    { what: `a document of exactly ${maxBytes} bytes`, body: () => `"${'a'.repeat(maxBytes - 2)}"`, stored: maxBytes },
    { what: `a document one byte past ${maxBytes}`, body: () => `"${'a'.repeat(maxBytes - 1)}"` },
    { what: `arrays nested ${maxDepth} deep`, body: () => '['.repeat(maxDepth) + ']'.repeat(maxDepth), stored: 2 * maxDepth },
    { what: `arrays nested ${maxDepth + 1} deep`, body: () => '['.repeat(maxDepth + 1) + ']'.repeat(maxDepth + 1) },
  ];
  for (const { what, body, stored } of cases) {
    test(what, () =>
      withServer(async (server) => {
        assert.ok(Number.isInteger(maxBytes) && Number.isInteger(maxDepth), 'the limits are documented');
        const reply = await putAsSignedIn(server, body());
        if (stored === undefined) {
          assert.equal(reply.status, 400);
          assert.deepEqual(JSON.parse(reply.text), refusal);
        } else {
          assert.equal(reply.status, 200, reply.text);
          assert.deepEqual(JSON.parse(reply.text), { bytes: stored, ok: true });
        }
      }),
    );
  }
});
