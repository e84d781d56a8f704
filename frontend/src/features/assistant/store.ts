// The assistant store: whether the panel shows, the current chat and its turns, the running
// exchange's channel, the loaded settings info and the saved chats. Each streamed event goes
// into the store at once; the panel decides how often it draws.
import { create } from 'zustand';
import { Assistant, channel, errorText, JSONText, type Stream } from '../../lib/api';
import { useApp } from '../../lib/store';
import {
  finish, fold, newChatId, reopened, turnsString, viewOf,
  type AssistantInfo, type AssistantTurn, type ChatEvent, type ChatSummary, type Turn,
} from './assistant';

export interface AssistantStore {
  open: boolean;
  chatId: string;
  turns: Turn[];
  running: boolean;
  info: AssistantInfo | null;
  channel: Stream<ChatEvent> | null;
  chats: ChatSummary[];

  toggle(want?: boolean): void;
  loadChats(): Promise<void>;
  loadInfo(): Promise<void>;
  setInfo(info: AssistantInfo | null): void;
  send(text: string): Promise<void>;
  stop(): void;
  reset(): void;
  openChat(id: string): Promise<void>;
  deleteChat(id: string): Promise<void>;
}

const quiet = (p: () => unknown) => Promise.resolve().then(p).catch(() => undefined);

// The exchange whose events may still change the store's turns; openChat and reset end it.
let exchange = 0;

const replaceLast = (turns: Turn[], t: AssistantTurn) => [...turns.slice(0, -1), t];

// Saves go out in the order of their exchanges: a long one is written a slice at a time, and a
// short one after it must not be overtaken by it.
let saving: Promise<unknown> = Promise.resolve();

export const useAssistant = create<AssistantStore>((set, get) => {
  const fresh = () => {
    exchange = 0;
    set({ chatId: newChatId(), turns: [], running: false, channel: null });
  };
  const closeChannel = () => get().channel?.close();

  return {
    open: false,
    chatId: newChatId(),
    turns: [],
    running: false,
    info: null,
    channel: null,
    chats: [],

    toggle(want) {
      const open = want ?? !get().open;
      set({ open });
      if (!open) return;
      if (!get().info) void get().loadInfo();
      void get().loadChats();
    },

    async loadChats() {
      await quiet(async () => {
        const list = await Assistant.chats();
        set({ chats: Array.isArray(list) ? list : [] });
      });
    },

    async loadInfo() {
      await quiet(async () => set({ info: (await Assistant.info()) ?? null }));
    },

    setInfo(info) {
      set({ info });
    },

    async send(raw) {
      const text = raw.trim();
      if (!text || get().running) return;
      const { view, label } = viewOf(useApp.getState());
      const id = get().chatId;
      const my = ++exchange;
      let turn: AssistantTurn = { role: 'assistant', parts: [], done: false };
      // This exchange's own record: its chat may stop being the current one before it ends.
      let turns: Turn[] = [...get().turns, { role: 'user', text, view: label }, turn];
      const ch = channel<ChatEvent>((ev) => {
        turn = fold(turn, ev);
        turns = replaceLast(turns, turn);
        if (exchange === my) set({ turns });
      });
      set({ turns, running: true, channel: ch });
      let error: string | undefined;
      try {
        await Assistant.send(id, text, view, ch);
      } catch (e) {
        error = errorText(e);
      }
      turn = finish(turn, error);
      turns = replaceLast(turns, turn);
      if (exchange === my) {
        exchange = 0;
        set({ turns, running: false, channel: null });
      }
      const save = saving.then(async () => Assistant.saveTurns(id, new JSONText(await turnsString(turns))));
      saving = save.catch(() => undefined);
      try {
        await save;
      } catch {
        return;
      }
      await get().loadChats();
    },

    stop() {
      closeChannel();
    },

    reset() {
      closeChannel();
      const old = get().chatId;
      void quiet(() => Assistant.reset(old));
      fresh();
    },

    async openChat(id) {
      if (get().running) closeChannel();
      exchange = 0;
      set({ running: false, channel: null });
      const old = get().chatId;
      try {
        const text = await Assistant.open(id);
        let value: unknown = null;
        try {
          value = JSON.parse(String(text));
        } catch {
          value = null;
        }
        if (id !== old) void quiet(() => Assistant.reset(old));
        set({ chatId: id, turns: reopened(value), running: false });
      } catch (e) {
        set({ turns: [{ role: 'assistant', parts: [], done: true, error: errorText(e) }], running: false });
      }
    },

    async deleteChat(id) {
      await quiet(() => Assistant.delete(id));
      if (id === get().chatId) {
        closeChannel();
        fresh();
      }
      await get().loadChats();
    },
  };
});
