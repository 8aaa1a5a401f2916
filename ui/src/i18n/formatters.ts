// Numbers, sizes, speeds, durations and dates in the UI language, through the web view's Intl.
//
// Formatter API: locale, number(v, maxFraction?), percent(fraction), bytes(n, fixed?),
// speed(bps), duration(seconds), date(text), time(text), dateTime(text, now?),
// relativeDay(text, now?). Every operation accepts any value and never throws: a missing or
// unparsable input gives 0 or the empty text.

import type { Messages } from "../locales/fr";
import { fill, parseDate } from "./text";

export interface Formatter {
  locale: string;
  number(value: number, maxFractionDigits?: number): string;
  percent(fraction: number): string;
  bytes(n: number, fixed?: boolean): string;
  speed(bytesPerSecond: number): string;
  duration(seconds: number): string;
  date(text: string | null | undefined): string;
  time(text: string | null | undefined): string;
  dateTime(text: string | null | undefined, now?: Date): string;
  relativeDay(text: string | null | undefined, now?: Date): string;
}

const NBSP = "\u00a0";
const DAY_MS = 86_400_000;

const primary = (tag: string) => tag.split("-")[0]!.toLowerCase();

/**
 * The tag in canonical form when the web view can format numbers for its language, else null.
 * The format's own resolved locale tells: an unknown language falls back to another one.
 * (Intl's supportedLocalesOf answers the same but costs a tenth of a second on its first call,
 * on the way to the first screen.)
 */
function canonical(tag: string): string | null {
  try {
    const c = Intl.getCanonicalLocales(tag)[0];
    if (!c) return null;
    const resolved = new Intl.NumberFormat(c).resolvedOptions().locale;
    return primary(resolved) === primary(c) ? c : null;
  } catch {
    return null;
  }
}

/**
 * The locale for numbers and dates: the system locale when it speaks the UI language (a French
 * interface on a Canadian French system writes numbers the Canadian way), else the table's tag.
 */
export function numberLocale(lang: string, table: Messages, systemLocale: string): string {
  const candidates = [
    typeof systemLocale === "string" ? systemLocale.trim().replace(/_/g, "-") : "",
    table.meta.intl,
    lang,
  ];
  for (const tag of candidates) {
    if (!tag) continue;
    const c = canonical(tag);
    if (c && primary(c) === lang) return c;
  }
  return table.meta.intl || lang;
}

function finite(v: unknown): number {
  return typeof v === "number" && Number.isFinite(v) ? v : 0;
}

function localMidnight(d: Date): number {
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

/** Whole days from `date` to `now`, by local calendar days (DST-safe through rounding). */
export function dayDifference(date: Date, now: Date): number {
  return Math.round((localMidnight(now) - localMidnight(date)) / DAY_MS);
}

/** A value made on first use. */
function lazy<T>(make: () => T): () => T {
  let made: { value: T } | null = null;
  return () => (made ??= { value: make() }).value;
}

export function createFormatter(lang: string, table: Messages, systemLocale: string): Formatter {
  // Nothing here touches Intl before the first formatting: the web view's first Intl object
  // costs tens of milliseconds, and the first screen often formats nothing at all.
  const localeOf = lazy(() => numberLocale(lang, table, systemLocale));
  const f = table.format;

  const numberFormats = new Map<string, Intl.NumberFormat>();
  const numberFormat = (min: number, max: number) => {
    const key = `${min}-${max}`;
    let nf = numberFormats.get(key);
    if (!nf) {
      nf = new Intl.NumberFormat(localeOf(), { minimumFractionDigits: min, maximumFractionDigits: max });
      numberFormats.set(key, nf);
    }
    return nf;
  };
  const percentFormat = lazy(() => new Intl.NumberFormat(localeOf(), { style: "percent", maximumFractionDigits: 0 }));
  const longDate = lazy(() => new Intl.DateTimeFormat(localeOf(), { day: "numeric", month: "long", year: "numeric" }));
  const shortDate = lazy(() => new Intl.DateTimeFormat(localeOf(), { day: "numeric", month: "short", year: "numeric" }));
  const clock = lazy(() => new Intl.DateTimeFormat(localeOf(), { hour: "2-digit", minute: "2-digit" }));
  const relative = lazy(() => new Intl.RelativeTimeFormat(localeOf(), { numeric: "auto" }));

  const number = (value: number, maxFractionDigits = 0) =>
    numberFormat(0, Math.max(0, Math.min(20, Math.floor(maxFractionDigits)))).format(finite(value));

  const bytesDigits = (unit: number, v: number) => {
    if (unit === 1) return 0;
    if (unit === 2) return v < 100 ? 1 : 0;
    return v < 10 ? 2 : 1;
  };

  const bytes = (n: number, fixed = false) => {
    const units = f.bytes;
    const v0 = finite(n) > 0 ? finite(n) : 0;
    if (v0 < 1024) {
      const r = Math.round(v0);
      // 1023.6 rounds to 1024 bytes: still written in bytes, as the value was below 1 KB.
      return `${numberFormat(0, 0).format(r)}${NBSP}${r === 1 ? f.oneByte : units[0]}`;
    }
    let v = v0;
    let u = 0;
    while (v >= 1024 && u < units.length - 1) {
      v /= 1024;
      u++;
    }
    let digits = bytesDigits(u, v);
    const rounded = (x: number, d: number) => Math.round(x * 10 ** d) / 10 ** d;
    if (rounded(v, digits) >= 1024 && u < units.length - 1) {
      v /= 1024;
      u++;
      digits = bytesDigits(u, v);
    }
    const text = numberFormat(fixed ? digits : 0, digits).format(v);
    return `${text}${NBSP}${units[u]}`;
  };

  const duration = (seconds: number) => {
    const n = Math.max(0, Math.round(finite(seconds)));
    if (n < 5) return f.fewSeconds;
    if (n < 60) return fill(f.seconds, { s: n });
    if (n < 600) {
      const m = Math.floor(n / 60);
      const s = n % 60;
      return s === 0 ? fill(f.minutes, { m }) : fill(f.minutesSeconds, { m, ss: String(s).padStart(2, "0") });
    }
    if (n < 3600) return fill(f.minutes, { m: Math.min(59, Math.round(n / 60)) });
    if (n < 86400) {
      let h = Math.floor(n / 3600);
      let m = Math.round((n % 3600) / 60);
      if (m === 60) {
        h += 1;
        m = 0;
      }
      return fill(f.hoursMinutes, { h, mm: String(m).padStart(2, "0") });
    }
    let d = Math.floor(n / 86400);
    let h = Math.round((n % 86400) / 3600);
    if (h === 24) {
      d += 1;
      h = 0;
    }
    return f.daysHours(d, h);
  };

  const time = (text: string | null | undefined) => {
    const d = parseDate(text);
    return d ? clock().format(d) : "";
  };

  return {
    get locale() {
      return localeOf();
    },
    number,
    percent: (fraction) => {
      const v = finite(fraction);
      return percentFormat().format(Math.min(1, Math.max(0, v)));
    },
    bytes,
    speed: (bps) => fill(f.perSecond, { size: bytes(bps, true) }),
    duration,
    date: (text) => {
      const d = parseDate(text);
      return d ? longDate().format(d) : "";
    },
    time,
    dateTime: (text, now = new Date()) => {
      const d = parseDate(text);
      if (!d) return "";
      const diff = dayDifference(d, now);
      const at = clock().format(d);
      if (diff === 0) return fill(f.todayAt, { time: at });
      if (diff === 1) return fill(f.yesterdayAt, { time: at });
      return fill(f.dateTime, { date: shortDate().format(d), time: at });
    },
    relativeDay: (text, now = new Date()) => {
      const d = parseDate(text);
      if (!d) return "";
      const diff = dayDifference(d, now);
      if (diff < 0 || diff > 30) return fill(f.onDate, { date: longDate().format(d) });
      return relative().format(-diff, "day");
    },
  };
}
