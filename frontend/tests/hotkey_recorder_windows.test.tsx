import { act, fireEvent, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { ctrl, sendKeys, type KeyStep } from "./support/keys";
import { editingRecorder, shown } from "./support/recorder";

vi.hoisted(() => {
  (globalThis as { fakeOsType?: string }).fakeOsType = "windows";
});

const kMore = "Hotkey must include at least one non-modifier key (e.g., a letter, number, or function key)";

const sequences: { name: string; keys: KeyStep[]; caps: string[]; text?: string; message: string | null; canSave: boolean }[] = [
  { name: "Ctrl alone is too few keys", keys: [ctrl()], caps: [], text: "Ctrl", message: "Minimum 2 key(s) required", canSave: false },
  {
    name: "Ctrl and Shift still need a key",
    keys: [ctrl(), ["down", "Shift", "ShiftLeft", { ctrl: true, shift: true }]],
    caps: [],
    text: "Ctrl + Shift",
    message: kMore,
    canSave: false,
  },
  {
    name: "Ctrl, Shift and Space make the default hotkey",
    keys: [ctrl(), ["down", "Shift", "ShiftLeft", { ctrl: true, shift: true }], ["down", " ", "Space", { ctrl: true, shift: true }]],
    caps: ["Ctrl", "Shift", "Space"],
    message: null,
    canSave: true,
  },
  {
    name: "a released, refused Ctrl stays for the next key",
    keys: [ctrl(), ctrl("up"), ["down", "k", "KeyK"]],
    caps: ["Ctrl", "k"],
    message: null,
    canSave: true,
  },
  {
    name: "a sixth key is refused and the five stay",
    keys: [
      ctrl(),
      ["down", "a", "KeyA", { ctrl: true }],
      ["down", "b", "KeyB", { ctrl: true }],
      ["down", "c", "KeyC", { ctrl: true }],
      ["down", "d", "KeyD", { ctrl: true }],
      ["down", "e", "KeyE", { ctrl: true }],
    ],
    caps: ["Ctrl", "a", "b", "c", "d"],
    message: "Maximum 5 keys allowed",
    canSave: false,
  },
  {
    name: "Alt+Tab is reserved and leaves no candidate",
    keys: [["down", "Alt", "AltLeft", { alt: true }], ["down", "Tab", "Tab", { alt: true }]],
    caps: [],
    text: "Alt + Tab",
    message: "⚠️ This hotkey is reserved by the system: Windows App Switcher",
    canSave: false,
  },
  {
    name: "Alt+F4 may conflict: shown, but not saveable while the notice stands",
    keys: [["down", "Alt", "AltLeft", { alt: true }], ["down", "F4", "F4", { alt: true }]],
    caps: ["Alt", "F4"],
    message: "ℹ️ This hotkey may conflict: Windows Close Application",
    canSave: false,
  },
  {
    name: "Ctrl+Shift+Escape written with Ctrl in the table meets the recorded Control key",
    keys: [ctrl(), ["down", "Shift", "ShiftLeft", { ctrl: true, shift: true }], ["down", "Esc", "Escape", { ctrl: true, shift: true }]],
    caps: [],
    text: "Ctrl + Shift + Esc",
    message: "⚠️ This hotkey is reserved by the system: Windows Task Manager",
    canSave: false,
  },
  {
    name: "the Windows key is never recorded",
    keys: [["down", "Meta", "MetaLeft", { meta: true }], ["down", "k", "KeyK", { meta: true }]],
    caps: [],
    text: "K",
    message: "Minimum 2 key(s) required",
    canSave: false,
  },
  {
    name: "Ctrl+Enter records Return, shown as Enter",
    keys: [ctrl(), ["down", "Enter", "Enter", { ctrl: true }]],
    caps: ["Ctrl", "Enter"],
    message: null,
    canSave: true,
  },
  {
    name: "the keys of a combination accepted on release are cleared: Ctrl+K, release, Ctrl+J gives Ctrl+J",
    keys: [ctrl(), ["down", "k", "KeyK", { ctrl: true }], ["up", "k", "KeyK", { ctrl: true }], ctrl("up"), ctrl(), ["down", "j", "KeyJ", { ctrl: true }]],
    caps: ["Ctrl", "j"],
    message: null,
    canSave: true,
  },
  {
    name: "the same with Ctrl held throughout",
    keys: [ctrl(), ["down", "k", "KeyK", { ctrl: true }], ["up", "k", "KeyK", { ctrl: true }], ["down", "j", "KeyJ", { ctrl: true }]],
    caps: ["Ctrl", "j"],
    message: null,
    canSave: true,
  },
  {
    name: "a plain Enter after a refused Ctrl still joins the combination",
    keys: [ctrl(), ctrl("up"), ["down", "Enter", "Enter"]],
    caps: ["Ctrl", "Enter"],
    message: null,
    canSave: true,
  },
  {
    name: "Shift+Tab after an accepted combination is recorded, not a move",
    keys: [ctrl(), ["down", "k", "KeyK", { ctrl: true }], ["up", "k", "KeyK", { ctrl: true }], ctrl("up"), ["down", "Shift", "ShiftLeft", { shift: true }], ["down", "Tab", "Tab", { shift: true }]],
    caps: ["Shift", "Tab"],
    message: null,
    canSave: true,
  },
  {
    name: "an accepted combination is kept when the keys go up",
    keys: [ctrl(), ["down", "j", "KeyJ", { ctrl: true }], ["up", "j", "KeyJ", { ctrl: true }], ctrl("up")],
    caps: ["Ctrl", "j"],
    message: null,
    canSave: true,
  },
];

describe("HotkeyRecorder on Windows", () => {
  it.each(sequences)("$name", async (sequence) => {
    await editingRecorder();
    act(() => sendKeys(sequence.keys));
    const view = shown();
    expect(view.caps).toEqual(sequence.caps);
    if (sequence.text !== undefined) expect(view.text).toBe(sequence.text);
    expect(view.message).toBe(sequence.message);
    expect(view.canSave).toBe(sequence.canSave);
    expect(view.hint).toBe(sequence.canSave);
  });

  it("saves CommandOrControl+Return as CommandOrControl+Enter and returns to display mode", async () => {
    const { onChange, onEditingChange } = await editingRecorder();
    expect(onEditingChange).toHaveBeenLastCalledWith(true);
    act(() => sendKeys([ctrl(), ["down", "Enter", "Enter", { ctrl: true }]]));
    fireEvent.click(screen.getByTitle("Save hotkey"));
    expect(onChange).toHaveBeenCalledWith("CommandOrControl+Enter");
    expect(onEditingChange).toHaveBeenLastCalledWith(false);
    expect(screen.getByTitle("Change hotkey")).toBeInTheDocument();
  });

  describe("from the keyboard alone", () => {
    const kCtrlAltK: KeyStep[] = [
      ctrl(),
      ["down", "Alt", "AltLeft", { ctrl: true, alt: true }],
      ["down", "k", "KeyK", { ctrl: true, alt: true }],
      ["up", "k", "KeyK", { ctrl: true, alt: true }],
      ["up", "Alt", "AltLeft", { ctrl: true }],
      ctrl("up"),
    ];
    const saveButton = () => screen.getByTitle("Save hotkey");

    it("a plain Enter saves the combination shown", async () => {
      const { onChange, onEditingChange } = await editingRecorder();
      act(() => sendKeys([...kCtrlAltK, ["down", "Enter", "Enter"]]));
      expect(onChange).toHaveBeenCalledWith("CommandOrControl+Alt+K");
      expect(onEditingChange).toHaveBeenLastCalledWith(false);
      expect(screen.getByTitle("Change hotkey")).toBeInTheDocument();
    });

    it("a plain Tab moves to the save button and keeps the combination; Enter then saves", async () => {
      const { onChange } = await editingRecorder();
      act(() => sendKeys([...kCtrlAltK, ["down", "Tab", "Tab"]]));
      expect(saveButton()).toHaveFocus();
      expect(shown()).toMatchObject({ caps: ["Ctrl", "Alt", "k"], message: null, canSave: true });
      expect(onChange).not.toHaveBeenCalled();
      act(() => sendKeys([["up", "Tab", "Tab"], ["down", "Enter", "Enter"]]));
      expect(onChange).toHaveBeenCalledWith("CommandOrControl+Alt+K");
    });

    it("a plain Enter saves nothing while a notice stands, nor while keys are held", async () => {
      const { onChange } = await editingRecorder();
      const altF4: KeyStep[] = [["down", "Alt", "AltLeft", { alt: true }], ["down", "F4", "F4", { alt: true }], ["up", "F4", "F4", { alt: true }], ["up", "Alt", "AltLeft"]];
      act(() => sendKeys([...altF4, ["down", "Enter", "Enter"]]));
      expect(onChange).not.toHaveBeenCalled();
      expect(shown().message).toBe("Minimum 2 key(s) required");

      fireEvent.click(screen.getByTitle("Cancel"));
      fireEvent.click(screen.getByTitle("Change hotkey"));
      act(() => sendKeys([ctrl(), ["down", "k", "KeyK", { ctrl: true }], ["down", "Enter", "Enter", { ctrl: true }]]));
      expect(onChange).not.toHaveBeenCalled();
      expect(shown().caps).toEqual(["Ctrl", "k", "Enter"]);
    });

    it("Escape still cancels with a combination shown", async () => {
      const { onChange, onEditingChange } = await editingRecorder();
      act(() => sendKeys([...kCtrlAltK, ["down", "Escape", "Escape"]]));
      expect(onChange).not.toHaveBeenCalled();
      expect(onEditingChange).toHaveBeenLastCalledWith(false);
    });
  });

  it("cancels on Escape, which never joins a combination", async () => {
    const { onChange, onEditingChange } = await editingRecorder("Alt+K");
    act(() => sendKeys([ctrl(), ["down", "Escape", "Escape", { ctrl: true }]]));
    expect(onEditingChange).toHaveBeenLastCalledWith(false);
    expect(onChange).not.toHaveBeenCalled();
    expect(screen.getByTestId("key-caps").textContent).toBe("Alt+k");
  });

  it("takes every key event of the page while editing, and none after", async () => {
    const pageHandler = vi.fn();
    document.addEventListener("keydown", pageHandler);
    await editingRecorder();
    const event = new KeyboardEvent("keydown", { key: "a", code: "KeyA", ctrlKey: true, bubbles: true, cancelable: true });
    act(() => void document.body.dispatchEvent(event));
    expect(event.defaultPrevented).toBe(true);
    expect(pageHandler).not.toHaveBeenCalled();

    fireEvent.click(screen.getByTitle("Cancel"));
    fireEvent.keyDown(document.body, { key: "a", code: "KeyA" });
    expect(pageHandler).toHaveBeenCalledTimes(1);
    document.removeEventListener("keydown", pageHandler);
  });

  it("shows the placeholder for an empty value", async () => {
    const { render } = await import("@testing-library/react");
    const { HotkeyRecorder } = await import("@/components/HotkeyRecorder");
    render(<HotkeyRecorder value="" onChange={() => {}} />);
    expect(screen.getByText("No hotkey set")).toBeInTheDocument();
  });
});
