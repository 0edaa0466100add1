// The kit's list: rows that open something, with the row's actions at its end. A page's own class on a row
// names it for the page; the look is the kit's.
import type { ComponentChildren, JSX } from 'preact';
import './ui.css';

export function List({ children }: { children: ComponentChildren }) {
  return <ul class="ui-list">{children}</ul>;
}

export function ListRow({
  current = false,
  class: className = '',
  actions,
  drag,
  children,
}: {
  current?: boolean;
  class?: string;
  actions?: ComponentChildren;
  // A page's drag handlers, for rows the user puts in an order of their own.
  drag?: JSX.HTMLAttributes<HTMLLIElement>;
  // The row's main part: a ListRowButton, or what replaces it for a moment (an editor).
  children: ComponentChildren;
}) {
  return (
    <li class={`ui-list-row${current ? ' ui-list-row-current' : ''} ${className}`} {...drag}>
      {children}
      {actions && <span class="ui-list-row-actions">{actions}</span>}
    </li>
  );
}

export function ListRowButton({
  title,
  detail,
  onClick,
  titleClass,
}: {
  title: string;
  detail?: string;
  onClick: () => void;
  // A page's name for the title, for the page to find it by.
  titleClass?: string;
}) {
  return (
    <button type="button" class="ui-list-row-open" onClick={onClick}>
      <span class={titleClass ? `ui-list-row-title ${titleClass}` : 'ui-list-row-title'}>{title}</span>
      {detail !== undefined && <span class="ui-list-row-detail">{detail}</span>}
    </button>
  );
}
