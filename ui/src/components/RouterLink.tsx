// A link to a route: a real address (so it can be opened, copied and focused like any link),
// with the click taken over by the router unless another handler has already prevented it.

import type { AnchorHTMLAttributes, MouseEvent, Ref } from "react";
import { formatRoute, navigate, type Route } from "../router";

export interface RouterLinkProps extends Omit<AnchorHTMLAttributes<HTMLAnchorElement>, "href"> {
  to: Route;
  replace?: boolean;
  ref?: Ref<HTMLAnchorElement>;
}

export function RouterLink({ to, replace, onClick, ref, ...rest }: RouterLinkProps) {
  const handle = (e: MouseEvent<HTMLAnchorElement>) => {
    onClick?.(e);
    if (e.defaultPrevented) return;
    // Let the browser handle clicks that ask for something else than following the link here.
    if (e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) {
      e.preventDefault();
      return;
    }
    e.preventDefault();
    navigate(to, replace);
  };
  return <a ref={ref} href={formatRoute(to)} onClick={handle} {...rest} />;
}
