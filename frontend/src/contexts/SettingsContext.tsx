// The settings record shared by a page's components: loaded from the native side, saved
// whole, and reloaded whenever the native side says it changed and whenever the page's window
// is shown or focused, so that a save never writes back an old copy over a newer change.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { invoke, ListenerSet } from "@/lib/bridge";

export type RecordingMode = "toggle" | "push_to_talk";

export interface Settings {
  hotkey: string;
  recording_mode: RecordingMode;
  selected_microphone: string | null;
  language: string;
  launch_at_startup: boolean;
  onboarding_completed: boolean;
  check_updates_automatically: boolean;
  // Keys the pages do not edit travel through a save unchanged.
  [key: string]: unknown;
}

export interface SettingsContextValue {
  settings: Settings | null;
  isLoading: boolean;
  error: Error | null;
  refreshSettings: () => Promise<void>;
  updateSettings: (partial: Partial<Settings>) => Promise<void>;
}

export const kOutsideProviderError = "useSettings must be used within a SettingsProvider";

const SettingsContext = createContext<SettingsContextValue | undefined>(undefined);

export function SettingsProvider({ children }: { children: ReactNode }) {
  const [settings, setSettings] = useState<Settings | null>(null);
  const [isLoading, setIsLoading] = useState(true);
  const [error, setError] = useState<Error | null>(null);
  // The record an update merges into: the latest one, not the one of an earlier render.
  const current = useRef<Settings | null>(null);

  // The load still running, if any: an update waits for it, so it merges into what it brings.
  const loading = useRef<Promise<void> | null>(null);

  const refreshSettings = useCallback(async () => {
    setIsLoading(true);
    const load = (async () => {
      try {
        const loaded = await invoke<Settings>("get_settings");
        current.current = loaded;
        setSettings(loaded);
        setError(null);
      } catch (failure) {
        // The native side's own text stays with it, for a page that shows what failed.
        const reported = failure instanceof Error ? failure : new Error("Failed to load settings", { cause: failure });
        console.error("Failed to load settings:", reported);
        setError(reported);
      } finally {
        setIsLoading(false);
      }
    })();
    loading.current = load;
    try {
      await load;
    } finally {
      if (loading.current === load) loading.current = null;
    }
  }, []);

  const updateSettings = useCallback(async (partial: Partial<Settings>) => {
    if (loading.current) await loading.current;
    const loaded = current.current;
    if (!loaded) return;
    const merged = { ...loaded, ...partial } as Settings;
    try {
      await invoke("save_settings", { settings: merged });
    } catch (failure) {
      console.error("Failed to update settings:", failure);
      throw failure;
    }
    current.current = merged;
    setSettings(merged);
  }, []);

  useEffect(() => {
    void refreshSettings();
    const listeners = new ListenerSet();
    void (async () => {
      await listeners.add("audio-device-changed", () => {
        console.log("Audio device changed, refreshing settings");
        void refreshSettings();
      });
      await listeners.add("settings-changed", () => {
        console.log("Settings changed, refreshing");
        void refreshSettings();
      });
    })();
    // The native side may have changed the record while the window was away; the copy this
    // page holds is made current again before the user can act on it.
    const onVisibility = () => {
      if (document.visibilityState === "visible") void refreshSettings();
    };
    const onFocus = () => void refreshSettings();
    document.addEventListener("visibilitychange", onVisibility);
    window.addEventListener("focus", onFocus);
    return () => {
      listeners.dispose();
      document.removeEventListener("visibilitychange", onVisibility);
      window.removeEventListener("focus", onFocus);
    };
  }, [refreshSettings]);

  const value = useMemo(
    () => ({ settings, isLoading, error, refreshSettings, updateSettings }),
    [settings, isLoading, error, refreshSettings, updateSettings],
  );
  return <SettingsContext.Provider value={value}>{children}</SettingsContext.Provider>;
}

export function useSettings(): SettingsContextValue {
  const value = useContext(SettingsContext);
  if (!value) throw new Error(kOutsideProviderError);
  return value;
}
