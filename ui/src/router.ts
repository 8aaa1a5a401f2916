// The hash router: one route per screen, written in the address after "#".
//
// API:
//   parseRoute(hash): Route            "#/games?cat=x&sort=recent&q=y" -> {name:"games", ...}
//   formatRoute(route): string          the inverse, always starting with "#/"
//   navigate(route, replace?)           push (or replace) a history entry; no-op on the same hash
//   goBack(fallback = home)             history back, or replace with the fallback
//   useRoute(): RouterState             {route, hash, kind} for React, re-rendering on change
//   getRouterState(), subscribeRoute(listener)
//   DEFAULT_GAMES_ROUTE, isGameId(id)
//
// The router state changes only when the formatted hash changes, so subscribers never see a
// change that leaves the screen as it is.

import { useSyncExternalStore } from "react";
import { SORTS, type Sort } from "./domain/catalogView";

export { SORTS, type Sort };

export type Route =
  | { name: "home" }
  | { name: "games"; category: string | null; sort: Sort; query: string }
  | { name: "game"; id: string }
  | { name: "library" }
  | { name: "downloads" }
  | { name: "settings" };

export type ChangeKind = "push" | "replace" | "pop";

export interface RouterState {
  route: Route;
  hash: string;
  kind: ChangeKind;
}

export const HOME_ROUTE: Route = { name: "home" };
export const DEFAULT_GAMES_ROUTE: Route = { name: "games", category: null, sort: "featured", query: "" };

const GAME_ID = /^[a-z0-9](?:[a-z0-9-]{0,46}[a-z0-9])?$/;

export function isGameId(id: string): boolean {
  return GAME_ID.test(id);
}

function isSort(v: string | null): v is Sort {
  return v !== null && (SORTS as readonly string[]).includes(v);
}

function safeDecode(text: string): string {
  try {
    return decodeURIComponent(text);
  } catch {
    return "";
  }
}

export function parseRoute(hash: string): Route {
  const text = hash.startsWith("#") ? hash.slice(1) : hash;
  const cut = text.indexOf("?");
  const path = cut < 0 ? text : text.slice(0, cut);
  const search = cut < 0 ? "" : text.slice(cut + 1);
  const segments = path.split("/").filter((s) => s !== "");
  if (segments.length === 0) return HOME_ROUTE;
  switch (segments[0]) {
    case "games": {
      let params: URLSearchParams;
      try {
        params = new URLSearchParams(search);
      } catch {
        params = new URLSearchParams();
      }
      const sort = params.get("sort");
      return {
        name: "games",
        category: params.get("cat") || null,
        sort: isSort(sort) ? sort : "featured",
        query: params.get("q") ?? "",
      };
    }
    case "library":
    case "downloads":
    case "settings":
      return { name: segments[0] };
    case "game": {
      const id = safeDecode(segments[1] ?? "");
      return isGameId(id) ? { name: "game", id } : HOME_ROUTE;
    }
    default:
      return HOME_ROUTE;
  }
}

export function formatRoute(route: Route): string {
  switch (route.name) {
    case "home":
      return "#/";
    case "games": {
      const params = new URLSearchParams();
      // An empty category counts as none: "#/games?cat=" and "#/games" are the same screen.
      if (route.category !== null && route.category !== "") params.set("cat", route.category);
      if (route.sort !== "featured") params.set("sort", route.sort);
      if (route.query !== "") params.set("q", route.query);
      const qs = params.toString();
      return qs === "" ? "#/games" : `#/games?${qs}`;
    }
    case "game":
      return `#/game/${encodeURIComponent(route.id)}`;
    default:
      return `#/${route.name}`;
  }
}

/** The route's identity for screen re-creation: its name, or "game:" and the id. */
export function routeKey(route: Route): string {
  return route.name === "game" ? `game:${route.id}` : route.name;
}

// ---- state ----

type Listener = () => void;
const listeners = new Set<Listener>();

function readState(kind: ChangeKind): RouterState {
  const raw = typeof window === "undefined" ? "" : window.location.hash;
  const route = parseRoute(raw === "" ? "#/" : raw);
  return { route, hash: formatRoute(route), kind };
}

let state: RouterState = readState("push");

function update(kind: ChangeKind): void {
  const next = readState(kind);
  if (next.hash === state.hash) return;
  state = next;
  for (const l of [...listeners]) l();
}

if (typeof window !== "undefined") {
  window.addEventListener("popstate", () => update("pop"));
  window.addEventListener("hashchange", () => update("pop"));
}

export function getRouterState(): RouterState {
  return state;
}

export function subscribeRoute(listener: Listener): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

export function navigate(route: Route, replace = false): void {
  const hash = formatRoute(route);
  if (hash === state.hash) return;
  const url = `${window.location.pathname}${window.location.search}${hash}`;
  if (replace) window.history.replaceState(null, "", url);
  else window.history.pushState(null, "", url);
  update(replace ? "replace" : "push");
}

export function goBack(fallback: Route = HOME_ROUTE): void {
  if (window.history.length > 1) window.history.back();
  else navigate(fallback, true);
}

export function useRoute(): RouterState {
  return useSyncExternalStore(subscribeRoute, getRouterState, getRouterState);
}
