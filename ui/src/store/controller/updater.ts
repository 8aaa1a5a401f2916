// The launcher's own update: check and install.

import type { UpdaterStatus } from "../../ipc/types";
import { readUpdater } from "../sanitize";
import type { ControllerContext } from "./context";
import type { CommandRunner } from "./commands";

export interface Updater {
  updaterCommand(cmd: "updater_check" | "updater_install"): Promise<UpdaterStatus | null>;
}

export function createUpdater(ctx: ControllerContext, commands: CommandRunner): Updater {
  const { store, words } = ctx;
  async function updaterCommand(cmd: "updater_check" | "updater_install"): Promise<UpdaterStatus | null> {
    const ticket = words.send();
    const updater = readUpdater(await commands.runGuarded(cmd, {}));
    // A check announces its progress by events before it answers: the reply only repeats a
    // status the events may have moved past.
    if (updater && !words.isStale("updater", ticket)) {
      words.heard("updater", ticket);
      store.setState({ updater });
    }
    return updater;
  }
  return { updaterCommand };
}
