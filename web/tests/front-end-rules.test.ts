// The rules every page of the front end keeps, checked on the sources so that a new page that breaks one
// fails here: the native side is reached through the feature's API module, a failure is never dropped
// in silence, error codes come from the bridge's one helper, and controls come from the kit.
import { readdirSync, readFileSync } from 'node:fs';
import { join, relative, resolve } from 'node:path';
import { describe, expect, it } from 'vitest';

const SRC = resolve(import.meta.dirname, '../src');

function sources(dir: string = SRC): { path: string; text: string }[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const full = join(dir, entry.name);
    if (entry.isDirectory()) return sources(full);
    if (!/\.tsx?$/.test(entry.name)) return [];
    return [{ path: relative(SRC, full), text: readFileSync(full, 'utf8') }];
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
