// The translator of the UI language in effect; screens re-render when the language changes.

import { getTranslator, type Translator } from "../i18n/i18n";
import { useStoreSelector } from "../store/uiStore";

export function useI18n(): Translator {
  const lang = useStoreSelector((s) => s.lang);
  const locale = useStoreSelector((s) => s.systemLocale);
  return getTranslator(lang, locale);
}

/** The `lang` attribute for a text in `textLang`: only when it differs from the UI language. */
export function langMark(textLang: string, uiLang: string): string | undefined {
  return textLang === uiLang ? undefined : textLang;
}
