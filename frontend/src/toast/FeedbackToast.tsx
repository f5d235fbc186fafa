// The toast window's one bar: a voice action's progress and outcome, or a short dictation
// message when no action runs. The page hides its window once either has had its time. A text
// is never cut mid-line: the window grows for up to three lines, and a longer text ends in an
// ellipsis with the whole of it in the accessible name.
import { CircleCheck, CircleX, Loader } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { invoke, ListenerSet } from "@/lib/bridge";
import { actionStore } from "@/toast/actionStore";
import { humanizeStepName } from "@/toast/humanizeStepName";
import { useActionState } from "@/toast/useActionState";
import { useToastWindowHeight } from "@/toast/useToastWindowHeight";

export const kActionResetMs = 3000;

type MessageText = string | undefined;

// Event, text shown (from the payload), display time. The first Escape's hint is the one message
// that also shows during a voice action: a second press then cancels the action, and the hint is
// the only way the user learns so.
export const kMessages: readonly {
  event: string;
  text: (payload: unknown) => MessageText;
  ms: number;
  duringAction?: boolean;
}[] = [
  { event: "esc-first-press", text: asText, ms: 1200, duringAction: true },
  { event: "transcription-empty", text: asText, ms: 1000 },
  { event: "recording-stopped-silence", text: () => "No sound detected", ms: 1000 },
  { event: "recording-no-speech", text: (payload) => asText(payload) || "No speech detected", ms: 1500 },
  { event: "recording-too-short", text: (payload) => asText(payload) || "Recording too short", ms: 1000 },
  { event: "recording-error", text: (payload) => asText(payload) || "Recording error", ms: 1500 },
  { event: "transcription-error", text: (payload) => asText(payload) || "Transcription error", ms: 1500 },
  { event: "paste-error", text: asText, ms: 1500 },
  // The wake phrase heard without a command: the native side shows the window for it too.
  { event: "info", text: asText, ms: 2500 },
];

function asText(payload: unknown): MessageText {
  return typeof payload === "string" ? payload : undefined;
}

function hideToastWindow() {
  invoke("hide_toast_window").catch((error) => console.error("[FeedbackToast] Failed to hide toast:", error));
}

export function FeedbackToast() {
  const action = useActionState();
  const active = action.phase !== "idle";
  const [message, setMessage] = useState<MessageText>("");
  const hideTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  // A hint shown in place of the action's step text; the action's window stays up after it.
  const [actionHint, setActionHint] = useState<MessageText>(undefined);
  const hintTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const activeRef = useRef(active);
  activeRef.current = active;

  const cancelHideTimer = useCallback(() => {
    if (hideTimer.current !== undefined) clearTimeout(hideTimer.current);
    hideTimer.current = undefined;
  }, []);

  const cancelHint = useCallback(() => {
    if (hintTimer.current !== undefined) clearTimeout(hintTimer.current);
    hintTimer.current = undefined;
    setActionHint(undefined);
  }, []);

  const showMessage = useCallback(
    (text: MessageText, ms: number, duringAction: boolean) => {
      if (activeRef.current && duringAction) {
        cancelHint();
        setActionHint(text);
        hintTimer.current = setTimeout(() => {
          hintTimer.current = undefined;
          setActionHint(undefined);
        }, ms);
        return;
      }
      if (activeRef.current) {
        console.log("[FeedbackToast] Ignoring message during action:", text);
        return;
      }
      cancelHideTimer();
      setMessage(text);
      hideTimer.current = setTimeout(() => {
        hideTimer.current = undefined;
        setMessage("");
        hideToastWindow();
      }, ms);
    },
    [cancelHideTimer, cancelHint],
  );

  useEffect(() => {
    const listeners = new ListenerSet();
    for (const row of kMessages) {
      void listeners.add<unknown>(row.event, ({ payload }) =>
        showMessage(row.text(payload), row.ms, row.duringAction ?? false),
      );
    }
    return () => {
      listeners.dispose();
      cancelHideTimer();
      cancelHint();
    };
  }, [showMessage, cancelHideTimer, cancelHint]);

  // A message's timer would hide the window in the middle of the action that followed it.
  useEffect(() => {
    if (active) cancelHideTimer();
  }, [active, cancelHideTimer]);

  // The action's outcome, or its end, takes the hint's place: there is nothing left to cancel.
  useEffect(() => {
    if (!active || action.phase === "complete" || action.phase === "error") cancelHint();
  }, [active, action.phase, cancelHint]);

  useEffect(() => {
    if (action.phase !== "complete" && action.phase !== "error") return;
    const reset = setTimeout(() => {
      actionStore.reset();
      setMessage("");
      hideToastWindow();
    }, kActionResetMs);
    return () => clearTimeout(reset);
  }, [action.phase]);

  const status = action.phase === "error" ? "error" : action.phase === "complete" ? "success" : "progress";
  const stepText =
    action.phase === "tool" ? humanizeStepName(action.stepName) || "Working on it" : action.stepName;
  const shown = active ? (actionHint ?? stepText) : message;

  const bar = useRef<HTMLDivElement>(null);
  useToastWindowHeight(bar, `${active}:${shown}`);

  return (
    <div className="flex h-full w-full items-center justify-center p-2">
      <div
        ref={bar}
        className="flex max-w-[380px] min-w-[100px] items-center gap-2 overflow-hidden rounded-[0.8rem] bg-black px-4 py-2 text-sm text-white shadow-lg"
        data-testid="feedback-bar"
        data-view={active ? status : "message"}
      >
        <span className="shrink-0 font-semibold text-white/70">Yix</span>
        <span className="shrink-0 text-white/30">|</span>
        {active && <StatusIcon status={status} />}
        {shown && (
          <span
            className={`line-clamp-3 min-w-0 break-words ${active && status === "error" ? "text-red-300" : "text-white"}`}
            role="status"
            aria-label={shown}
            title={shown}
            data-testid="feedback-text"
          >
            {shown}
          </span>
        )}
      </div>
    </div>
  );
}

function StatusIcon({ status }: { status: "progress" | "success" | "error" }) {
  if (status === "success") return <CircleCheck className="size-4 shrink-0 text-green-400" data-testid="icon-success" />;
  if (status === "error") return <CircleX className="size-4 shrink-0 text-red-400" data-testid="icon-error" />;
  return <Loader className="size-4 shrink-0 animate-spin text-white" data-testid="icon-progress" />;
}
