// Hotkey text as the pages handle it: key names from key events, composition, validation,
// reserved system shortcuts, the text saved, and the labels and key caps shown.
import type { OsType } from "@/lib/platform";

export interface ValidationRules {
  minKeys: number;
  maxKeys: number;
  requireModifier: boolean;
}

export const kDefaultRules: ValidationRules = { minKeys: 2, maxKeys: 5, requireModifier: true };

const kModifierNames = new Set([
  "CommandOrControl",
  "Super",
  "Shift",
  "Alt",
  "Control",
  "Command",
  "Cmd",
  "Ctrl",
  "Option",
  "Meta",
]);

/** The modifiers the recorder produces, in the order they are written. */
export const kModifierOrder = ["CommandOrControl", "Control", "Alt", "Shift"] as const;

export function isModifierName(name: string): boolean {
  return kModifierNames.has(name);
}

function parts(text: string): string[] {
  return text.split("+").filter((part) => part.length > 0);
}

/** The first rule the text breaks, as the text shown; null when it passes. */
export function validateHotkey(text: string, rules: ValidationRules = kDefaultRules): string | null {
  const keys = parts(text);
  if (keys.length < rules.minKeys) return `Minimum ${rules.minKeys} key(s) required`;
  if (keys.length > rules.maxKeys) return `Maximum ${rules.maxKeys} keys allowed in combination`;
  if (rules.requireModifier && !keys.some(isModifierName)) return "At least one modifier key is required";
  if (rules.requireModifier && !isModifierName(keys[0]))
    return "Keyboard shortcuts must start with a modifier key (Cmd/Ctrl, Alt, or Shift)";
  if (keys.every(isModifierName))
    return "Hotkey must include at least one non-modifier key (e.g., a letter, number, or function key)";
  return null;
}

// ------------------------------------------------------------------ key events to key names

const kArrowNames: Record<string, string> = {
  ArrowUp: "Up",
  ArrowDown: "Down",
  ArrowLeft: "Left",
  ArrowRight: "Right",
};

const kModifierCodes: Record<string, string> = {
  ShiftLeft: "Shift",
  ShiftRight: "Shift",
  ControlLeft: "Control",
  ControlRight: "Control",
  AltLeft: "Alt",
  AltRight: "Alt",
  MetaLeft: "Super",
  MetaRight: "Super",
};

/** A physical key code as a key name ("KeyA" is "A", "ArrowUp" is "Up"). */
export function keyNameFromCode(code: string): string {
  const letter = /^Key([A-Z])$/.exec(code);
  if (letter) return letter[1];
  const digit = /^Digit([0-9])$/.exec(code);
  if (digit) return digit[1];
  return kArrowNames[code] ?? kModifierCodes[code] ?? code;
}

const kNamedKeys = new Set([
  "Up",
  "Down",
  "Left",
  "Right",
  "PageUp",
  "PageDown",
  "Home",
  "End",
  "Insert",
  "Delete",
  "Backspace",
  "Tab",
  "Space",
  "Escape",
  "Comma",
  "Period",
  "Semicolon",
  "Quote",
  "BracketLeft",
  "BracketRight",
  "Backslash",
  "Slash",
  "Equal",
  "Minus",
  "Backquote",
]);

/** The name a pressed key adds to the combination. */
export function recordedKeyName(name: string): string {
  if (name === "Enter") return "Return";
  if (kNamedKeys.has(name)) return name;
  if (name.startsWith("F") && name.length <= 3) return name;
  if (name.startsWith("Numpad")) return name;
  if ([...name].length === 1) return name.toUpperCase();
  return name;
}

export const kModifierKeys = new Set(["Control", "Shift", "Alt", "Meta"]);

export interface KeyEventLike {
  key: string;
  code: string;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
  metaKey: boolean;
}

/** The modifier names a key event holds, for the platform. */
export function heldModifiers(event: KeyEventLike, macOS: boolean): string[] {
  const held: string[] = [];
  if (macOS) {
    if (event.ctrlKey) held.push("Control");
    else if (event.metaKey) held.push("CommandOrControl");
  } else if (event.ctrlKey) {
    held.push("CommandOrControl");
  }
  if (event.shiftKey) held.push("Shift");
  if (event.altKey) held.push("Alt");
  return held;
}

/** The non-modifier key of an event as a key name, or null for a modifier key. */
export function eventKeyName(event: KeyEventLike): string | null {
  if (kModifierKeys.has(event.key)) return null;
  return recordedKeyName(event.code ? keyNameFromCode(event.code) : event.key);
}

/** The combination of a set of names: modifiers in their fixed order, then the rest as entered. */
export function composeHotkey(keys: Iterable<string>): string {
  const names = [...keys];
  const modifiers = kModifierOrder.filter((modifier) => names.includes(modifier));
  const others = names.filter((name) => !(kModifierOrder as readonly string[]).includes(name));
  return [...modifiers, ...others].join("+");
}

// ------------------------------------------------------------------ saving

const kSavedNames: Record<string, string> = {
  return: "Enter",
  arrowup: "Up",
  arrowdown: "Down",
  arrowleft: "Left",
  arrowright: "Right",
  cmd: "CommandOrControl",
  ctrl: "CommandOrControl",
  command: "CommandOrControl",
  meta: "CommandOrControl",
  control: "Control",
  option: "Alt",
  alt: "Alt",
  shift: "Shift",
  space: "Space",
  super: "Super",
};

/** The text handed on when the user saves ("CommandOrControl+Return" is saved with "Enter"). */
export function normalizeHotkey(text: string): string {
  return text
    .split("+")
    .map((part) => kSavedNames[part.toLowerCase()] ?? part)
    .join("+");
}

// ------------------------------------------------------------------ reserved system shortcuts

export type Severity = "error" | "warning";

export interface ReservedHotkey {
  hotkey: string;
  description: string;
  severity: Severity;
}

export const kWindowsReserved: readonly ReservedHotkey[] = [
  { hotkey: "Ctrl+Shift+Period", description: "May conflict with Windows IME or Office shortcuts", severity: "warning" },
  {
    hotkey: "CommandOrControl+Shift+Period",
    description: "May conflict with Windows IME or Office shortcuts",
    severity: "warning",
  },
  { hotkey: "Win+Period", description: "Windows Emoji Picker", severity: "error" },
  { hotkey: "Win+Semicolon", description: "Windows Emoji Picker", severity: "error" },
  { hotkey: "Win+Space", description: "Windows Language/Keyboard switcher", severity: "error" },
  { hotkey: "Win+Tab", description: "Windows Task View", severity: "error" },
  { hotkey: "Alt+Tab", description: "Windows App Switcher", severity: "error" },
  { hotkey: "Ctrl+Alt+Delete", description: "Windows Security Options", severity: "error" },
  { hotkey: "Win+L", description: "Windows Lock Screen", severity: "error" },
  { hotkey: "Win+D", description: "Windows Show Desktop", severity: "error" },
  { hotkey: "Alt+F4", description: "Windows Close Application", severity: "warning" },
  { hotkey: "Ctrl+Shift+Escape", description: "Windows Task Manager", severity: "error" },
];

export const kMacReserved: readonly ReservedHotkey[] = [
  { hotkey: "CommandOrControl+Space", description: "macOS Spotlight Search", severity: "error" },
  { hotkey: "CommandOrControl+Tab", description: "macOS App Switcher", severity: "error" },
  { hotkey: "CommandOrControl+Shift+3", description: "macOS Screenshot", severity: "warning" },
  { hotkey: "CommandOrControl+Shift+4", description: "macOS Screenshot Selection", severity: "warning" },
  { hotkey: "CommandOrControl+Shift+5", description: "macOS Screenshot/Recording", severity: "warning" },
  { hotkey: "CommandOrControl+Option+Escape", description: "macOS Force Quit", severity: "error" },
  { hotkey: "CommandOrControl+Q", description: "macOS Quit Application", severity: "warning" },
  { hotkey: "CommandOrControl+W", description: "macOS Close Window", severity: "warning" },
  { hotkey: "CommandOrControl+M", description: "macOS Minimize Window", severity: "warning" },
  { hotkey: "CommandOrControl+H", description: "macOS Hide Application", severity: "warning" },
  { hotkey: "Control+CommandOrControl+Q", description: "macOS Lock Screen", severity: "error" },
  { hotkey: "Control+CommandOrControl+Space", description: "macOS Emoji Picker", severity: "warning" },
];

export const kLinuxReserved: readonly ReservedHotkey[] = [
  { hotkey: "Alt+Tab", description: "Linux App Switcher", severity: "error" },
  { hotkey: "Alt+F4", description: "Linux Close Window", severity: "warning" },
  { hotkey: "Super+Space", description: "Linux Application Launcher (varies by DE)", severity: "warning" },
  { hotkey: "Super+L", description: "Linux Lock Screen (varies by DE)", severity: "warning" },
  { hotkey: "Ctrl+Alt+T", description: "Linux Terminal (varies by DE)", severity: "warning" },
  { hotkey: "Ctrl+Alt+Delete", description: "Linux System Monitor/Logout", severity: "error" },
  { hotkey: "Ctrl+Alt+F1", description: "Linux TTY1", severity: "error" },
  { hotkey: "Ctrl+Alt+F2", description: "Linux TTY2", severity: "error" },
];

export function reservedTable(osType: OsType): readonly ReservedHotkey[] {
  if (osType === "windows") return kWindowsReserved;
  if (osType === "macos") return kMacReserved;
  return kLinuxReserved;
}

// On Windows and Linux the Control key is the one the tables write as Ctrl and the recorder
// as CommandOrControl, and the Windows key is Win or Super; on macOS CommandOrControl is
// Command and Control is its own key. Both sides are brought to these names, in one order.
function canonicalModifier(part: string, osType: OsType): string {
  const lower = part.toLowerCase();
  if (osType === "macos") {
    if (["commandorcontrol", "cmd", "command", "meta"].includes(lower)) return "command";
    if (["control", "ctrl"].includes(lower)) return "control";
  } else {
    if (["commandorcontrol", "control", "ctrl", "cmd", "command"].includes(lower)) return "control";
    if (["super", "win", "meta"].includes(lower)) return "super";
  }
  if (["alt", "option"].includes(lower)) return "alt";
  if (lower === "shift") return "shift";
  return "";
}

const kCanonicalOrder = ["command", "control", "super", "alt", "shift"];

function canonicalHotkey(text: string, osType: OsType): string {
  const modifiers = new Set<string>();
  const others: string[] = [];
  for (const part of parts(text)) {
    const modifier = canonicalModifier(part, osType);
    if (modifier) modifiers.add(modifier);
    else others.push(part.toLowerCase());
  }
  return [...kCanonicalOrder.filter((name) => modifiers.has(name)), ...others].join("+");
}

/** The reserved entry the combination meets on this platform, if any. */
export function findReserved(text: string, osType: OsType): ReservedHotkey | undefined {
  const wanted = canonicalHotkey(text, osType);
  return reservedTable(osType).find((entry) => canonicalHotkey(entry.hotkey, osType) === wanted);
}

export function reservedNotice(entry: ReservedHotkey): string {
  return entry.severity === "error"
    ? `⚠️ This hotkey is reserved by the system: ${entry.description}`
    : `ℹ️ This hotkey may conflict: ${entry.description}`;
}

// ------------------------------------------------------------------ what the user sees

const kLabelModifiers: Record<string, [string, string]> = {
  CommandOrControl: ["⌘", "Ctrl"],
  Cmd: ["⌘", "Ctrl"],
  Command: ["⌘", "Ctrl"],
  Meta: ["⌘", "Ctrl"],
  Control: ["⌃", "Ctrl"],
  Ctrl: ["⌃", "Ctrl"],
  Super: ["⌘", "Win"],
  Alt: ["⌥", "Alt"],
  Option: ["⌥", "Alt"],
  LeftAlt: ["⌥", "Alt"],
  RightAlt: ["⌥", "Alt"],
  Shift: ["⇧", "Shift"],
  Enter: ["⏎", "Enter"],
  Return: ["⏎", "Enter"],
  Tab: ["⇥", "Tab"],
  Backspace: ["⌫", "Backspace"],
  Delete: ["⌦", "Delete"],
  Space: ["␣", "Space"],
};

const kLabels: Record<string, string> = {
  Escape: "Esc",
  Up: "↑",
  ArrowUp: "↑",
  Down: "↓",
  ArrowDown: "↓",
  Left: "←",
  ArrowLeft: "←",
  Right: "→",
  ArrowRight: "→",
  PageUp: "⇞",
  PageDown: "⇟",
  Home: "⇱",
  End: "⇲",
  Slash: "/",
  Backslash: "\\",
  Period: ".",
  Comma: ",",
  Semicolon: ";",
  Quote: "'",
  BracketLeft: "[",
  BracketRight: "]",
  Minus: "-",
  Equal: "=",
  Plus: "+",
  Backquote: "`",
  NumpadMultiply: "Num*",
  NumpadAdd: "Num+",
  NumpadSubtract: "Num-",
  NumpadDecimal: "Num.",
  NumpadDivide: "Num/",
  NumpadEnter: "NumEnter",
  AudioVolumeUp: "Vol+",
  AudioVolumeDown: "Vol-",
  AudioVolumeMute: "Mute",
  MediaPlayPause: "Play/Pause",
  MediaStop: "Stop",
  MediaTrackNext: "Next",
  MediaTrackPrevious: "Previous",
  PrintScreen: "PrtScn",
  Insert: "Ins",
  Pause: "Pause",
  ContextMenu: "Menu",
};

export function keyLabel(name: string, macOS: boolean): string {
  const platformForm = kLabelModifiers[name];
  if (platformForm) return macOS ? platformForm[0] : platformForm[1];
  const digit = /^Numpad([0-9])$/.exec(name);
  if (digit) return `Num${digit[1]}`;
  return kLabels[name] ?? name;
}

/** The preview while keys are held: modifiers in their order, then the rest, " + " between. */
export function previewLabel(keys: Iterable<string>, macOS: boolean): string {
  const combination = composeHotkey(keys);
  return parts(combination)
    .map((name) => keyLabel(name, macOS))
    .join(" + ");
}

const kCapTexts: Record<string, [string, string]> = {
  cmd: ["⌘", "Ctrl"],
  ctrl: ["⌃", "Ctrl"],
  win: ["Win", "Win"],
  shift: ["⇧", "Shift"],
  alt: ["⌥", "Alt"],
  space: ["Space", "Space"],
  enter: ["⏎", "Enter"],
  tab: ["⇥", "Tab"],
  escape: ["Esc", "Esc"],
  esc: ["Esc", "Esc"],
  delete: ["⌦", "Del"],
  backspace: ["⌫", "Backspace"],
  up: ["↑", "↑"],
  down: ["↓", "↓"],
  left: ["←", "←"],
  right: ["→", "→"],
  pageup: ["⇞", "PgUp"],
  pagedown: ["⇟", "PgDn"],
  home: ["⇱", "Home"],
  end: ["⇲", "End"],
};

/** A hotkey text as the texts of its key caps. */
export function keyCaps(text: string, macOS: boolean): string[] {
  const replacements: [string, string][] = [
    ["commandorcontrol", macOS ? "cmd" : "ctrl"],
    ["super", macOS ? "cmd" : "win"],
    ["command", "cmd"],
    ["control", "ctrl"],
    ["option", "alt"],
    ["meta", "cmd"],
    ["return", "enter"],
    ["arrowup", "up"],
    ["arrowdown", "down"],
    ["arrowleft", "left"],
    ["arrowright", "right"],
  ];
  let lowered = text.toLowerCase();
  for (const [from, to] of replacements) lowered = lowered.replace(from, to);
  return parts(lowered).map((part) => {
    const cap = kCapTexts[part];
    if (cap) return macOS ? cap[0] : cap[1];
    const functionKey = /^f([1-9]|1[0-2])$/.exec(part);
    if (functionKey) return `F${functionKey[1]}`;
    return part;
  });
}
