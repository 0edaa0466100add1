// The kit's progress bar: the bar fills with value / max; without a max it runs as a moving band.
import './ui.css';

export function ProgressBar({ value, max, label }: { value: number; max?: number; label: string }) {
  const ratio = max && max > 0 ? Math.min(1, Math.max(0, value / max)) : null;
  return (
    <div
      class={`ui-progress${ratio === null ? ' ui-progress-unknown' : ''}`}
      role="progressbar"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={max}
      aria-valuenow={ratio === null ? undefined : value}
    >
      <span class="ui-progress-fill" style={ratio === null ? undefined : { width: `${ratio * 100}%` }} />
    </div>
  );
}
