// The link check of the guides (scripts/check-links.mjs) on small trees made
// here: it must find the broken links and only those, name GitHub's anchors,
// and fail the command when anything is broken.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtemp, mkdir, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { anchorOf, anchorsOf, brokenLinks, guideFiles } from '../../scripts/check-links.mjs';

const script = fileURLToPath(new URL('../../scripts/check-links.mjs', import.meta.url));

async function makeTree(files) {
  const root = await mkdtemp(path.join(os.tmpdir(), 'link-check-'));
  for (const [name, text] of Object.entries(files)) {
    await mkdir(path.dirname(path.join(root, name)), { recursive: true });
    await writeFile(path.join(root, name), text);
  }
  return root;
}

// Runs the command on root: { status, out, err }.
async function runCheck(root) {
  try {
    const { stdout, stderr } = await promisify(execFile)(process.execPath, [script, root]);
    return { status: 0, out: stdout, err: stderr };
  } catch (error) {
    return { status: error.code, out: error.stdout, err: error.stderr };
  }
}

describe('heading anchors as GitHub makes them', () => {
  const cases = [
    ['Stopping and upgrading', 'stopping-and-upgrading'],
    ['Setting up PostgreSQL (Debian)', 'setting-up-postgresql-debian'],
    ['World versions (ETag, 304, 412)', 'world-versions-etag-304-412'],
    ['Four and five CPUs: where the rest goes', 'four-and-five-cpus-where-the-rest-goes'],
    ['`bench/run`: routes against *nginx*', 'benchrun-routes-against-nginx'],
    ['users.json_kept and user-names', 'usersjson_kept-and-user-names'],
    ['A [linked](other.md#x) heading', 'a-linked-heading'],
    ['Café über 2×', 'café-über-2'],
    ['Two  spaces', 'two--spaces'],
  ];
  for (const [heading, anchor] of cases) {
    test(`${heading} -> #${anchor}`, () => assert.equal(anchorOf(heading), anchor));
  }

  test('repeated headings are numbered, fenced ones and closing hashes are not headings', () => {
    const anchors = anchorsOf(
      [
        '# Title #',
        '## Figures',
        '```sh',
        '# a comment in a block, no heading',
        '```',
        '### Figures',
        '## Figures',
        'Setext heading',
        '--------------',
        '<a id="kept-by-hand"></a>',
      ].join('\n'),
    );
    assert.deepEqual([...anchors].sort(), ['figures', 'figures-1', 'figures-2', 'kept-by-hand', 'setext-heading', 'title']);
  });
});

describe('links of a small tree', () => {
  let root;
  before(async () => {
    root = await makeTree({
      'README.md': [
        '# Front',
        '',
        'See [the guide](docs/guide.md#a-section) and [its',
        'other part](docs/guide.md#another-section), [the top](#front),',
        '[a folder](docs/), [a site](https://example.com/#nowhere) and `[code](docs/none.md)`.',
        '',
        '```md',
        '[in a block](docs/none.md)',
        '```',
        '',
        '[defined]: docs/guide.md#a-section',
      ].join('\n'),
      'docs/guide.md': [
        '# Guide',
        '## A section',
        'Back to [the front](../README.md#front), [a missing file](missing.md),',
        '[a missing anchor](../README.md#back), [here](#a-section), [gone](#nowhere),',
        '[outside](../../elsewhere.md), [a script](../run.sh#top) and [a folder](../docs#x).',
        '[escaped](../run%2Esh), [badly escaped](../run%zz.sh).',
      ].join('\n'),
      'run.sh': '#!/bin/sh\n',
      'bench/README.md': '# Bench\n[guide](../docs/guide.md)\n',
      'clients/kit/README.md': '# Kit\n[front](../../README.md#front) [lost](../../README.md#lost)\n',
      'clients/kit/notes.md': '[not a guide](missing.md)\n',
    });
  });
  after(() => rm(root, { recursive: true, force: true }));

  test('finds the guides: README, docs/, bench/ and each kit README', () => {
    assert.deepEqual(guideFiles(root), ['README.md', 'docs/guide.md', 'bench/README.md', 'clients/kit/README.md']);
  });

  test('reports every broken link and no other, with its line', () => {
    const found = brokenLinks(root).map(({ file, line, target }) => `${file}:${line} ${target}`);
    assert.deepEqual(found, [
      'README.md:4 docs/guide.md#another-section',
      'docs/guide.md:3 missing.md',
      'docs/guide.md:4 ../README.md#back',
      'docs/guide.md:4 #nowhere',
      'docs/guide.md:5 ../../elsewhere.md',
      'docs/guide.md:5 ../run.sh#top',
      'docs/guide.md:5 ../docs#x',
      'docs/guide.md:6 ../run%zz.sh',
      'clients/kit/README.md:2 ../../README.md#lost',
    ]);
  });
});

describe('the command', () => {
  test('fails on one broken link beside a good one, and passes once it is fixed', async () => {
    const guide = '# Guide\n\n## Limits\n';
    const root = await makeTree({
      'README.md': '# Front\n\n[limits](docs/guide.md#limits)\n[old name](docs/guide.md#http-layer-limits)\n',
      'docs/guide.md': guide,
    });
    try {
      const failed = await runCheck(root);
      assert.equal(failed.status, 1, failed.out);
      assert.match(failed.err, /^README\.md:4: \(docs\/guide\.md#http-layer-limits\): no heading #http-layer-limits in docs\/guide\.md$/m);
      assert.doesNotMatch(failed.err, /#limits\)/);

      await writeFile(path.join(root, 'README.md'), '# Front\n\n[limits](docs/guide.md#limits)\n');
      const passed = await runCheck(root);
      assert.equal(passed.status, 0, passed.err);
      assert.match(passed.out, /every link resolves in 2 files/);
    } finally {
      await rm(root, { recursive: true, force: true });
    }
  });
});
