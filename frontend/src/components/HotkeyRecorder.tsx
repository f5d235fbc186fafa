// Records a hotkey from real key presses: key caps in display mode; in edit mode every key
// event on the page is taken, composed, checked against the rules and the reserved system
// shortcuts, and the normalised text is handed to the page on save.
import { Check, Pencil, X } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { KeyCaps } from "@/components/KeyCaps";
import { Button } from "@/components/ui/button";
import {
  composeHotkey,
  eventKeyName,
  findReserved,
  heldModifiers,
  kDefaultRules,
  normalizeHotkey,
  previewLabel,
  reservedNotice,
  validateHotkey,
  type ValidationRules,
} from "@/lib/hotkey";
import { currentOsType, isMacOS, useOsType } from "@/lib/platform";
import { cn } from "@/lib/utils";

export interface HotkeyRecorderProps {
  value: string;
  onChange: (hotkey: string) => void;
  placeholder?: string;
  validationRules?: ValidationRules;
  onEditingChange?: (editing: boolean) => void;
  className?: string;
}

interface Recording {
  pressed: string[];
  candidate: string;
  message: string;
  preview: string;
}

const kCleared: Recording = { pressed: [], candidate: "", message: "", preview: "" };

function readyToSave({ pressed, candidate, message }: Recording): boolean {
  return pressed.length === 0 && candidate !== "" && message === "";
}

export function HotkeyRecorder({
  value,
  onChange,
  placeholder = "No hotkey set",
  validationRules = kDefaultRules,
  onEditingChange,
  className,
}: HotkeyRecorderProps) {
  const osType = useOsType();
  const macOS = osType === "macos";
  const [editing, setEditing] = useState(false);
  const [recording, setRecording] = useState<Recording>(kCleared);
  // Key events arrive faster than renders; each one builds on the last one's result.
  const latest = useRef<Recording>(kCleared);

  const update = useCallback((next: Recording) => {
    latest.current = next;
    setRecording(next);
  }, []);

  const beginEditing = () => {
    update(kCleared);
    setEditing(true);
    onEditingChange?.(true);
  };

  const endEditing = useCallback(() => {
    focusSaveWanted.current = false;
    focusChangeWanted.current = true;
    update(kCleared);
    setEditing(false);
    onEditingChange?.(false);
  }, [onEditingChange, update]);

  const saveButton = useRef<HTMLButtonElement>(null);
  const focusSaveWanted = useRef(false);
  const focusSaveButton = useCallback(() => {
    const button = saveButton.current;
    if (!focusSaveWanted.current || !button || button.disabled) return;
    button.focus();
    focusSaveWanted.current = false;
  }, []);
  useEffect(focusSaveButton);

  // Save and cancel go with the editing row: the keyboard focus comes back to the row's own
  // button instead of falling to the page.
  const changeButton = useRef<HTMLButtonElement>(null);
  const focusChangeWanted = useRef(false);
  useEffect(() => {
    if (editing || !focusChangeWanted.current) return;
    focusChangeWanted.current = false;
    changeButton.current?.focus();
  });

  const save = () => {
    const { candidate, message } = latest.current;
    if (!candidate || message) return;
    const normalized = normalizeHotkey(candidate);
    const invalid = validateHotkey(normalized, validationRules);
    if (invalid) {
      update({ ...latest.current, message: invalid });
      return;
    }
    onChange(normalized);
    endEditing();
  };
  const saveRef = useRef(save);
  saveRef.current = save;

  useEffect(() => {
    if (!editing) return;

    const onKeyDown = (event: KeyboardEvent) => {
      event.preventDefault();
      event.stopPropagation();
      if (event.key === "Escape") {
        endEditing();
        return;
      }
      const state = latest.current;
      // Once a combination was accepted on release, a plain Enter or Tab could only start a
      // refused one (every combination begins with a modifier): they save and reach the save
      // button instead, so the keyboard alone can finish.
      if (readyToSave(state) && !event.ctrlKey && !event.altKey && !event.shiftKey && !event.metaKey) {
        if (event.key === "Enter") {
          saveRef.current();
          return;
        }
        if (event.key === "Tab") {
          // The button may still be drawn disabled from before the release; then it takes the
          // focus once it is drawn again.
          focusSaveWanted.current = true;
          focusSaveButton();
          return;
        }
      }
      const keys = [...state.pressed];
      const add = (name: string) => {
        if (!keys.includes(name)) keys.push(name);
      };
      heldModifiers(event, isMacOS()).forEach(add);
      const name = eventKeyName(event);
      if (name) add(name);

      if (keys.length > validationRules.maxKeys) {
        update({ ...state, message: `Maximum ${validationRules.maxKeys} keys allowed` });
        return;
      }
      if (keys.length === 0) {
        update({ ...state, pressed: keys, message: "" });
        return;
      }
      const combination = composeHotkey(keys);
      const preview = previewLabel(keys, isMacOS());
      const invalid = validateHotkey(combination, validationRules);
      if (invalid) {
        update({ pressed: keys, preview, message: invalid, candidate: "" });
        return;
      }
      const reserved = findReserved(combination, currentOsType());
      if (reserved) {
        const candidate = reserved.severity === "warning" ? combination : "";
        update({ pressed: keys, preview, message: reservedNotice(reserved), candidate });
        return;
      }
      update({ pressed: keys, preview, message: "", candidate: combination });
    };

    const onKeyUp = (event: KeyboardEvent) => {
      event.preventDefault();
      event.stopPropagation();
      const state = latest.current;
      if (state.pressed.length === 0) return;
      const combination = composeHotkey(state.pressed);
      const invalid = validateHotkey(combination, validationRules);
      if (invalid) {
        update({ ...state, message: invalid });
        return;
      }
      const reserved = findReserved(combination, currentOsType());
      if (!reserved) {
        update({ pressed: [], preview: "", message: "", candidate: combination });
      } else if (reserved.severity === "warning") {
        update({ pressed: [], preview: "", message: reservedNotice(reserved), candidate: combination });
      } else {
        update({ ...state, message: reservedNotice(reserved) });
      }
    };

    window.addEventListener("keydown", onKeyDown, true);
    window.addEventListener("keyup", onKeyUp, true);
    return () => {
      window.removeEventListener("keydown", onKeyDown, true);
      window.removeEventListener("keyup", onKeyUp, true);
    };
  }, [editing, endEditing, focusSaveButton, update, validationRules]);

  if (!editing) {
    return (
      <div className={cn("flex items-center gap-2", className)} data-testid="hotkey-recorder">
        {value ? (
          <KeyCaps hotkey={value} macOS={macOS} />
        ) : (
          <span className="text-sm text-neutral-500">{placeholder}</span>
        )}
        <Button
          variant="ghost"
          size="icon"
          ref={changeButton}
          title="Change hotkey"
          aria-label="Change hotkey"
          onClick={beginEditing}
        >
          <Pencil />
        </Button>
      </div>
    );
  }

  const { candidate, message, preview } = recording;
  return (
    <div className={cn("flex flex-col gap-1", className)} data-testid="hotkey-recorder">
      <div className="flex items-center gap-2">
        <div
          className="flex min-h-9 min-w-48 flex-1 items-center rounded-md border border-dashed border-neutral-400 bg-white px-3 py-1.5 text-sm"
          data-testid="hotkey-box"
        >
          {candidate ? (
            <KeyCaps hotkey={candidate} macOS={macOS} />
          ) : preview ? (
            <span>{preview}</span>
          ) : (
            <span className="text-neutral-500">Press keys to set hotkey</span>
          )}
        </div>
        <Button
          variant="default"
          size="icon"
          ref={saveButton}
          title="Save hotkey"
          aria-label="Save hotkey"
          aria-keyshortcuts="Enter"
          disabled={!candidate || Boolean(message)}
          onClick={save}
        >
          <Check />
        </Button>
        <Button variant="outline" size="icon" title="Cancel" aria-label="Cancel" onClick={endEditing}>
          <X />
        </Button>
      </div>
      {candidate && !message && <p className="text-xs text-neutral-500">Click ✓ to save</p>}
      {message && (
        <p className="text-xs text-red-600" role="alert">
          {message}
        </p>
      )}
    </div>
  );
}
