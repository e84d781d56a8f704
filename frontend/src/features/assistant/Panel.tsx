import { History, Plus, Send, Settings, Sparkles, Square, Trash2, X } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { formatAge } from '../../lib/k8s/format';
import { useNow } from '../../lib/k8s/lists';
import { useApp } from '../../lib/store';
import { Button, IconButton } from '../../ui/Button';
import { Popover } from '../../ui/Popover';
import { boxRows, READY_PLACEHOLDER, SETUP_PLACEHOLDER, suggestions, toggleKey } from './assistant';
import { useFramed } from './framed';
import { useAssistant } from './store';
import { TurnList } from './Turns';
import './assistant.css';

function PastChats({ onClose }: { onClose: () => void }) {
  const chats = useAssistant((s) => s.chats);
  const current = useAssistant((s) => s.chatId);
  const now = useNow(30_000);
  return (
    <div className="asst-chats" role="list">
      {chats.map((c) => (
        <div key={c.id} role="listitem" className={c.id === current ? 'asst-chat current' : 'asst-chat'} aria-current={c.id === current || undefined}>
          <button type="button" className="asst-chat-open" onClick={() => {
            onClose();
            void useAssistant.getState().openChat(c.id);
          }}>
            <span className="asst-chat-title">{c.title || 'Untitled chat'}</span>
            <span className="asst-chat-age">{formatAge(c.updated, now)} ago</span>
          </button>
          <IconButton label="Delete this chat" icon={Trash2} size={13} onClick={() => void useAssistant.getState().deleteChat(c.id)} />
        </div>
      ))}
    </div>
  );
}

function Header() {
  const deployment = useAssistant((s) => s.info?.settings?.deployment);
  const hasChats = useAssistant((s) => s.chats.length > 0);
  const hasTurns = useAssistant((s) => s.turns.length > 0);
  const openDialog = useApp((s) => s.openDialog);
  const [list, setList] = useState(false);
  const anchor = useRef<HTMLDivElement>(null);
  return (
    <header className="asst-head">
      <Sparkles size={15} aria-hidden className="asst-mark" />
      <span className="asst-name">Assistant</span>
      {deployment && <span className="asst-model">{deployment}</span>}
      <span className="spacer" />
      <div ref={anchor} className="asst-anchor">
        <IconButton label="Past chats" icon={History} disabled={!hasChats} onClick={() => setList(!list)} />
      </div>
      {list && (
        <Popover anchor={anchor} width={320} align="right" onClose={() => setList(false)}>
          <PastChats onClose={() => setList(false)} />
        </Popover>
      )}
      <IconButton label="New chat" icon={Plus} disabled={!hasTurns} onClick={() => useAssistant.getState().reset()} />
      <IconButton label="Assistant settings" icon={Settings} onClick={() => openDialog({ kind: 'assistant-settings' })} />
      <IconButton label={`Close (${toggleKey()})`} icon={X} onClick={() => useAssistant.getState().toggle(false)} />
    </header>
  );
}

function SetUp() {
  const openDialog = useApp((s) => s.openDialog);
  return (
    <div className="asst-state">
      <Sparkles size={26} aria-hidden className="asst-mark" />
      <div className="asst-state-title">Connect the assistant to Claude</div>
      <p>
        The assistant uses Claude in Microsoft Foundry, with your Azure API key, or in Google Vertex AI, with your gcloud
        login. It reads every cluster in Tarnwick, and changes them only after you approve each change.
      </p>
      <Button variant="primary" onClick={() => openDialog({ kind: 'assistant-settings' })}>Set up</Button>
    </div>
  );
}

function Welcome() {
  return (
    <div className="asst-state">
      <Sparkles size={26} aria-hidden className="asst-mark" />
      <div className="asst-state-title">Ask about your clusters</div>
      <p>It sees what you have open. Every change it proposes waits for your approval, with a diff and its impact.</p>
      <div className="asst-suggestions">
        {suggestions.map((s) => (
          <button key={s} type="button" className="asst-suggestion" onClick={() => void useAssistant.getState().send(s)}>{s}</button>
        ))}
      </div>
    </div>
  );
}

function MessageBox({ focusOnOpen }: { focusOnOpen: boolean }) {
  const configured = useAssistant((s) => !!s.info?.configured);
  const running = useAssistant((s) => s.running);
  const [text, setText] = useState('');
  const ref = useRef<HTMLTextAreaElement>(null);
  // A disabled box takes no focus: when the settings come after the panel opened, focus it then.
  useEffect(() => {
    if (!focusOnOpen || !configured) return;
    const t = setTimeout(() => ref.current?.focus(), 50);
    return () => clearTimeout(t);
  }, [focusOnOpen, configured]);
  const send = () => {
    if (!text.trim() || !configured || running) return;
    const t = text;
    setText('');
    void useAssistant.getState().send(t);
  };
  return (
    <div className="asst-box">
      <textarea
        ref={ref}
        aria-label="Message"
        rows={boxRows(text)}
        value={text}
        disabled={!configured}
        placeholder={configured ? READY_PLACEHOLDER : SETUP_PLACEHOLDER}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key !== 'Enter' || e.shiftKey || e.nativeEvent.isComposing || e.keyCode === 229) return;
          e.preventDefault();
          send();
        }}
      />
      {running ? (
        <IconButton label="Stop" icon={Square} className="asst-stop" onClick={() => useAssistant.getState().stop()} />
      ) : (
        <IconButton label="Send" icon={Send} className="asst-send" disabled={!text.trim() || !configured} onClick={send} />
      )}
    </div>
  );
}

function Body() {
  // Streamed events reach the store at once; the body draws them once a frame.
  const { turns, running } = useFramed(useAssistant, (s) => s);
  const chatId = useAssistant((s) => s.chatId);
  const info = useAssistant((s) => s.info);
  if (info && !info.configured) return <SetUp />;
  if (turns.length === 0) return <Welcome />;
  return <TurnList key={chatId} turns={turns} running={running} />;
}

/** The assistant's side column; nothing while closed. */
export function AssistantPanel() {
  const open = useAssistant((s) => s.open);
  if (!open) return null;
  return (
    <aside className="asst-panel" aria-label="Assistant">
      <Header />
      <Body />
      <MessageBox focusOnOpen={open} />
    </aside>
  );
}
