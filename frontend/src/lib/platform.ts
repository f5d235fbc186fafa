// The platform flag of the pages: the OS type as the native side reports it, asked once when
// the module loads. Until the answer arrives the pages behave as on Linux.
import { useEffect, useState } from "react";
import { os } from "@/lib/bridge";

export type OsType = "linux" | "windows" | "macos" | string;

let osType: OsType = "linux";

export const platformReady: Promise<OsType> = os.type().then(
  (answer) => {
    if (typeof answer === "string" && answer) osType = answer;
    return osType;
  },
  () => osType,
);

export function currentOsType(): OsType {
  return osType;
}

/** True on macOS only: Command and Control are separate modifiers there, keys show symbols. */
export function isMacOS(): boolean {
  return osType === "macos";
}

/** The OS type for rendering: the current one, and the native answer once it arrives. */
export function useOsType(): OsType {
  const [value, setValue] = useState<OsType>(osType);
  useEffect(() => {
    let live = true;
    void platformReady.then((answer) => {
      if (live) setValue(answer);
    });
    return () => {
      live = false;
    };
  }, []);
  return value;
}
