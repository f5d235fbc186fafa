// The searchable microphone list. A chosen device that is not connected stays chosen: the
// recorder falls back to the default device by itself, and the choice comes back into use
// when the device is plugged in again.
import { Command } from "cmdk";
import { Check, ChevronsUpDown, Mic } from "lucide-react";
import { Popover } from "radix-ui";
import { useEffect, useRef, useState } from "react";
import { Button } from "@/components/ui/button";
import { toast } from "@/components/ui/toaster";
import { invoke, ListenerSet } from "@/lib/bridge";
import { cn } from "@/lib/utils";

export const kDefaultMicrophone = "Default";
// Sent by the native side when the input devices changed.
export const kAudioDevicesChangedEvent = "audio-devices-changed";

export interface MicrophonePickerProps {
  /** The stored device name, or null for the system default. */
  selected: string | null;
  /** A device name, or null for the system default. */
  onSelect: (deviceName: string | null) => void;
}

export function currentChoiceLabel(selected: string | null, devices: readonly string[]): string {
  if (!selected) return kDefaultMicrophone;
  return devices.includes(selected) ? selected : `${selected} (Not Available)`;
}

// The choice is kept: recording uses the default device only while this one is absent.
export function missingMicrophoneNotice(deviceName: string): string {
  return `${deviceName} is not connected: the default microphone is used until it is back`;
}

export function MicrophonePicker({ selected, onSelect }: MicrophonePickerProps) {
  const [devices, setDevices] = useState<string[]>([]);
  const [isLoading, setIsLoading] = useState(true);
  const [open, setOpen] = useState(false);
  const warnedAbout = useRef<string | null>(null);

  // Loaded when the picker is set up and again whenever the native side says the microphones
  // changed (one plugged in or removed, the sound server gone or back); the newest answer wins.
  useEffect(() => {
    let live = true;
    let latest = 0;
    const load = async () => {
      const asked = ++latest;
      try {
        const list = await invoke<string[]>("get_audio_devices");
        console.log("Fetched audio devices:", list);
        if (live && asked === latest) setDevices(Array.isArray(list) ? list : []);
      } catch (failure) {
        console.error("Failed to fetch audio devices:", failure);
        toast.error("Failed to load audio devices");
      } finally {
        if (live) setIsLoading(false);
      }
    };
    void load();
    const listeners = new ListenerSet();
    void listeners.add(kAudioDevicesChangedEvent, () => void load());
    return () => {
      live = false;
      listeners.dispose();
    };
  }, []);

  // Told once per missing device, not on every reload of the settings.
  useEffect(() => {
    if (devices.length === 0 || !selected || devices.includes(selected)) return;
    if (warnedAbout.current === selected) return;
    warnedAbout.current = selected;
    console.warn(`Microphone "${selected}" is no longer available`);
    toast.info(missingMicrophoneNotice(selected));
  }, [devices, selected]);

  const choose = (deviceName: string | null) => {
    console.log("Selecting microphone: ", deviceName ?? kDefaultMicrophone);
    setOpen(false);
    onSelect(deviceName);
  };

  const entries: { label: string; deviceName: string | null; value: string; current: boolean }[] = [
    { label: kDefaultMicrophone, deviceName: null, value: "default", current: !selected },
    ...devices.map((name) => ({ label: name, deviceName: name, value: name, current: name === selected })),
  ];

  return (
    <Popover.Root open={open} onOpenChange={setOpen}>
      <Popover.Trigger asChild>
        <Button
          variant="outline"
          role="combobox"
          aria-expanded={open}
          aria-label="Microphone"
          disabled={isLoading}
          className="w-full justify-between font-normal"
          data-testid="microphone-picker"
        >
          <span className="flex min-w-0 items-center gap-2">
            <Mic />
            <span className="truncate">{currentChoiceLabel(selected, devices)}</span>
          </span>
          <ChevronsUpDown className="opacity-50" />
        </Button>
      </Popover.Trigger>
      <Popover.Portal>
        <Popover.Content
          aria-label="Choose a microphone"
          align="start"
          sideOffset={4}
          className="z-50 w-(--radix-popover-trigger-width) rounded-md border border-neutral-200 bg-white p-0 shadow-md"
        >
          <Command label="Microphones" className="flex flex-col">
            <Command.Input
              placeholder="Search microphone..."
              className="h-9 border-b border-neutral-200 px-3 text-sm outline-none"
            />
            <Command.List label="Microphones" className="max-h-60 overflow-y-auto p-1">
              <Command.Empty className="py-4 text-center text-sm text-neutral-500">No microphone found.</Command.Empty>
              {entries.map((entry) => (
                <Command.Item
                  key={entry.value}
                  value={entry.value}
                  keywords={[entry.label]}
                  onSelect={() => choose(entry.deviceName)}
                  data-current={entry.current}
                  className="flex cursor-default items-center gap-2 rounded-sm px-2 py-1.5 text-sm data-[selected=true]:bg-neutral-100"
                >
                  <Check className={cn("size-4", entry.current ? "opacity-100" : "opacity-0")} aria-hidden />
                  <span className="truncate">{entry.label}</span>
                </Command.Item>
              ))}
            </Command.List>
          </Command>
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}
