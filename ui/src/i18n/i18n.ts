// Languages, message tables and the translator.
//
// API:
//   listLanguages(): {code, name}[]              French first, then by own name
//   getTable(code): Messages                     merged table (French for an unknown code)
//   resolveSystemLanguage(locale): Lang
//   resolveLanguage(setting, locale): Lang
//   localize(text, lang): {text, lang}           a catalog LocalizedText in `lang`, else French
//   localizeTrimmed(text, lang)                  the same, or null for a blank text
//   getTranslator(lang, locale): Translator      {lang, t, fmt, loc}, cached
//   fill(template, params)                       "{x}" placeholders -> values (plain text)
//   isolate(text)                                an outside text set apart for a sentence
//   mergeMessages(base, other)
//   parseDate(text): Date | null
//
// Texts are plain strings: the screens put them in the page as text, never as markup.

import fr, { type Messages } from "../locales/fr";
import en from "../locales/en";
import type { LocalizedText } from "../ipc/types";
import { createFormatter, type Formatter } from "./formatters";
import { balanceIsolates, fill, isolate, parseDate } from "./text";

export { balanceIsolates, fill, isolate, parseDate };

export type Lang = "fr" | "en";
export type { Messages };

type Tree = { [key: string]: unknown };

function isGroup(v: unknown): v is Tree {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

/**
 * The French base with every entry of `other` that is set (not missing, null or ""). Groups are
 * merged recursively; lists and functions are taken whole; keys only `other` has are dropped.
 */
export function mergeMessages<T extends object>(base: T, other: unknown): T {
  const out: Tree = {};
  const src = isGroup(other) ? other : {};
  for (const [key, baseValue] of Object.entries(base)) {
    const value = src[key];
    if (value === undefined || value === null || value === "") {
      out[key] = baseValue;
    } else if (isGroup(baseValue)) {
      out[key] = isGroup(value) ? mergeMessages(baseValue, value) : baseValue;
    } else {
      out[key] = value;
    }
  }
  return out as T;
}

const TABLES: Record<Lang, Messages> = {
  fr,
  en: mergeMessages(fr, en),
};

export function isLang(code: unknown): code is Lang {
  return typeof code === "string" && Object.prototype.hasOwnProperty.call(TABLES, code);
}

export function getTable(code: string): Messages {
  return isLang(code) ? TABLES[code] : TABLES.fr;
}

export function listLanguages(): { code: Lang; name: string }[] {
  const others = (Object.keys(TABLES) as Lang[])
    .filter((c) => c !== "fr")
    .map((code) => ({ code, name: TABLES[code].meta.name }))
    .sort((a, b) => a.name.localeCompare(b.name));
  return [{ code: "fr", name: TABLES.fr.meta.name }, ...others];
}

export function resolveSystemLanguage(locale: unknown): Lang {
  const text = typeof locale === "string" ? locale.trim().toLowerCase() : "";
  const primary = text.split(/[-_]/, 1)[0] ?? "";
  if (isLang(primary)) return primary;
  return isLang("en") ? "en" : "fr";
}

export function resolveLanguage(setting: unknown, locale: unknown): Lang {
  if (setting !== "system" && isLang(setting)) return setting;
  return resolveSystemLanguage(locale);
}

function isText(v: unknown): v is string {
  return typeof v === "string";
}

/** A catalog text in `lang` when it has a non-blank one, else its French text, in French. */
export function localize(text: LocalizedText | null | undefined, lang: string): { text: string; lang: Lang } {
  if (!isGroup(text)) return { text: "", lang: "fr" };
  if (lang !== "fr" && isLang(lang)) {
    const own = (text as unknown as Tree)[lang];
    if (isText(own) && own.trim() !== "") return { text: own, lang };
  }
  const french = (text as unknown as Tree).fr;
  return { text: isText(french) ? french : "", lang: "fr" };
}

/** `localize`, trimmed; null when the text is blank. */
export function localizeTrimmed(
  text: LocalizedText | null | undefined,
  lang: string,
): { text: string; lang: Lang } | null {
  const r = localize(text, lang);
  const trimmed = r.text.trim();
  return trimmed === "" ? null : { text: trimmed, lang: r.lang };
}

export interface Translator {
  lang: Lang;
  t: Messages;
  fmt: Formatter;
  loc: (text: LocalizedText | null | undefined) => string;
}

const translators = new Map<string, Translator>();

export function getTranslator(lang: string, systemLocale: string): Translator {
  const key = `${lang}|${systemLocale}`;
  const cached = translators.get(key);
  if (cached) return cached;
  const inUse: Lang = isLang(lang) ? lang : "fr";
  const t = TABLES[inUse];
  const tr: Translator = {
    lang: inUse,
    t,
    fmt: createFormatter(inUse, t, systemLocale),
    loc: (text) => localize(text, inUse).text,
  };
  translators.set(key, tr);
  return tr;
}
