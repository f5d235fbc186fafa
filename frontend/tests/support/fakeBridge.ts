// A stand-in for the native bridge: records every command call, answers from scripted
// handlers, and delivers scripted events to the listeners the page registered.
import type { EventHandler, PageBridge, Unlisten } from "@/lib/bridge";

type Answer = (args: Record<string, unknown>) => unknown;

export interface RecordedInvoke {
  command: string;
  args: Record<string, unknown>;
}

export class FakeBridge implements PageBridge {
  invokes: RecordedInvoke[] = [];
  /** Event names in the order the page registered them. */
  registrations: string[] = [];
  private answers = new Map<string, Answer>();
  private listeners = new Map<string, Set<EventHandler<unknown>>>();
  private failingListens = new Map<string, number>();

  reset(): void {
    this.invokes = [];
    this.registrations = [];
    this.answers.clear();
    this.listeners.clear();
    this.failingListens.clear();
  }

  /** Answers a command with a value, or with what a function of its arguments gives. */
  answer(command: string, answer: unknown): void {
    this.answers.set(command, typeof answer === "function" ? (answer as Answer) : () => answer);
  }

  /** Makes a command fail with a text, as native commands do. */
  fail(command: string, error: unknown): void {
    this.answers.set(command, () => {
      throw error;
    });
  }

  /** Makes the next `times` registrations for the event fail. */
  failListen(event: string, times = 1): void {
    this.failingListens.set(event, times);
  }

  calls(command: string): RecordedInvoke[] {
    return this.invokes.filter((call) => call.command === command);
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  emit(event: string, payload: unknown = null): void {
    for (const handler of [...(this.listeners.get(event) ?? [])]) handler({ event, payload });
  }

  invoke(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
    this.invokes.push({ command, args });
    const answer = this.answers.get(command) ?? defaultAnswer(command);
    if (!answer) return Promise.reject(`Command ${command} not found`);
    return Promise.resolve().then(() => answer(args));
  }

  listen(event: string, handler: EventHandler<unknown>): Promise<Unlisten> {
    this.registrations.push(event);
    const failures = this.failingListens.get(event) ?? 0;
    if (failures > 0) {
      this.failingListens.set(event, failures - 1);
      return Promise.reject(`could not listen to ${event}`);
    }
    let entries = this.listeners.get(event);
    if (!entries) {
      entries = new Set();
      this.listeners.set(event, entries);
    }
    const added = entries;
    // Registration resolves later, as the native one does.
    return Promise.resolve().then(() => {
      added.add(handler);
      return () => {
        added.delete(handler);
      };
    });
  }
}

function defaultAnswer(command: string): Answer | undefined {
  if (command === "plugin:os|os_type") return () => (globalThis as { fakeOsType?: string }).fakeOsType ?? "linux";
  return undefined;
}

export const fakeBridge = new FakeBridge();
