// The few assertions the browser tests need, with messages that show both values.

import { isDeepStrictEqual } from "node:util";

export function expect(actual) {
  return {
    toBe(expected, message) {
      if (!Object.is(actual, expected)) {
        throw new Error(message ?? `expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
      }
    },
    toEqual(expected) {
      if (!isDeepStrictEqual(actual, expected)) {
        throw new Error(`expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
      }
    },
    toContain(part) {
      if (!String(actual).includes(part)) throw new Error(`expected ${JSON.stringify(actual)} to contain ${JSON.stringify(part)}`);
    },
    toMatch(re) {
      if (!re.test(String(actual))) throw new Error(`expected ${JSON.stringify(actual)} to match ${re}`);
    },
  };
}

/** Polls `read` until it returns a value `ok` accepts, or fails after `ms`. */
export async function until(read, ok, ms = 5000, what = "condition") {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    last = await read();
    if (ok(last)) return last;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}; last value ${JSON.stringify(last)}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}
