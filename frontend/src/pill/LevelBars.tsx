// The pill's four bars: level-driven while listening, at rest otherwise, pulsing while working.
// While listening the bars move at every animation frame. The frame sets their heights on the
// elements and draws no component again, nor goes through the animation library: a page drawn
// again 60 times a second fills the script engine's heap faster than an idle program collects
// it, and the web process keeps what the heap grew to for the rest of the day.
import { motion, motionValue, type MotionValue } from "motion/react";
import { useLayoutEffect, useRef, useState, type RefObject } from "react";
import type { PillLook } from "@/pill/look";
import {
  clampScale,
  initialScales,
  kBarGapPx,
  kBarRowHeightPx,
  kBarWidthPx,
  kBaseBarHeightPx,
  kRestOpacity,
  stepBars,
} from "@/pill/barLevels";

const kEaseOut = [0, 0, 0.58, 1] as const;
const kEaseInOut = [0.42, 0, 0.58, 1] as const;
const kPulseSeconds = 1.2;
const kPulseStaggerSeconds = 0.12;

/** `level` holds the latest audio level; it is read at each frame, never drawn. */
export function LevelBars({ state, level }: { state: PillLook; level: RefObject<number> }) {
  const [heights] = useState<MotionValue<number>[]>(() => initialScales().map(() => motionValue(kBaseBarHeightPx)));
  const bars = useRef<(HTMLDivElement | null)[]>([]);

  // A layout effect: its clean-up hands the last heights over before the next look's
  // animation starts from them.
  useLayoutEffect(() => {
    if (state !== "listening") return;
    let frame = 0;
    const smoothed = initialScales();
    const shown = initialScales();
    const step = () => {
      stepBars(smoothed, level.current, Date.now());
      for (let bar = 0; bar < smoothed.length; bar++) {
        const scale = clampScale(smoothed[bar]);
        const element = bars.current[bar];
        // A bar that has not moved (silence, or held at its cap) is not written again.
        if (scale === shown[bar] || !element) continue;
        shown[bar] = scale;
        element.style.height = `${kBaseBarHeightPx * scale}px`;
        element.dataset.scale = String(scale);
      }
      frame = requestAnimationFrame(step);
    };
    step();
    return () => {
      cancelAnimationFrame(frame);
      // The look that follows eases the bars back to rest from where they are.
      for (let bar = 0; bar < shown.length; bar++) heights[bar].jump(kBaseBarHeightPx * shown[bar]);
      for (const element of bars.current) if (element) element.dataset.scale = "1";
    };
  }, [state, heights, level]);

  const opacity = state === "transcribing" ? [kRestOpacity, 0.4, kRestOpacity] : kRestOpacity;
  return (
    <div className="flex items-center justify-center" style={{ gap: kBarGapPx, height: kBarRowHeightPx }} data-testid="level-bars">
      {heights.map((height, bar) => (
        <motion.div
          key={bar}
          ref={(element: HTMLDivElement | null) => {
            bars.current[bar] = element;
          }}
          data-testid="level-bar"
          data-scale={1}
          className="rounded-full bg-white"
          style={{ width: kBarWidthPx, height }}
          initial={false}
          // While listening the frame loop owns the height; the other looks ease it to rest.
          animate={state === "listening" ? { opacity } : { height: kBaseBarHeightPx, opacity }}
          transition={{
            height: { duration: 0.3, ease: kEaseOut },
            opacity:
              state === "transcribing"
                ? {
                    duration: kPulseSeconds,
                    ease: kEaseInOut,
                    repeat: Infinity,
                    times: [0, 0.5, 1],
                    delay: bar * kPulseStaggerSeconds,
                  }
                : { duration: 0.2 },
          }}
        />
      ))}
    </div>
  );
}
