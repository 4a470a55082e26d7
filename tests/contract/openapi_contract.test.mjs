// Sends every example in docs/openapi.yaml to a fresh server and compares the
// reply's status, header fields, Set-Cookie and body with the document, so
// the document cannot drift from the server. The `x-` fields that say how to
// set up each example are described in the document's own introduction.

import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdir, readFile } from 'node:fs/promises';
import net from 'node:net';
import path from 'node:path';
import { describe, test } from 'node:test';
import YAML from 'yaml';

import { startPostgres } from '../support/postgres_server.mjs';
import { cookiePair, repoRoot, request, startServer } from '../support/strov_server.mjs';
import { schemaProblems } from './schema_subset.mjs';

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

// One case per documented reply example; a reply without a body has its
// examples in `x-examples` (and no media type).
function replyCases() {
  const cases = [];
  for (const { method, target, operation } of operations()) {
    for (const [status, reply] of Object.entries(operation.responses)) {
      const response = resolved(reply);
      const add = (mediaType, examples) => {
        for (const [name, example] of Object.entries(examples ?? {})) {
          cases.push({ method, target, operation, status: Number(status), response, mediaType, name, example });
        }
      };
      for (const [mediaType, media] of Object.entries(response.content ?? {})) add(mediaType, media.examples);
      if (!response.content) add(undefined, response['x-examples']);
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
  // Signs up asking for the token, which the request then carries as a
  // bearer token; the reply must carry no cookie.
  async 'token-signed-in'(state) {
    const reply = await request(state.server.port, {
      method: 'POST', path: '/api/signup', body: JSON.stringify({ ...account, token: true }),
    });
    assert.equal(reply.status, 200, `signing up the Account example for a token: ${reply.text}`);
    assert.equal(reply.headers['set-cookie'], undefined, 'a token signup sets no cookie');
    state.headers = { Authorization: `Bearer ${JSON.parse(reply.text).token}` };
  },
  async 'world-saved'(state) {
    const reply = await request(state.server.port, {
      method: 'PUT', path: '/api/world', body: JSON.stringify(world), cookie: state.cookie, headers: state.headers,
    });
    assert.equal(reply.status, 200, `saving the World example: ${reply.text}`);
    assert.ok(reply.headers.etag, 'the save names the stored version');
    state.storedTag = reply.headers.etag;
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
  // Past the second for which the server takes a session it confirmed
  // without asking the database again.
  async 'database-stopped'(state) {
    assert.ok(state.server.postgres, 'the example runs on a database (x-storage: database)');
    await state.server.postgres.stop();
    await new Promise((done) => setTimeout(done, 1_200));
  },
};

// The header fields every reply may carry without the document naming them.
const framingFields = new Set(['server', 'date', 'connection', 'content-type', 'content-length', 'transfer-encoding']);
const corsFields = ['vary', 'access-control-allow-origin', 'access-control-allow-credentials',
  'access-control-expose-headers', 'access-control-allow-methods', 'access-control-allow-headers',
  'access-control-max-age'];

function headerValue(text, schema) {
  return schema.type === 'integer' || typeof schema.const === 'number' ? (/^[0-9]+$/.test(text) ? Number(text) : text) : text;
}

// The reply against the documented `response`: its body (when one is
// documented) fits the schema, each header field documented `required` is
// there and fits its schema, and it carries no field the document does not
// name; CORS fields only while `corsOn` (STROV_ALLOWED_ORIGINS is set).
function checkReply(reply, response, { corsOn = false, where }) {
  const media = response.content?.['application/json'];
  if (media) {
    assert.equal(reply.headers['content-type'], 'application/json', where);
    assert.deepEqual(schemaProblems(resolved(media.schema), JSON.parse(reply.text), 'the body'), [], where);
  } else {
    assert.equal(reply.text, '', `${where}: no body`);
    assert.equal(reply.headers['content-type'], undefined, `${where}: no Content-Type`);
    assert.equal(reply.headers['content-length'], undefined, `${where}: no Content-Length`);
    assert.equal(reply.headers['transfer-encoding'], undefined, `${where}: no Transfer-Encoding`);
  }
  const documented = new Set();
  for (const [name, field] of Object.entries(response.headers ?? {})) {
    const header = resolved(field);
    documented.add(name.toLowerCase());
    if (!header.required) continue;
    const value = reply.headers[name.toLowerCase()];
    assert.ok(value !== undefined, `${where}: ${name} is there`);
    assert.deepEqual(schemaProblems(header.schema, headerValue(value, header.schema), name), [], where);
  }
  for (const name of Object.keys(reply.headers)) {
    const allowed = documented.has(name) || framingFields.has(name) || (corsOn && corsFields.includes(name));
    assert.ok(allowed, `${where}: ${name} is not documented for this reply`);
  }
}

// Starts a server for `body`: on a fresh data directory, or with
// `storage: 'database'` on a PostgreSQL of its own (as `server.postgres`,
// which the test may stop); `settings` are further environment settings.
async function withServer(body, { settings = {}, storage = 'files' } = {}) {
  assert.ok(['files', 'database'].includes(storage), `unknown storage "${storage}"`);
  const postgres = storage === 'database' ? await startPostgres() : undefined;
  try {
    const env = postgres ? { ...settings, STROV_DATABASE_URL: postgres.url() } : settings;
    const server = await startServer(env);
    server.postgres = postgres;
    try {
      await body(server);
    } finally {
      await server.stop();
    }
  } finally {
    await postgres?.remove();
  }
}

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

describe('every documented example', { concurrency: 8 }, () => {
  for (const testCase of replyCases()) {
    const { method, target, operation, status, response, mediaType, name, example } = testCase;
    const settings = example['x-settings'] ?? {};
    test(`${method} ${target} ${status} ${name}`, () =>
      withServer(async (server) => {
        const state = { server, operation, cookie: undefined, headers: {} };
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

        const headers = Object.fromEntries(Object.entries({ ...state.headers, ...example['x-headers'] }).map(([field, value]) => {
          if (!String(value).includes('{stored-tag}')) return [field, value];
          assert.ok(state.storedTag, `${field} names {stored-tag}, which needs the world-saved step`);
          return [field, value.replaceAll('{stored-tag}', state.storedTag)];
        }));
        const reply = await request(server.port, { method, path: target, body, cookie: state.cookie, headers });
        const where = `${status} ${name}`;
        assert.equal(reply.status, status, reply.text);
        assert.equal(reply.headers['content-type'], mediaType);
        const setCookie = example['x-set-cookie'] === 'none' ? undefined : response.headers?.['Set-Cookie'];
        checkSetCookie(reply.headers['set-cookie'], setCookie, where);
        checkReply(reply, response, { corsOn: 'STROV_ALLOWED_ORIGINS' in settings, where });
        for (const [field, value] of Object.entries(example['x-reply-headers'] ?? {})) {
          assert.equal(reply.headers[field.toLowerCase()], value, `${where}: ${field}`);
        }
        if (mediaType) {
          // Members in x-varies (a fresh token) are checked by the schema
          // above; each must be there, and the rest compare exactly.
          const body = JSON.parse(reply.text);
          const expected = { ...example.value };
          for (const member of example['x-varies'] ?? []) {
            assert.ok(member in body, `${where}: the body has "${member}"`);
            assert.notEqual(body[member], expected[member], `${where}: "${member}" is fresh, not the example's`);
            expected[member] = body[member];
          }
          assert.deepEqual(body, expected);
        }
      }, { settings, storage: example['x-storage'] }),
    );
  }
});

test('every documented reply has an example, and every request example is sent', () => {
  const sent = new Set();
  for (const testCase of replyCases()) sent.add(`${testCase.method} ${testCase.target} ${testCase.example['x-request'] ?? testCase.name}`);
  for (const { method, target, operation } of operations()) {
    for (const [status, reply] of Object.entries(operation.responses)) {
      const response = resolved(reply);
      const examples = response.content ? response.content['application/json']?.examples : response['x-examples'];
      assert.ok(Object.keys(examples ?? {}).length > 0, `${method} ${target} ${status} has an example`);
      for (const [name, example] of Object.entries(response.content ? examples : {})) {
        const schema = resolved(response.content['application/json'].schema);
        assert.deepEqual(schemaProblems(schema, example.value, `${status} ${name}`), [], 'the example fits the schema');
      }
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

// The version a document's bytes get, as the document derives it.
function versionOf(text) {
  return `"${createHash('sha256').update(text).digest('hex').slice(0, 32)}"`;
}

describe('world versions', () => {
  const getWorld = api.paths['/api/world'].get;
  const putWorld = api.paths['/api/world'].put;
  const versionHeader = resolved(api.components.headers.WorldVersion);
  const changedReply = Object.values(resolved(putWorld.responses['412']).content['application/json'].examples)[0].value;
  const otherVersion = `"${'0'.repeat(32)}"`;

  test('the documented version is the World example\'s', () => {
    assert.match(versionHeader.example, new RegExp(versionHeader.schema.pattern));
    assert.equal(versionHeader.example, versionOf(JSON.stringify(world)));
  });

  // Sends one request as the signed-in client and checks the reply against
  // what `operation` documents for its status.
  async function exchange(server, cookie, operation, { method, body, headers }) {
    const reply = await request(server.port, { method, path: '/api/world', body, cookie, headers });
    const documented = operation.responses[String(reply.status)];
    assert.ok(documented, `${method} ${JSON.stringify(headers)}: ${reply.status} is documented`);
    checkReply(reply, resolved(documented), { where: `${method} ${JSON.stringify(headers)} ${reply.status}` });
    return reply;
  }

  for (const storage of ['files', 'database']) {
    test(`${storage}: conditional reads and saves`, () =>
      withServer(async (server) => {
        const state = { server };
        await givenSteps['signed-in'](state);
        const get = (ifNoneMatch) => exchange(server, state.cookie, getWorld,
          { method: 'GET', headers: ifNoneMatch === undefined ? {} : { 'If-None-Match': ifNoneMatch } });
        const put = (body, ifMatch) => exchange(server, state.cookie, putWorld,
          { method: 'PUT', body, headers: ifMatch === undefined ? {} : { 'If-Match': ifMatch } });

        // No world yet: `*` matches none, and nothing is stored.
        let reply = await put('{"level":1}', '*');
        assert.equal(reply.status, 412);
        assert.deepEqual(JSON.parse(reply.text), changedReply);
        assert.equal((await get()).status, 404);

        // The version covers the bytes as sent, white space included.
        const first = ' { "level" : 1 }\n';
        const firstVersion = versionOf(first);
        reply = await put(first);
        assert.equal(reply.status, 200);
        assert.equal(reply.headers.etag, firstVersion);
        reply = await get();
        assert.deepEqual([reply.status, reply.headers.etag, reply.text], [200, firstVersion, first]);

        const reads = [
          [firstVersion, 304],
          [`W/${firstVersion}`, 304],
          [`${otherVersion}, ${firstVersion}`, 304],
          ['*', 304],
          [otherVersion, 200],
        ];
        for (const [ifNoneMatch, status] of reads) {
          reply = await get(ifNoneMatch);
          assert.deepEqual([reply.status, reply.headers.etag], [status, firstVersion], `If-None-Match: ${ifNoneMatch}`);
        }

        // Refused saves store nothing; the body is judged before the version.
        for (const ifMatch of [otherVersion, `W/${firstVersion}`]) {
          reply = await put('{"level":2}', ifMatch);
          assert.equal(reply.status, 412, `If-Match: ${ifMatch}`);
          assert.deepEqual(JSON.parse(reply.text), changedReply);
        }
        assert.equal((await put('{"level":2,}', otherVersion)).status, 400);
        reply = await get();
        assert.deepEqual([reply.headers.etag, reply.text], [firstVersion, first]);

        const second = '{"level":2}';
        reply = await put(second, firstVersion);
        assert.deepEqual([reply.status, reply.headers.etag], [200, versionOf(second)]);
        assert.equal((await put('{"level":3}', firstVersion)).status, 412, 'a version that was replaced');
        reply = await put(second, '*');
        assert.deepEqual([reply.status, reply.headers.etag], [200, versionOf(second)], 'the same bytes, the same version');

        // Two devices save over the version both read: one wins.
        const racers = ['{"device":"a"}', '{"device":"b"}'];
        const replies = await Promise.all(racers.map((body) => put(body, versionOf(second))));
        assert.deepEqual(replies.map((each) => each.status).sort(), [200, 412]);
        const winner = racers[replies.findIndex((each) => each.status === 200)];
        reply = await get();
        assert.deepEqual([reply.headers.etag, reply.text], [versionOf(winner), winner]);
      }, { storage }),
    );
  }
});
