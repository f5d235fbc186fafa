// Carries an announced update and its installation from the update service to the dialog.
import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { UpdateService, type UpdateRecord } from "@/update/updateService";

export interface UpdateInfo {
  version: string;
  body: string;
  update: UpdateRecord;
}

export interface UpdateContextValue {
  updateAvailable: boolean;
  updateInfo: UpdateInfo | null;
  isUpdating: boolean;
  error: string | null;
  setUpdateAvailable: (info: UpdateInfo) => void;
  installUpdate: () => Promise<void>;
  // Closes the dialog after a failed installation; the next check announces the update again.
  dismiss: () => void;
}

export const kOutsideUpdateProviderError = "useUpdate must be used within an UpdateProvider";
export const kRelaunchFailedText = "Failed to relaunch after update. Please restart manually.";
export const kDownloadFailedText = "Failed to download update. Please check your connection.";
// How the native side begins an installation failure that is not the network's: the rest of
// the text says why in words a user can read.
export const kNotInstalledPrefix = "The update cannot be installed: ";

function installFailureText(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  if (typeof failure === "string" && failure.startsWith(kNotInstalledPrefix)) return failure;
  return kDownloadFailedText;
}

const UpdateContext = createContext<UpdateContextValue | undefined>(undefined);

export function UpdateProvider({ children }: { children: ReactNode }) {
  const [updateAvailable, setAvailable] = useState(false);
  const [updateInfo, setUpdateInfo] = useState<UpdateInfo | null>(null);
  const [isUpdating, setIsUpdating] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const setUpdateAvailable = useCallback((info: UpdateInfo) => {
    setAvailable(true);
    setUpdateInfo(info);
    setIsUpdating(false);
    setError(null);
  }, []);

  useEffect(() => {
    const service = UpdateService.getInstance();
    service.onUpdateAvailable((update) =>
      setUpdateAvailable({ version: update.version, body: update.body ?? "", update }),
    );
    return () => service.removeUpdateCallback();
  }, [setUpdateAvailable]);

  const installUpdate = useCallback(async () => {
    if (!updateInfo) return;
    setIsUpdating(true);
    setError(null);
    try {
      await UpdateService.getInstance().installUpdate(updateInfo.update);
      // Still here: the restart did not end the page.
      setIsUpdating(false);
      setError(kRelaunchFailedText);
    } catch (failure) {
      console.error("Failed to install update:", failure);
      setIsUpdating(false);
      setError(installFailureText(failure));
    }
  }, [updateInfo]);

  const dismiss = useCallback(() => {
    setAvailable(false);
    setIsUpdating(false);
    setError(null);
  }, []);

  const value = useMemo(
    () => ({ updateAvailable, updateInfo, isUpdating, error, setUpdateAvailable, installUpdate, dismiss }),
    [updateAvailable, updateInfo, isUpdating, error, setUpdateAvailable, installUpdate, dismiss],
  );
  return <UpdateContext.Provider value={value}>{children}</UpdateContext.Provider>;
}

export function useUpdate(): UpdateContextValue {
  const value = useContext(UpdateContext);
  if (!value) throw new Error(kOutsideUpdateProviderError);
  return value;
}
