// The workbench window's frame: a draggable header with the page title and the window controls, the rail of
// the eight pages, and the body of the page the native side presents. The page follows "workbench://page"
// by the revision rule; choosing a page in the rail asks the native side to present it, so the shortcuts,
// the pet and the rail always agree on one page.
import { useEffect, useRef, useState } from 'preact/hooks';
import { AudioImportPage } from '../audio-import/AudioImportPage';
import { errorCode, logFailure, startDragging } from '../bridge';
import { CapturePanel } from '../capture/CapturePanel';
import { ConversionPage } from '../conversion/ConversionPage';
import { HealthPage } from '../health/HealthPage';
import { NavigationCatalogue } from '../navigation/NavigationCatalogue';
import { QuickAiPage } from '../quickai/QuickAiPage';
import { RecorderPage } from '../recorder/RecorderPage';
import { SettingsPage } from '../settings/SettingsPage';
import { isSettingsSection, requestSettingsSection } from '../settings-kit/sections';
import * as shell from '../shell/api';
import { acceptNotice, PAGES, pageTitle, type WorkbenchPage } from '../shell/pages';
import { ToolsPage } from '../tools/ToolsPage';
import { onUpdaterFrame, setUpdateEnforced, updaterFrame } from '../updater/api';
import { VoiceResultPage } from '../voice/VoiceResultPage';
import { EmptyState, IconButton, ProblemLine, Tabs, useConfirm, type Problem, type TabItem } from '../ui';
import * as workbench from './api';
import { workbenchProblem } from './messages';
import { NoticesControl } from './Notices';
import './workbench.css';

// Pages whose subsystems are not part of the program yet say so plainly: what the page will do, and that it
// does not do it yet. None invites an action that nothing would answer.
const PENDING: Partial<Record<WorkbenchPage, { title: string; text: string }>> = {};

const TABS: ReadonlyArray<TabItem<WorkbenchPage>> = PAGES.map(({ page, title, icon }) => ({ value: page, label: title, icon }));

// `presented` counts the presents of the native side, so that a page presented again (the quick AI shortcut
// while quick AI shows) can take the focus again.
function PageBody({ page, presented }: { page: WorkbenchPage; presented: number }) {
  if (page === 'settings') return <SettingsPage />;
  if (page === 'quick_ai') return <QuickAiPage presented={presented} />;
  if (page === 'health') return <HealthPage />;
  if (page === 'conversion') return <ConversionPage />;
  if (page === 'voice_result') return <VoiceResultPage />;
  if (page === 'recorder') return <RecorderPage />;
  if (page === 'audio_import') return <AudioImportPage />;
  const pending = PENDING[page];
  if (page === 'tools')
    return (
      <div class="panel-stack">
        <ToolsPage shown={presented} />
        <CapturePanel />
        <NavigationCatalogue shown={presented} />
      </div>
    );
  return <EmptyState icon={PAGES.find((p) => p.page === page)?.icon ?? ''} title={pending?.title ?? pageTitle(page)} text={pending?.text} />;
}

// The presented page by the revision rule, the enforced update, and the notice of a refused request.
function useWorkbench() {
  const [page, setPage] = useState<WorkbenchPage>('tools');
  const [updateRequired, setUpdateRequired] = useState(false);
  const [unseenNotice, setUnseenNotice] = useState(updaterFrame().unseenNotice);
  const [notice, setNotice] = useState<Problem | null>(null);
  const [presented, setPresented] = useState(0);
  const revision = useRef(-1);

  const apply = (payload: unknown) => {
    const accepted = acceptNotice(revision.current, payload);
    if (!accepted) return;
    revision.current = accepted.revision;
    setPage(accepted.page);
    setPresented((count) => count + 1);
  };
  useEffect(() => {
    shell.getPage().then(apply, logFailure('reading the presented page'));
    const stops = [
      shell.onPage(apply),
      shell.onHidden(() => setNotice(null)),
      workbench.onSettingsSection((payload) => {
        const section = (payload as { section?: unknown } | null)?.section;
        if (isSettingsSection(section)) requestSettingsSection(section);
      }),
      workbench.onUpdateRequired(() => {
        setUpdateRequired(true);
        setUpdateEnforced(true);
      }),
      // A check that ends the enforcement (the release event, or a check answering no update) frees the frame.
      onUpdaterFrame(() => {
        const frame = updaterFrame();
        if (!frame.enforced) setUpdateRequired(false);
        setUnseenNotice(frame.unseenNotice);
      }),
    ];
    return () => stops.forEach((stop) => stop());
  }, []);

  const report = (error: unknown) => setNotice(workbenchProblem(errorCode(error)));
  const choose = (next: WorkbenchPage) => {
    if (next === page) return;
    shell.switchPage(next).then(apply, report);
  };
  // Escape anywhere closes the workbench as its close control does, unless something open took it first (a
  // dialog, a menu or popover, a shortcut being recorded, a page's own panel: each prevents or stops it) or
  // an input method is composing with it. While a required update is enforced it does nothing.
  const closeOnEscape = useRef(() => {});
  closeOnEscape.current = () => {
    if (!updateRequired) workbench.close().catch(report);
  };
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Escape' || event.defaultPrevented || event.isComposing || event.keyCode === 229) return;
      // An open dialog takes the Escape wherever the focus is (a button it disabled let the focus fall out of
      // it): preventing the key here would also keep the dialog from closing.
      if (document.querySelector('dialog[open]')) return;
      event.preventDefault();
      closeOnEscape.current();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
  return {
    page,
    presented,
    updateRequired,
    unseenNotice,
    notice,
    choose,
    showPet: () => workbench.showPet().catch(report),
    hidePet: () => workbench.hidePet().catch(report),
    exit: () => workbench.exitApp().catch(report),
    minimise: () => workbench.minimize().catch(report),
    maximise: () => workbench.toggleMaximize().catch(report),
    // While a required update is enforced the workbench cannot be closed; its close control ends the program.
    close: () => (updateRequired ? workbench.exitApp() : workbench.close()).catch(report),
  };
}

// 20 x 20 outline glyphs of the header's own actions.
const SHOW_PET_ICON = 'M10 4.5c3.3 0 5.5 2.6 5.5 5.8c0 2.9-2.4 4.7-5.5 4.7s-5.5-1.8-5.5-4.7c0-3.2 2.2-5.8 5.5-5.8z M8 9.5v.5 M12 9.5v.5 M8.6 12.2c.8.5 2 .5 2.8 0';
const HIDE_PET_ICON = 'M10 4.5c3.3 0 5.5 2.6 5.5 5.8c0 2.9-2.4 4.7-5.5 4.7s-5.5-1.8-5.5-4.7c0-3.2 2.2-5.8 5.5-5.8z M4 4l12 12';
const EXIT_ICON = 'M10 3.5v6 M6.2 6a5.5 5.5 0 1 0 7.6 0';

export function Workbench() {
  const { page, presented, updateRequired, unseenNotice, notice, choose, showPet, hidePet, exit, minimise, maximise, close } = useWorkbench();
  const { ask, dialog } = useConfirm();
  const askExit = () =>
    void ask({ title: '退出 Tavolet？', text: '桌宠、快捷键和提醒都会停止，再次打开 Tavolet 即可恢复。', confirmLabel: '退出', tone: 'danger' }).then(
      (yes) => {
        if (yes) void exit();
      },
    );
  return (
    <div class="wb">
      <header
        class="wb-header"
        onPointerDown={(event: PointerEvent) => {
          if (event.button !== 0 || (event.target as Element).closest('button')) return;
          startDragging().catch(logFailure('starting the window drag'));
        }}
        onDblClick={(event: MouseEvent) => {
          if (!(event.target as Element).closest('button')) maximise();
        }}
      >
        <h1 class="wb-title">{pageTitle(page)}</h1>
        <div class="wb-controls">
          <NoticesControl />
          <IconButton label="显示桌宠" onClick={showPet}>
            <path d={SHOW_PET_ICON} />
          </IconButton>
          <IconButton label="隐藏桌宠" onClick={hidePet}>
            <path d={HIDE_PET_ICON} />
          </IconButton>
          <IconButton label="退出 Tavolet" onClick={askExit}>
            <path d={EXIT_ICON} />
          </IconButton>
          <span class="wb-controls-gap" aria-hidden="true" />
          <IconButton label="最小化" onClick={minimise}>
            <path d="M5 10.5h10" />
          </IconButton>
          <IconButton label="最大化" onClick={maximise}>
            <path d="M5.5 5.5h9v9h-9z" />
          </IconButton>
          <IconButton label={updateRequired ? '退出' : '关闭'} tone="danger" onClick={close}>
            <path d="M6 6l8 8 M14 6l-8 8" />
          </IconButton>
        </div>
      </header>
      <Tabs
        class="wb-rail"
        label="工作台页面"
        items={unseenNotice && page !== 'settings' ? TABS.map((tab) => (tab.value === 'settings' ? { ...tab, dot: true } : tab)) : TABS}
        value={page}
        onChange={choose}
      />
      {notice && (
        <div class="wb-notice">
          <ProblemLine problem={notice} />
        </div>
      )}
      <main class="wb-body" data-page={page}>
        <PageBody page={page} presented={presented} />
      </main>
      {dialog}
    </div>
  );
}
