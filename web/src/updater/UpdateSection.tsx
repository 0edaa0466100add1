// The settings page's update section: the running version and the updater's state as the native side
// reports it (not configured, not yet checked, checking, current, an offered release with its notes and
// size), kept current by the updater's events; "检查更新" checks at once.
import { useEffect, useState } from 'preact/hooks';
import { errorCode } from '../bridge';
import { Button, ProblemLine, type Problem } from '../ui';
import { Row } from '../settings/parts';
import {
  checkForUpdate,
  getUpdateStatus,
  markNoticeSeen,
  onChecked,
  onNotice,
  onReleased,
  onRequired,
  setUpdateEnforced,
  type UpdateOffer,
  type UpdateStatus,
} from './api';
import { checkProblem, enforcementText, sizeText } from './messages';
import './updater.css';

function useUpdater() {
  const [status, setStatus] = useState<UpdateStatus | null>(null);
  const [checking, setChecking] = useState(false);
  const [problem, setProblem] = useState<Problem | null>(null);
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
    if (!status?.available || checking) return;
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
  return { status, checking, problem, check };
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
  const { status, checking, problem, check } = useUpdater();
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
          <div class="settings-actions">
            <Button tone="primary" disabled={!status.available || checking} onClick={() => void check()}>
              检查更新
            </Button>
          </div>
        </>
      )}
      <ProblemLine problem={problem} />
    </section>
  );
}
