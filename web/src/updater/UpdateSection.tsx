// The settings page's update section: the running version and the updater's state as the native side
// reports it (not configured, not yet checked, checking, current, an offered release with its notes and
// size), kept current by the updater's events; "检查更新" checks at once.
import { useEffect, useState } from 'preact/hooks';
import { errorCode } from '../bridge';
import { Button, ProblemLine, type Problem } from '../ui';
import { Row } from '../settings-kit/parts';
import {
  checkForUpdate,
  getUpdateStatus,
  installUpdate,
  markNoticeSeen,
  onChecked,
  onNotice,
  onReleased,
  onRequired,
  setUpdateEnforced,
  type UpdateOffer,
  type UpdateStatus,
} from './api';
import { checkProblem, downloadPercent, enforcementText, installProblem, sizeText } from './messages';
import './updater.css';

function useUpdater() {
  const [status, setStatus] = useState<UpdateStatus | null>(null);
  const [checking, setChecking] = useState(false);
  const [problem, setProblem] = useState<Problem | null>(null);
  // null: no installation runs; otherwise its phase and the percentage so far (none while unknown).
  const [install, setInstall] = useState<{ phase: 'downloading' | 'installing'; percent: number | null } | null>(null);
  const apply = (next: UpdateStatus) => {
    setStatus(next);
    setUpdateEnforced(next.enforced);
  };
  useEffect(() => {
    markNoticeSeen();
    getUpdateStatus().then(apply, (error) => setProblem(checkProblem(errorCode(error))));
    const stops = [
      onChecked(apply),
      onNotice((offer) => {
        markNoticeSeen();
        setStatus((s) => (s ? { ...s, checked: true, pending: offer } : s));
      }),
      onRequired((offer) => setStatus((s) => (s ? { ...s, checked: true, pending: offer, enforced: true } : s))),
      onReleased(() => setStatus((s) => (s ? { ...s, enforced: false } : s))),
    ];
    return () => stops.forEach((stop) => stop());
  }, []);

  const check = async () => {
    if (!status?.available || checking || install) return;
    setChecking(true);
    setProblem(null);
    setStatus((s) => (s ? { ...s, checked: false, pending: null } : s));
    try {
      const offer = await checkForUpdate();
      console.info(`[Updater][Info] 检查完成;update:${offer ? 'available' : 'current'}`);
      setStatus((s) => (s ? { ...s, checked: true, pending: offer, enforced: offer ? s.enforced : false } : s));
      if (!offer) setUpdateEnforced(false);
    } catch (error) {
      console.error('[Updater][Error] 检查失败');
      setProblem(checkProblem(errorCode(error)));
    } finally {
      setChecking(false);
    }
  };
  // The check comes first, so that the installation takes the release the service offers now.
  const installNow = async () => {
    if (!status?.available || checking || install) return;
    setProblem(null);
    setInstall({ phase: 'downloading', percent: null });
    try {
      const offer = await checkForUpdate();
      setStatus((s) => (s ? { ...s, checked: true, pending: offer } : s));
      if (!offer) {
        setInstall(null);
        return;
      }
      console.info(`[Updater][Info] 开始安装;version:${offer.version}`);
      await installUpdate((message) => {
        if (message.event === 'installing') setInstall({ phase: 'installing', percent: 100 });
        else setInstall({ phase: 'downloading', percent: downloadPercent(message.data.downloadedBytes, message.data.totalBytes) });
      });
    } catch (error) {
      console.error('[Updater][Error] 安装失败');
      setProblem(installProblem(errorCode(error)));
      setInstall(null);
    }
  };
  return { status, checking, problem, check, install, installNow };
}

function InstallProgressBar({ install }: { install: { phase: 'downloading' | 'installing'; percent: number | null } }) {
  const text = install.phase === 'installing' ? '正在安装更新…' : install.percent === null ? '正在下载更新…' : `正在下载更新 ${install.percent}%`;
  return (
    <div class="update-progress" data-phase={install.phase}>
      <div
        class="update-progress-bar"
        role="progressbar"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={install.percent ?? undefined}
        aria-label="更新进度"
      >
        <span style={{ width: `${install.percent ?? 0}%` }} />
      </div>
      <p class="update-progress-text" data-field="progress">
        {text}
      </p>
    </div>
  );
}

function stateText(status: UpdateStatus, checking: boolean): string {
  if (!status.available) return '更新服务未配置，暂时无法检查更新。';
  if (checking) return '正在检查更新…';
  if (status.pending) return `发现新版本 ${status.pending.version}`;
  if (status.checked) return '已是最新版本。';
  return '尚未检查更新。';
}

function Offer({ offer, enforced }: { offer: UpdateOffer; enforced: boolean }) {
  return (
    <div class={`update-offer${enforced ? ' is-enforced' : ''}`} data-enforcement={offer.enforcement}>
      <dl class="update-offer-facts">
        <div>
          <dt>新版本</dt>
          <dd data-field="version">{offer.version}</dd>
        </div>
        <div>
          <dt>下载大小</dt>
          <dd data-field="size">{sizeText(offer.downloadBytes)}</dd>
        </div>
      </dl>
      <p class="update-offer-kind">{enforcementText(offer, enforced)}</p>
      {offer.notes && <p class="update-offer-notes">{offer.notes}</p>}
    </div>
  );
}

export function UpdateSection() {
  const { status, checking, problem, check, install, installNow } = useUpdater();
  const busy = checking || install !== null;
  return (
    <section class="settings-section panel update-section" aria-labelledby="settings-update">
      <h2 id="settings-update">更新</h2>
      {status === null && !problem && <p class="settings-empty">正在读取…</p>}
      {status && (
        <>
          <Row title="当前版本">
            <span class="update-version" data-field="currentVersion">
              {status.currentVersion}
            </span>
          </Row>
          <p class="update-state" role="status" data-state={checking ? 'checking' : undefined}>
            {stateText(status, checking)}
          </p>
          {status.pending && !checking && <Offer offer={status.pending} enforced={status.enforced} />}
          {install && <InstallProgressBar install={install} />}
          <div class="settings-actions">
            <Button tone={status.pending ? undefined : 'primary'} disabled={!status.available || busy} onClick={() => void check()}>
              检查更新
            </Button>
            {status.pending && (
              <Button tone="primary" disabled={!status.available || busy} onClick={() => void installNow()}>
                安装更新
              </Button>
            )}
          </div>
        </>
      )}
      <ProblemLine problem={problem} />
    </section>
  );
}
