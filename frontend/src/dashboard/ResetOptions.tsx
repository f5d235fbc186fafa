// Re-running the setup wizard and wiping the program's stored data. A reset that could not
// remove everything says what failed and leaves the restart to the user.
import { AlertTriangle, Loader2, RotateCcw, Trash2 } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { Button } from "@/components/ui/button";
import { Card, CardContent, CardHeader, CardTitle } from "@/components/ui/card";
import { toast } from "@/components/ui/toaster";
import { dialog, invoke, processControl } from "@/lib/bridge";

export const kRestartDelayMs = 1000;

export const kResetQuestion = [
  "This action cannot be undone. This will permanently delete all your Tavrin data.",
  "The app will restart after reset.",
  "Are you absolutely sure?",
].join("\n\n");

interface ResetResult {
  success: boolean;
  errors: string[];
  cleared_items: string[];
}

/** The steps that failed; null when the reset removed everything it found. */
export function resetFailures(result: unknown): string[] | null {
  const record = (result ?? {}) as Partial<ResetResult>;
  if (record.success === true) return null;
  return Array.isArray(record.errors) ? record.errors.map(String) : [];
}

async function restart() {
  try {
    await processControl.relaunch();
  } catch (failure) {
    console.error("Failed to restart:", failure);
    toast.error("Failed to restart Tavrin", { description: "Please quit and start it again." });
  }
}

export function ResetOptions() {
  const [resetting, setResetting] = useState(false);
  const [failures, setFailures] = useState<string[] | null>(null);
  const restartTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  useEffect(() => () => clearTimeout(restartTimer.current), []);

  const resetOnboarding = async () => {
    try {
      await invoke("show_onboarding_window");
      toast.success("Setup wizard opened");
    } catch (failure) {
      console.error("Failed to reset onboarding:", failure);
      toast.error("Failed to open setup wizard");
    }
  };

  const resetAppData = async () => {
    let confirmed = false;
    try {
      confirmed = await dialog.ask(kResetQuestion, {
        title: "Reset App Data",
        kind: "warning",
        yesButtonLabel: "Reset Everything",
        noButtonLabel: "Cancel",
      });
    } catch (failure) {
      console.error("Failed to reset app data:", failure);
      toast.error("Failed to reset app data");
      return;
    }
    if (confirmed !== true) return;

    setResetting(true);
    setFailures(null);
    try {
      const failed = resetFailures(await invoke("reset_app_data"));
      if (failed) {
        console.error("App data reset finished with errors:", failed);
        toast.error("Some app data could not be reset", { description: failed.join("\n") || undefined, duration: 10000 });
        setFailures(failed);
        setResetting(false);
        return;
      }
      toast.success("App data reset successfully. Restarting...");
      restartTimer.current = setTimeout(() => void restart(), kRestartDelayMs);
    } catch (failure) {
      console.error("Failed to reset app data:", failure);
      toast.error("Failed to reset app data");
      setResetting(false);
    }
  };

  return (
    <Card>
      <CardHeader>
        <CardTitle>Reset Options</CardTitle>
      </CardHeader>
      <CardContent>
        <div className="flex items-center justify-between gap-4">
          <div>
            <h3 className="text-sm font-medium">Reset Onboarding</h3>
            <p className="text-xs text-neutral-500">Re-run the initial setup wizard</p>
          </div>
          <Button variant="outline" size="sm" onClick={() => void resetOnboarding()}>
            <RotateCcw />
            Reset
          </Button>
        </div>

        <div className="flex flex-col gap-3 rounded-md border border-red-200 bg-red-50/50 p-4">
          <div>
            <h3 className="text-sm font-medium text-red-700">Reset App Data</h3>
            <p className="text-xs text-neutral-600">Completely reset Tavrin to its initial state</p>
          </div>
          <ul className="list-disc pl-5 text-xs text-neutral-600">
            <li>Clear all settings and preferences</li>
            <li>Reset system permissions</li>
          </ul>
          {failures && (
            <div role="alert" className="flex flex-col gap-2 rounded-md border border-red-300 bg-white p-3 text-sm text-red-800">
              <p className="flex items-center gap-2 font-medium">
                <AlertTriangle className="size-4" aria-hidden />
                Some app data could not be reset
              </p>
              {failures.length > 0 && (
                <ul className="list-disc pl-5 text-xs" data-testid="reset-failures">
                  {failures.map((text, index) => (
                    <li key={index}>{text}</li>
                  ))}
                </ul>
              )}
              <Button variant="outline" size="sm" className="w-fit" onClick={() => void restart()}>
                Restart Now
              </Button>
            </div>
          )}
          <Button variant="destructive" className="w-full" disabled={resetting} onClick={() => void resetAppData()}>
            {resetting ? <Loader2 className="animate-spin" /> : <Trash2 />}
            {resetting ? "Resetting..." : "Reset App Data"}
          </Button>
        </div>
      </CardContent>
    </Card>
  );
}
