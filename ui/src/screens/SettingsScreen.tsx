// Settings: language, library folder (change and optional move), game options, storage with
// cache clearing, the launcher's own update, logs and about links.

import { useEffect, useState, type CSSProperties, type ReactNode } from "react";
import { installedSummary, libraryChangeBlocked } from "../domain/domain";
import { libraryRootIn, noteLines } from "../domain/screenRules";
import { fill, getTable, listLanguages, resolveSystemLanguage } from "../i18n/i18n";
import type { ChosenFolder, LanguageSetting, LinkTarget } from "../ipc/types";
import { shallowEqual, useStoreSelector, type UiState } from "../store/uiStore";
import { notableViews } from "../store/viewIndex";
import { ConfirmDialog } from "../components/Dialogs";
import { SelectField, SwitchSetting } from "../components/Controls";
import { Icon } from "../components/Icon";
import { Note } from "../components/Note";
import { ProgressBar } from "../components/ProgressBar";
import { ListSkeleton } from "../components/Skeletons";
import { usePending } from "../components/pending";
import { shownUpdateBlock } from "../components/updateBlock";
import { useI18n } from "../components/useI18n";
import { TitledSection } from "../components/TitledSection";
import {
  chooseLibraryDir,
  clearCache,
  loadStorage,
  openLibraryFolder,
  openLink,
  openLogsFolder,
  setLibraryDir,
  updateSettings,
  updaterCheck,
  updaterInstall,
} from "../components/ops";

const NBSP = "\u00a0";

export function SettingsScreen() {
  const { t } = useI18n();
  const settings = useStoreSelector((s) => s.settings);

  // Storage figures change behind the page's back (downloads, the cache): read them each time.
  useEffect(() => {
    void loadStorage();
  }, []);

  if (!settings) return <ListSkeleton items={4} />;
  return (
    <div className="page-pad settings">
      <h1 className="page-title">{t.settings.title}</h1>
      <LanguageSection />
      <LibrarySection />
      <GamesSection />
      <StorageSection />
      <UpdaterSection />
      <LogsSection />
      <AboutSection />
    </div>
  );
}

function Section({ name, title, children }: { name: string; title: string; children: ReactNode }) {
  return (
    <TitledSection className="settings-section" id={`settings-${name}`} title={title}>
      {children}
    </TitledSection>
  );
}

function LanguageSection() {
  const { t } = useI18n();
  const language = useStoreSelector((s) => s.settings?.language ?? "system");
  const locale = useStoreSelector((s) => s.systemLocale);
  const systemName = getTable(resolveSystemLanguage(locale)).meta.name;
  const options = [
    { value: "system", label: fill(t.settings.language.system, { name: systemName }) },
    ...listLanguages().map((l) => ({ value: l.code, label: l.name, lang: l.code })),
  ];
  return (
    <Section name="language" title={t.settings.language.title}>
      <div className="setting">
        <div className="setting__text">
          <label className="setting__label" htmlFor="settings-lang">
            {t.settings.language.label}
          </label>
          <span className="setting__hint" id="settings-lang-hint">
            {t.settings.language.hint}
          </span>
        </div>
        <SelectField
          id="settings-lang"
          value={String(language)}
          options={options}
          describedBy="settings-lang-hint"
          onChange={(v) => void updateSettings({ language: v as LanguageSetting })}
        />
      </div>
    </Section>
  );
}

function selectInstalled(s: UiState) {
  const views = notableViews(s.views);
  const sum = installedSummary(views);
  return { count: sum.count, bytes: sum.bytes, blocked: libraryChangeBlocked(views) };
}

function LibrarySection() {
  const { t, fmt } = useI18n();
  const settings = useStoreSelector((s) => s.settings)!;
  const free = useStoreSelector((s) => s.storage?.free_bytes ?? null);
  const move = useStoreSelector((s) => s.libraryMove);
  const installed = useStoreSelector(selectInstalled, shallowEqual);
  const [picking, setPicking] = useState(false);
  const [chosen, setChosen] = useState<ChosenFolder | null>(null);
  const [moveGames, setMoveGames] = useState(true);

  const change = async () => {
    setPicking(true);
    let folder: ChosenFolder | null;
    try {
      folder = await chooseLibraryDir();
    } finally {
      setPicking(false);
    }
    if (folder) {
      setMoveGames(true);
      setChosen(folder);
    }
  };

  const hasGames = installed.count > 0;
  const notEnoughSpace = !!chosen && moveGames && hasGames && chosen.free_bytes < installed.bytes;
  const isDefault = settings.library_dir === settings.default_library_dir;

  return (
    <Section name="library" title={t.settings.library.title}>
      <div className="setting setting--stack">
        <div className="setting__text">
          <span className="setting__label" id="library-label">
            {t.settings.library.label}
          </span>
          <span className="setting__hint">{t.settings.library.hint}</span>
        </div>
        <div className="path" aria-labelledby="library-label" role="group">
          <Icon name="folder" />
          <span className="path__text">{settings.library_dir}</span>
          {isDefault ? <span className="tag tag--muted">{t.settings.library.isDefault}</span> : null}
        </div>
        <div className="setting__row">
          <span className="setting__hint">
            {free === null ? NBSP : fill(t.settings.library.free, { size: fmt.bytes(free) })}
          </span>
          <div className="setting__actions">
            <button
              type="button"
              className="btn btn--ghost btn--sm"
              data-action="change-library"
              disabled={picking || move !== null}
              onClick={() => void change()}
            >
              {t.settings.library.change}
            </button>
            <button type="button" className="btn btn--ghost btn--sm" onClick={() => void openLibraryFolder()}>
              <Icon name="folder" />
              <span>{t.settings.library.open}</span>
            </button>
          </div>
        </div>
        {move ? (
          <div className="move-progress" role="status">
            <span className="move-progress__label">{t.settings.library.moving}</span>
            <ProgressBar value={move.total > 0 ? move.done / move.total : null} label={t.settings.library.moving} />
            <span className="setting__hint">
              {move.total > 0 ? t.settings.library.movingProgress(move.done, move.total) + t.common.separator : ""}
              {t.settings.library.movingHint}
            </span>
          </div>
        ) : null}
      </div>
      <ConfirmDialog
        open={chosen !== null}
        title={t.settings.library.confirmTitle}
        confirmLabel={t.settings.library.confirm}
        tone="primary"
        confirmDisabled={installed.blocked || notEnoughSpace}
        onCancel={() => setChosen(null)}
        onConfirm={() => {
          const target = chosen;
          setChosen(null);
          if (target) void setLibraryDir(target.path, moveGames && hasGames);
        }}
        body={
          chosen ? (
            <>
              <dl className="paths">
                <div>
                  <dt>{t.settings.library.confirmFrom}</dt>
                  <dd>{settings.library_dir}</dd>
                </div>
                <div>
                  <dt>{t.settings.library.confirmTo}</dt>
                  <dd>
                    {libraryRootIn(chosen.path)}
                    <span className="paths__free">
                      {fill(t.settings.library.free, { size: fmt.bytes(chosen.free_bytes) })}
                    </span>
                  </dd>
                </div>
              </dl>
              {hasGames ? (
                <label className="checkbox">
                  <input type="checkbox" checked={moveGames} onChange={(e) => setMoveGames(e.target.checked)} />
                  <span className="checkbox__label">{t.settings.library.moveGames}</span>
                  <span className="checkbox__hint">
                    {t.settings.library.moveGamesHint(installed.count, fmt.bytes(installed.bytes))}
                  </span>
                </label>
              ) : null}
              {notEnoughSpace ? (
                <Note tone="danger" icon="alert">
                  {t.settings.library.notEnoughSpace}
                </Note>
              ) : null}
              {installed.blocked ? (
                <Note tone="warning" icon="alert">
                  {t.settings.library.blocked}
                </Note>
              ) : null}
            </>
          ) : null
        }
      />
    </Section>
  );
}

function GamesSection() {
  const { t } = useI18n();
  const auto = useStoreSelector((s) => s.settings?.auto_update_games === true);
  const minimize = useStoreSelector((s) => s.settings?.minimize_on_launch === true);
  return (
    <Section name="games" title={t.settings.games.title}>
      <SwitchSetting
        id="settings-auto-update"
        label={t.settings.games.autoUpdate}
        hint={t.settings.games.autoUpdateHint}
        on={auto}
        onChange={(v) => void updateSettings({ auto_update_games: v })}
      />
      <SwitchSetting
        id="settings-minimize"
        label={t.settings.games.minimize}
        hint={t.settings.games.minimizeHint}
        on={minimize}
        onChange={(v) => void updateSettings({ minimize_on_launch: v })}
      />
    </Section>
  );
}

const PARTS = ["games", "downloads", "cache"] as const;

function StorageSection() {
  const { t, fmt } = useI18n();
  const storage = useStoreSelector((s) => s.storage);
  const clearing = usePending("clear_cache");
  const value = (n: unknown) => (typeof n === "number" && Number.isFinite(n) && n > 0 ? n : 0);
  const parts = storage
    ? PARTS.map((p) => ({ part: p, bytes: value(storage[`${p}_bytes` as const]) }))
    : [];
  const sum = parts.reduce((a, p) => a + p.bytes, 0);
  return (
    <Section name="storage" title={t.settings.storage.title}>
      {!storage ? (
        <span className="skeleton skeleton--line" aria-hidden="true" />
      ) : (
        <>
          <div className="storage-bar" role="img" aria-label={t.settings.storage.barLabel}>
            {sum > 0
              ? parts
                  .filter((p) => p.bytes > 0)
                  .map((p) => (
                    <span
                      key={p.part}
                      className={`storage-bar__${p.part}`}
                      style={{ "--w": String(p.bytes / sum) } as CSSProperties}
                    />
                  ))
              : null}
          </div>
          <ul className="legend">
            {parts.map((p) => (
              <li key={p.part}>
                <span className={`legend__swatch legend__swatch--${p.part}`} aria-hidden="true" />
                <span>{t.settings.storage[p.part]}</span>
                <span className="legend__value">{fmt.bytes(p.bytes)}</span>
              </li>
            ))}
            <li>
              <span className="legend__swatch legend__swatch--free" aria-hidden="true" />
              <span>{t.settings.storage.free}</span>
              <span className="legend__value">{fmt.bytes(value(storage.free_bytes))}</span>
            </li>
          </ul>
        </>
      )}
      <button
        type="button"
        className="btn btn--ghost btn--sm"
        data-action="clear-cache"
        disabled={clearing}
        onClick={() => void clearCache()}
      >
        <Icon name="trash" />
        <span>{t.settings.storage.clearCache}</span>
      </button>
    </Section>
  );
}

function UpdaterSection() {
  const { t, fmt } = useI18n();
  const status = useStoreSelector((s) => s.updater);
  const block = useStoreSelector(shownUpdateBlock);
  const appVersion = useStoreSelector((s) => s.appVersion);
  const checking = usePending("updater_check");
  const installing = usePending("updater_install");
  const current = status?.current_version || appVersion;
  const state = status?.state;
  const version = typeof status?.version === "string" ? status.version : "";
  const progress = typeof status?.progress === "number" && Number.isFinite(status.progress) ? status.progress : null;
  let text: string | null = null;
  switch (state) {
    case "checking":
      text = t.settings.updater.checking;
      break;
    case "downloading":
      text =
        progress === null
          ? fill(t.settings.updater.downloadingUnknown, { v: version })
          : fill(t.settings.updater.downloading, { v: version, p: fmt.percent(progress) });
      break;
    case "ready":
      text = fill(t.settings.updater.ready, { v: version });
      break;
    case "installing":
      text = t.settings.updater.installing;
      break;
    case "error":
      text = t.settings.updater.error;
      break;
    case "idle":
      text = t.settings.updater.idle;
      break;
  }
  const notes = (state === "downloading" || state === "ready") && status?.notes ? noteLines(status.notes) : [];
  const busy = state === "checking" || state === "downloading" || state === "installing";
  return (
    <Section name="updater" title={t.settings.updater.title}>
      {current ? <p className="setting__hint">{fill(t.settings.updater.current, { v: current })}</p> : null}
      {text !== null ? (
        <p className="updater-status" role="status">
          {text}
        </p>
      ) : null}
      {state === "downloading" ? <ProgressBar value={progress} label={t.settings.updater.progressLabel} /> : null}
      {notes.length > 0 ? (
        <div className="updater-notes">
          <span className="updater-notes__label">{t.settings.updater.notes}</span>
          <ul className="notes">
            {notes.map((line, i) => (
              <li key={i}>{line}</li>
            ))}
          </ul>
        </div>
      ) : null}
      {block === "tasks_active" ? (
        <Note tone="warning" icon="alert">
          {t.settings.updater.blockedTasks}
        </Note>
      ) : block === "game_running" ? (
        <Note tone="warning" icon="alert">
          {t.settings.updater.blockedGame}
        </Note>
      ) : null}
      <div className="setting__actions">
        {state === "ready" ? (
          <button type="button" className="btn btn--primary" disabled={installing} onClick={() => void updaterInstall()}>
            {t.settings.updater.restart}
          </button>
        ) : (
          <button
            type="button"
            className="btn btn--ghost btn--sm"
            disabled={checking || busy}
            onClick={() => void updaterCheck()}
          >
            <Icon name="refresh" className={state === "checking" ? "spin" : undefined} />
            <span>{t.settings.updater.check}</span>
          </button>
        )}
      </div>
    </Section>
  );
}

function LogsSection() {
  const { t } = useI18n();
  return (
    <Section name="logs" title={t.settings.logs.title}>
      <div className="setting">
        <span className="setting__hint">{t.settings.logs.hint}</span>
        <button type="button" className="btn btn--ghost btn--sm" onClick={() => void openLogsFolder()}>
          <Icon name="folder" />
          <span>{t.settings.logs.open}</span>
        </button>
      </div>
    </Section>
  );
}

function AboutSection() {
  const { t } = useI18n();
  const links: { target: LinkTarget; text: string }[] = [
    { target: "website", text: t.settings.about.website },
    { target: "privacy", text: t.settings.about.privacy },
    { target: "legal", text: t.settings.about.legal },
  ];
  return (
    <Section name="about" title={t.settings.about.title}>
      <ul className="links">
        {links.map((l) => (
          <li key={l.target}>
            <button
              type="button"
              className="link-btn"
              aria-describedby="settings-external"
              onClick={() => void openLink(l.target)}
            >
              <span>{l.text}</span>
              <Icon name="external" />
            </button>
          </li>
        ))}
      </ul>
      <p className="setting__hint" id="settings-external">
        {t.settings.about.externalHint}
      </p>
      <p className="tagline">{t.app.tagline}</p>
    </Section>
  );
}
