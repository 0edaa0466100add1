// The rules every page of the front end keeps, checked on the sources so that a new page that breaks one
// fails here: the native side is reached through the feature's API module, a failure is never dropped
// in silence, error codes come from the bridge's one helper, and controls come from the kit; and the
// imports between the folders go one way, so that the house reads from the bottom up.
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { describe, expect, it } from 'vitest';

const SRC = resolve(import.meta.dirname, '../src');

function sources(dir: string = SRC, pattern = /\.tsx?$/): { path: string; text: string }[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const full = join(dir, entry.name);
    if (entry.isDirectory()) return sources(full, pattern);
    if (!pattern.test(entry.name)) return [];
    return [{ path: relative(SRC, full).replaceAll('\\', '/'), text: readFileSync(full, 'utf8') }];
  });
}

const files = sources();
const isApiModule = (path: string) => path === 'bridge.ts' || path.endsWith('/api.ts');
// Where a look the kit cannot give is drawn by hand, and why.
const OWN_CONTROLS: Record<string, string> = {
  'views/pet/parts.tsx': "the hover menu's round buttons on an arc around the figure",
  'markdown/markdown.tsx': "a task list's ticks, shown and never used",
  'recorder/recording/RecordingControls.tsx': 'the microphone list: a drop-down of the system, which the kit has none of',
};

// An import of the bridge's calls to the native side.
const BRIDGE_CALLS = /import\s*\{[^}]*\b(invoke|invokeRaw|invokeBytes|listen)\b[^}]*\}\s*from\s*'[./]*\/?bridge'/;
// A rejection handler that does nothing, as `.catch(...)` or as the second argument of `.then(...)`, and
// a catch block with nothing in it (a comment that says why counts as something).
const DROPPED = [
  /\.catch\(\s*\(\s*\w*\s*\)\s*=>\s*(\{\s*\}|undefined|null)\s*\)/,
  /,\s*\(\s*\w*\s*\)\s*=>\s*\{\s*\}\s*\)/,
  /catch\s*(\(\s*\w+\s*\))?\s*\{\s*\}/,
];
const RAW_CONTROL = /<(button|input|textarea|select)\b/;
const IMPORTS_TRANSLATION = /(from|import)\s*'(\.\.\/)+translation\//;
// The system's dialogs title themselves with the page's address and speak English.
const SYSTEM_DIALOG = /(^|[^\w.])(confirm|alert|prompt)\s*\(|window\.(confirm|alert|prompt)\b/m;

describe('the front end sources', () => {
  it('include the bridge and the API modules the rules speak of', () => {
    expect(files.some((file) => file.path === 'bridge.ts')).toBe(true);
    expect(files.filter((file) => file.path.endsWith('/api.ts')).length).toBeGreaterThanOrEqual(6);
  });

  it.each([
    ['reach the native side only through an API module', (path: string, text: string) => !isApiModule(path) && BRIDGE_CALLS.test(text)],
    ['drop no failure in silence', (_path: string, text: string) => DROPPED.some((pattern) => pattern.test(text))],
    ['take an error code from errorCode() only', (path: string, text: string) => path !== 'bridge.ts' && /instanceof\s+BridgeError/.test(text)],
    ['build controls from the kit', (path: string, text: string) => !path.startsWith('ui/') && !(path in OWN_CONTROLS) && RAW_CONTROL.test(text)],
    ['ask with the kit\'s dialog, never the system\'s', (_path: string, text: string) => SYSTEM_DIALOG.test(text)],
    // The capture editor offers plug-in points; translation uses them, so the import goes one way only.
    ['keep the capture code free of imports from translation', (path: string, text: string) => path.startsWith('capture/') && IMPORTS_TRANSLATION.test(text)],
  ])('%s', (_rule, breaks) => {
    expect(files.filter((file) => breaks(file.path, file.text)).map((file) => file.path)).toEqual([]);
  });
});

// ---- The import graph. A module belongs to the folder at the top of src/ it lies in (views/pet/drawing.ts to
// views); a module at the top of src/ stands for itself. Type-only imports count: they tie what a reader
// must read first as much as any other.

// Everything an import can name: the style sheets too, so that a page that takes another folder's styles
// shows as taking from that folder.
const known = new Set(sources(SRC, /\.(tsx?|css)$/).map((file) => file.path));
const IMPORT = /\b(?:import|export)\b[^'";]*?\bfrom\s*'([^']+)'|\bimport\s*'([^']+)'|\bimport\(\s*'([^']+)'\s*\)/g;
const withoutComments = (text: string) => text.replace(/\/\*[\s\S]*?\*\//g, '').replace(/(^|[^:"'])\/\/.*$/gm, '$1');

function resolveImport(from: string, specifier: string): string | null {
  if (!specifier.startsWith('.')) return null;
  const base = join(dirname(from), specifier).replaceAll('\\', '/');
  return [base, `${base}.ts`, `${base}.tsx`, `${base}/index.ts`, `${base}/index.tsx`].find((path) => known.has(path)) ?? null;
}

const imports: [string, string][] = files.flatMap((file) =>
  [...withoutComments(file.text).matchAll(IMPORT)].flatMap((match) => {
    const target = resolveImport(file.path, match[1] ?? match[2] ?? match[3]);
    return target ? [[file.path, target] as [string, string]] : [];
  }),
);

const folderOf = (path: string) => (path.includes('/') ? path.slice(0, path.indexOf('/')) : path);
const between = imports.filter(([from, to]) => folderOf(from) !== folderOf(to));

// The house from the bottom up: the window's base (its label, the bridge, when its page loads), the kits
// every page builds on (controls, the shell's calls, the settings sections' parts), the features, the
// pages that gather the features (the settings page, the workbench frame), and the windows' entries. A
// folder that is not named is a feature; features take from one another one way only (see the circles).
const FEATURES = 'features';
const LAYERS: readonly (readonly string[] | typeof FEATURES)[] = [
  ['bridge.ts', 'label.ts', 'visibility.ts', 'wake.ts'],
  ['ui', 'shell', 'settings-kit', 'shown.ts'],
  FEATURES,
  ['settings', 'workbench'],
  ['boot.ts', 'main.tsx', 'capture.tsx'],
];
const layerOf = (folder: string) => {
  const named = LAYERS.findIndex((layer) => layer !== FEATURES && layer.includes(folder));
  return named >= 0 ? named : LAYERS.indexOf(FEATURES);
};

// The groups of nodes that reach one another along `edges` (Tarjan's strongly connected components), each
// sorted, for every group of more than one.
function circles(edges: readonly [string, string][]): string[][] {
  const next = new Map<string, string[]>();
  for (const [from, to] of edges) if (from !== to) next.set(from, [...(next.get(from) ?? []), to]);
  const index = new Map<string, number>();
  const low = new Map<string, number>();
  const stack: string[] = [];
  const found: string[][] = [];
  const visit = (node: string) => {
    index.set(node, index.size);
    low.set(node, index.get(node)!);
    stack.push(node);
    for (const to of next.get(node) ?? []) {
      if (!index.has(to)) {
        visit(to);
        low.set(node, Math.min(low.get(node)!, low.get(to)!));
      } else if (stack.includes(to)) low.set(node, Math.min(low.get(node)!, index.get(to)!));
    }
    if (low.get(node) !== index.get(node)) return;
    const group: string[] = [];
    for (let member = stack.pop()!; ; member = stack.pop()!) {
      group.push(member);
      if (member === node) break;
    }
    if (group.length > 1) found.push(group.sort());
  };
  for (const node of next.keys()) if (!index.has(node)) visit(node);
  return found;
}

describe('the import graph of the front end', () => {
  it('sees static, type-only, multi-line and deferred imports', () => {
    expect(imports).toEqual(
      expect.arrayContaining([
        ['boot.ts', 'main.tsx'],
        ['settings/api.ts', 'settings/appearance.ts'],
        ['settings/useShortcuts.ts', 'settings/api.ts'],
        ['main.tsx', 'styles.css'],
      ]),
    );
  });

  // The circle finder itself, on small graphs: a broken one would pass every tree.
  it.each([
    ['a pair that imports both ways', [['a', 'b'], ['b', 'a']], [['a', 'b']]],
    ['a longer circle, with a way out of it', [['a', 'b'], ['b', 'c'], ['c', 'a'], ['c', 'd']], [['a', 'b', 'c']]],
    ['a graph with two ways to one module and no circle', [['a', 'c'], ['b', 'c'], ['a', 'b']], []],
  ] as [string, [string, string][], string[][]][])('finds the circles in %s', (_graph, edges, found) => {
    expect(circles(edges)).toEqual(found);
  });

  it.each([
    [
      'no folder imports one that imports it back',
      () => between.filter(([from, to]) => between.some(([back, forth]) => folderOf(back) === folderOf(to) && folderOf(forth) === folderOf(from))).map(([from, to]) => `${from} -> ${to}`),
    ],
    ['no circle runs through the folders', () => circles(between.map(([from, to]) => [folderOf(from), folderOf(to)])).map((group) => group.join(', '))],
    ['no circle runs through the modules', () => circles(imports).map((group) => group.join(', '))],
    ['no import runs up the order of the layers', () => between.filter(([from, to]) => layerOf(folderOf(to)) > layerOf(folderOf(from))).map(([from, to]) => `${from} -> ${to}`)],
  ])('%s', (_rule, breaking) => {
    expect(breaking()).toEqual([]);
  });
});
