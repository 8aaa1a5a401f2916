import { useStoreSelector } from "../store/uiStore";

/** Whether a command is in flight: "install_game" and a game id, or a global command alone. */
export function usePending(command: string, gameId?: string): boolean {
  const key = `${command}:${gameId ?? ""}`;
  return useStoreSelector((s) => s.pending.has(key));
}
