// The workbench's pages that exist so far, with a tab strip to move between them. The page the native side
// presents ("workbench://page", get_workbench_page) is followed when it is one of them; a notice older than
// the last one applied is ignored.
import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke, listen } from '../bridge';
import { QuickAiPage } from '../quickai/QuickAiPage';
import { SettingsPage } from '../settings/SettingsPage';

type Page = 'settings' | 'quick_ai';
const PAGES: ReadonlyArray<{ page: Page; label: string }> = [
  { page: 'quick_ai', label: '快捷 AI' },
  { page: 'settings', label: '设置' },
];

interface PageNotice {
  page: string;
  revision: number;
}

export function WorkbenchPages() {
  const [page, setPage] = useState<Page>('settings');
  const revision = useRef(-1);

  useEffect(() => {
    const apply = (notice: PageNotice | null) => {
      if (!notice || typeof notice.revision !== 'number' || notice.revision < revision.current) return;
      revision.current = notice.revision;
      if (notice.page === 'quick_ai' || notice.page === 'settings') setPage(notice.page);
    };
    invoke<PageNotice>('get_workbench_page', {}, { retry: false }).then(apply, () => {});
    return listen<PageNotice>('workbench://page', apply);
  }, []);

  return (
    <div class="workbench-pages">
      <nav class="workbench-tabs" role="tablist" aria-label="工作台页面">
        {PAGES.map((entry) => (
          <button
            type="button"
            role="tab"
            class="workbench-tab"
            aria-selected={entry.page === page}
            onClick={() => setPage(entry.page)}
          >
            {entry.label}
          </button>
        ))}
      </nav>
      <div class="workbench-page">{page === 'quick_ai' ? <QuickAiPage /> : <SettingsPage />}</div>
    </div>
  );
}
