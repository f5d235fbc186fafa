import { describe, expect, it } from "vitest";
import {
  findReserved,
  keyCaps,
  keyLabel,
  keyNameFromCode,
  normalizeHotkey,
  previewLabel,
  recordedKeyName,
  reservedNotice,
  validateHotkey,
} from "@/lib/hotkey";

describe("validateHotkey", () => {
  it.each([
    ["CommandOrControl", "Minimum 2 key(s) required"],
    ["", "Minimum 2 key(s) required"],
    ["CommandOrControl+Alt+Shift+Control+K+J", "Maximum 5 keys allowed in combination"],
    ["K+J", "At least one modifier key is required"],
    ["K+Shift", "Keyboard shortcuts must start with a modifier key (Cmd/Ctrl, Alt, or Shift)"],
    ["CommandOrControl+Shift", "Hotkey must include at least one non-modifier key (e.g., a letter, number, or function key)"],
    ["ctrl+K", "At least one modifier key is required"],
    ["CommandOrControl++K", null],
    ["CommandOrControl+Shift+Space", null],
    ["Super+F13", null],
  ])("%j gives %j", (text, expected) => {
    expect(validateHotkey(text)).toBe(expected);
  });
});

describe("key names", () => {
  it.each([
    ["KeyA", "A"],
    ["Digit7", "7"],
    ["ArrowLeft", "Left"],
    ["ShiftRight", "Shift"],
    ["ControlLeft", "Control"],
    ["AltRight", "Alt"],
    ["MetaLeft", "Super"],
    ["F5", "F5"],
    ["NumpadAdd", "NumpadAdd"],
  ])("code %s is %s", (code, name) => {
    expect(keyNameFromCode(code)).toBe(name);
  });

  it.each([
    ["Enter", "Return"],
    ["a", "A"],
    ["é", "É"],
    ["F12", "F12"],
    ["Fn", "Fn"],
    ["Numpad5", "Numpad5"],
    ["Backquote", "Backquote"],
    ["CapsLock", "CapsLock"],
    ["IntlBackslash", "IntlBackslash"],
  ])("pressed %s adds %s", (name, added) => {
    expect(recordedKeyName(name)).toBe(added);
  });
});

describe("normalizeHotkey", () => {
  it.each([
    ["CommandOrControl+Return", "CommandOrControl+Enter"],
    ["ctrl+shift+space", "CommandOrControl+Shift+Space"],
    ["Cmd+Option+ArrowUp", "CommandOrControl+Alt+Up"],
    ["Control+META+super+K", "Control+CommandOrControl+Super+K"],
    ["Alt+F4", "Alt+F4"],
  ])("%s is saved as %s", (text, saved) => {
    expect(normalizeHotkey(text)).toBe(saved);
  });
});

describe("reserved system shortcuts", () => {
  it.each([
    // The recorder writes Control as CommandOrControl off macOS: the tables' Ctrl entries meet it.
    ["linux", "CommandOrControl+Alt+T", "Linux Terminal (varies by DE)", "warning"],
    ["linux", "CommandOrControl+Alt+F1", "Linux TTY1", "error"],
    ["linux", "CommandOrControl+Alt+Delete", "Linux System Monitor/Logout", "error"],
    ["linux", "alt+tab", "Linux App Switcher", "error"],
    ["linux", "Super+L", "Linux Lock Screen (varies by DE)", "warning"],
    ["windows", "CommandOrControl+Shift+Escape", "Windows Task Manager", "error"],
    ["windows", "CommandOrControl+Alt+Delete", "Windows Security Options", "error"],
    ["windows", "CommandOrControl+Shift+Period", "May conflict with Windows IME or Office shortcuts", "warning"],
    ["windows", "Super+L", "Windows Lock Screen", "error"],
    ["windows", "Alt+F4", "Windows Close Application", "warning"],
    ["macos", "CommandOrControl+Space", "macOS Spotlight Search", "error"],
    ["macos", "Control+CommandOrControl+Q", "macOS Lock Screen", "error"],
    ["macos", "CommandOrControl+Alt+Escape", "macOS Force Quit", "error"],
  ])("on %s %s is %s (%s)", (osType, hotkey, description, severity) => {
    expect(findReserved(hotkey, osType)).toEqual({ hotkey: expect.any(String), description, severity });
  });

  it.each([
    // On macOS Command and Control are different keys: Control+Space is not Spotlight.
    ["macos", "Control+Space"],
    ["linux", "CommandOrControl+Alt+Shift+T"],
    ["linux", "CommandOrControl+T"],
    ["windows", "CommandOrControl+Shift+Space"],
  ])("on %s %s is free", (osType, hotkey) => {
    expect(findReserved(hotkey, osType)).toBeUndefined();
  });

  it("words the notice by severity", () => {
    expect(reservedNotice({ hotkey: "Alt+Tab", description: "Linux App Switcher", severity: "error" })).toBe(
      "⚠️ This hotkey is reserved by the system: Linux App Switcher",
    );
    expect(reservedNotice({ hotkey: "Alt+F4", description: "Linux Close Window", severity: "warning" })).toBe(
      "ℹ️ This hotkey may conflict: Linux Close Window",
    );
  });
});

describe("what the user sees", () => {
  it.each([
    ["CommandOrControl+Shift+Space", false, ["Ctrl", "Shift", "Space"]],
    ["CommandOrControl+Shift+Space", true, ["⌘", "⇧", "Space"]],
    ["CommandOrControl+Return", false, ["Ctrl", "Enter"]],
    ["Control+CommandOrControl+Q", true, ["⌃", "⌘", "q"]],
    ["Super+Tab", false, ["Win", "Tab"]],
    ["Alt+F4", false, ["Alt", "F4"]],
    ["Alt+F13", false, ["Alt", "f13"]],
    ["Option+ArrowUp+PageDown", true, ["⌥", "↑", "⇟"]],
    ["Shift+Delete+Escape", false, ["Shift", "Del", "Esc"]],
  ])("%s shows the caps %j (macOS %s)", (text, macOS, caps) => {
    expect(keyCaps(text, macOS as boolean)).toEqual(caps);
  });

  it.each([
    ["Space", false, "Space"],
    ["Space", true, "␣"],
    ["Super", false, "Win"],
    ["Numpad3", false, "Num3"],
    ["NumpadEnter", false, "NumEnter"],
    ["Backquote", false, "`"],
    ["Backslash", false, "\\"],
    ["MediaPlayPause", false, "Play/Pause"],
    ["F13", false, "F13"],
  ])("%s is labelled %s (macOS %s)", (name, macOS, label) => {
    expect(keyLabel(name, macOS as boolean)).toBe(label);
  });

  it("labels the held keys with the modifiers first", () => {
    expect(previewLabel(["K", "Shift", "CommandOrControl"], false)).toBe("Ctrl + Shift + K");
    expect(previewLabel(["Alt", "Return"], true)).toBe("⌥ + ⏎");
  });
});
