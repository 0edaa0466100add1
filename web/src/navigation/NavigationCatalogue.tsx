// The tools page's catalogue of AI web sites: the entries under their categories, each with its name, its
// host and a line of its note. The rows do not open anything yet; each keeps a fixed place at its start for
// the tool's icon, where a default glyph stands until the icon is known.
import { EmptyState, ProblemLine } from '../ui';
import { ToolIcon } from '../tools/ToolIcon';
import type { NavigationEntry, NavigationSnapshot } from './api';
import { useNavigationSnapshot } from './useNavigationSnapshot';
import './navigation.css';

const CATALOGUE_ICON = 'M10 3a7 7 0 1 0 0 14a7 7 0 0 0 0-14z M3 10h14 M10 3c2 2 2.8 4.5 2.8 7s-.8 5-2.8 7 M10 3c-2 2-2.8 4.5-2.8 7s.8 5 2.8 7';

function host(url: string): string {
  try {
    return new URL(url).host;
  } catch {
    return url;
  }
}

// Categories in the catalogue's order; an entry whose category the list does not name comes after them, under
// its own category.
export function groupByCategory(snapshot: NavigationSnapshot): { name: string; entries: NavigationEntry[] }[] {
  const groups = new Map<string, NavigationEntry[]>();
  for (const name of snapshot.categories) groups.set(name, []);
  for (const entry of snapshot.entries) {
    const group = groups.get(entry.cat);
    if (group) group.push(entry);
    else groups.set(entry.cat, [entry]);
  }
  return [...groups].filter(([, entries]) => entries.length > 0).map(([name, entries]) => ({ name, entries }));
}

function EntryRow({ entry }: { entry: NavigationEntry }) {
  return (
    <li class="nav-entry" data-entry-id={entry.id}>
      <span class="nav-entry-icon" data-tool-icon={entry.id} aria-hidden="true">
        <ToolIcon toolId={entry.id} size={28} />
      </span>
      <span class="nav-entry-text">
        <span class="nav-entry-name">{entry.name}</span>
        <span class="nav-entry-host">{host(entry.url)}</span>
        {entry.note && <span class="nav-entry-note">{entry.note}</span>}
      </span>
    </li>
  );
}

export function NavigationCatalogue({ shown }: { shown: number }) {
  const { snapshot, loading, problem } = useNavigationSnapshot(shown);
  const groups = snapshot ? groupByCategory(snapshot) : [];
  return (
    <section class="nav-catalogue" aria-label="AI 网站" aria-busy={loading}>
      <h2 class="nav-catalogue-title">AI 网站</h2>
      <ProblemLine problem={problem} />
      {!snapshot && loading && (
        <p class="nav-catalogue-loading" role="status">
          正在读取网站目录…
        </p>
      )}
      {snapshot && groups.length === 0 && (
        loading ? (
          <p class="nav-catalogue-loading" role="status">
            正在读取网站目录…
          </p>
        ) : snapshot.initialized ? (
          <EmptyState icon={CATALOGUE_ICON} title="还没有网站" text="目录里还没有 AI 网站。" />
        ) : (
          <EmptyState icon={CATALOGUE_ICON} title="网站目录还没有准备好" text="连上网络后，常用的 AI 网站会自动出现在这里。" />
        )
      )}
      {groups.map((group) => (
        <section class="nav-category" key={group.name} aria-label={group.name}>
          <h3 class="nav-category-name">{group.name}</h3>
          <ul class="nav-entries">
            {group.entries.map((entry) => (
              <EntryRow key={entry.id} entry={entry} />
            ))}
          </ul>
        </section>
      ))}
    </section>
  );
}
