// The "more actions" menu: a button that opens a list of actions, driven by the keyboard as a
// menu (arrows wrap, Home and End, Tab leaves) and closed by outside dismissal.

import { useEffect, useId, useRef, useState, type KeyboardEvent } from "react";
import { IconButton } from "./IconButton";
import { Icon, type IconName } from "./Icon";
import { useOutsideDismiss } from "./useOutsideDismiss";

export interface MenuItem {
  id: string;
  label: string;
  icon: IconName;
  danger?: boolean;
  disabled?: boolean;
  onSelect: () => void;
}

export function MenuButton({ label, items }: { label: string; items: MenuItem[] }) {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLUListElement>(null);
  const listId = useId();

  useOutsideDismiss(open, root, (reason) => {
    setOpen(false);
    if (reason === "escape") button.current?.focus();
  });

  const enabled = () => Array.from(list.current?.querySelectorAll<HTMLButtonElement>(".menu__item:not(:disabled)") ?? []);

  useEffect(() => {
    if (open) enabled()[0]?.focus();
  }, [open]);

  const onListKey = (e: KeyboardEvent<HTMLUListElement>) => {
    const items = enabled();
    const i = items.indexOf(document.activeElement as HTMLButtonElement);
    let to: number | null;
    switch (e.key) {
      case "ArrowDown":
        to = items.length ? (i + 1) % items.length : null;
        break;
      case "ArrowUp":
        to = items.length ? (i - 1 + items.length) % items.length : null;
        break;
      case "Home":
        to = 0;
        break;
      case "End":
        to = items.length - 1;
        break;
      case "Tab":
        setOpen(false);
        return;
      default:
        return;
    }
    e.preventDefault();
    if (to !== null && items[to]) items[to].focus();
  };

  return (
    <div className="menu" ref={root}>
      <IconButton
        ref={button}
        className="icon-btn--lg"
        icon="more"
        label={label}
        aria-haspopup="menu"
        aria-expanded={open}
        aria-controls={listId}
        onClick={() => setOpen((o) => !o)}
        onKeyDown={(e) => {
          if (e.key === "ArrowDown" && !open) {
            e.preventDefault();
            setOpen(true);
          }
        }}
      />
      {open ? (
        <ul className="menu__list" role="menu" id={listId} aria-label={label} ref={list} onKeyDown={onListKey}>
          {items.map((item) => (
            <li key={item.id} role="none">
              <button
                type="button"
                role="menuitem"
                tabIndex={-1}
                className={item.danger ? "menu__item menu__item--danger" : "menu__item"}
                disabled={item.disabled}
                data-item={item.id}
                onClick={() => {
                  setOpen(false);
                  button.current?.focus();
                  item.onSelect();
                }}
              >
                <Icon name={item.icon} />
                <span>{item.label}</span>
              </button>
            </li>
          ))}
        </ul>
      ) : null}
    </div>
  );
}
