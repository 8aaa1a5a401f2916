// The question whether to forget a game whose uninstall found its library missing (its drive
// gone). The answer of the uninstall may come after the person left the game's page: the
// question is drawn by the page's frame, over whatever screen they are on.

import { useEffect } from "react";
import { fill, isolate } from "../i18n/i18n";
import { useStoreSelector } from "../store/uiStore";
import { ConfirmDialog } from "./Dialogs";
import { mainActionOf } from "./GameActionButton";
import { gameTitle, useGameView, useTitleSource } from "./gameSelectors";
import { closeForgetQuestion, forgetGame } from "./ops";
import { useI18n } from "./useI18n";

export function ForgetQuestion() {
  const id = useStoreSelector((s) => s.forgetQuestions[0] ?? null);
  return id === null ? null : <Question key={id} id={id} />;
}

function Question({ id }: { id: string }) {
  const { t, lang } = useI18n();
  const view = useGameView(id);
  const title = gameTitle(useTitleSource(id), id, lang);
  // A game that left the library meanwhile (forgotten or uninstalled by another way) has
  // nothing left to forget.
  const stillInstalled = view.installed !== null;
  useEffect(() => {
    if (!stillInstalled) closeForgetQuestion(id);
  }, [id, stillInstalled]);
  return (
    <ConfirmDialog
      open={stillInstalled}
      title={fill(t.game.forgetTitle, { title: isolate(title.text) })}
      body={<p>{t.game.forgetBody}</p>}
      confirmLabel={t.game.forgetConfirm}
      tone="danger"
      fallbackFocus={() => mainActionOf(id)}
      onCancel={() => closeForgetQuestion(id)}
      onConfirm={() => {
        closeForgetQuestion(id);
        void forgetGame(id);
      }}
    />
  );
}
