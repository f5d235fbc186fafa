// An update check the user asked for, from the About button or the tray: the answer is told
// as a toast unless the update dialog opens; a failure carries the native side's reason.
import { showSaveFailure, toast } from "@/components/ui/toaster";

export interface ManualUpdateChecker {
  checkForUpdatesManually(): Promise<boolean>;
}

export async function runManualUpdateCheck(checker: ManualUpdateChecker, failureLog: string): Promise<void> {
  try {
    const found = await checker.checkForUpdatesManually();
    if (!found) toast.success("You're on the latest version!");
  } catch (failure) {
    console.error(failureLog, failure);
    // The native side says why (an update that cannot install names its reason).
    showSaveFailure("Failed to check for updates", failure);
  }
}
