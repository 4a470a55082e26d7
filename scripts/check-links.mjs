#!/usr/bin/env node
// Checks that every relative link of the guides resolves: the file (or
// folder) it names exists inside the repository, and its `#anchor`, if any,
// is a heading of that Markdown file as GitHub names it (or an id the file
// sets in HTML). Links with a scheme (https:, mailto:) are left alone: the
// check needs no network. Prints one line per broken link and exits 1 when
// there is any.
//
// Usage: node scripts/check-links.mjs [root]   (default: the repository)
// The guides: README.md, docs/*.md, bench/*.md and clients/*/README.md.

import { existsSync, readdirSync, readFileSync, realpathSync, statSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

// The Markdown files that are checked, relative to root, in a stable order.
export function guideFiles(root) {
  const found = [];
  const mdIn = (folder) => {
    const dir = path.join(root, folder);
    if (!existsSync(dir)) return [];
    return readdirSync(dir)
      .filter((name) => name.endsWith('.md'))
      .sort()
      .map((name) => path.join(folder, name));
  };
  if (existsSync(path.join(root, 'README.md'))) found.push('README.md');
  found.push(...mdIn('docs'), ...mdIn('bench'));
  const clients = path.join(root, 'clients');
  if (existsSync(clients)) {
    for (const kit of readdirSync(clients).sort()) {
      const readme = path.join('clients', kit, 'README.md');
      if (existsSync(path.join(root, readme))) found.push(readme);
    }
  }
  return found;
}

// The lines outside fenced code blocks, each with its 1-based number, as
// written (raw) and with code spans blanked (text), so that a `[a](b)` in one
// is no link.
function proseLines(markdown) {
  const out = [];
  let fence = null;
  markdown.split('\n').forEach((raw, index) => {
    const marker = /^ {0,3}(`{3,}|~{3,})/.exec(raw);
    if (fence === null && marker) {
      fence = marker[1];
      return;
    }
    if (fence !== null) {
      if (marker && marker[1][0] === fence[0] && marker[1].length >= fence.length && /^\s*[`~]+\s*$/.test(raw)) fence = null;
      return;
    }
    out.push({ number: index + 1, raw, text: raw.replace(/(`+)[^`]*?\1/g, (span) => ' '.repeat(span.length)) });
  });
  return out;
}

// A heading's text as GitHub renders it, then its anchor: lower case, every
// character but letters, marks, digits, `_`, `-` and the space dropped, each
// space a `-`.
export function anchorOf(headingText) {
  const rendered = headingText
    .replace(/!?\[([^\]]*)\]\([^)]*\)/g, '$1') // links and images: their text
    .replace(/<[^>]+>/g, '') // inline HTML
    .replace(/[`*]/g, '');
  return rendered
    .trim()
    .toLowerCase()
    .replace(/[^\p{L}\p{M}\p{N}\p{Pc} -]/gu, '')
    .replace(/ /g, '-');
}

// Every anchor a Markdown file defines: its headings (a repeated one gets
// -1, -2, ... as GitHub numbers them) and any HTML id or name.
export function anchorsOf(markdown) {
  const anchors = new Set();
  const seen = new Map();
  const addHeading = (text) => {
    const base = anchorOf(text);
    const count = seen.get(base) ?? 0;
    seen.set(base, count + 1);
    anchors.add(count === 0 ? base : `${base}-${count}`);
  };
  const lines = proseLines(markdown);
  lines.forEach((line, i) => {
    const atx = /^ {0,3}#{1,6}(?:[ \t]+|$)(.*)$/.exec(line.raw);
    const next = lines[i + 1];
    if (atx) {
      addHeading(atx[1].replace(/[ \t]+#+[ \t]*$/, '').replace(/^#+$/, ''));
    } else if (next?.number === line.number + 1 && /^ {0,3}(=+|-+)[ \t]*$/.test(next.raw) && line.text.trim() !== '' &&
               !/^\s*([-*+]|\d+[.)])\s/.test(line.text) && !line.text.includes('|')) {
      addHeading(line.raw);  // a setext heading, underlined
    }
    for (const match of line.text.matchAll(/<[a-zA-Z][^>]*?\s(?:id|name)\s*=\s*"([^"]+)"/g)) anchors.add(match[1]);
  });
  return anchors;
}

// Every link of a file: inline links and images, reference definitions, and
// HTML href and src attributes, as { line, target }. A link's text may wrap.
export function linksOf(markdown) {
  const links = [];
  let paragraph = [];
  const flush = () => {
    if (paragraph.length === 0) return;
    const joined = paragraph.map((l) => l.text).join('\n');
    const lineAt = (offset) => paragraph[joined.slice(0, offset).split('\n').length - 1].number;
    const patterns = [
      /\]\(\s*(<[^>]*>|[^()\s]*(?:\([^()\s]*\)[^()\s]*)*)(?:\s+(?:"[^"]*"|'[^']*'))?\s*\)/g,
      /^ {0,3}\[[^\]]+\]:[ \t]*(<[^>]*>|\S+)/gm,
      /<[a-zA-Z][^>]*?\s(?:href|src)\s*=\s*"([^"]*)"/g,
    ];
    for (const pattern of patterns) {
      for (const match of joined.matchAll(pattern)) {
        links.push({ line: lineAt(match.index), target: match[1].replace(/^<(.*)>$/, '$1') });
      }
    }
    paragraph = [];
  };
  let last = 0;
  for (const line of proseLines(markdown)) {
    if (line.text.trim() === '' || line.number !== last + 1) flush();
    if (line.text.trim() !== '') paragraph.push(line);
    last = line.number;
  }
  flush();
  return links.sort((a, b) => a.line - b.line);
}

// What is wrong with one link of `file` (relative to root), or null.
export function problemOf(root, file, target) {
  if (/^[a-zA-Z][a-zA-Z0-9+.-]*:/.test(target) || target.startsWith('//')) return null;
  if (target === '') return 'empty link';
  const hash = target.indexOf('#');
  let pathPart;
  let anchor;
  try {
    pathPart = decodeURI(hash < 0 ? target : target.slice(0, hash));
    anchor = hash < 0 ? null : decodeURIComponent(target.slice(hash + 1));
  } catch {
    return 'a malformed %-escape';
  }
  const realRoot = realpathSync(root);
  const resolved = pathPart === '' ? path.join(realRoot, file) : path.resolve(realRoot, path.dirname(file), pathPart);
  const inside = path.relative(realRoot, resolved);
  if (inside.startsWith('..') || path.isAbsolute(inside)) return `${pathPart} is outside the repository`;
  if (!existsSync(resolved)) return `no file ${inside}`;
  if (anchor === null) return null;
  if (statSync(resolved).isDirectory()) return `${inside} is a folder and has no anchors`;
  if (!resolved.endsWith('.md')) {
    return /^L\d+(-L\d+)?$/.test(anchor) ? null : `${inside} is not Markdown: no anchor #${anchor} to check`;
  }
  return anchorsOf(readFileSync(resolved, 'utf8')).has(anchor) ? null : `no heading #${anchor} in ${inside}`;
}

// Every broken link of the guides under root: [{ file, line, target, problem }].
export function brokenLinks(root, files = guideFiles(root)) {
  const broken = [];
  for (const file of files) {
    for (const { line, target } of linksOf(readFileSync(path.join(root, file), 'utf8'))) {
      const problem = problemOf(root, file, target);
      if (problem !== null) broken.push({ file, line, target, problem });
    }
  }
  return broken;
}

if (process.argv[1] && realpathSync(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const root = process.argv[2] ?? path.join(path.dirname(fileURLToPath(import.meta.url)), '..');
  const files = guideFiles(root);
  const broken = brokenLinks(root, files);
  for (const { file, line, target, problem } of broken) console.error(`${file}:${line}: (${target}): ${problem}`);
  if (broken.length > 0) {
    console.error(`check-links: ${broken.length} broken link(s) in ${files.length} files`);
    process.exit(1);
  }
  console.log(`check-links: every link resolves in ${files.length} files`);
}
