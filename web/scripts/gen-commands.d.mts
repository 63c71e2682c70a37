// Types of gen-commands.mjs for the contract test.

/** brunq-headless's answer to {"control":"dump","what":"commands"}. */
export interface Dump {
  commands: { name: string; kind: string; state: boolean; args: { key: string; type: string }[] }[];
  not_built: string[];
  events: { name: string; payload: string }[];
}

export const GENERATED_PATH: string;
export const REGENERATE: string;
export function headlessDump(program: string): Promise<Dump>;
export function render(dump: Dump): string;
