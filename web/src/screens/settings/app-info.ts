import { useEffect, useState } from 'react';
import { invoke } from '@/bridge/bridge';
import type { AppInfo } from '@/bridge/commands';
import { useEvent } from '@/bridge/use-event';

/** `app_info` once per mount; null until it answers or when it fails. */
export function useAppInfo(): AppInfo | null {
  const [info, setInfo] = useState<AppInfo | null>(null);
  useEffect(() => {
    let gone = false;
    invoke('app_info').then((answer) => !gone && setInfo(answer), () => undefined);
    return () => {
      gone = true;
    };
  }, []);
  return info;
}

/** Whether this desktop can take screenshots (`screenshot_status`, kept up to date); true until it answers. */
export function useScreenshotsOffered(): boolean {
  const [offered, setOffered] = useState(true);
  useEffect(() => {
    let gone = false;
    invoke('screenshot_status').then((s) => !gone && setOffered(s.offered !== false), () => undefined);
    return () => {
      gone = true;
    };
  }, []);
  useEvent('brunq://screenshots', (s) => setOffered(s?.offered !== false));
  return offered;
}

/** The text of a command's failure: a plain text as it is, else an error object's message, else `fallback`. */
export function errorText(error: unknown, fallback: string): string {
  if (typeof error === 'string' && error !== '') return error;
  if (typeof error === 'object' && error !== null && typeof (error as { message?: unknown }).message === 'string'
    && (error as { message: string }).message !== '') {
    return (error as { message: string }).message;
  }
  return fallback;
}
