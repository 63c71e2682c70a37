import type { AnchorHTMLAttributes, MouseEvent } from 'react';
import { navigate, type Target, type TargetParts } from './router';

type Props = Omit<AnchorHTMLAttributes<HTMLAnchorElement>, 'href'> & { href: Target; replace?: boolean };

function hrefText(target: Target): string {
  if (typeof target === 'string') return target;
  const parts = target as TargetParts;
  const query = typeof parts.query === 'string' ? parts.query : '';
  return parts.pathname + (query && !query.startsWith('?') ? `?${query}` : query) + (parts.hash ?? '');
}

/**
 * A link inside the window: its click becomes `navigate` (the host lets no
 * anchor load a page by itself), unless a handler cancelled it.
 */
export function AppLink({ href, replace = false, onClick, ...props }: Props) {
  const click = (event: MouseEvent<HTMLAnchorElement>) => {
    onClick?.(event);
    if (event.defaultPrevented || event.button !== 0) return;
    event.preventDefault();
    navigate(href, replace);
  };
  return <a href={hrefText(href)} onClick={click} {...props} />;
}
