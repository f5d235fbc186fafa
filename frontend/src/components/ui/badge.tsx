import type { ComponentProps } from "react";
import { cn } from "@/lib/utils";

export function Badge({ className, ...props }: ComponentProps<"span">) {
  return (
    <span
      className={cn(
        "inline-flex items-center rounded-md border border-neutral-200 bg-neutral-100 px-2 py-0.5 font-mono text-xs font-medium text-neutral-800",
        className,
      )}
      {...props}
    />
  );
}

/** A key shown as a key cap inside running text. */
export function KeyCap({ className, ...props }: ComponentProps<"kbd">) {
  return (
    <kbd
      className={cn(
        "rounded border border-neutral-300 bg-neutral-50 px-1.5 py-0.5 font-sans text-xs font-medium text-neutral-800 shadow-[0_1px_0_rgba(0,0,0,0.15)]",
        className,
      )}
      {...props}
    />
  );
}
