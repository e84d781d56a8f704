// The plugins dialog's steps: turning on with the trust question, and what follows an install.
import { Plugins } from '../../lib/api';
import { ask } from '../../lib/confirm';
import { toast } from '../../lib/toast';
import { synchronise, type PluginRecord } from './host';

export const trustNote =
  'A plugin runs inside Tarnwick, with the same access as the app: it can read your clusters, and ask to change them. Turn on only plugins from people you trust.';

export function originPhrase(origin?: string): string {
  if (!origin) return '';
  if (origin.startsWith('registry:')) return 'from the plugin registry';
  if (origin.startsWith('file:')) return 'from a file';
  return 'from an address';
}

export interface CatalogPlugin {
  id: string;
  name: string;
  description?: string;
  author?: string;
  homepage?: string;
  license?: string;
  keywords?: string[];
  features?: string[];
  icon?: string;
  version: string;
  latest: string;
  engine: string;
  size: number;
  published: string;
  hasReadme: boolean;
  installed?: string;
}

export interface PluginUpdate {
  id: string;
  current: string;
  latest: string;
}

/** Turns a plugin on, asking first unless it is in development; whether it was turned on. */
export async function turnOn(p: PluginRecord): Promise<boolean> {
  if (p.source !== 'dev') {
    const phrase = originPhrase(p.origin);
    const a = await ask({
      title: `Turn on ${p.name}?`,
      message: `${trustNote}\n\nInstalled${phrase ? ` ${phrase}` : ''}.`,
      confirmLabel: 'Turn on',
    });
    if (!a.ok) return false;
  }
  await Plugins.setEnabled(p.id, true);
  await synchronise();
  return true;
}

/** The steps after an install from a file or an address. */
export async function afterInstall(p: PluginRecord | null | undefined): Promise<void> {
  if (!p) return;
  await synchronise();
  if (p.error) {
    toast.error(`Installed ${p.name}, which cannot run`, p.error);
    return;
  }
  if (p.enabled) {
    toast.ok(`Updated ${p.name} to ${p.version}`);
    return;
  }
  let on = false;
  try {
    on = await turnOn(p);
  } catch (e) {
    toast.error(`Could not turn on ${p.name}`, e);
    return;
  }
  if (on) toast.ok(`${p.name} ${p.version} is on`);
  else toast.info(`Installed ${p.name}, turned off`, 'Turn it on in Plugins when you want it.');
}

/** Installs a registry version; a first install asks once and turns the plugin on. */
export async function installFromRegistry(
  entry: { id: string; name: string; author?: string },
  version: string,
  update: boolean,
): Promise<boolean> {
  if (!update) {
    const a = await ask({
      title: `Install ${entry.name} ${version}?`,
      message: `${entry.author ? `By ${entry.author}, from` : 'From'} Tarnwick's plugin registry.\n\n${trustNote}`,
      confirmLabel: 'Install and turn on',
    });
    if (!a.ok) return false;
  }
  try {
    const p: PluginRecord = await Plugins.installFromRegistry(entry.id, version);
    if (p?.error) {
      await synchronise();
      toast.error(`Installed ${p.name}, which cannot run`, p.error);
      return true;
    }
    if (!update) await Plugins.setEnabled(entry.id, true);
    await synchronise();
    if (update) toast.ok(`Updated ${entry.name} to ${version}`);
    else toast.ok(`${entry.name} ${version} is installed and on`);
    return true;
  } catch (e) {
    toast.error(`Could not install ${entry.name}`, e);
    return false;
  }
}

/** "From address…": the address and an optional checksum, from white-space separated parts. */
export function addressAnswer(text: string): { address: string; checksum: string } | null {
  const parts = text.trim().split(/\s+/).filter(Boolean);
  if (parts.length === 0) return null;
  return { address: parts[0], checksum: parts[1] ?? '' };
}

/** "Needs Tarnwick 0.9.0" from an engine range such as ">= 0.9.0". */
export const needsText = (engine: string) => `Needs Tarnwick ${engine.replace(/^>=\s*/, '')}`;

export const sizeText = (bytes: number) => `${Math.max(1, Math.round((bytes || 0) / 1024))} KB`;
