import { act, fireEvent, screen } from "@testing-library/react";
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

  // A keyboard user goes on from where the row was, not from the top of the page.
  it.each([
    { name: "a click on save", end: () => fireEvent.click(screen.getByTitle("Save hotkey")) },
    { name: "a click on cancel", end: () => fireEvent.click(screen.getByTitle("Cancel")) },
    { name: "Enter", end: () => sendKeys([["down", "Enter", "Enter", {}]]) },
    { name: "Escape", end: () => sendKeys([["down", "Escape", "Escape", {}]]) },
  ])("gives the keyboard focus back to its row after $name", async ({ end }) => {
    await editingRecorder();
    act(() => sendKeys([ctrl(), ["down", "m", "KeyM", { ctrl: true }], ["up", "m", "KeyM", { ctrl: true }], ["up", "Control", "ControlLeft"]]));
    act(() => end());
    expect(screen.queryByTestId("hotkey-box")).toBeNull();
    expect(document.activeElement).toBe(screen.getByTitle("Change hotkey"));
  });
});
