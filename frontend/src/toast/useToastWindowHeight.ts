// The toast window is made as high as one line of the bar's text. When the text wraps the page
// asks the native side for a window as high as the bar needs (the text itself stops at three
// lines), and for the one-line height again once it is shorter.
import { useCallback, useEffect, useLayoutEffect, useRef, type RefObject } from "react";
import { invoke } from "@/lib/bridge";

export const kOneLineWindowHeight = 48;
// Free space kept above and below the bar, so its rounded edges are never cut.
const kWindowMargin = 6;

export function toastWindowHeight(barHeight: number): number {
  return Math.max(kOneLineWindowHeight, Math.ceil(barHeight) + 2 * kWindowMargin);
}

/** Measures `bar` whenever `content` changes or the bar's own size does. */
export function useToastWindowHeight(bar: RefObject<HTMLElement | null>, content: unknown): void {
  const requested = useRef(kOneLineWindowHeight);

  const measure = useCallback(() => {
    const element = bar.current;
    if (!element) return;
    const height = toastWindowHeight(element.getBoundingClientRect().height);
    if (height === requested.current) return;
    requested.current = height;
    invoke("set_toast_window_height", { height }).catch((error) =>
      console.error("[FeedbackToast] Failed to resize toast:", error),
    );
  }, [bar]);

  useLayoutEffect(measure, [measure, content]);

  // Fonts that arrive late change the wrapping without a change of text.
  useEffect(() => {
    const element = bar.current;
    if (!element || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => measure());
    observer.observe(element);
    return () => observer.disconnect();
  }, [bar, measure]);
}
