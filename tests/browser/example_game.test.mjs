// The example game (examples/counter/) played as a visitor would, from
// another site than the API: nginx serves the page on "localhost", the
// server answers on "127.0.0.1" (two sites, though one machine) and lists
// the page's origin. The web kit runs in token mode: sign up, count, reload
// and find the count again, delete the account. Everything it starts is gone
// when it ends.

import assert from 'node:assert/strict';
import { cp, mkdtemp, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { repoRoot, request, startServer } from '../support/strov_server.mjs';
import { launchChromium } from './chromium.mjs';
import { newRunMark, startedBy, stillRunning } from './started_processes.mjs';
import { startNginxProxy } from './nginx_proxy.mjs';

const password = 'correct horse';

function login(port, user, pass) {
  return request(port, { method: 'POST', path: '/api/login', body: JSON.stringify({ user, pass, token: true }) });
}

test('the counter game, served from another site, signs up, saves, reloads and deletes the account', async (t) => {
  const browserDir = await mkdtemp(path.join(os.tmpdir(), 'strov-chromium-'));
  // The page's site holds the repository's layout: examples/ beside
  // clients/web/, which nginx_proxy adds.
  const siteDir = await mkdtemp(path.join(os.tmpdir(), 'strov-example-'));
  const mark = newRunMark();
  const started = [];
  let left;
  let pageSite;
  let server;
  let context;
  try {
    await cp(path.join(repoRoot, 'examples'), path.join(siteDir, 'examples'), { recursive: true });
    // The site's front page, which nginx_proxy waits for.
    await writeFile(path.join(siteDir, 'index.html'), '<!doctype html><a href="examples/counter/">Counter</a>\n');
    pageSite = await startNginxProxy(siteDir, null);
    const pageOrigin = `http://localhost:${pageSite.port}`;
    server = await startServer({ STROV_ALLOWED_ORIGINS: pageOrigin });
    const apiOrigin = `http://127.0.0.1:${server.port}`;
    context = await launchChromium(browserDir, mark);
    const page = context.pages()[0] ?? (await context.newPage());
    // Each request as it goes; its headers (a promise) are awaited when read.
    const calls = [];
    page.on('request', (sent) => {
      if (!sent.url().startsWith(`${apiOrigin}/api/`)) return;
      calls.push({ line: `${sent.method()} ${new URL(sent.url()).pathname}`, headers: sent.allHeaders() });
    });
    const gameUrl = `${pageOrigin}/examples/counter/?api=${encodeURIComponent(apiOrigin)}`;
    const open = async () => {
      await page.goto(gameUrl);
      await page.locator('body[data-ready="true"]').waitFor();
    };

    await open();
    await page.fill('#user', 'ada');
    await page.fill('#pass', password);
    await page.click('#signup');
    await t.test('a first run starts from the default world', async () => {
      await page.locator('#who').filter({ hasText: 'playing as ada' }).waitFor();
      assert.equal(await page.textContent('#count'), '0');
    });

    for (let i = 0; i < 3; i += 1) await page.click('#click');
    await page.locator('#saved').filter({ hasText: 'saved 3' }).waitFor();
    const token = await page.evaluate(() => localStorage.getItem('counter-session'));

    await t.test('the server holds the count, saved with a bearer token and no cookie', async () => {
      const signedIn = await login(server.port, 'ada', password);
      assert.equal(signedIn.status, 200, signedIn.text);
      const world = await request(server.port, {
        method: 'GET',
        path: '/api/world',
        headers: { authorization: `Bearer ${JSON.parse(signedIn.text).token}` },
      });
      assert.deepEqual([world.status, JSON.parse(world.text)], [200, { count: 3 }]);
      assert.match(token ?? '', /^[0-9a-f]{64}$/);
      const sent = await Promise.all(calls.map(async ({ line, headers }) => ({ line, headers: await headers })));
      assert.equal(sent.filter((call) => call.line === 'PUT /api/world').length, 3);
      for (const { line, headers } of sent) {
        assert.equal(headers.cookie, undefined, line);
        if (line !== 'POST /api/signup' && !line.startsWith('OPTIONS')) {
          assert.equal(headers.authorization, `Bearer ${token}`, line);
        }
      }
      assert.deepEqual(await context.cookies(apiOrigin), [], 'the browser keeps no cookie of the API');
    });

    await open();
    await t.test('after a reload the player is still signed in and the count comes back', async () => {
      await page.locator('#who').filter({ hasText: 'playing as ada' }).waitFor();
      assert.equal(await page.textContent('#count'), '3');
    });

    await t.test('account deletion from the settings: a wrong password keeps it, the right one ends it', async () => {
      await page.fill('#delete-pass', 'wrong horse');
      await page.click('#delete');
      await page.locator('#settings-message').filter({ hasText: 'wrong name or password' }).waitFor();
      assert.equal(await page.isVisible('#game'), true);

      await page.fill('#delete-pass', password);
      await page.click('#delete');
      await page.locator('#message').filter({ hasText: 'account deleted' }).waitFor();
      assert.equal(await page.isVisible('#sign-in'), true);
      assert.equal(await page.evaluate(() => localStorage.getItem('counter-session')), null);
      const me = await request(server.port, { method: 'GET', path: '/api/me', headers: { authorization: `Bearer ${token}` } });
      assert.deepEqual([me.status, me.text], [401, '{"error":"not signed in"}']);
      const again = await login(server.port, 'ada', password);
      assert.deepEqual([again.status, again.text], [401, '{"error":"wrong name or password"}']);
    });

    await open();
    await t.test('the next visit, with no token, starts signed out', async () => {
      assert.equal(await page.isVisible('#sign-in'), true);
      assert.equal(await page.isVisible('#game'), false);
    });

    started.push(...(await startedBy(process.pid, mark)));
    assert.ok(started.length >= 3, 'the server, nginx and the browser were found running');
  } finally {
    await context?.close();
    await server?.stop();
    await pageSite?.stop();
    left = await stillRunning(started);
    await rm(browserDir, { recursive: true, force: true });
    await rm(siteDir, { recursive: true, force: true });
  }

  assert.deepEqual(left.map((stat) => `${stat.pid} ${stat.name}`), [], 'no process is left behind');
});
