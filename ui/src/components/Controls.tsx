// Form controls of the settings and the games toolbar.

import { Icon } from "./Icon";

export interface SwitchSettingProps {
  id: string;
  label: string;
  hint?: string;
  on: boolean;
  disabled?: boolean;
  onChange: (value: boolean) => void;
}

export function SwitchSetting({ id, label, hint, on, disabled, onChange }: SwitchSettingProps) {
  const labelId = `${id}-label`;
  const hintId = `${id}-hint`;
  return (
    <div className="setting">
      <div className="setting__text">
        <span className="setting__label" id={labelId}>
          {label}
        </span>
        {hint ? (
          <span className="setting__hint" id={hintId}>
            {hint}
          </span>
        ) : null}
      </div>
      <button
        type="button"
        role="switch"
        id={id}
        className="switch"
        aria-checked={on}
        aria-labelledby={labelId}
        aria-describedby={hint ? hintId : undefined}
        disabled={disabled}
        onClick={() => onChange(!on)}
      >
        <span className="switch__thumb" />
      </button>
    </div>
  );
}

export interface SelectOption {
  value: string;
  label: string;
  lang?: string;
}

export interface SelectFieldProps {
  id: string;
  value: string;
  options: SelectOption[];
  onChange: (value: string) => void;
  className?: string;
  describedBy?: string;
}

export function SelectField({ id, value, options, onChange, className, describedBy }: SelectFieldProps) {
  return (
    <span className={className ? `select ${className}` : "select"}>
      <select id={id} value={value} aria-describedby={describedBy} onChange={(e) => onChange(e.target.value)}>
        {options.map((o) => (
          <option key={o.value} value={o.value} lang={o.lang}>
            {o.label}
          </option>
        ))}
      </select>
      <Icon name="chevronDown" className="select__chevron" />
    </span>
  );
}
