// The plugins dialog: installed plugins with their switches, the registry's catalogue, settings.
import { ArrowLeft, FolderOpen, Puzzle, RefreshCw, Settings, Trash2, Unplug } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { Kube, Plugins } from '../../lib/api';
import { ask } from '../../lib/confirm';
import { toast } from '../../lib/toast';
import { Button, IconButton } from '../../ui/Button';
import { Modal } from '../../ui/Modal';
import { Tabs } from '../../ui/Tabs';
import { Badge, EmptyState, ErrorBox, Spinner } from '../../ui/bits';
import { Markdown } from '../markdown/Markdown';
import { PluginView } from './Boundary';
import { useContributions } from './contributions';
import {
  addressAnswer, afterInstall, installFromRegistry, needsText, originPhrase, sizeText, trustNote, turnOn,
  type CatalogPlugin, type PluginUpdate,
} from './flows';
import { synchronise, usePluginList, type PluginRecord } from './host';
import { useSettingsCache } from './pluginApi';
import './plugins.css';

const marketplaceURL = 'https://plugins.tarnwick.dev/';
const openURL = (u: string) => void Promise.resolve().then(() => Kube.openURL(u)).catch(() => {});

type Tab = 'installed' | 'catalog';

export function PluginsDialog({ install, version, onClose }: { install?: string; version?: string; onClose: () => void }) {
  const [tab, setTab] = useState<Tab>(install ? 'catalog' : 'installed');
  const [settingsOf, setSettingsOf] = useState<PluginRecord | null>(null);
  const [updates, setUpdates] = useState<PluginUpdate[]>([]);
  useEffect(() => void synchronise(), []);

  if (settingsOf) {
    return (
      <Modal width={720} onClose={onClose} title={
        <span className="pl-title"><IconButton label="Back" icon={ArrowLeft} onClick={() => setSettingsOf(null)} />{settingsOf.name} settings</span>
      }>
        <SettingsView plugin={settingsOf} />
      </Modal>
    );
  }
  return (
    <Modal title="Plugins" width={720} onClose={onClose} className="plugins-dialog">
      <Tabs tabs={[{ id: 'installed', label: 'Installed' }, { id: 'catalog', label: 'Find plugins' }]} selected={tab} onChange={(t) => setTab(t as Tab)} />
      {tab === 'installed' ? (
        <InstalledTab updates={updates} setUpdates={setUpdates} onSettings={setSettingsOf} onFind={() => setTab('catalog')} />
      ) : (
        <FindTab install={install} version={version} />
      )}
    </Modal>
  );
}

function InstalledTab({ updates, setUpdates, onSettings, onFind }: {
  updates: PluginUpdate[]; setUpdates: (u: PluginUpdate[]) => void; onSettings: (p: PluginRecord) => void; onFind: () => void;
}) {
  const { list, loaded } = usePluginList();
  const [busy, setBusy] = useState('');
  const run = async (what: string, fail: string, fn: () => Promise<void>) => {
    setBusy(what);
    try {
      await fn();
    } catch (e) {
      toast.error(fail, e);
    } finally {
      setBusy('');
    }
  };
  const fromFile = () => run('file', 'Could not install the plugin', async () => afterInstall(await Plugins.installFile()));
  const fromAddress = async () => {
    const a = await ask({
      title: 'Install a plugin from an address',
      message: "The address of the plugin's archive (.tgz or .zip), over HTTPS. Add its SHA-256 after a space to check it.",
      input: { label: 'Address', value: '', placeholder: 'https://example.com/my-plugin-1.0.0.tgz' },
      confirmLabel: 'Install',
    });
    const parts = a.ok ? addressAnswer(a.value) : null;
    if (!parts) return;
    await run('address', 'Could not install the plugin', async () => afterInstall(await Plugins.installURL(parts.address, parts.checksum)));
  };
  const fromFolder = () => run('folder', 'Could not load the plugin', async () => {
    const p: PluginRecord | null = await Plugins.addDevFolder();
    if (!p) return;
    await synchronise();
    toast.ok(`Loaded ${p.name}`, p.error || 'It reloads each time its build changes.');
  });
  const check = () => run('updates', 'Could not check for updates', async () => {
    const u: PluginUpdate[] = (await Plugins.checkUpdates()) ?? [];
    setUpdates(u);
    if (u.length === 0) toast.info('Your plugins are up to date');
  });
  const reveal = () => void Promise.resolve().then(() => Plugins.revealFolder()).catch((e) => toast.error('Could not open the folder', e));

  return (
    <div className="pl-tab">
      <div className="pl-toolbar">
        <Button size="sm" busy={busy === 'file'} onClick={() => void fromFile()}>Install from file…</Button>
        <Button size="sm" busy={busy === 'address'} onClick={() => void fromAddress()}>From address…</Button>
        <Button size="sm" busy={busy === 'folder'} title="Load a plugin you are writing, from its folder; it reloads as you rebuild it" onClick={() => void fromFolder()}>
          Load from folder…
        </Button>
        <div className="grow" />
        <Button size="sm" icon={RefreshCw} busy={busy === 'updates'} onClick={() => void check()}>Updates</Button>
        <IconButton label="Open the plugins folder" icon={FolderOpen} onClick={reveal} />
      </div>
      {!loaded ? (
        <div className="center pad"><Spinner /></div>
      ) : list.length === 0 ? (
        <EmptyState icon={Puzzle} title="No plugins yet">
          Plugins add pages, tabs, columns, actions and commands to Tarnwick.{' '}
          <button type="button" className="link" onClick={onFind}>Find plugins</button> or install one from a file.
        </EmptyState>
      ) : (
        <div className="pl-list" role="list">
          {list.map((p) => (
            <PluginRow key={`${p.source}|${p.path}`} p={p} update={p.source === 'installed' ? updates.find((u) => u.id === p.id) : undefined}
              onUpdated={() => setUpdates(updates.filter((u) => u.id !== p.id))} onSettings={() => onSettings(p)} />
          ))}
        </div>
      )}
      <p className="small muted pl-trust">{trustNote}</p>
    </div>
  );
}

function PluginRow({ p, update, onUpdated, onSettings }: { p: PluginRecord; update?: PluginUpdate; onUpdated: () => void; onSettings: () => void }) {
  const state = useContributions((s) => s.states[p.id]);
  const hasSettings = useContributions((s) => s.settings.some((x) => x.plugin === p.id));
  const [busy, setBusy] = useState(false);
  const on = p.enabled && !p.error;
  const dev = p.source === 'dev';
  const hidden = !dev && !!p.error && p.error.includes('in development');
  const phrase = originPhrase(p.origin);

  const flip = async () => {
    setBusy(true);
    try {
      if (on) {
        await Plugins.setEnabled(p.id, false);
        await synchronise();
      } else {
        await turnOn(p);
      }
    } catch (e) {
      toast.error(`Could not turn ${on ? 'off' : 'on'} ${p.name}`, e);
    } finally {
      setBusy(false);
    }
  };
  const remove = async () => {
    const ok = dev
      ? (await ask({ title: `Stop loading ${p.name}?`, message: `Tarnwick stops loading the plugin from ${p.path}. The folder stays as it is.`, confirmLabel: 'Stop loading' })).ok
      : (await ask({ title: `Uninstall ${p.name}?`, message: 'Tarnwick removes the plugin and its settings.', confirmLabel: 'Uninstall', danger: true })).ok;
    if (!ok) return;
    setBusy(true);
    try {
      await Plugins.uninstall(p.id);
      await synchronise();
    } catch (e) {
      toast.error(`Could not remove ${p.name}`, e);
    } finally {
      setBusy(false);
    }
  };
  const doUpdate = async () => {
    setBusy(true);
    if (await installFromRegistry(p, update!.latest, true)) onUpdated();
    setBusy(false);
  };

  return (
    <div className={on ? 'pl-row on' : 'pl-row'} role="listitem" data-plugin={p.id} data-on={on || undefined}>
      <Puzzle size={20} className="pl-icon" aria-hidden />
      <div className="pl-main">
        <div className="pl-head">
          <b>{p.name}</b> <span className="muted small">{p.version}</span>
          {dev && <Badge tone="info">Development</Badge>}
          {on && state?.status === 'loading' && <Spinner size={12} />}
        </div>
        {p.description && <div className="small">{p.description}</div>}
        <div className="small muted pl-meta">
          {p.id !== p.name && <span className="mono">{p.id}</span>}
          {p.author && <span>by {p.author}</span>}
          {dev ? <span className="mono">{p.path}</span> : phrase && <span>{phrase}</span>}
          {p.homepage && <button type="button" className="link" onClick={() => openURL(p.homepage!)}>Homepage</button>}
        </div>
        {p.error ? (
          <div className={hidden ? 'small faint' : 'small pl-error'}>{p.error}</div>
        ) : on && state?.status === 'failed' ? (
          <div className="small pl-error">Failed to load: {state.error}</div>
        ) : null}
      </div>
      <div className="pl-actions">
        {update && <Button size="sm" variant="primary" busy={busy} onClick={() => void doUpdate()}>{update.latest}</Button>}
        {on && hasSettings && <IconButton label="Settings" icon={Settings} onClick={onSettings} />}
        <IconButton label={dev ? 'Stop loading' : 'Uninstall'} icon={dev ? Unplug : Trash2} disabled={busy} onClick={() => void remove()} />
        <input type="checkbox" role="switch" className="switch" checked={on} title={on ? 'Turn off' : 'Turn on'} aria-label={on ? 'Turn off' : 'Turn on'}
          disabled={busy || (!on && !!p.error)} onChange={() => void flip()} />
      </div>
    </div>
  );
}

function useCatalog(query: string) {
  const [rows, setRows] = useState<CatalogPlugin[] | null>(null);
  const [error, setError] = useState('');
  const seq = useRef(0);
  const fetch = async (q: string, refresh: boolean) => {
    const n = ++seq.current;
    try {
      const got: CatalogPlugin[] = (await Plugins.catalog(q, refresh)) ?? [];
      if (n !== seq.current) return;
      setRows(got);
      setError('');
    } catch (e) {
      if (n !== seq.current) return;
      setError(e instanceof Error ? e.message : String(e));
    }
  };
  return { rows, error, fetch, setRows };
}

function FindTab({ install, version }: { install?: string; version?: string }) {
  const [query, setQuery] = useState('');
  const [detail, setDetail] = useState<CatalogPlugin | null>(null);
  const cat = useCatalog(query);
  const requested = useRef(false);
  const first = useRef(true);

  useEffect(() => {
    // An install request reads the catalogue itself, at once and fresh.
    if (first.current && install) {
      first.current = false;
      return;
    }
    first.current = false;
    if (query === '') {
      void cat.fetch('', false);
      return;
    }
    const t = setTimeout(() => void cat.fetch(query, false), 200);
    return () => clearTimeout(t);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [query]);

  useEffect(() => {
    if (!install || requested.current) return;
    requested.current = true;
    void (async () => {
      let rows: CatalogPlugin[];
      try {
        rows = (await Plugins.catalog('', true)) ?? [];
      } catch {
        await cat.fetch('', true);
        return;
      }
      cat.setRows(rows);
      const e = rows.find((r) => r.id === install);
      if (!e) {
        toast.error('The plugin registry has no such plugin', install);
        return;
      }
      const v = version || e.version;
      if (!v) {
        toast.error(`${e.name} needs Tarnwick ${e.engine}`, 'Update Tarnwick first.');
        return;
      }
      if (v === e.installed) {
        toast.info(`${e.name} ${v} is already installed`);
        return;
      }
      if (await installFromRegistry(e, v, !!e.installed)) await cat.fetch(query, true);
    })();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [install, version]);

  const installed = () => void cat.fetch(query, true);
  if (detail) return <DetailView entry={cat.rows?.find((r) => r.id === detail.id) ?? detail} onBack={() => setDetail(null)} onInstalled={installed} />;
  return (
    <div className="pl-tab">
      <div className="pl-toolbar">
        <input className="input grow" autoFocus placeholder="Search plugins" aria-label="Search plugins" value={query} onChange={(e) => setQuery(e.target.value)} />
        <Button size="sm" onClick={() => openURL(marketplaceURL)}>Marketplace</Button>
      </div>
      {cat.error ? (
        <ErrorBox title="Could not read the plugin registry" message={cat.error} action={<Button onClick={() => void cat.fetch(query, true)}>Retry</Button>} />
      ) : cat.rows === null ? (
        <div className="center pad"><Spinner /></div>
      ) : cat.rows.length === 0 ? (
        <EmptyState icon={Puzzle} title={query ? 'No plugins match' : 'No plugins yet'} />
      ) : (
        <div className="pl-list" role="list">
          {cat.rows.map((e) => (
            <div key={e.id} className="pl-row pl-entry" role="listitem" data-entry={e.id} onClick={() => setDetail(e)}>
              <EntryIcon src={e.icon} />
              <div className="pl-main">
                <div className="pl-head"><b>{e.name}</b> <span className="muted small">{e.version || e.latest}</span></div>
                {e.description && <div className="small">{e.description}</div>}
                <div className="small muted pl-meta">
                  {e.author && <span>by {e.author}</span>}
                  {(e.keywords ?? []).slice(0, 4).map((k) => <Badge key={k}>{k}</Badge>)}
                </div>
              </div>
              <div className="pl-actions" onClick={(ev) => ev.stopPropagation()}>
                <InstallControl entry={e} onInstalled={installed} />
              </div>
            </div>
          ))}
        </div>
      )}
      <p className="small muted pl-trust"> Plugins come from Tarnwick's registry, signed, and are checked before they are installed. {trustNote}</p>
    </div>
  );
}

function EntryIcon({ src }: { src?: string }) {
  const [failed, setFailed] = useState(false);
  if (!src || failed) return <Puzzle size={20} className="pl-icon" aria-hidden />;
  return <img className="pl-icon" src={src} alt="" width={20} height={20} onError={() => setFailed(true)} />;
}

function InstallControl({ entry: e, onInstalled }: { entry: CatalogPlugin; onInstalled: () => void }) {
  const [busy, setBusy] = useState(false);
  if (!e.version) return <span className="small muted">{needsText(e.engine)}</span>;
  if (e.installed === e.version) return <Badge tone="ok">Installed</Badge>;
  const go = async () => {
    setBusy(true);
    const ok = await installFromRegistry(e, e.version, !!e.installed);
    setBusy(false);
    if (ok) onInstalled();
  };
  return (
    <Button size="sm" variant="primary" busy={busy} onClick={() => void go()}>{e.installed ? `Update to ${e.version}` : 'Install'}</Button>
  );
}

function DetailView({ entry: e, onBack, onInstalled }: { entry: CatalogPlugin; onBack: () => void; onInstalled: () => void }) {
  const [readme, setReadme] = useState<string | null>(e.hasReadme ? null : '');
  useEffect(() => {
    if (!e.hasReadme) return;
    let live = true;
    Promise.resolve().then(() => Plugins.readme(e.id)).then(
      (t) => live && setReadme(typeof t === 'string' ? t : ''),
      () => live && setReadme(''),
    );
    return () => {
      live = false;
    };
  }, [e.id, e.hasReadme]);
  return (
    <div className="pl-tab pl-detail" data-detail={e.id}>
      <div className="pl-head">
        <Button size="sm" variant="ghost" icon={ArrowLeft} onClick={onBack}>Back</Button>
        <EntryIcon src={e.icon} />
        <b>{e.name}</b> <span className="muted small">{e.version || e.latest}</span>
      </div>
      <div className="small muted pl-meta">
        {e.author && <span>by {e.author}</span>}
        <span className="mono">{e.id}</span>
        {e.license && <span>{e.license}</span>}
        <span>{sizeText(e.size)}</span>
        {e.published && <span>published {e.published.slice(0, 10)}</span>}
        {e.homepage && <button type="button" className="link" onClick={() => openURL(e.homepage!)}>Homepage</button>}
      </div>
      <div><InstallControl entry={e} onInstalled={onInstalled} /></div>
      {e.description && <p>{e.description}</p>}
      {e.features && e.features.length > 0 && <ul>{e.features.map((f) => <li key={f}>{f}</li>)}</ul>}
      {readme === null ? <Spinner /> : readme ? <Markdown text={readme} /> : null}
    </div>
  );
}

function SettingsView({ plugin: p }: { plugin: PluginRecord }) {
  const view = useContributions((s) => s.settings.find((x) => x.plugin === p.id));
  const [settings, setSettings] = useState<Record<string, unknown> | null>(null);
  useEffect(() => {
    if (!view) return;
    let live = true;
    Promise.resolve().then(() => Plugins.settings(p.id)).then(
      (s) => live && setSettings(s && typeof s === 'object' ? s : {}),
      (e) => live && toast.error('Could not read the settings', e),
    );
    return () => {
      live = false;
    };
  }, [p.id, view]);
  if (!view) return <EmptyState title="This plugin has no settings" />;
  if (!settings) return <div className="center pad"><Spinner /></div>;
  const save = async (obj: Record<string, unknown>) => {
    await Plugins.saveSettings(p.id, obj);
    let fresh: Record<string, unknown> = obj;
    try {
      const s = await Plugins.settings(p.id);
      if (s && typeof s === 'object') fresh = s;
    } catch {
      // The saved object stands for the cache.
    }
    useSettingsCache.setState({ [p.id]: fresh });
    setSettings(obj);
    toast.ok('Settings saved');
  };
  return <PluginView item={view} props={{ settings, save }} />;
}
