// Start at login: the login entry is switched first, then the setting follows it. When either
// fails the user is told why, and the entry and the switch are back where the setting is.
import { Power } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { Card, CardContent } from "@/components/ui/card";
import { Switch } from "@/components/ui/switch";
import { showSettingsFailure } from "@/components/ui/toaster";
import { useSettings } from "@/contexts/SettingsContext";
import { autostart } from "@/lib/bridge";

function switchEntry(on: boolean): Promise<void> {
  return on ? autostart.enable() : autostart.disable();
}

export function LaunchAtStartupCard() {
  const { updateSettings } = useSettings();
  const [enabled, setEnabled] = useState(false);
  const [changing, setChanging] = useState(false);
  const running = useRef(false);

  useEffect(() => {
    let live = true;
    autostart.isEnabled().then(
      (answer) => {
        if (live) setEnabled(answer === true);
      },
      (failure) => console.error("Failed to check autostart status:", failure),
    );
    return () => {
      live = false;
    };
  }, []);

  const toggle = async (wanted: boolean) => {
    if (running.current) return;
    running.current = true;
    setChanging(true);
    const previous = enabled;
    let entrySwitched = false;
    try {
      await switchEntry(wanted);
      entrySwitched = true;
      setEnabled(wanted);
      await updateSettings({ launch_at_startup: wanted });
    } catch (failure) {
      console.error("Failed to toggle autostart:", failure);
      // The login entry follows the stored setting back, so that the switch shows both.
      if (entrySwitched) {
        await switchEntry(previous).catch((undo) => console.error("Failed to toggle autostart:", undo));
      }
      setEnabled(previous);
      showSettingsFailure("Failed to change start at login", failure);
    } finally {
      running.current = false;
      setChanging(false);
    }
  };

  return (
    <Card>
      <CardContent className="flex-row items-center justify-between">
        <div className="flex items-start gap-3">
          <Power className="mt-0.5 size-4 text-neutral-600" aria-hidden />
          <div>
            <h2 className="text-sm font-semibold">Launch at Startup</h2>
            <p className="text-xs text-neutral-500">Automatically start Tavrin when you log in</p>
          </div>
        </div>
        <Switch
          checked={enabled}
          disabled={changing}
          onCheckedChange={(wanted) => void toggle(wanted)}
          aria-label="Launch at Startup"
        />
      </CardContent>
    </Card>
  );
}
