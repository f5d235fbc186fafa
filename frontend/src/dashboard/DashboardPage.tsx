// The dashboard's frame: for now the recording hotkey, through the shared recorder.
import { HotkeyRecorder } from "@/components/HotkeyRecorder";
import { toast } from "@/components/ui/toaster";
import { useSettings } from "@/contexts/SettingsContext";
import { errorText, invoke } from "@/lib/bridge";

export function DashboardPage() {
  const { settings, updateSettings } = useSettings();

  const changeHotkey = async (hotkey: string) => {
    try {
      await invoke("set_global_shortcut", { shortcut: hotkey });
      await updateSettings({ hotkey });
      toast.success("Hotkey updated");
    } catch (error) {
      toast.error("Failed to update hotkey", { description: errorText(error) });
    }
  };

  return (
    <main className="mx-auto flex max-w-2xl flex-col gap-6 p-8 text-neutral-900">
      <h1 className="text-2xl font-semibold">Tavrin</h1>
      {settings && (
        <section className="flex flex-col gap-2 rounded-lg border border-neutral-200 bg-white p-4">
          <h2 className="text-sm font-medium">Recording hotkey</h2>
          <HotkeyRecorder value={settings.hotkey} onChange={(hotkey) => void changeHotkey(hotkey)} />
        </section>
      )}
    </main>
  );
}
