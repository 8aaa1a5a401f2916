// Which word on a subject is the latest: a command's reply, or what came after it was sent.
//
// The native side answers a command with what it read while the command ran, and reports later
// changes by events. Replies and events travel separately, so a reply can arrive after an
// event that already told something newer (a paused download's reply still says
// "downloading"; the retry's reply says "offline" although the fetch it woke is back online).
// Events are dated by their arrival, replies by the sending of their command: whatever was
// heard about a subject after a command was sent wins over that command's reply, and of two
// replies the one whose command was sent last wins.
//
// API:
//   createLatestWord()  -> LatestWord
//   word.send()                 the date of a command being sent (take it just before sending)
//   word.heard(subject, sent?)  a word on `subject` was taken: an event (no date: now), or
//                               the reply of the command sent at `sent`
//   word.heardAll()             an event spoke of every subject (a whole snapshot)
//   word.isStale(subject, sent) true when a newer word on `subject` than the command sent at
//                               `sent` was already taken

export interface LatestWord {
  send(): number;
  heard(subject: string, sent?: number): void;
  heardAll(): void;
  isStale(subject: string, sent: number): boolean;
}

export function createLatestWord(): LatestWord {
  // One clock for sendings and event arrivals; each subject keeps the date of its latest word.
  let clock = 0;
  let all = 0;
  const last = new Map<string, number>();
  const dateOf = (subject: string) => Math.max(all, last.get(subject) ?? 0);
  return {
    send: () => ++clock,
    heard(subject, sent) {
      last.set(subject, Math.max(dateOf(subject), sent ?? ++clock));
    },
    heardAll() {
      all = ++clock;
      // Every subject is now as new as the snapshot: the older marks tell nothing more.
      last.clear();
    },
    isStale(subject, sent) {
      return dateOf(subject) > sent;
    },
  };
}
