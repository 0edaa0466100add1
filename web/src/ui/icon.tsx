// The kit's outline icon: one path on a 20 x 20 grid, drawn in the current text colour.
import './ui.css';

export function Icon({ path, size = 20 }: { path: string; size?: number }) {
  return (
    <svg class="ui-icon" viewBox="0 0 20 20" width={size} height={size} aria-hidden="true">
      <path d={path} />
    </svg>
  );
}
