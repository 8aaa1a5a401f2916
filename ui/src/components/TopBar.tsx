// The top bar: logo, main navigation with the activity pill, offline chip and search. It wraps
// onto more rows rather than push a control out of the window, and stays pinned while it is short.

import { useEffect, useRef, useState, type CSSProperties, type KeyboardEvent } from "react";
import logoUrl from "../assets/quelmoria-logo-fond-sombre-600.webp";
import { shownProgress, taskProgress } from "../domain/domain";
import { fill } from "../i18n/i18n";
import { DEFAULT_GAMES_ROUTE, HOME_ROUTE, navigate, useRoute, type Route } from "../router";
import { shallowEqual, useStoreSelector, type UiState } from "../store/uiStore";
import { notableViews } from "../store/viewIndex";
import { IconButton } from "./IconButton";
import { Icon } from "./Icon";
import { RouterLink } from "./RouterLink";
import { useI18n } from "./useI18n";
import { useOutsideDismiss } from "./useOutsideDismiss";
import { retryCatalog } from "./retry";
import { usePinnedBar } from "./usePinnedBar";

export function TopBar() {
  const { t } = useI18n();
  const { route } = useRoute();
  const bar = useRef<HTMLElement>(null);
  const pinned = usePinnedBar(bar);
  const links: { name: Route["name"]; to: Route; text: string }[] = [
    { name: "home", to: HOME_ROUTE, text: t.nav.home },
    { name: "games", to: DEFAULT_GAMES_ROUTE, text: t.nav.games },
    { name: "library", to: { name: "library" }, text: t.nav.library },
    { name: "downloads", to: { name: "downloads" }, text: t.nav.downloads },
    { name: "settings", to: { name: "settings" }, text: t.nav.settings },
  ];
  return (
    <header ref={bar} className={pinned ? "topbar" : "topbar topbar--unpinned"}>
      <div className="topbar__inner">
        <RouterLink to={HOME_ROUTE} className="topbar__logo">
          <img src={logoUrl} width={600} height={126} alt={t.app.name} draggable={false} />
        </RouterLink>
        <nav className="topnav" aria-label={t.nav.label}>
          <ul className="topnav__list">
            {links.map((l) => {
              return (
                <li key={l.name}>
                  <RouterLink
                    to={l.to}
                    className="topnav__link"
                    aria-current={route.name === l.name ? "page" : undefined}
                  >
                    {l.text}
                    {l.name === "downloads" ? <ActivityPill /> : null}
                  </RouterLink>
                </li>
              );
            })}
          </ul>
        </nav>
        <div className="topbar__end">
          <OfflineIndicator />
          <SearchBox />
        </div>
      </div>
    </header>
  );
}

interface Activity {
  running: boolean;
  fraction: number;
  waiting: number;
}

function selectActivity(s: UiState): Activity {
  let running = false;
  let fraction = 0;
  let waiting = 0;
  for (const v of notableViews(s.views)) {
    const phase = v.task?.phase;
    if (phase === "downloading" || phase === "verifying" || phase === "installing") {
      if (!running) {
        running = true;
        fraction = shownProgress(taskProgress(v.task));
      }
    } else if (phase === "queued" || phase === "paused") {
      waiting++;
    }
  }
  return { running, fraction, waiting };
}

export function ActivityPill() {
  const { t, fmt } = useI18n();
  const a = useStoreSelector(selectActivity, shallowEqual);
  // The pill lies over the link's top corner rather than beside its text: its arrival moves no
  // link, and no room is kept for it while nothing runs.
  if (!a.running && a.waiting === 0) return null;
  const text = a.running ? fmt.percent(a.fraction) : String(a.waiting);
  const spoken = a.running ? fill(t.downloads.activity, { p: fmt.percent(a.fraction) }) : t.downloads.activityQueued(a.waiting);
  return (
    <>
      <span
        className={a.running ? "nav-pill nav-pill--active" : "nav-pill"}
        aria-hidden="true"
        style={{ "--p": String(a.running ? a.fraction : 0) } as CSSProperties}
      >
        {text}
      </span>
      <span className="sr-only">{`, ${spoken}`}</span>
    </>
  );
}

function isTextTarget(el: Element | null): boolean {
  if (!el) return false;
  if (el instanceof HTMLElement && el.isContentEditable) return true;
  if (el instanceof HTMLTextAreaElement || el instanceof HTMLSelectElement) return true;
  if (el instanceof HTMLInputElement) {
    return !["button", "checkbox", "radio", "submit", "reset", "range", "color", "file", "image"].includes(el.type);
  }
  return false;
}

export function SearchBox() {
  const { t } = useI18n();
  const { route } = useRoute();
  const routeQuery = route.name === "games" ? route.query : "";
  const [text, setText] = useState(routeQuery);
  const input = useRef<HTMLInputElement>(null);

  // The field follows the route's query whenever it changes (back, forward, "show all"); set
  // during the render that sees the new query, so no frame shows the old text.
  const [followedQuery, setFollowedQuery] = useState(routeQuery);
  if (followedQuery !== routeQuery) {
    setFollowedQuery(routeQuery);
    setText(routeQuery);
  }

  useEffect(() => {
    const onKey = (e: globalThis.KeyboardEvent) => {
      const k = e.key.toLowerCase();
      const combo = k === "k" && (e.ctrlKey || e.metaKey) && !e.altKey;
      const slash = e.key === "/" && !e.ctrlKey && !e.metaKey && !e.altKey && !isTextTarget(document.activeElement);
      if (!combo && !slash) return;
      if (document.querySelector("dialog[open]")) return;
      e.preventDefault();
      input.current?.focus();
      input.current?.select();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, []);

  const change = (value: string) => {
    setText(value);
    if (route.name === "games") navigate({ ...route, query: value }, true);
    else if (value.trim() !== "") navigate({ ...DEFAULT_GAMES_ROUTE, query: value } as Route);
  };

  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Escape") {
      e.preventDefault();
      if (text !== "") change("");
      else input.current?.blur();
    } else if (e.key === "Enter") {
      if (route.name !== "games") {
        e.preventDefault();
        navigate({ ...DEFAULT_GAMES_ROUTE, query: text } as Route);
      }
    } else if (e.key === "ArrowDown") {
      const results = document.querySelector("[data-results]");
      const first = results?.querySelector<HTMLElement>("[data-nav-item]");
      if (first) {
        e.preventDefault();
        first.focus();
      }
    }
  };

  return (
    <div role="search" className={text !== "" ? "search has-value" : "search"}>
      <Icon name="search" />
      <input
        ref={input}
        className="search__input"
        type="search"
        value={text}
        placeholder={t.search.placeholder}
        aria-label={t.search.label}
        aria-keyshortcuts="Control+K /"
        autoComplete="off"
        spellCheck={false}
        onChange={(e) => change(e.target.value)}
        onKeyDown={onKeyDown}
      />
      {text !== "" ? (
        <button
          type="button"
          className="search__clear"
          aria-label={t.search.clear}
          onClick={() => {
            change("");
            input.current?.focus();
          }}
        >
          <Icon name="close" />
        </button>
      ) : (
        <kbd className="search__kbd" aria-hidden="true">
          {t.search.shortcut}
        </kbd>
      )}
    </div>
  );
}

export function OfflineIndicator() {
  const { t, fmt } = useI18n();
  const net = useStoreSelector((s) => s.net);
  const syncing = useStoreSelector((s) => s.syncing);
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const chip = useRef<HTMLButtonElement>(null);
  useOutsideDismiss(open, root, (reason) => {
    setOpen(false);
    if (reason === "escape") chip.current?.focus();
  });
  // Back online: the panel closes, so it does not reappear open at the next loss.
  if (net.online && open) setOpen(false);
  if (net.online) return null;
  const when = net.last_sync_at ? fmt.dateTime(net.last_sync_at) : "";
  const lastSync = when !== "" ? fill(t.net.lastSync, { when }) : t.net.neverSynced;
  const retryLabel = syncing ? t.net.retrying : t.net.retry;
  const retry = () => void retryCatalog(t);
  return (
    <div className="offline" ref={root}>
      <button
        ref={chip}
        type="button"
        className="offline__chip"
        title={lastSync}
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
      >
        <Icon name="offline" />
        <span className="offline__label">{t.net.offline}</span>
      </button>
      <IconButton
        className="icon-btn--sm offline__retry"
        icon="refresh"
        iconClassName={syncing ? "spin" : undefined}
        label={retryLabel}
        disabled={syncing}
        onClick={retry}
      />
      {open ? (
        <div className="popover" role="dialog" aria-label={t.net.offline}>
          <p className="popover__title">{t.net.offline}</p>
          <p className="popover__text">{t.net.offlineDetails}</p>
          <p className="popover__meta">{lastSync}</p>
          <button type="button" className="btn btn--ghost btn--sm" disabled={syncing} onClick={retry}>
            <Icon name="refresh" className={syncing ? "spin" : undefined} />
            <span>{retryLabel}</span>
          </button>
        </div>
      ) : null}
    </div>
  );
}
