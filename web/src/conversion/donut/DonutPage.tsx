// The donut window's page. Loaded at start-up, since the gesture opens nothing before the page has asked for
// its view once; the wheel and the card come with the first view that needs them.
import type { ComponentType } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { getDonut, onDonut, type DonutView } from './api';
import './donut.css';

type Part = ComponentType<{ view: DonutView }>;
let wheel: Part | null = null;
let card: Part | null = null;

function isCard(phase: DonutView['phase']) {
  return phase === 'running' || phase === 'done' || phase === 'error';
}

export function DonutPage() {
  const [view, setView] = useState<DonutView | null>(null);
  const [failed, setFailed] = useState(false);
  const [, setLoaded] = useState(0);
  const [scale, setScale] = useState(1);
  const latest = useRef(-1);

  useEffect(() => {
    const keep = (next: DonutView) => {
      if (next.revision < latest.current) return;
      latest.current = next.revision;
      setView(next);
    };
    let stop: () => void = () => {};
    try {
      stop = onDonut(keep);
    } catch {
      setFailed(true);
      return;
    }
    getDonut().then(keep, () => setFailed(true));
    const fit = () => setScale(Math.min(window.innerWidth, window.innerHeight) / 360 || 1);
    fit();
    window.addEventListener('resize', fit);
    return () => {
      stop();
      window.removeEventListener('resize', fit);
    };
  }, []);

  const phase = view?.phase ?? '';
  useEffect(() => {
    if (phase === '' || phase === 'probe') return;
    if (isCard(phase) && !card)
      void import('./Card').then((m) => {
        card = m.Card;
        setLoaded((n) => n + 1);
      });
    if (!isCard(phase) && !wheel)
      void import('./Wheel').then((m) => {
        wheel = m.Wheel;
        setLoaded((n) => n + 1);
      });
  }, [phase]);

  if (failed) return <div class="donut-failed">快捷转换暂时无法显示</div>;
  if (!view || phase === '') return null;
  if (phase === 'probe') return <div class="donut-probe" />;
  const Part = isCard(phase) ? card : wheel;
  return (
    <main class="donut-stage" aria-label="快捷文件转换">
      <div class="donut-drawing" style={{ transform: `scale(${scale})` }}>
        {Part && <Part view={view} />}
      </div>
    </main>
  );
}
