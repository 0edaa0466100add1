// The makers' notices in the workbench header: a button with a dot while there are notices, and a panel of
// them. Bodies are Markdown through the one Markdown view: images come through the native side, https
// links open in the desktop's browser, other links stay text.
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorCode } from '../bridge';
import { Markdown } from '../markdown/markdown';
import { EmptyState, IconButton, ProblemLine, type Problem } from '../ui';
import { getNoticeImage, getNotices, openNoticeLink, type Notice, type NoticeKind } from './api';
import './notices.css';

const BELL_ICON = 'M10 3.5c-2.6 0-4.5 2-4.5 4.6v3.4L4 13.5h12l-1.5-2V8.1c0-2.6-1.9-4.6-4.5-4.6z M8.3 15.5a1.8 1.8 0 0 0 3.4 0';
const KIND_LABELS: Record<NoticeKind, string> = { announcement: '公告', news: '资讯', advertisement: '推广' };

const TEXTS: Record<string, string> = {
  announcement_url_not_in_notice: '这个地址不在当前的通知里，没有打开。',
  announcement_url_invalid: '只能打开安全的 https 链接。',
  announcement_link_failed: '没能用浏览器打开这个链接。',
  announcement_response_invalid: '通知的内容不符合要求，暂时无法显示。',
  announcement_state_failed: '通知暂时无法读取，请稍后再试。',
  client_account_unavailable: '暂时无法连接服务，通知稍后再看。',
  client_account_unconfigured: '服务未配置，没有通知。',
  client_account_response_invalid: '服务的回复无法识别，请稍后再试。',
  client_account_rate_limited: '操作太频繁，请稍后再试。',
  client_account_update_required: '请先更新程序后再查看通知。',
};

export function noticeProblem(code: string): Problem {
  return { text: TEXTS[code] ?? '通知暂时无法显示，请稍后再试。', code: TEXTS[code] ? undefined : code };
}

function NoticeItem({ notice, onLink }: { notice: Notice; onLink: (href: string) => void }) {
  return (
    <article class="notice" aria-label={notice.title}>
      <header class="notice-head">
        <span class={`notice-kind notice-kind-${notice.contentKind}`}>{KIND_LABELS[notice.contentKind]}</span>
        <h3 class="notice-title">{notice.title}</h3>
      </header>
      <Markdown text={notice.body} onLink={onLink} onImage={getNoticeImage} />
    </article>
  );
}

export function NoticesControl() {
  const [notices, setNotices] = useState<Notice[] | null>(null);
  const [open, setOpen] = useState(false);
  const [problem, setProblem] = useState<Problem | null>(null);
  const panel = useRef<HTMLDivElement>(null);
  const load = () =>
    getNotices().then(
      (list) => {
        setNotices(list);
        setProblem(null);
      },
      (error) => setProblem(noticeProblem(errorCode(error))),
    );
  // Read when the workbench is built and again each time it shows.
  useEffect(() => {
    void load();
    const shown = () => {
      if (document.visibilityState === 'visible') void load();
    };
    document.addEventListener('visibilitychange', shown);
    return () => document.removeEventListener('visibilitychange', shown);
  }, []);
  // An opened panel reads the list again and takes the focus, so that the keyboard goes on to its close
  // button and its links.
  useEffect(() => {
    if (!open) return;
    panel.current?.focus();
    void load();
  }, [open]);
  const toggle = () => setOpen((was) => !was);
  const openLink = (href: string) => void openNoticeLink(href).catch((error) => setProblem(noticeProblem(errorCode(error))));
  const count = notices?.length ?? 0;
  return (
    <span class="notices-control">
      <IconButton label={count > 0 ? `通知（${count} 条）` : '通知'} pressed={open} onClick={toggle}>
        <path d={BELL_ICON} />
      </IconButton>
      {count > 0 && <span class="notices-dot" aria-hidden="true" data-testid="notices-dot" />}
      {open && (
        <div ref={panel} tabIndex={-1} class="notices-panel" role="dialog" aria-label="通知" onKeyDown={(event) => {
          if (event.key !== 'Escape') return;
          // The panel takes the Escape: the workbench stays open.
          event.preventDefault();
          setOpen(false);
        }}>
          <div class="notices-panel-head">
            <h2>通知</h2>
            <IconButton label="关闭通知" onClick={() => setOpen(false)}>
              <path d="M6 6l8 8 M14 6l-8 8" />
            </IconButton>
          </div>
          <ProblemLine problem={problem} />
          <div class="notices-list">
            {notices === null && !problem && <p class="notices-note">正在读取通知……</p>}
            {notices !== null && notices.length === 0 && <EmptyState icon={BELL_ICON} title="暂时没有通知" text="有新的公告或资讯时会显示在这里。" />}
            {notices?.map((notice) => (
              <NoticeItem key={notice.id} notice={notice} onLink={openLink} />
            ))}
          </div>
        </div>
      )}
    </span>
  );
}
