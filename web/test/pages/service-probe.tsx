import { useRef, useState } from 'react';
import { Button, Input, TextArea } from '@/foundation/ui';
import { useT } from '@/i18n';
import { request, RequestFailure } from '@/service';

const METHODS = ['GET', 'POST', 'PUT', 'PATCH', 'DELETE'] as const;

/** Sends one service request through the request layer and shows its outcome (the preview's service part). */
export function ServiceProbe() {
  const t = useT();
  const [method, setMethod] = useState<string>('GET');
  const [path, setPath] = useState('/state');
  const [body, setBody] = useState('');
  const [expected, setExpected] = useState('');
  const [outcome, setOutcome] = useState('');
  // What the fields hold now: a click may come before the render that follows the last keystroke, when the
  // handlers of the previous render would still send the old values.
  const fields = useRef({ method, path, body, expected });
  const change = (name: keyof typeof fields.current, set: (value: string) => void, value: string) => {
    fields.current[name] = value;
    set(value);
  };

  const settle = (promise: Promise<unknown>) => {
    setOutcome('…');
    promise.then(
      (answer) => setOutcome(JSON.stringify(answer)),
      (e: unknown) => setOutcome(e instanceof RequestFailure ? `${e.code} ${e.message}` : String(e)),
    );
  };

  const send = () => {
    const now = fields.current;
    const statuses = now.expected.split(',').map((s) => Number(s.trim())).filter((n) => n > 0);
    settle(request({ method: now.method, path: now.path, body: now.body, expected: statuses }));
  };

  const sendFile = () => {
    const form = new FormData();
    form.append('file', new Blob(['x'], { type: 'text/plain' }), 'note.txt');
    settle(request({ method: 'POST', path: fields.current.path, body: form }));
  };

  return (
    <section className="flex flex-col gap-2" data-testid="service-probe">
      <div className="flex gap-2">
        <select
          aria-label="method"
          className="rounded-md border border-border bg-surface px-2 text-[13px]"
          value={method}
          onChange={(e) => change('method', setMethod, e.target.value)}
        >
          {METHODS.map((m) => <option key={m}>{m}</option>)}
        </select>
        <Input aria-label="path" value={path} onChange={(e) => change('path', setPath, e.target.value)} />
        <Input aria-label="expected" className="w-24" value={expected} onChange={(e) => change('expected', setExpected, e.target.value)} />
      </div>
      <TextArea aria-label="body" value={body} onChange={(e) => change('body', setBody, e.target.value)} />
      <div className="flex gap-2">
        <Button kind="secondary" size="compact" data-testid="service-send" onClick={send}>{t('common.done')}</Button>
        <Button kind="quiet" size="compact" data-testid="service-upload" onClick={sendFile}>{t('common.upload')}</Button>
      </div>
      <output data-testid="service-outcome" className="font-mono text-[12px] break-all">{outcome}</output>
    </section>
  );
}
