// The wheel while the files are recognised and a format is chosen: one segment per format, clockwise from
// twelve o'clock, the hovered one lit; the centre names the hovered format or the files.
import type { DonutView } from './api';

const INNER = 64;
const OUTER = 154;

function point(radius: number, angle: number) {
  return `${(180 + radius * Math.cos(angle)).toFixed(2)} ${(180 + radius * Math.sin(angle)).toFixed(2)}`;
}

function segmentPath(start: number, sweep: number) {
  const end = start + sweep;
  const large = sweep > Math.PI ? 1 : 0;
  return [
    `M ${point(OUTER, start)}`,
    `A ${OUTER} ${OUTER} 0 ${large} 1 ${point(OUTER, end)}`,
    `L ${point(INNER, end)}`,
    `A ${INNER} ${INNER} 0 ${large} 0 ${point(INNER, start)}`,
    'Z',
  ].join(' ');
}

function label(name: string) {
  return name.length > 9 ? `${name.slice(0, 8)}…` : name;
}

export function Wheel({ view }: { view: DonutView }) {
  const n = view.formats.length;
  const hovered = view.hover !== null ? view.formats[view.hover] : undefined;
  const title = hovered ? hovered.name : view.count > 1 ? `${view.count} 个文件` : '文件转换';
  const hint =
    hovered?.id === '__more'
      ? '松手进入文件转换'
      : hovered
        ? '松手开始转换'
        : view.phase === 'inspecting'
          ? '正在识别…'
          : '中心松手取消';
  return (
    <>
      {view.phase === 'inspecting' ? (
        <svg class="donut-wheel" viewBox="0 0 360 360" role="img" aria-label="正在识别格式">
          <Backdrop />
          <circle class="donut-ring" cx="180" cy="180" r="109" stroke-width="90" />
          <Centre title={title} filename={view.filename} hint={hint} />
        </svg>
      ) : (
        <svg class="donut-wheel" viewBox="0 0 360 360" role="img" aria-label="拖到格式上松手转换">
          <Backdrop />
          {view.formats.map((format, i) => {
            const sector = (2 * Math.PI) / n;
            const start = i * sector - Math.PI / 2 - Math.PI / n + 0.018;
            const centre = i * sector - Math.PI / 2;
            const [x, y] = [180 + 109 * Math.cos(centre), 180 + 109 * Math.sin(centre)];
            return (
              <g key={format.id} class={i === view.hover ? 'donut-segment donut-hover' : 'donut-segment'}>
                {n === 1 ? (
                  <circle cx="180" cy="180" r="109" stroke-width="90" class="donut-band" />
                ) : (
                  <path d={segmentPath(start, sector - 0.036)} class="donut-band" />
                )}
                <text x={x} y={y} class="donut-format" text-anchor="middle" dominant-baseline="central">
                  {label(format.name)}
                </text>
              </g>
            );
          })}
          <Centre title={title} filename={view.filename} hint={hint} />
        </svg>
      )}
      <p class="donut-line">{`${view.message} · Esc 取消`}</p>
    </>
  );
}

// Without a compositing manager every pixel of the window's round shape shows, transparent ones black: a
// disc a little larger than the shape lies under the gaps and the band's edges.
function Backdrop() {
  return (
    <>
      <circle cx="180" cy="180" r="160" class="donut-backdrop" />
      <circle cx="180" cy="180" r="154.5" class="donut-rim" />
    </>
  );
}

function Centre({ title, filename, hint }: { title: string; filename: string; hint: string }) {
  return (
    <g class="donut-centre">
      <circle cx="180" cy="180" r="60" class="donut-disc" />
      <text x="180" y="160" class="donut-title" text-anchor="middle">
        {label(title)}
      </text>
      <text x="180" y="184" class="donut-file" text-anchor="middle">
        {filename.length > 12 ? `${filename.slice(0, 11)}…` : filename}
      </text>
      <text x="180" y="206" class="donut-hint" text-anchor="middle">
        {hint}
      </text>
    </g>
  );
}
