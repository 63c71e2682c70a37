import { useCallback, useRef, useState } from 'react';

/**
 * One save at a time: a run asked for while one is under way (a second click, a key that hits Save) is dropped,
 * not queued, so a change is sent once. `saving` is true from the start of a run to its end.
 */
export function useOneSave(): { saving: boolean; run: (save: () => Promise<void>) => Promise<void> } {
  const busy = useRef(false);
  const [saving, setSaving] = useState(false);
  const run = useCallback(async (save: () => Promise<void>) => {
    if (busy.current) return;
    busy.current = true;
    setSaving(true);
    try {
      await save();
    } finally {
      busy.current = false;
      setSaving(false);
    }
  }, []);
  return { saving, run };
}
