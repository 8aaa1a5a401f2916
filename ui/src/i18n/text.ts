// Small text helpers shared by the translator and the formatter.

/** Replaces each "{name}" with its value; unknown placeholders stay as they are. */
export function fill(template: string, params: Record<string, string | number>): string {
  return template.replace(/\{(\w+)\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(params, name) ? String(params[name]) : whole,
  );
}

const DAY_ONLY = /^(\d{4})-(\d{2})-(\d{2})$/;

/** A calendar day ("2026-03-01") at local midnight, or an RFC 3339 time; null when invalid. */
export function parseDate(text: unknown): Date | null {
  if (typeof text !== "string" || text === "") return null;
  const day = DAY_ONLY.exec(text);
  const d = day
    ? new Date(Number(day[1]), Number(day[2]) - 1, Number(day[3]))
    : new Date(text);
  if (day && (d.getMonth() !== Number(day[2]) - 1 || d.getDate() !== Number(day[3]))) return null;
  return Number.isNaN(d.getTime()) ? null : d;
}


const ISOLATE_OPEN = /[\u2066\u2067\u2068]/;
const PDI = "\u2069";

/**
 * The text with its directional isolates paired: a closing mark without an opening one is
 * dropped and every opening mark left open is closed at the end, so nothing inside can close
 * an isolate that the page put around it.
 */
export function balanceIsolates(text: string): string {
  if (!/[\u2066-\u2069]/.test(text)) return text;
  let depth = 0;
  let out = "";
  for (const ch of text) {
    if (ISOLATE_OPEN.test(ch)) depth++;
    else if (ch === PDI) {
      if (depth === 0) continue;
      depth--;
    }
    out += ch;
  }
  return out + PDI.repeat(depth);
}

/**
 * A text that does not come from the page (a catalog title, a version, what the user typed) set
 * apart for one of the page's own sentences or labels: its direction marks then stop at its end
 * and cannot turn the page's words around ("Paper Comets" with a right-to-left override must not
 * make "is ready to play." read backwards).
 */
export function isolate(text: string): string {
  return text === "" ? text : `\u2068${balanceIsolates(text)}${PDI}`;
}
