// Keeps the application up to date: automatic checks at most once a day while the setting is
// on, checks on demand, the announcement to the page, and the install with its restart.
import { invoke, pluginCommand, processControl, updater, app } from "@/lib/bridge";
import { newChannel } from "@/lib/channel";

/** What the updater plug-in's check gives when a newer version exists. */
export interface UpdateRecord {
  rid: number;
  version: string;
  currentVersion?: string;
  date?: string | null;
  body?: string | null;
  rawJson?: unknown;
}

export type UpdateCallback = (update: UpdateRecord) => void;

export const kLastUpdateCheckKey = "last_update_check";
export const kJustUpdatedVersionKey = "just_updated_version";
export const kUpdateCheckSpacingMs = 24 * 60 * 60 * 1000;
const kDashboardWindow = "dashboard";

type CheckSettings = { check_updates_automatically?: boolean | null } | null | undefined;

function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

// A stored version may carry a "v" in front; the running version never does.
function sameVersion(a: string, b: string): boolean {
  const bare = (text: string) => text.trim().replace(/^v/i, "");
  return bare(a) === bare(b);
}

export class UpdateService {
  private static instance: UpdateService | null = null;

  private updateCheckTimer: ReturnType<typeof setInterval> | null = null;
  private onUpdateAvailableCallback: UpdateCallback | null = null;
  // The check that runs now; a manual check asked for meanwhile waits for it.
  private runningCheck: Promise<boolean> | null = null;
  // Moves on with every dispose, so an initialisation overtaken by one arms no timer.
  private generation = 0;

  static getInstance(): UpdateService {
    UpdateService.instance ??= new UpdateService();
    return UpdateService.instance;
  }

  get checkInProgress(): boolean {
    return this.runningCheck !== null;
  }

  onUpdateAvailable(callback: UpdateCallback): void {
    this.onUpdateAvailableCallback = callback;
  }

  removeUpdateCallback(): void {
    this.onUpdateAvailableCallback = null;
  }

  async initialize(settings: CheckSettings): Promise<void> {
    if (settings?.check_updates_automatically === false) {
      console.log("Automatic updates are disabled");
      return;
    }
    const generation = this.generation;
    await this.checkForUpdatesInBackground();
    if (generation === this.generation) this.setupDailyUpdateCheck();
  }

  async checkForUpdatesInBackground(): Promise<void> {
    if (this.runningCheck) {
      console.log("Update check already in progress");
      return;
    }
    const last = Number(storage()?.getItem(kLastUpdateCheckKey) ?? Number.NaN);
    if (Number.isFinite(last) && Date.now() - last < kUpdateCheckSpacingMs) {
      console.log("Skipping update check - too soon since last check");
      return;
    }
    console.log("Checking for updates in background...");
    try {
      await this.startCheck();
    } catch (error) {
      console.error("Background update check failed:", error);
    }
  }

  async checkForUpdatesManually(): Promise<boolean> {
    if (this.runningCheck) {
      console.log("Update check already in progress");
      // The running check's answer is this one's too (its failure as well).
      return this.runningCheck;
    }
    try {
      return await this.startCheck();
    } catch (error) {
      console.error("Update check failed:", error);
      throw error;
    }
  }

  async handleUpdateAvailable(update: UpdateRecord): Promise<void> {
    try {
      await invoke(pluginCommand("window", "show"), { label: kDashboardWindow });
      await invoke(pluginCommand("window", "set_focus"), { label: kDashboardWindow });
    } catch (error) {
      console.error("Failed to focus window:", error);
    }
    this.onUpdateAvailableCallback?.(update);
  }

  async installUpdate(update: UpdateRecord): Promise<void> {
    const stored = storage();
    stored?.setItem(kJustUpdatedVersionKey, update.version);
    try {
      // Progress is not shown; the channel only satisfies the plug-in.
      await updater.downloadAndInstall({ rid: update.rid, onEvent: newChannel() });
      await processControl.relaunch();
    } catch (error) {
      stored?.removeItem(kJustUpdatedVersionKey);
      throw error;
    }
  }

  /**
   * The version of an update installed before this start, once. The key goes either way; the
   * greeting comes only when the running version is that version, so a failed install or a
   * restart into the old program says nothing.
   */
  async checkJustUpdated(): Promise<string | null> {
    const stored = storage();
    const version = stored?.getItem(kJustUpdatedVersionKey) ?? null;
    if (version === null) return null;
    stored?.removeItem(kJustUpdatedVersionKey);
    try {
      const running = await app.getVersion();
      if (typeof running === "string" && sameVersion(running, version)) return version;
      console.log(`Update to v${version} did not take effect; running v${running}`);
    } catch (error) {
      console.error("Failed to get app version:", error);
    }
    return null;
  }

  setupDailyUpdateCheck(): void {
    this.stopTimer();
    this.updateCheckTimer = setInterval(() => void this.checkForUpdatesInBackground(), kUpdateCheckSpacingMs);
    console.log("Daily update check scheduled");
  }

  dispose(): void {
    this.generation += 1;
    this.stopTimer();
  }

  private stopTimer(): void {
    if (this.updateCheckTimer !== null) clearInterval(this.updateCheckTimer);
    this.updateCheckTimer = null;
  }

  // One plug-in check: the time of success is stored, a found update announced.
  private startCheck(): Promise<boolean> {
    const check = (async () => {
      const update = (await updater.check()) as UpdateRecord | null;
      storage()?.setItem(kLastUpdateCheckKey, String(Date.now()));
      if (!update) return false;
      await this.handleUpdateAvailable(update);
      return true;
    })();
    const running = check.finally(() => {
      if (this.runningCheck === running) this.runningCheck = null;
    });
    this.runningCheck = running;
    return running;
  }
}
