// The recording settings: mode, hotkey, microphone and language.
import { Info, Mic, ShieldAlert } from "lucide-react";
import { ToggleGroup } from "radix-ui";
import type { ReactNode } from "react";
import { HotkeyRecorder } from "@/components/HotkeyRecorder";
import { KeyCap } from "@/components/ui/badge";
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from "@/components/ui/card";
import { showSettingsFailure, toast } from "@/components/ui/toaster";
import { useCanAutoInsert } from "@/contexts/ReadinessContext";
import { useSettings, type RecordingMode } from "@/contexts/SettingsContext";
import { errorText, invoke } from "@/lib/bridge";
import { useOsType } from "@/lib/platform";
import { asSentence } from "@/lib/userText";
import { kDefaultMicrophone, MicrophonePicker } from "@/dashboard/MicrophonePicker";

const kModes: { value: RecordingMode; label: string; saved: string }[] = [
  { value: "toggle", label: "Toggle", saved: "Toggle" },
  { value: "push_to_talk", label: "Push to Talk", saved: "Push-to-Talk" },
];

function Row({ title, line, children }: { title: string; line: string; children: ReactNode }) {
  return (
    <div className="flex flex-col gap-2">
      <div>
        <h3 className="text-sm font-medium">{title}</h3>
        <p className="text-xs text-neutral-500">{line}</p>
      </div>
      {children}
    </div>
  );
}

export function languageLabel(language: unknown): string {
  if (language === "en") return "English (en)";
  return typeof language === "string" && language ? language : "en";
}

export function RecordingCard() {
  const { settings, updateSettings, refreshSettings } = useSettings();
  const macOS = useOsType() === "macos";
  const canAutoInsert = useCanAutoInsert();
  if (!settings) return null;

  const mode: RecordingMode = settings.recording_mode === "push_to_talk" ? "push_to_talk" : "toggle";
  const pushToTalk = mode === "push_to_talk";

  const changeMode = async (value: string) => {
    const chosen = kModes.find((entry) => entry.value === value);
    if (!chosen || chosen.value === mode) return;
    try {
      await updateSettings({ recording_mode: chosen.value });
      toast.success(`Recording mode changed to ${chosen.saved}`);
    } catch (failure) {
      // The settings context has logged it; the control goes on showing the stored mode.
      showSettingsFailure("Failed to change recording mode", failure);
    }
  };

  const changeHotkey = async (hotkey: string) => {
    try {
      await invoke("set_global_shortcut", { shortcut: hotkey });
    } catch (failure) {
      console.error("Failed to update hotkey:", failure);
      toast.error(asSentence(errorText(failure)) || "Failed to update hotkey. Please try a different combination.");
      // The row shows the hotkey that works, whatever the refused one left behind.
      await refreshSettings();
      return;
    }
    try {
      await updateSettings({ hotkey });
      toast.success("Hotkey updated successfully!");
    } catch (failure) {
      console.error("Failed to update hotkey:", failure);
      showSettingsFailure("Failed to save settings", failure);
      await refreshSettings();
    }
  };

  const changeMicrophone = async (deviceName: string | null) => {
    const label = deviceName ?? kDefaultMicrophone;
    console.log("Setting microphone to: ", label);
    try {
      // The native side stores the choice and announces it; the settings reload from there.
      await invoke("set_audio_device", { deviceName });
      toast.success(`Microphone changed to: ${label}`);
    } catch (failure) {
      console.error("Failed to set microphone:", failure);
      showSettingsFailure("Failed to change microphone", failure);
    }
  };

  return (
    <Card data-testid="recording-card">
      <CardHeader>
        <CardTitle>
          <Mic className="size-4" aria-hidden />
          Recording
        </CardTitle>
        <CardDescription>Voice capture and hotkey settings</CardDescription>
      </CardHeader>
      <CardContent>
        <Row title="Recording Mode" line={pushToTalk ? "Hold the hotkey to record, release to stop" : "Press the hotkey to start/stop recording"}>
          <ToggleGroup.Root
            type="single"
            value={mode}
            onValueChange={(value) => void changeMode(value)}
            aria-label="Recording Mode"
            className="inline-flex w-fit rounded-md border border-neutral-200 bg-neutral-100 p-0.5"
          >
            {kModes.map((entry) => (
              <ToggleGroup.Item
                key={entry.value}
                value={entry.value}
                className="rounded px-3 py-1 text-sm text-neutral-600 data-[state=on]:bg-white data-[state=on]:text-neutral-900 data-[state=on]:shadow-sm"
              >
                {entry.label}
              </ToggleGroup.Item>
            ))}
          </ToggleGroup.Root>
        </Row>

        <Row
          title={pushToTalk ? "Push-to-Talk Key" : "Toggle Hotkey"}
          line={pushToTalk ? "Hold this key to record" : "Toggle this key to start/stop record"}
        >
          <HotkeyRecorder
            value={settings.hotkey ?? ""}
            placeholder="Click to set"
            onChange={(hotkey) => void changeHotkey(hotkey)}
          />
        </Row>

        {macOS && !canAutoInsert && (
          <div className="flex gap-2 rounded-md border border-amber-200 bg-amber-50 p-3 text-amber-900">
            <ShieldAlert className="mt-0.5 size-4 shrink-0" aria-hidden />
            <div>
              <p className="text-sm font-medium">Accessibility permission required</p>
              <p className="text-xs">Grant permission in Permissions section below for hotkeys to work system-wide</p>
            </div>
          </div>
        )}

        <Row title="Microphone" line="Select your preferred audio input device">
          <MicrophonePicker
            selected={settings.selected_microphone ?? null}
            onSelect={(deviceName) => void changeMicrophone(deviceName)}
          />
        </Row>

        <Row title="Transcription Language" line="Supports English spoken text">
          <p className="text-sm" data-testid="language">
            {languageLabel(settings.language)}
          </p>
        </Row>

        <p className="flex items-center gap-1.5 text-xs text-neutral-600">
          <Info className="size-3.5" aria-hidden />
          Press <KeyCap>ESC</KeyCap> twice while recording to cancel
        </p>
      </CardContent>
    </Card>
  );
}
