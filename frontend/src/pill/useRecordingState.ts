// The recording flow's state as the pill follows it: one query at load, then the events.
import { useEffect, useState } from "react";
import { invoke, ListenerSet } from "@/lib/bridge";

type StatePayload = { state?: unknown; error?: unknown } | null;

// Event, state afterwards (null: unchanged), log line; registered in this order.
const kStateEvents: readonly { event: string; state: string | null; log: string; error?: boolean }[] = [
  { event: "recording-started", state: "recording", log: "[Recording Hook] Recording started" },
  { event: "recording-timeout", state: "stopping", log: "[Recording Hook] Recording timeout" },
  { event: "recording-stopped-silence", state: null, log: "[Recording Hook] Recording stopped due to silence" },
  { event: "transcription-started", state: "transcribing", log: "[Recording Hook] Transcription started" },
  { event: "transcription-error", state: "error", log: "[Recording Hook] Transcription error:", error: true },
  { event: "recording-error", state: "error", log: "[Recording Hook] Recording error:", error: true },
];

export function useRecordingState(): string {
  const [state, setState] = useState("idle");

  useEffect(() => {
    let live = true;
    invoke<StatePayload>("get_current_recording_state").then(
      (answer) => {
        if (!live || !answer || typeof answer !== "object" || typeof answer.state !== "string") return;
        console.log("[Recording Hook] Initial state:", answer.state);
        setState(answer.state);
      },
      (error) => console.error("[Recording Hook] Failed to get initial state:", error),
    );

    const listeners = new ListenerSet();
    void (async () => {
      await listeners.add<StatePayload>("recording-state-changed", ({ payload }) => {
        console.log("[Recording Hook] State changed:", payload);
        // A missing or unknown state shows the rest look.
        const next = payload && typeof payload === "object" && typeof payload.state === "string" ? payload.state : "";
        setState(next);
      });
      for (const row of kStateEvents) {
        await listeners.add<unknown>(row.event, ({ payload }) => {
          if (row.error) console.error(row.log, payload);
          else console.log(row.log);
          if (row.state !== null) setState(row.state);
        });
      }
    })();

    return () => {
      live = false;
      listeners.dispose();
    };
  }, []);

  return state;
}
