// A real browser against the server behind nginx: headless Chromium opens
// the page (which calls the server through the browser kit, clients/web/),
// signs up, saves a world, reloads, reads it back, makes the kit's other
// calls, checks that page scripts cannot see the session cookie, logs out and
// finds the world out of reach. Everything it starts is gone when it ends.
//
// Screenshots go to STROV_BROWSER_ARTIFACTS, or build/browser-test of this
// checkout.

import assert from 'node:assert/strict';
import { mkdir, mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { repoRoot, startServer } from '../support/strov_server.mjs';
import { launchChromium } from './chromium.mjs';
import { newRunMark, startedBy, stillRunning } from './started_processes.mjs';
import { startNginxProxy } from './nginx_proxy.mjs';

const artifactsDir = process.env.STROV_BROWSER_ARTIFACTS ?? path.join(repoRoot, 'build', 'browser-test');
const sessionCookie = 'orvex_session';

test('a browser signs up, saves, reloads, reads back and logs out', async (t) => {
  await mkdir(artifactsDir, { recursive: true });
  const browserDir = await mkdtemp(path.join(os.tmpdir(), 'strov-chromium-'));
  const mark = newRunMark();
  const started = [];
  let left;
  let server;
  let proxy;
  let context;
  try {
    server = await startServer();
    proxy = await startNginxProxy(path.join(repoRoot, 'tests', 'browser', 'page'), server.port);
    context = await launchChromium(browserDir, mark);
    const page = context.pages()[0] ?? (await context.newPage());
    // "localhost": browsers send a Secure cookie over plain HTTP only there.
    const site = `http://localhost:${proxy.port}`;
    const who = page.locator('#who');
    const status = page.locator('#status');

    await page.goto(`${site}/`);
    await t.test('a new visitor is not signed in', async () => {
      await who.filter({ hasText: 'not signed in' }).waitFor();
    });

    await page.fill('#user', '  Ada ');
    await page.fill('#pass', 'correct horse');
    await page.click('#signup');
    await status.filter({ hasText: 'signed up' }).waitFor();
    await who.filter({ hasText: 'signed in as ada' }).waitFor();

    const world = '{ "level": 3,\n  "inventory": ["lamp", "rope"], "note": "naïve" }';
    await page.fill('#world', world);
    await page.click('#save');
    await status.filter({ hasText: `saved ${Buffer.byteLength(world)} bytes` }).waitFor();

    await page.reload();
    await t.test('the session survives a reload and the world comes back byte for byte', async () => {
      await who.filter({ hasText: 'signed in as ada' }).waitFor();
      await page.fill('#world', '');
      await page.click('#load');
      await status.filter({ hasText: 'loaded' }).waitFor();
      assert.equal(await page.inputValue('#world'), world);
      const screenshot = path.join(artifactsDir, 'world-loaded.png');
      await page.screenshot({ path: screenshot, fullPage: true });
      t.diagnostic(`screenshot: ${screenshot}`);
    });

    await t.test('the browser kit\'s other calls, from the page', async () => {
      const sent = [];
      const record = (request) => sent.push(`${request.method()} ${new URL(request.url()).pathname}`);
      page.on('request', record);
      const world = { level: 4, inventory: ['lamp'] };
      const got = await page.evaluate(async (world) => {
        const { OrvexClient, MAX_WORLD_BYTES } = await import('/clients/web/orvex.js');
        const orvex = new OrvexClient();
        return {
          taken: await orvex.signup('ada', 'another horse'),
          wrong: await orvex.login('ada', 'wrong horse'),
          login: await orvex.login('ada', 'correct horse'),
          saved: await orvex.saveWorld(world),
          loaded: await orvex.loadWorld(),
          // Over the cap in bytes, under it in characters.
          over: await orvex.saveWorldText(`"${'é'.repeat(MAX_WORLD_BYTES / 2 - 1)}x"`),
          scalar: await orvex.saveWorld(42),
        };
      }, world);
      page.off('request', record);
      for (const [name, status, error] of [['taken', 409, 'that name is taken'], ['wrong', 401, 'wrong name or password']]) {
        assert.deepEqual(got[name], { status, ok: false, body: null, text: JSON.stringify({ error }), error, retry_after: 0 }, name);
      }
      assert.deepEqual(got.login.body, { user: 'ada' });
      assert.deepEqual(got.saved.body, { bytes: JSON.stringify(world).length, ok: true });
      assert.deepEqual(got.loaded.body, world);
      assert.equal(got.loaded.text, JSON.stringify(world));
      assert.match(got.over.error, /4194305 bytes/);
      assert.match(got.scalar.error, /an object or an array/);
      for (const refused of [got.over, got.scalar]) assert.equal(refused.status, 0);
      // The refused saves never left the page.
      assert.deepEqual(sent.filter((line) => line.includes('/api/')), [
        'POST /api/signup', 'POST /api/login', 'POST /api/login', 'PUT /api/world', 'GET /api/world',
      ]);
    });

    const cookies = await context.cookies(site);
    const session = cookies.find((cookie) => cookie.name === sessionCookie);
    await t.test('the session cookie is set, and hidden from page scripts', async () => {
      assert.ok(session, 'the browser holds the session cookie');
      assert.equal(session.httpOnly, true);
      assert.equal(session.secure, true);
      assert.equal(session.sameSite, 'Lax');
      assert.doesNotMatch(await page.evaluate(() => document.cookie), new RegExp(sessionCookie));
    });

    await page.click('#logout');
    await who.filter({ hasText: 'not signed in' }).waitFor();
    await t.test('after logout the world cannot be read', async () => {
      assert.equal((await context.cookies(site)).some((cookie) => cookie.name === sessionCookie), false);
      await page.click('#load');
      await status.filter({ hasText: 'not signed in' }).waitFor();
      // The session ended on the server too: the old cookie, put back, opens nothing.
      await context.addCookies([{ ...session }]);
      const statusOfFetch = await page.evaluate(
        async () => (await fetch('/api/world', { credentials: 'same-origin' })).status,
      );
      assert.equal(statusOfFetch, 401);
    });

    started.push(...(await startedBy(process.pid, mark)));
    assert.ok(started.length >= 3, 'the server, nginx and the browser were found running');
  } finally {
    await context?.close();
    await proxy?.stop();
    await server?.stop();
    // The browser's helpers end shortly after it; they write into its home.
    left = await stillRunning(started);
    await rm(browserDir, { recursive: true, force: true });
  }

  assert.deepEqual(left.map((stat) => `${stat.pid} ${stat.name}`), [], 'no process is left behind');
});
