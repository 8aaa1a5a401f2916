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

