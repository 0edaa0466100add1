// The kit's text fields: a field with its label beside or above it, a bare field named by an accessible
// label only, and a text area. All take the same look from ui.css.
import type { Ref, RefCallback } from 'preact';
import { useCallback, useLayoutEffect, useRef } from 'preact/hooks';
import './ui.css';

// A field that leaves the page while it has the focus (a rename's field closed by Enter or Escape) gives
// the focus up first: with a screen reader reading the page, WebKitGTK ends the web process every window
// shares when the focused text field is taken out of the document. The field's own ref, joined with the
// page's.
function useFieldRef<T extends HTMLElement>(outer?: Ref<T>): RefCallback<T> {
  const own = useRef<T | null>(null);
  // A component's cleanups run before its elements are taken out.
  useLayoutEffect(
    () => () => {
      if (own.current && own.current === document.activeElement) own.current.blur();
    },
    [],
  );
  return useCallback(
    (element: T | null) => {
      own.current = element;
      if (typeof outer === 'function') outer(element);
      else if (outer) outer.current = element;
    },
    [outer],
  );
}

type InputType = 'text' | 'password' | 'search' | 'url';

interface InputProps {
  value: string;
  onInput: (value: string) => void;
  type?: InputType;
  placeholder?: string;
  disabled?: boolean;
  maxLength?: number;
  autocomplete?: string;
  onKeyDown?: (event: KeyboardEvent) => void;
  inputRef?: Ref<HTMLInputElement>;
  // The value was refused: the field is marked until the user changes it.
  invalid?: boolean;
}

// A field without a visible label, e.g. a search box: `label` names it for the keyboard and screen readers.
export function TextInput({ label, class: className, ...props }: InputProps & { label: string; class?: string }) {
  return (
    <input
      class={className ? `ui-input ${className}` : 'ui-input'}
      type={props.type ?? 'text'}
      aria-label={label}
      value={props.value}
      placeholder={props.placeholder}
      disabled={props.disabled}
      maxLength={props.maxLength}
      autocomplete={props.autocomplete}
      aria-invalid={props.invalid ? 'true' : undefined}
      ref={useFieldRef(props.inputRef)}
      onKeyDown={props.onKeyDown}
      onInput={(event) => props.onInput((event.currentTarget as HTMLInputElement).value)}
    />
  );
}

// A labelled field: "beside" puts the label in a column left of the field, "above" over it.
export function TextField({ label, layout = 'beside', ...props }: InputProps & { label: string; layout?: 'beside' | 'above' }) {
  return (
    <label class={`ui-field ui-field-${layout}`}>
      <span>{label}</span>
      <TextInput label={label} {...props} />
    </label>
  );
}

export function TextArea({
  label,
  value,
  onInput,
  rows = 3,
  placeholder,
  onKeyDown,
  inputRef,
}: {
  label: string;
  value: string;
  onInput: (value: string) => void;
  rows?: number;
  placeholder?: string;
  onKeyDown?: (event: KeyboardEvent) => void;
  inputRef?: Ref<HTMLTextAreaElement>;
}) {
  return (
    <textarea
      ref={useFieldRef(inputRef)}
      class="ui-input ui-textarea"
      rows={rows}
      placeholder={placeholder}
      aria-label={label}
      value={value}
      onInput={(event) => onInput((event.currentTarget as HTMLTextAreaElement).value)}
      onKeyDown={onKeyDown}
    />
  );
}
