// Headless Chromium for the browser tests, in a profile and a home of its
// own, marked so that started_processes.mjs finds every process it starts.
//
// The browser is STROV_CHROMIUM, or `chromium` on PATH.

import { accessSync, constants } from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';

function findChromium() {
  if (process.env.STROV_CHROMIUM) return process.env.STROV_CHROMIUM;
  for (const dir of (process.env.PATH ?? '').split(path.delimiter)) {
    const candidate = path.join(dir, 'chromium');
    try {
      accessSync(candidate, constants.X_OK);
      return candidate;
    } catch {
      // not here
    }
  }
  throw new Error('no chromium on PATH; install it (Debian: chromium) or set STROV_CHROMIUM');
}

// Without these, Chromium keeps trying to reach its vendor's services.
const quietBrowserFlags = [
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// `browserDir` holds the profile and the home: the crash handler keeps its
// database under $HOME, which would otherwise outlive the test. `mark` is a
// run mark from newRunMark().
export function launchChromium(browserDir, mark) {
  return chromium.launchPersistentContext(path.join(browserDir, 'profile'), {
    executablePath: findChromium(),
    env: { ...process.env, HOME: path.join(browserDir, 'home'), [mark.name]: mark.value },
    headless: true,
    args: quietBrowserFlags,
    // Chromium's own sandbox does not run as root.
    chromiumSandbox: process.getuid?.() !== 0,
  });
}
