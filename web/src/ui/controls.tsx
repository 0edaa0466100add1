// The kit's controls: button, icon button, switch, segmented choice, picture choice, slider and tabs. Pages compose them and
// leave their look to ui.css; a page's own class on a control places it, never restyles it.
import type { ComponentChildren } from 'preact';
import { Icon } from './icon';
import './ui.css';

export function Button({
  children,
  onClick,
  disabled,
  tone = 'normal',
  title,
}: {
  children: ComponentChildren;
  onClick: () => void;
  disabled?: boolean;
  tone?: 'normal' | 'primary' | 'quiet';
  title?: string;
}) {
  return (
    <button type="button" class={`ui-button ui-button-${tone}`} onClick={onClick} disabled={disabled} title={title}>
      {children}
    </button>
  );
}

export function Switch({
  checked,
  onChange,
  label,
  disabled,
}: {
  checked: boolean;
  onChange: (checked: boolean) => void;
  label: string;
  disabled?: boolean;
}) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      class="ui-switch"
      disabled={disabled}
      onClick={() => onChange(!checked)}
    >
      <span class="ui-switch-thumb" />
    </button>
  );
}

export function Segmented<T extends string>({
  value,
  options,
  onChange,
  label,
  disabled = false,
}: {
  value: T;
  // A disabled option says why in its title.
  options: ReadonlyArray<{ value: T; label: string; disabled?: boolean; title?: string }>;
  onChange: (value: T) => void;
  label: string;
  // The whole choice, while what it shows is not known yet.
  disabled?: boolean;
}) {
  return (
    <div class="ui-segmented" role="radiogroup" aria-label={label}>
      {options.map((option) => (
        <button
          key={option.value}
          type="button"
          role="radio"
          aria-checked={option.value === value}
          class="ui-segment"
          disabled={disabled || option.disabled}
          title={option.title}
          onClick={() => option.value !== value && onChange(option.value)}
        >
          {option.label}
        </button>
      ))}
    </div>
  );
}

// A choice between a few pictured options (the pet's figures): each option a card with its picture above
// its name, one of them checked.
export function PictureChoice<T extends string>({
  value,
  options,
  onChange,
  label,
  disabled = false,
}: {
  value: T;
  options: ReadonlyArray<{ value: T; label: string; picture: ComponentChildren }>;
  onChange: (value: T) => void;
  label: string;
  disabled?: boolean;
}) {
  return (
    <div class="ui-picture-choice" role="radiogroup" aria-label={label}>
      {options.map((option) => (
        <button
          key={option.value}
          type="button"
          role="radio"
          aria-checked={option.value === value}
          aria-label={option.label}
          class="ui-picture-option"
          data-value={option.value}
          disabled={disabled}
          onClick={() => option.value !== value && onChange(option.value)}
        >
          <span class="ui-picture" aria-hidden="true">
            {option.picture}
          </span>
          <span class="ui-picture-label">{option.label}</span>
        </button>
      ))}
    </div>
  );
}

export function Slider({
  value,
  min,
  max,
  step,
  onInput,
  onCommit,
  label,
  unit = '',
  disabled = false,
}: {
  value: number;
  min: number;
  max: number;
  step: number;
  onInput: (value: number) => void;
  onCommit: (value: number) => void;
  label: string;
  unit?: string;
  disabled?: boolean;
}) {
  return (
    <span class="ui-slider">
      <input
        type="range"
        min={min}
        max={max}
        step={step}
        value={value}
        aria-label={label}
        disabled={disabled}
        onInput={(event) => onInput(Number((event.currentTarget as HTMLInputElement).value))}
        onChange={(event) => onCommit(Number((event.currentTarget as HTMLInputElement).value))}
      />
      <output>
        {value}
        {unit}
      </output>
    </span>
  );
}

// A square button that shows one outline icon; its label is the accessible name and, unless it has a
// tooltip of its own, the tooltip.
export function IconButton({
  label,
  tooltip,
  onClick,
  tone = 'normal',
  pressed,
  disabled = false,
  children,
}: {
  label: string;
  // Words that tell one row's action from the same action of the other rows ("删除 周会"); a screen
  // reader speaks them after the name.
  tooltip?: string;
  onClick: () => void;
  // "danger" turns red under the pointer: a close control.
  tone?: 'normal' | 'danger';
  // A toggle's state (a chosen tool); absent for a plain action.
  pressed?: boolean;
  disabled?: boolean;
  // The icon's paths, on a 20 x 20 grid.
  children: ComponentChildren;
}) {
  return (
    <button
      type="button"
      class={`ui-icon-button ui-icon-button-${tone}`}
      title={tooltip ?? label}
      aria-label={label}
      aria-pressed={pressed === undefined ? undefined : pressed ? 'true' : 'false'}
      disabled={disabled}
      onClick={onClick}
    >
      <svg viewBox="0 0 20 20" width="16" height="16" aria-hidden="true">
        {children}
      </svg>
    </button>
  );
}

export interface TabItem<T extends string> {
  value: T;
  label: string;
  // One outline path on a 20 x 20 grid.
  icon: string;
  // Something new waits on that page (a dot on the tab).
  dot?: boolean;
}

// A strip of icon tabs, one selected. The strip's own class lays the tabs out (a row, a grid).
export function Tabs<T extends string>({
  items,
  value,
  onChange,
  label,
  class: className = '',
}: {
  items: ReadonlyArray<TabItem<T>>;
  value: T;
  onChange: (value: T) => void;
  label: string;
  class?: string;
}) {
  return (
    <nav class={`ui-tabs ${className}`} role="tablist" aria-label={label}>
      {items.map((item) => (
        <button
          key={item.value}
          type="button"
          role="tab"
          class="ui-tab"
          title={item.label}
          aria-selected={item.value === value}
          onClick={() => onChange(item.value)}
        >
          <Icon path={item.icon} />
          <span class="ui-tab-label">{item.label}</span>
          {item.dot && <span class="ui-tab-dot" aria-label="有新消息" />}
        </button>
      ))}
    </nav>
  );
}
