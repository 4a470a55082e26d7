// The processes this one started, read from /proc. A process is identified by
// its pid and start time, so a reused pid is not mistaken for one of ours.
//
// Two ways find them: parent links from this process, and a mark in the
// environment. Parent links miss a process that detached and was re-parented
// to init (Chromium's crash handler does so at once); the mark misses one
// that overwrote its environment area (nginx writes its process title there).

import { randomUUID } from 'node:crypto';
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

async function carries(pid, mark) {
  try {
    return (await readFile(`/proc/${pid}/environ`, 'utf8')).split('\0').includes(mark);
  } catch {
    return false;  // gone meanwhile, or not ours to read
  }
}

// A "NAME=value" pair unique to this run, to put in a child's environment.
export function newRunMark() {
  return { name: 'STROV_TEST_RUN', value: randomUUID() };
}

export async function startedBy(rootPid, mark) {
  const pids = (await readdir('/proc')).filter((entry) => /^\d+$/.test(entry)).map(Number);
  const processes = (await Promise.all(pids.map(readStat))).filter((stat) => stat !== null);
  const found = new Map();
  let frontier = new Set([rootPid]);
  while (frontier.size > 0) {
    const children = processes.filter((stat) => frontier.has(stat.ppid));
    for (const child of children) found.set(child.pid, child);
    frontier = new Set(children.map((stat) => stat.pid));
  }
  const pair = `${mark.name}=${mark.value}`;
  const marked = await Promise.all(processes.map((stat) => stat.pid !== rootPid && carries(stat.pid, pair)));
  for (let i = 0; i < processes.length; i += 1) {
    if (marked[i]) found.set(processes[i].pid, processes[i]);
  }
  return [...found.values()];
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
