import { DEFAULT_GAMES_ROUTE, type Route } from "../router";

export function gameRoute(id: string): Route {
  return { name: "game", id };
}

export function categoryRoute(slug: string): Route {
  return { ...DEFAULT_GAMES_ROUTE, category: slug } as Route;
}
