// The microphone and accessibility permission accessors: one shape, two rows of commands.
import { useCallback, useEffect, useState } from "react";
import { invoke, ListenerSet } from "@/lib/bridge";

export interface PermissionState {
  hasPermission: boolean | null;
  isChecking: boolean;
  checkPermission: () => Promise<boolean>;
  requestPermission: () => Promise<boolean>;
}

interface PermissionKind {
  checkCommand: string;
  requestCommand: string;
  grantedEvent: string;
  deniedEvent: string;
  prefix: string;
  subject: string;
}

const kMicrophone: PermissionKind = {
  checkCommand: "check_microphone_permission",
  requestCommand: "request_microphone_permission",
  grantedEvent: "microphone-granted",
  deniedEvent: "microphone-denied",
  prefix: "[useMicrophonePermission]",
  subject: "microphone",
};

const kAccessibility: PermissionKind = {
  checkCommand: "check_accessibility_permission",
  requestCommand: "request_accessibility_permission",
  grantedEvent: "accessibility-granted",
  deniedEvent: "accessibility-denied",
  prefix: "[useAccessibilityPermission]",
  subject: "accessibility",
};

function usePermission(kind: PermissionKind): PermissionState {
  const [hasPermission, setHasPermission] = useState<boolean | null>(null);
  const [isChecking, setIsChecking] = useState(false);

  const checkPermission = useCallback(async () => {
    setIsChecking(true);
    try {
      const granted = await invoke<boolean>(kind.checkCommand);
      setHasPermission(granted);
      return granted;
    } catch (failure) {
      console.error(`Failed to check ${kind.subject} permission:`, failure);
      setHasPermission(false);
      return false;
    } finally {
      setIsChecking(false);
    }
  }, [kind]);

  const requestPermission = useCallback(async () => {
    try {
      const granted = await invoke<boolean>(kind.requestCommand);
      setHasPermission(granted);
      return granted;
    } catch (failure) {
      console.error(`Failed to request ${kind.subject} permission:`, failure);
      return false;
    }
  }, [kind]);

  useEffect(() => {
    void checkPermission();
    const listeners = new ListenerSet();
    void (async () => {
      await listeners.add(kind.grantedEvent, () => {
        console.log(`${kind.prefix} Permission granted event received`);
        setHasPermission(true);
      });
      await listeners.add(kind.deniedEvent, () => {
        console.log(`${kind.prefix} Permission denied event received`);
        setHasPermission(false);
      });
    })();
    return () => listeners.dispose();
  }, [kind, checkPermission]);

  return { hasPermission, isChecking, checkPermission, requestPermission };
}

export function useMicrophonePermission(): PermissionState {
  return usePermission(kMicrophone);
}

export function useAccessibilityPermission(): PermissionState {
  return usePermission(kAccessibility);
}
