// The dashboard's root: the settings page with the update dialog over it, the update service
// kept in step with the settings, and the notices other parts of the program send to this
// window (tray failures, missing AI access, update checks asked for from the tray).
import { useEffect } from "react";
import { toast } from "@/components/ui/toaster";
import { useSettings } from "@/contexts/SettingsContext";
import { ListenerSet } from "@/lib/bridge";
import { runManualUpdateCheck } from "@/dashboard/manualUpdateCheck";
import { SettingsPage } from "@/dashboard/SettingsPage";
import { UpdateDialog } from "@/update/UpdateDialog";
import { UpdateService } from "@/update/updateService";

function payloadText(payload: unknown): string {
  if (payload === null || payload === undefined) return "";
  return typeof payload === "string" ? payload : JSON.stringify(payload);
}

export function DashboardRoot() {
  const { settings } = useSettings();
  const updates = UpdateService.getInstance();

  // The key is read once and removed, so the greeting comes once even if the root is drawn
  // anew; the toast host outlives the root.
  useEffect(() => {
    void updates.checkJustUpdated().then((version) => {
      if (version) toast.success(`Updated to v${version}!`);
    });
  }, [updates]);

  // Each new record restarts the automatic checks with its own setting.
  useEffect(() => {
    if (!settings) return;
    updates.dispose();
    void updates.initialize(settings);
  }, [settings, updates]);

  useEffect(() => () => updates.dispose(), [updates]);

  useEffect(() => {
    const listeners = new ListenerSet();
    void (async () => {
      await listeners.add("tray-check-updates", () => void runManualUpdateCheck(updates, "Manual update check failed:"));
      await listeners.add<unknown>("tray-action-error", ({ payload }) => {
        console.error("Tray action error:", payload);
        toast.error(payloadText(payload));
      });
      await listeners.add<unknown>("ai-access-required", ({ payload }) => {
        toast.error(payloadText(payload) || "Enable AI in Tavrin Workspace to use voice features");
      });
    })();
    return () => listeners.dispose();
  }, [updates]);

  return (
    <div className="h-screen w-screen overflow-hidden bg-neutral-50 text-neutral-900">
      <SettingsPage onCheckForUpdates={() => runManualUpdateCheck(updates, "Failed to check for updates:")} />
      <UpdateDialog />
    </div>
  );
}
