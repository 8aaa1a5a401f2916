import logoUrl from "../assets/quelmoria-logo-fond-sombre-600.webp";
import { Icon } from "./Icon";
import { useI18n } from "./useI18n";
import { startApp } from "./ops";

export function FatalScreen() {
  const { t } = useI18n();
  return (
    <main className="fatal" id="main" tabIndex={-1}>
      <img className="fatal__logo" src={logoUrl} width={600} height={126} alt={t.app.name} draggable={false} />
      <h1 className="fatal__title">{t.fatal.title}</h1>
      <p className="fatal__hint">{t.fatal.hint}</p>
      <button type="button" className="btn btn--primary btn--lg" onClick={() => void startApp()}>
        <Icon name="refresh" />
        <span>{t.fatal.retry}</span>
      </button>
    </main>
  );
}
