import { Fragment } from "react";
import { keyCaps } from "@/lib/hotkey";

export function KeyCaps({ hotkey, macOS }: { hotkey: string; macOS: boolean }) {
  const caps = keyCaps(hotkey, macOS);
  return (
    <span className="inline-flex flex-wrap items-center gap-1" data-testid="key-caps">
      {caps.map((cap, index) => (
        <Fragment key={`${cap}-${index}`}>
          {index > 0 && <span className="text-xs text-neutral-400">+</span>}
          <kbd className="min-w-6 rounded border border-neutral-300 bg-neutral-50 px-1.5 py-0.5 text-center font-sans text-xs font-medium text-neutral-800 shadow-[0_1px_0_rgba(0,0,0,0.15)]">
            {cap}
          </kbd>
        </Fragment>
      ))}
    </span>
  );
}
