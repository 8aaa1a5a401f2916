import { describe, expect, it } from "vitest";
import { PersistentMap } from "../../src/store/persistentMap";

function contents<K, V>(m: ReadonlyMap<K, V>) {
  return { size: m.size, entries: [...m], keys: [...m.keys()], values: [...m.values()] };
}

describe("PersistentMap", () => {
  it("reads as a Map built by the same calls, through compactions, and never changes an older map", () => {
    // A fixed pseudo-random run: sets of new and known keys, deletes of present and missing
    // ones, re-adds after deletes, well past the compaction point.
    let seed = 7;
    const next = (n: number) => {
      seed = (Math.imul(seed, 1103515245) + 12345) & 0x7fffffff;
      return seed % n;
    };
    const reference = new Map<string, number>([["a", 0], ["b", 1], ["c", 2]]);
    let map = PersistentMap.from(reference);
    for (let step = 0; step < 600; step++) {
      const key = `k${next(40)}`;
      const older = map;
      const olderContents = contents(older);
      if (next(3) === 0) {
        reference.delete(key);
        map = map.delete(key);
      } else {
        reference.set(key, step);
        map = map.set(key, step);
      }
      expect(contents(map), `step ${step}`).toEqual(contents(reference));
      expect(map.get(key)).toBe(reference.get(key));
      expect(map.has(key)).toBe(reference.has(key));
      expect(contents(older)).toEqual(olderContents);
    }
  });

  it("gives back the same map when deleting a missing key, and fresh pairs to each reader", () => {
    const map = PersistentMap.from([["a", 1]]);
    expect(map.delete("z")).toBe(map);
    const [pair] = [...map.entries()];
    pair![1] = 99;
    expect(map.get("a")).toBe(1);
    expect([...map]).toEqual([["a", 1]]);
    const seen: [string, number][] = [];
    map.set("b", 2).forEach((v, k) => seen.push([k, v]));
    expect(seen).toEqual([["a", 1], ["b", 2]]);
  });
});
