// The settings page's row: a title with an optional hint on the left, its control on the right.
import type { ComponentChildren } from 'preact';

export function Row({ title, hint, children }: { title: string; hint?: string; children: ComponentChildren }) {
  return (
    <div class="settings-row">
      <div class="settings-row-text">
        <span class="settings-row-title">{title}</span>
        {/* A paragraph, which a screen reader reads as the row's words (a span inside the row is read as
            nothing of its own). */}
        {hint && <p class="settings-row-hint">{hint}</p>}
      </div>
      <div class="settings-row-control">{children}</div>
    </div>
  );
}
