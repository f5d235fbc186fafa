// Whether the system lets the program record and type: the two permission accessors in one value.
import { createContext, useContext, useMemo, type ReactNode } from "react";
import { useAccessibilityPermission, useMicrophonePermission } from "@/hooks/usePermissions";

export interface ReadinessValue {
  hasMicrophonePermission: boolean | null;
  hasAccessibilityPermission: boolean | null;
  canRecord: boolean;
  canAutoInsert: boolean;
  isFullyReady: boolean;
  isLoading: boolean;
  checkMicrophonePermission: () => Promise<boolean>;
  checkAccessibilityPermission: () => Promise<boolean>;
  requestMicrophonePermission: () => Promise<boolean>;
  requestAccessibilityPermission: () => Promise<boolean>;
}

export const kOutsideReadinessError = "useReadiness must be used within a ReadinessProvider";

const ReadinessContext = createContext<ReadinessValue | undefined>(undefined);

export function ReadinessProvider({ children }: { children: ReactNode }) {
  const microphone = useMicrophonePermission();
  const accessibility = useAccessibilityPermission();

  const value = useMemo<ReadinessValue>(() => {
    const canRecord = microphone.hasPermission === true;
    const canAutoInsert = accessibility.hasPermission === true;
    return {
      hasMicrophonePermission: microphone.hasPermission,
      hasAccessibilityPermission: accessibility.hasPermission,
      canRecord,
      canAutoInsert,
      isFullyReady: canRecord && canAutoInsert,
      isLoading:
        microphone.isChecking ||
        accessibility.isChecking ||
        microphone.hasPermission === null ||
        accessibility.hasPermission === null,
      checkMicrophonePermission: microphone.checkPermission,
      checkAccessibilityPermission: accessibility.checkPermission,
      requestMicrophonePermission: microphone.requestPermission,
      requestAccessibilityPermission: accessibility.requestPermission,
    };
  }, [microphone, accessibility]);

  return <ReadinessContext.Provider value={value}>{children}</ReadinessContext.Provider>;
}

export function useReadiness(): ReadinessValue {
  const value = useContext(ReadinessContext);
  if (!value) throw new Error(kOutsideReadinessError);
  return value;
}

/** For components that may be drawn without the provider: no provider means "cannot type". */
export function useCanAutoInsert(): boolean {
  return useContext(ReadinessContext)?.canAutoInsert ?? false;
}
