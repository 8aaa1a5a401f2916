// Stands before the catalog screens until a catalog exists: skeleton while loading, then the
// content, or the empty-catalog or first-run state with a retry.

import type { ReactNode } from "react";
import { useStoreSelector } from "../store/uiStore";
import { EmptyState } from "./EmptyState";
import { Icon } from "./Icon";
import { useI18n } from "./useI18n";
import { retryCatalog } from "./retry";

export function CatalogGate({ skeleton, children }: { skeleton: ReactNode; children: ReactNode }) {
  const { t } = useI18n();
  const phase = useStoreSelector((s) => s.phase);
  const catalog = useStoreSelector((s) => s.catalog);
  const online = useStoreSelector((s) => s.net.online);
  const timedOut = useStoreSelector((s) => s.catalogTimedOut);
  const syncing = useStoreSelector((s) => s.syncing);
  const retry = () => void retryCatalog(t);
  const spin = syncing ? "spin" : undefined;

  if (phase === "loading") return <>{skeleton}</>;
  if (catalog) {
    if (Array.isArray(catalog.games) && catalog.games.length > 0) return <>{children}</>;
    return (
      <div className="page-pad">
        <EmptyState
          title={t.catalog.emptyTitle}
          hint={t.catalog.emptyHint}
          actions={
            <button type="button" className="btn btn--ghost" disabled={syncing} onClick={retry}>
              <Icon name="refresh" className={spin} />
              <span>{t.catalog.refresh}</span>
            </button>
          }
        />
      </div>
    );
  }
  if (online && !timedOut) return <>{skeleton}</>;
  return (
    <div className="page-pad">
      <EmptyState
        icon="offline"
        title={t.catalog.firstRunTitle}
        hint={t.catalog.firstRunHint}
        actions={
          <button type="button" className="btn btn--primary" disabled={syncing} onClick={retry}>
            <Icon name="refresh" className={spin} />
            <span>{syncing ? t.net.retrying : t.net.retry}</span>
          </button>
        }
      />
    </div>
  );
}
