import { render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { kCredentialTexts } from "@/lib/credentialTexts";
import { actionStore } from "@/toast/actionStore";
import { FeedbackToast } from "@/toast/FeedbackToast";
import { humanizeStepName } from "@/toast/humanizeStepName";
import { kMaxListenerAttempts } from "@/toast/useActionState";
import { fakeBridge } from "./support/fakeBridge";
import { advance, emit, settle } from "./support/pages";

const shownText = () => screen.queryByTestId("feedback-text")?.textContent ?? null;
const view = () => screen.getByTestId("feedback-bar").dataset.view;
const hides = () => fakeBridge.calls("hide_toast_window").length;

async function toastPage() {
  fakeBridge.answer("hide_toast_window", null);
  render(<FeedbackToast />);
  await settle();
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "debug").mockImplementation(() => {});
});

afterEach(() => {
  actionStore.reset();
  vi.useRealTimers();
});

describe("toast messages", () => {
  it.each([
    ["esc-first-press", "Press ESC again to cancel", "Press ESC again to cancel", 1200],
    ["transcription-empty", "No speech in the recording", "No speech in the recording", 1000],
    ["recording-stopped-silence", "anything", "No sound detected", 1000],
    ["recording-no-speech", "", "No speech detected", 1500],
    ["recording-no-speech", "Nothing heard", "Nothing heard", 1500],
    ["recording-too-short", "", "Recording too short", 1000],
    ["recording-error", null, "Recording error", 1500],
    ["transcription-error", "", "Transcription error", 1500],
    ["transcription-error", "Service unavailable", "Service unavailable", 1500],
    ["paste-error", "Paste failed - text in clipboard", "Paste failed - text in clipboard", 1500],
    ["info", "Please provide a command after 'Hey Yix'", "Please provide a command after 'Hey Yix'", 2500],
  ])("%s with %j shows %j for %i ms, then hides the window", async (event, payload, text, ms) => {
    await toastPage();
    emit(event, payload);
    expect(shownText()).toBe(text);
    advance(ms - 1);
    expect(shownText()).toBe(text);
    expect(hides()).toBe(0);
    advance(1);
    await settle();
    expect(shownText()).toBeNull();
    expect(hides()).toBe(1);
  });

  it("shows only the label for a message event without its text", async () => {
    await toastPage();
    emit("paste-error", null);
    expect(screen.getByTestId("feedback-bar").textContent).toBe("Yix|");
    advance(1500);
    await settle();
    expect(hides()).toBe(1);
  });

  it("lets a second message replace the first for its own full time", async () => {
    await toastPage();
    emit("recording-error", "Microphone busy");
    advance(1000);
    emit("esc-first-press", "Press ESC again to cancel");
    advance(1199);
    expect(shownText()).toBe("Press ESC again to cancel");
    expect(hides()).toBe(0);
    advance(1);
    await settle();
    expect(hides()).toBe(1);
  });
});

describe("the action view", () => {
  it.each([
    ["action-started", "", "Working on it", "progress"],
    ["action-started", "Looking at your calendar", "Looking at your calendar", "progress"],
    ["action-tool", { tool_name: "createTask" }, "Creating task", "progress"],
    ["action-tool-done", { tool_name: "sendEmail" }, "Sending email", "progress"],
    ["action-tool", { tool_name: "getURL" }, "Getting u r l", "progress"],
    ["action-tool", {}, "Working on it", "progress"],
    ["action-complete", "Invoice INV-7 sent", "Invoice INV-7 sent", "success"],
    ["action-complete", "   ", "Done", "success"],
    ["action-complete", { text: "not a text" }, "Done", "success"],
    ["action-error", { step_name: "Create task", details: "HTTP 500" }, "Oops! Try again", "error"],
    ["action-error", { step_name: "Action", details: kCredentialTexts.notSignedIn }, kCredentialTexts.notSignedIn, "error"],
    ["action-error", { step_name: "Action", details: kCredentialTexts.unusable }, kCredentialTexts.unusable, "error"],
    ["action-error", { step_name: "Action", details: kCredentialTexts.rejected }, kCredentialTexts.rejected, "error"],
    ["action-error", { step_name: "Action", details: `${kCredentialTexts.rejected} ` }, "Oops! Try again", "error"],
    ["action-cancelled", null, "Cancelled", "error"],
  ])("%s with %j shows %j", async (event, payload, text, status) => {
    await toastPage();
    emit(event, payload);
    expect(shownText()).toBe(text);
    expect(view()).toBe(status);
    expect(screen.getByTestId(`icon-${status}`)).toBeInTheDocument();
  });

  it("registers the action listeners in their order", async () => {
    await toastPage();
    const actionEvents = fakeBridge.registrations.filter((name) => name.startsWith("action-"));
    expect(actionEvents).toEqual([
      "action-started",
      "action-tool",
      "action-tool-done",
      "action-complete",
      "action-error",
      "action-cancelled",
    ]);
  });

  it("resets and hides the window 3 s after the outcome", async () => {
    await toastPage();
    emit("action-started", "");
    emit("action-complete", "Task created");
    advance(2999);
    expect(shownText()).toBe("Task created");
    advance(1);
    await settle();
    expect(view()).toBe("message");
    expect(shownText()).toBeNull();
    expect(hides()).toBe(1);
  });

  it("drops a message while an action is shown, and shows no message after the reset", async () => {
    await toastPage();
    emit("action-started", "");
    emit("recording-error", "Microphone busy");
    expect(shownText()).toBe("Working on it");
    expect(console.log).toHaveBeenCalledWith("[FeedbackToast] Ignoring message during action:", "Microphone busy");
    emit("action-complete", "");
    advance(3000);
    await settle();
    expect(shownText()).toBeNull();
  });

  it("shows the first Escape's hint inside the action for its time, keeping the window up", async () => {
    await toastPage();
    emit("action-started", "");
    emit("action-tool", { tool_name: "createTask" });
    emit("esc-first-press", "Press ESC again to cancel");
    expect(shownText()).toBe("Press ESC again to cancel");
    expect(view()).toBe("progress");
    expect(screen.getByTestId("icon-progress")).toBeInTheDocument();
    advance(1199);
    expect(shownText()).toBe("Press ESC again to cancel");
    advance(1);
    await settle();
    expect(shownText()).toBe("Creating task");
    expect(hides()).toBe(0);
    expect(console.log).not.toHaveBeenCalledWith("[FeedbackToast] Ignoring message during action:", expect.anything());
  });

  it.each([
    ["action-cancelled", null, "Cancelled"],
    ["action-complete", "Task created", "Task created"],
    ["action-tool", { tool_name: "sendEmail" }, "Press ESC again to cancel"],
  ])("after the hint, %s shows %j", async (event, payload, text) => {
    await toastPage();
    emit("action-started", "");
    emit("esc-first-press", "Press ESC again to cancel");
    emit(event, payload);
    expect(shownText()).toBe(text);
  });

  it("shows no hint of an action after the action's reset", async () => {
    await toastPage();
    emit("action-started", "");
    emit("esc-first-press", "Press ESC again to cancel");
    emit("action-complete", "");
    advance(3000);
    await settle();
    expect(view()).toBe("message");
    expect(shownText()).toBeNull();
    expect(hides()).toBe(1);
  });

  it("keeps Cancelled for the 3 s after a cancel, then hides", async () => {
    await toastPage();
    emit("action-started", "");
    emit("action-tool", { tool_name: "createTask" });
    emit("action-cancelled");
    advance(2999);
    expect(shownText()).toBe("Cancelled");
    expect(hides()).toBe(0);
    advance(1);
    await settle();
    expect(hides()).toBe(1);
    expect(view()).toBe("message");
  });

  it("counts a cancel's 3 s from the first of its two events", async () => {
    await toastPage();
    emit("action-started", "");
    emit("action-cancelled");
    advance(1000);
    emit("action-error", { step_name: "Action", details: "Action cancelled" });
    expect(shownText()).toBe("Oops! Try again");
    advance(2000);
    await settle();
    expect(hides()).toBe(1);
    expect(view()).toBe("message");
  });

  it("starts the reset again when a success turns into an error", async () => {
    await toastPage();
    emit("action-complete", "Done it");
    advance(2000);
    emit("action-error", { step_name: "Action", details: "late failure" });
    advance(2999);
    expect(hides()).toBe(0);
    advance(1);
    await settle();
    expect(hides()).toBe(1);
  });

  it("cancels the pending reset when the next action starts", async () => {
    await toastPage();
    emit("action-complete", "First");
    advance(2000);
    emit("action-started", "Second");
    advance(5000);
    await settle();
    expect(shownText()).toBe("Second");
    expect(hides()).toBe(0);
  });

  it("does not let an earlier message's timer hide the action that followed it", async () => {
    await toastPage();
    emit("recording-error", "Microphone busy");
    emit("action-started", "");
    advance(1500);
    await settle();
    expect(hides()).toBe(0);
    expect(shownText()).toBe("Working on it");
  });

  it("logs a failed hide and resets all the same", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    await toastPage();
    fakeBridge.fail("hide_toast_window", "window not found");
    emit("action-complete", "Done it");
    advance(3000);
    await settle();
    expect(errors).toHaveBeenCalledWith("[FeedbackToast] Failed to hide toast:", "window not found");
    expect(view()).toBe("message");
  });

  it("tries the registration again after it failed", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    fakeBridge.failListen("action-tool");
    await toastPage();
    expect(errors).toHaveBeenCalledWith("[useActionState] Failed to initialize listeners:", expect.anything());
    expect(fakeBridge.registrations.filter((name) => name === "action-tool")).toHaveLength(2);
    expect(fakeBridge.listenerCount("action-started")).toBe(1);
    emit("action-tool", { tool_name: "addComment" });
    expect(shownText()).toBe("Adding comment");
  });

  it("gives up the registration after a bounded number of tries and says so", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    fakeBridge.failListen("action-complete", 1000);
    await toastPage();
    await settle();
    expect(fakeBridge.registrations.filter((name) => name === "action-complete")).toHaveLength(kMaxListenerAttempts);
    const failures = errors.mock.calls.filter(([text]) => text === "[useActionState] Failed to initialize listeners:");
    expect(failures).toHaveLength(kMaxListenerAttempts);
    expect(errors).toHaveBeenCalledWith(
      `[useActionState] Giving up on the action listeners after ${kMaxListenerAttempts} attempts`,
    );
    // The message view still works without the action listeners.
    emit("recording-error", "Microphone busy");
    expect(shownText()).toBe("Microphone busy");
  });
});

describe("long texts", () => {
  // Stands in for the layout: the bar's text wraps every 40 characters, at most three lines
  // shown, on a 20 px line with 8 px padding above and below.
  const kCharactersPerLine = 40;
  const lines = (text: string) => Math.min(3, Math.ceil(text.length / kCharactersPerLine));
  const resizes = () => fakeBridge.calls("set_toast_window_height").map((call) => call.args.height);
  const text = (count: number) => "word ".repeat((count * kCharactersPerLine) / 5 - 1) + "last";

  beforeEach(() => {
    fakeBridge.answer("set_toast_window_height", null);
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
      const shown = this.querySelector('[data-testid="feedback-text"]')?.textContent ?? "";
      const height = this.dataset.testid === "feedback-bar" ? 16 + 20 * Math.max(1, lines(shown)) : 0;
      return { height, width: 0, top: 0, left: 0, bottom: height, right: 0, x: 0, y: 0, toJSON: () => ({}) } as DOMRect;
    });
  });

  it.each([
    { lines: 1, heights: [] },
    { lines: 2, heights: [68, 48] },
    { lines: 3, heights: [88, 48] },
    { lines: 5, heights: [88, 48] },
  ])("a message of $lines lines asks for $heights and keeps its whole text", async ({ lines: count, heights }) => {
    await toastPage();
    const message = text(count);
    emit("recording-error", message);
    const shown = screen.getByRole("status");
    expect(shown).toHaveAccessibleName(message);
    expect(shown.textContent).toBe(message);
    expect(shown).toHaveClass("line-clamp-3", "break-words");
    advance(1500);
    await settle();
    expect(resizes()).toEqual(heights);
    expect(hides()).toBe(1);
  });

  it("sizes the window for an action's outcome and back after the reset", async () => {
    await toastPage();
    emit("action-started", "");
    expect(resizes()).toEqual([]);
    const outcome = text(3);
    emit("action-complete", outcome);
    expect(resizes()).toEqual([88]);
    expect(screen.getByRole("status")).toHaveAccessibleName(outcome);
    advance(3000);
    await settle();
    expect(resizes()).toEqual([88, 48]);
  });

  it("logs a refused resize and goes on showing the text", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    await toastPage();
    fakeBridge.fail("set_toast_window_height", "window not found");
    emit("paste-error", text(2));
    await settle();
    expect(errors).toHaveBeenCalledWith("[FeedbackToast] Failed to resize toast:", "window not found");
    expect(shownText()).toBe(text(2));
  });
});

describe("humanizeStepName", () => {
  it.each([
    ["createTask", "Creating task"],
    ["getURL", "Getting u r l"],
    ["sendEmail", "Sending email"],
    ["listTasks", "List tasks"],
    ["create", "Create"],
    ["create Task", "Creating  task"],
    ["scheduleMeetingNow", "Scheduling meeting now"],
    ["appendRow", "Appending row"],
    ["ÜberTask", "Über task"],
    // The space put before a leading capital, and white space around the name, are trimmed.
    ["CreateTask", "Creating task"],
    ["TaskList", "Task list"],
    ["  sendEmail\t", "Sending email"],
    ["\n listTasks ", "List tasks"],
    ["", ""],
    [undefined, ""],
  ])("%j reads %j", (name, text) => {
    expect(humanizeStepName(name)).toBe(text);
  });
});
