// A game on a sibling origin: headless Chromium opens a page served by one
// nginx (the page's origin), whose browser kit calls the server through a
// second nginx on another port (the API's origin, of the same site). The
// server lists the page's origin, so the browser's CORS checks pass and it
// sends the SameSite=Lax cookie along. Two saves from the same version meet
// as a conflict, a load with the current version comes back unchanged, and a
// page of another site is refused. Everything it starts is gone when it ends.

import assert from 'node:assert/strict';
import { mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { repoRoot, startServer } from '../support/strov_server.mjs';
import { launchChromium } from './chromium.mjs';
import { newRunMark, startedBy, stillRunning } from './started_processes.mjs';
import { startNginxProxy } from './nginx_proxy.mjs';

const pageDir = path.join(repoRoot, 'tests', 'browser', 'sibling_page');
const version = /^"[0-9a-f]{32}"$/;

test('a page on a sibling origin saves, meets a conflict and reloads unchanged', async (t) => {
  const browserDir = await mkdtemp(path.join(os.tmpdir(), 'strov-chromium-'));
  const mark = newRunMark();
  const started = [];
  let left;
  let pageSite;
  let server;
  let api;
  let context;
  try {
    pageSite = await startNginxProxy(pageDir, null);
    const pageOrigin = `http://127.0.0.1:${pageSite.port}`;
    server = await startServer({ STROV_ALLOWED_ORIGINS: pageOrigin });
    api = await startNginxProxy(pageDir, server.port);
    const apiOrigin = `http://127.0.0.1:${api.port}`;
    context = await launchChromium(browserDir, mark);
    const page = context.pages()[0] ?? (await context.newPage());
    const sent = [];
    page.on('request', (request) => {
      const url = new URL(request.url());
      if (url.pathname.startsWith('/api/')) sent.push(`${request.method()} ${url.origin}${url.pathname}`);
    });

    await page.goto(`${pageOrigin}/?api=${encodeURIComponent(apiOrigin)}`);
    const got = await page.evaluate(async () => {
      const { orvex } = window;
      const steps = {};
      steps.signup = await orvex.signup('ada', 'correct horse');
      steps.me = await orvex.me();
      steps.first = await orvex.saveWorld({ device: 'a', level: 1 });
      // Device A saves over what it read; device B, still holding that
      // version, saves after it.
      steps.second = await orvex.saveWorld({ device: 'a', level: 2 }, { ifMatch: steps.first.version });
      steps.stale = await orvex.saveWorld({ device: 'b', level: 1 }, { ifMatch: steps.first.version });
      steps.unchanged = await orvex.loadWorld({ ifNoneMatch: steps.second.version });
      // Without a version, twice: the second time the browser revalidates
      // its cached copy itself, and the page still sees a plain 200.
      steps.plain = await orvex.loadWorld();
      steps.plainAgain = await orvex.loadWorld();
      return steps;
    });

    await t.test('the session cookie goes to the API\'s origin and back', () => {
      assert.deepEqual([got.signup.status, got.signup.body], [200, { user: 'ada' }]);
      assert.deepEqual([got.me.status, got.me.body], [200, { user: 'ada' }]);
      assert.deepEqual(sent.slice(0, 2), [`POST ${apiOrigin}/api/signup`, `GET ${apiOrigin}/api/me`]);
    });

    await t.test('the kit reads each version, and a stale one is a conflict', () => {
      for (const name of ['first', 'second']) {
        assert.equal(got[name].ok, true, `${name}: ${got[name].error}`);
        assert.match(got[name].version, version, name);
      }
      assert.notEqual(got.second.version, got.first.version);
      const { status, ok, conflict, unchanged, error, body } = got.stale;
      assert.deepEqual(
        { status, ok, conflict, unchanged, error, body, version: got.stale.version },
        { status: 412, ok: false, conflict: true, unchanged: false, error: 'world changed since you read it', body: null, version: '' },
      );
    });

    await t.test('a load with the current version is unchanged; without one the world comes whole', () => {
      const { status, ok, unchanged, conflict, error, text } = got.unchanged;
      assert.deepEqual(
        { status, ok, unchanged, conflict, error, text, version: got.unchanged.version },
        { status: 304, ok: false, unchanged: true, conflict: false, error: '', text: '', version: got.second.version },
      );
      for (const name of ['plain', 'plainAgain']) {
        assert.equal(got[name].status, 200, name);
        // The stale save stored nothing.
        assert.deepEqual(got[name].body, { device: 'a', level: 2 }, name);
        assert.equal(got[name].version, got.second.version, name);
      }
    });

    await t.test('a page of another site is refused, and its save stores nothing', async () => {
      // "localhost" and "127.0.0.1" are two sites, though one machine.
      await page.goto(`http://localhost:${pageSite.port}/?api=${encodeURIComponent(apiOrigin)}`);
      const foreign = await page.evaluate(() => window.orvex.saveWorld({ device: 'intruder' }));
      assert.equal(foreign.status, 0, 'the browser hides the refusal from the page');
      assert.match(foreign.error, /^no reply: /);
      await page.goto(`${pageOrigin}/?api=${encodeURIComponent(apiOrigin)}`);
      const after = await page.evaluate(() => window.orvex.loadWorld());
      assert.deepEqual([after.status, after.body], [200, { device: 'a', level: 2 }]);
    });

    started.push(...(await startedBy(process.pid, mark)));
    assert.ok(started.length >= 4, 'the server, both nginx and the browser were found running');
  } finally {
    await context?.close();
    await api?.stop();
    await server?.stop();
    await pageSite?.stop();
    left = await stillRunning(started);
    await rm(browserDir, { recursive: true, force: true });
  }

  assert.deepEqual(left.map((stat) => `${stat.pid} ${stat.name}`), [], 'no process is left behind');
});
