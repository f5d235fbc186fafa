import { act } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { ctrl, sendKeys } from "./support/keys";
import { editingRecorder, shown } from "./support/recorder";

vi.hoisted(() => {
  (globalThis as { fakeOsType?: string }).fakeOsType = "linux";
});

describe("HotkeyRecorder on Linux", () => {
  it.each([
    {
      name: "Ctrl+Alt+T may conflict with the terminal",
      keys: [ctrl(), ["down", "Alt", "AltLeft", { ctrl: true, alt: true }], ["down", "t", "KeyT", { ctrl: true, alt: true }]],
      caps: ["Ctrl", "Alt", "t"],
      message: "ℹ️ This hotkey may conflict: Linux Terminal (varies by DE)",
    },
    {
      name: "Ctrl+Alt+F1 is a console switch",
      keys: [ctrl(), ["down", "Alt", "AltLeft", { ctrl: true, alt: true }], ["down", "F1", "F1", { ctrl: true, alt: true }]],
      caps: [],
      message: "⚠️ This hotkey is reserved by the system: Linux TTY1",
    },
    {
      name: "Ctrl+Shift+Period is free here",
      keys: [ctrl(), ["down", "Shift", "ShiftLeft", { ctrl: true, shift: true }], ["down", ">", "Period", { ctrl: true, shift: true }]],
      caps: ["Ctrl", "Shift", "period"],
      message: null,
    },
  ] as const)("$name", async (sequence) => {
    await editingRecorder();
    act(() => sendKeys(sequence.keys));
    expect(shown().caps).toEqual(sequence.caps);
    expect(shown().message).toBe(sequence.message);
  });

  it("keeps a warning's combination after release but still refuses to save it", async () => {
    await editingRecorder();
    act(() =>
      sendKeys([
        ["down", "Alt", "AltLeft", { alt: true }],
        ["down", "F4", "F4", { alt: true }],
        ["up", "F4", "F4", { alt: true }],
        ["up", "Alt", "AltLeft"],
      ]),
    );
    expect(shown()).toMatchObject({ caps: ["Alt", "F4"], message: "ℹ️ This hotkey may conflict: Linux Close Window", canSave: false });
    // The next key press clears the notice and composes anew from scratch.
    act(() => sendKeys([ctrl(), ["down", "m", "KeyM", { ctrl: true }]]));
    expect(shown()).toMatchObject({ caps: ["Ctrl", "m"], message: null, canSave: true });
  });
});
