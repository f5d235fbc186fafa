import { act } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { sendKeys } from "./support/keys";
import { editingRecorder, shown } from "./support/recorder";

vi.hoisted(() => {
  (globalThis as { fakeOsType?: string }).fakeOsType = "macos";
});

describe("HotkeyRecorder on macOS", () => {
  it.each([
    {
      name: "Command gives CommandOrControl",
      keys: [["down", "Meta", "MetaLeft", { meta: true }], ["down", "k", "KeyK", { meta: true }]],
      caps: ["⌘", "k"],
      message: null,
    },
    {
      name: "Control gives Control, also with Command held",
      keys: [["down", "Control", "ControlLeft", { ctrl: true, meta: true }], ["down", "k", "KeyK", { ctrl: true, meta: true }]],
      caps: ["⌃", "k"],
      message: null,
    },
    {
      name: "Command+Space is Spotlight",
      keys: [["down", "Meta", "MetaLeft", { meta: true }], ["down", " ", "Space", { meta: true }]],
      caps: [],
      message: "⚠️ This hotkey is reserved by the system: macOS Spotlight Search",
    },
  ] as const)("$name", async (sequence) => {
    await editingRecorder();
    act(() => sendKeys(sequence.keys));
    expect(shown().caps).toEqual(sequence.caps);
    expect(shown().message).toBe(sequence.message);
  });
});
