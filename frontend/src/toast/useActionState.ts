// Follows the native action-state events into the page's action store.
import { useEffect, useState } from "react";
import { ListenerSet } from "@/lib/bridge";
import { isCredentialText } from "@/lib/credentialTexts";
import { actionStore, useActionStore, type ActionView } from "@/toast/actionStore";

// A registration that keeps failing is given up after this many tries, instead of trying at
// every redraw for the page's whole life.
export const kMaxListenerAttempts = 5;

function text(payload: unknown): string {
  return typeof payload === "string" ? payload : "";
}

function errorStepName(payload: unknown): string {
  const details = payload && typeof payload === "object" ? (payload as Record<string, unknown>).details : undefined;
  const detailsText = text(details);
  return isCredentialText(detailsText) ? detailsText : "Oops! Try again";
}

function toolName(payload: unknown): string {
  const name = payload && typeof payload === "object" ? (payload as Record<string, unknown>).tool_name : undefined;
  return text(name);
}

const kActionEvents: readonly { event: string; apply: (payload: unknown) => Partial<ActionView> }[] = [
  {
    event: "action-started",
    apply: (payload) => {
      console.debug("[useActionState] Received action-started event:", payload);
      return { phase: "processing", stepName: text(payload) || "Working on it" };
    },
  },
  { event: "action-tool", apply: (payload) => ({ phase: "tool", stepName: toolName(payload) }) },
  { event: "action-tool-done", apply: (payload) => ({ phase: "tool", stepName: toolName(payload) }) },
  { event: "action-complete", apply: (payload) => ({ phase: "complete", stepName: text(payload).trim() ? text(payload) : "Done" }) },
  { event: "action-error", apply: (payload) => ({ phase: "error", stepName: errorStepName(payload) }) },
  { event: "action-cancelled", apply: () => ({ phase: "error", stepName: "Cancelled" }) },
];

export function useActionState(): ActionView {
  const view = useActionStore();
  // A failed registration is tried again at the next redraw, a bounded number of times.
  const [attempt, setAttempt] = useState(0);

  useEffect(() => {
    const listeners = new ListenerSet();
    void (async () => {
      try {
        for (const row of kActionEvents) {
          const unlisten = await listeners.add<unknown>(row.event, ({ payload }) => actionStore.update(row.apply(payload)));
          if (!unlisten && !listeners.isDisposed) throw new Error(`could not listen to ${row.event}`);
        }
        console.log("[useActionState] Event listeners initialized");
      } catch (error) {
        console.error("[useActionState] Failed to initialize listeners:", error);
        listeners.dispose();
        if (attempt + 1 < kMaxListenerAttempts) {
          setAttempt(attempt + 1);
        } else {
          console.error(`[useActionState] Giving up on the action listeners after ${kMaxListenerAttempts} attempts`);
        }
      }
    })();
    return () => listeners.dispose();
  }, [attempt]);

  return view;
}
