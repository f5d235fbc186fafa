// The voice action as the toast shows it: one store for the page, outside the component tree.
import { useSyncExternalStore } from "react";

export type ActionPhase = "idle" | "processing" | "tool" | "complete" | "error";

export interface ActionView {
  phase: ActionPhase;
  stepName: string;
}

const kInitial: ActionView = { phase: "idle", stepName: "" };

let current: ActionView = kInitial;
const subscribers = new Set<() => void>();

function notify() {
  subscribers.forEach((subscriber) => subscriber());
}

export const actionStore = {
  get: (): ActionView => current,
  update(fields: Partial<ActionView>) {
    current = { ...current, ...fields };
    notify();
  },
  reset() {
    current = kInitial;
    notify();
  },
  subscribe(subscriber: () => void): () => void {
    subscribers.add(subscriber);
    return () => subscribers.delete(subscriber);
  },
};

export function useActionStore(): ActionView {
  return useSyncExternalStore(actionStore.subscribe, actionStore.get, actionStore.get);
}
