// The first pieces of the component kit: button, switch, segmented choice and slider. Pages compose them and
// leave their look to ui.css.
import type { ComponentChildren } from 'preact';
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
}: {
  value: T;
  options: ReadonlyArray<{ value: T; label: string }>;
  onChange: (value: T) => void;
  label: string;
}) {
  return (
    <div class="ui-segmented" role="radiogroup" aria-label={label}>
      {options.map((option) => (
        <button
          type="button"
          role="radio"
          aria-checked={option.value === value}
          class="ui-segment"
          onClick={() => option.value !== value && onChange(option.value)}
        >
          {option.label}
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
}: {
  value: number;
  min: number;
  max: number;
  step: number;
  onInput: (value: number) => void;
  onCommit: (value: number) => void;
  label: string;
  unit?: string;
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
