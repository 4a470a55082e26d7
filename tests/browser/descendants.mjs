// The processes this one started, directly or through its children, read
// from /proc. A process is identified by its pid and start time, so a reused
// pid is not mistaken for one of ours.

import { readFile, readdir } from 'node:fs/promises';

async function readStat(pid) {
  try {
    const text = await readFile(`/proc/${pid}/stat`, 'utf8');
    // The command name is in parentheses and may hold spaces; fields follow.
    const fields = text.slice(text.lastIndexOf(')') + 2).split(' ');
    return { pid, ppid: Number(fields[1]), started: fields[19], state: fields[0], name: text.slice(text.indexOf('(') + 1, text.lastIndexOf(')')) };
  } catch {
    return null;  // gone meanwhile
  }
}

async function allProcesses() {
  const pids = (await readdir('/proc')).filter((entry) => /^\d+$/.test(entry)).map(Number);
  return (await Promise.all(pids.map(readStat))).filter((stat) => stat !== null);
}

export async function descendantsOf(rootPid) {
  const processes = await allProcesses();
  const found = [];
  let frontier = new Set([rootPid]);
  while (frontier.size > 0) {
    const children = processes.filter((stat) => frontier.has(stat.ppid));
    found.push(...children);
    frontier = new Set(children.map((stat) => stat.pid));
  }
  return found;
}

// Those of `processes` still running (zombies count as gone) after waiting
// up to `timeoutMs` for them to end.
export async function stillRunning(processes, timeoutMs = 5_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const alive = [];
    for (const process of processes) {
      const now = await readStat(process.pid);
      if (now && now.started === process.started && now.state !== 'Z') alive.push(process);
    }
    if (alive.length === 0 || Date.now() > deadline) return alive;
    await new Promise((done) => setTimeout(done, 100));
  }
}
