// After signing in, the question whether what this computer kept without an account goes into the account:
// the sites, and the programs and tools the guest set up here (copied on this computer only); asked once per
// state of those sites, answered by "合并" or "不合并", with a bar of the blocks sent. A merge
// that broke off (a lost connection, a conflict, a restart) is offered again as "继续" under the id it began
// with, so that the blocks already sent are not sent twice.
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorCode } from '../bridge';
import { Button, ProblemLine, ProgressBar, type Problem } from '../ui';
import { getMergeStatus, isMergePartial, MERGE_BLOCK, mergeGuest, onMergeProgress, type MergeStatus, type NavigationSnapshot } from './api';
import { navigationCode, navigationProblem } from './messages';

type Decision = 'merge' | 'skip';

// "4 个网站、1 个本机程序和 3 个常用工具", leaving out what there is none of; a number keeps its space after "和".
function listed(parts: string[]) {
  if (parts.length <= 1) return parts[0] ?? '';
  const last = parts[parts.length - 1];
  return `${parts.slice(0, -1).join('、')}和${/^\d/.test(last) ? ' ' : ''}${last}`;
}

function brought(sites: number, status: MergeStatus) {
  return listed(
    [
      sites > 0 ? `${sites} 个网站` : '',
      status.guestPrograms > 0 ? `${status.guestPrograms} 个本机程序` : '',
      status.guestTools > 0 ? `${status.guestTools} 个常用工具` : '',
    ].filter(Boolean),
  );
}

function kinds(status: MergeStatus) {
  return listed([status.guestCount > 0 ? '网站' : '', status.guestPrograms > 0 ? '本机程序' : '', status.guestTools > 0 ? '常用工具' : ''].filter(Boolean)) || '网站';
}

export function GuestMerge({ snapshot }: { snapshot: NavigationSnapshot }) {
  const [status, setStatus] = useState<MergeStatus | null>(null);
  const [running, setRunning] = useState<Decision | null>(null);
  const [completed, setCompleted] = useState(0);
  const [broken, setBroken] = useState(false);
  const [problem, setProblem] = useState<Problem | null>(null);
  const [finished, setFinished] = useState<string | null>(null);
  // The id of the merge under way, kept until it has finished.
  const operation = useRef<{ id: string; decision: Decision } | null>(null);
  const { namespace, generation, signedIn } = snapshot;

  const readStatus = () =>
    getMergeStatus(snapshot).then(
      (next) => {
        setStatus(next);
        operation.current = next.operationId && next.decision ? { id: next.operationId, decision: next.decision } : null;
        setBroken(Boolean(next.operationId));
      },
      (error: unknown) => setProblem(navigationProblem(errorCode(error))),
    );

  useEffect(() => {
    setStatus(null);
    setFinished(null);
    setProblem(null);
    if (signedIn) void readStatus();
  }, [namespace, generation, signedIn]);

  useEffect(
    () =>
      onMergeProgress((progress) => {
        if (progress.namespace === namespace && progress.generation === generation) setCompleted(progress.completedBlocks);
      }),
    [namespace, generation],
  );

  if (!signedIn || !status || (!status.required && !finished)) return null;

  const decide = (decision: Decision) => {
    if (!operation.current || operation.current.decision !== decision) operation.current = { id: crypto.randomUUID(), decision };
    const { id } = operation.current;
    setRunning(decision);
    setCompleted(0);
    setProblem(null);
    mergeGuest(snapshot, id, status.guestRevision, decision).then(
      (answer) => {
        operation.current = null;
        setRunning(null);
        setBroken(false);
        const imported = typeof answer === 'object' && answer !== null ? (answer as { imported?: unknown }).imported : 0;
        const sites = typeof imported === 'number' ? imported : 0;
        setFinished(
          decision === 'merge'
            ? `已把 ${brought(sites, status) || '0 个网站'}合并到账号。`
            : `未登录时添加的${kinds(status)}没有合并到账号，它们仍保留在这台电脑上，退出登录后就能看到。`,
        );
        setStatus({ ...status, required: false, operationId: null });
      },
      (error: unknown) => {
        const code = errorCode(error);
        setRunning(null);
        if (isMergePartial(code)) {
          // The blocks sent stay in the account; "继续" goes on from the first one missing.
          setBroken(true);
          setProblem({ text: '合并中途断开了，已合并的网站会保留。点“继续”接着合并剩下的。' });
          return;
        }
        const plain = navigationCode(code);
        if (plain === 'navigation_invalid_url' || plain === 'navigation_invalid_entry' || plain === 'navigation_field_too_long') {
          setProblem({ text: '本机的网站里有网址或名称不合规的，合并没有开始。请先退出登录，在“AI 网站”里改正这些网站，再登录合并。' });
          return;
        }
        // The sites changed or the account did: the question is asked afresh about what there is now.
        if (plain === 'navigation_guest_changed' || plain === 'navigation_identity_changed') void readStatus();
        setProblem(navigationProblem(code));
      },
    );
  };

  const blocks = running === 'skip' ? 1 : Math.max(1, Math.ceil(status.guestCount / MERGE_BLOCK));
  const resumable = broken && operation.current !== null;
  return (
    <section class="nav-merge" aria-label="合并本机网站">
      {finished ? (
        <p class="nav-notice" role="status">
          {finished}
        </p>
      ) : (
        <>
          <p class="nav-merge-text">
            {resumable ? '上次把本机网站合并到账号时没有完成。' : `这台电脑上有未登录时添加的 ${brought(status.guestCount, status) || '0 个网站'}，要把它们合并到账号里吗？`}
          </p>
          {running && <ProgressBar value={completed} max={blocks} label="合并进度" />}
          <ProblemLine problem={problem} />
          <div class="nav-tool-buttons">
            {resumable ? (
              <Button tone="primary" disabled={running !== null} onClick={() => decide(operation.current!.decision)}>
                继续
              </Button>
            ) : (
              <>
                <Button tone="primary" disabled={running !== null} onClick={() => decide('merge')}>
                  合并
                </Button>
                <Button disabled={running !== null} onClick={() => decide('skip')}>
                  不合并
                </Button>
              </>
            )}
          </div>
        </>
      )}
    </section>
  );
}
