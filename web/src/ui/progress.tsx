// The kit's progress bar: a known share when the native side reports one, otherwise a moving band.
import './ui.css';

export function ProgressBar({ label, value, max }: { label: string; value?: number; max?: number }) {
  const known = value !== undefined && max !== undefined && max > 0;
  const share = known ? Math.min(1, Math.max(0, value / max)) : 0;
  return (
    <div
      class={`ui-progress${known ? '' : ' ui-progress-unknown'}`}
      role="progressbar"
      aria-label={label}
      aria-valuemin={known ? 0 : undefined}
      aria-valuemax={known ? max : undefined}
      aria-valuenow={known ? value : undefined}
    >
      <span class="ui-progress-fill" style={known ? { width: `${share * 100}%` } : undefined} />
    </div>
  );
}
