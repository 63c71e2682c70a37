import { useEffect, useState } from 'react';
import { invoke } from '@/bridge/bridge';
import type { AppInfo } from '@/bridge/commands';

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

/** The text of a command's failure: a plain text as it is, else an error object's message, else `fallback`. */
export function errorText(error: unknown, fallback: string): string {
  if (typeof error === 'string' && error !== '') return error;
  if (typeof error === 'object' && error !== null && typeof (error as { message?: unknown }).message === 'string'
    && (error as { message: string }).message !== '') {
    return (error as { message: string }).message;
  }
  return fallback;
}
