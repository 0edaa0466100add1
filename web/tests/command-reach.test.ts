// Every command the native side has a body for is within a user's reach: some page calls it, through its
// feature's API module (a wrapper that a page uses) or directly. A body that no page calls is work nobody
// can use, so a command that gains a body gains its control in the same change.
//
// The command table names every command of the product, built or not; a command has a body once its name
// is registered by a subsystem, i.e. stands as a string in the native sources outside the two tables of
// the shell (the command table and the permission sets). Commands of subsystems not built yet have no
// body and are not asked for.
import { readdirSync, readFileSync } from 'node:fs';
import { join, relative, resolve } from 'node:path';
import { describe, expect, it } from 'vitest';

const ROOT = resolve(import.meta.dirname, '../..');
const NATIVE = join(ROOT, 'src');
const WEB = join(ROOT, 'web/src');
const SHELL_TABLES = ['shell/command_table.cpp', 'shell/permission_sets.cpp'];

// Commands whose control comes with a page that is not built yet; each line says which. An entry that gains
// a caller fails below, so the list only ever shrinks.
const PENDING: Record<string, string> = {
};

// The files under `root` whose names match, with their paths relative to it.
function files(root: string, pattern: RegExp, dir = root): { path: string; text: string }[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const full = join(dir, entry.name);
    if (entry.isDirectory()) return files(root, pattern, full);
    return pattern.test(entry.name) ? [{ path: relative(root, full).replaceAll('\\', '/'), text: readFileSync(full, 'utf8') }] : [];
  });
}

// Comments may name a command that nothing registers.
const withoutComments = (text: string) => text.replace(/\/\*[\s\S]*?\*\//g, '').replace(/(^|[^:"])\/\/.*$/gm, '$1');

function tableCommands(): string[] {
  const table = readFileSync(join(NATIVE, 'shell/command_table.cpp'), 'utf8');
  return [...table.matchAll(/\{"([a-z0-9_]+)",\s*\d+,\s*CommandMode::/g)].map((match) => match[1]);
}

function commandsWithBodies(table: string[]): Set<string> {
  const known = new Set(table);
  const found = new Set<string>();
  for (const file of files(NATIVE, /\.(cpp|h)$/)) {
    if (SHELL_TABLES.includes(file.path)) continue;
    for (const match of withoutComments(file.text).matchAll(/"([a-z0-9_]+)"/g)) if (known.has(match[1])) found.add(match[1]);
  }
  return found;
}

// The top-level declarations of a module, each with its name and its text.
function declarations(text: string): { name: string; exported: boolean; text: string }[] {
  const starts = [...text.matchAll(/^(export\s+)?(?:async\s+)?(?:const|let|function)\s+([A-Za-z_$][\w$]*)/gm)];
  return starts.map((start, index) => ({
    name: start[2],
    exported: Boolean(start[1]),
    text: text.slice(start.index, index + 1 < starts.length ? starts[index + 1].index : text.length),
  }));
}

const isApiModule = (path: string) => path === 'bridge.ts' || path.endsWith('/api.ts');

// The commands some page calls: a direct call in a page, or a wrapper of an API module that a page (or a
// wrapper that a page uses) refers to.
function commandsWithCallers(commands: Set<string>): Set<string> {
  const sources = files(WEB, /\.tsx?$/);
  const pages = sources.filter((file) => !isApiModule(file.path));
  const called = new Set<string>();
  for (const page of pages)
    for (const match of page.text.matchAll(/\binvoke\w*(?:<[^>()]*>)?\(\s*'([a-z0-9_]+)'/g)) if (commands.has(match[1])) called.add(match[1]);

  const wrappers = sources
    .filter((file) => isApiModule(file.path))
    .flatMap((file) => declarations(file.text).map((declaration) => ({ ...declaration, path: file.path })));
  const mentions = (text: string, name: string) => new RegExp(`(^|[^\\w$])${name.replace(/\$/g, '\\$')}([^\\w$]|$)`).test(text);
  const used = new Set(wrappers.filter((wrapper) => wrapper.exported && pages.some((page) => mentions(page.text, wrapper.name))));
  // A wrapper that only another wrapper uses (the workbench's `present` over `switchPage`).
  for (let grown = true; grown; ) {
    grown = false;
    for (const wrapper of wrappers)
      if (!used.has(wrapper) && [...used].some((user) => user !== wrapper && user.path === wrapper.path && mentions(user.text, wrapper.name))) {
        used.add(wrapper);
        grown = true;
      }
  }
  for (const wrapper of used)
    for (const match of wrapper.text.matchAll(/'([a-z0-9_]+)'/g)) if (commands.has(match[1])) called.add(match[1]);
  return called;
}

const table = tableCommands();
const bodies = commandsWithBodies(table);
const callers = commandsWithCallers(bodies);

describe('the commands within reach', () => {
  it('reads the built commands from the native sources', () => {
    // A command of a built subsystem, one whose body is registered under a name of its own making, and
    // the audio drop's, the last commands of the table to gain their bodies.
    expect(bodies).toContain('get_workbench_page');
    expect(bodies).toContain('refresh_client_account');
    expect(bodies).toContain('get_audio_drop');
    expect(callers).toContain('get_workbench_page');
    expect(callers).toContain('get_pet_double_click_interval_ms');
  });

  it('has a caller in a page for every command with a body', () => {
    const unreached = [...bodies].filter((command) => !callers.has(command) && !(command in PENDING)).sort();
    expect(unreached, 'commands with a body and no page that calls them').toEqual([]);
  });

  it('keeps the pending list honest', () => {
    const stale = Object.keys(PENDING).flatMap((command) => {
      if (!bodies.has(command)) return [`${command}: not a command with a body`];
      if (callers.has(command)) return [`${command}: no longer pending, it has a caller`];
      return [];
    });
    expect(stale).toEqual([]);
  });
});
