// The pill's four bars: level-driven while listening, at rest otherwise, pulsing while working.
import { motion } from "motion/react";
import { useEffect, useRef, useState } from "react";
import type { PillLook } from "@/pill/look";
import {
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

export function LevelBars({ state, audioLevel }: { state: PillLook; audioLevel: number }) {
  const [shown, setShown] = useState<number[]>(initialScales);
  const smoothed = useRef<number[]>(initialScales());
  const level = useRef(audioLevel);
  level.current = audioLevel;

  useEffect(() => {
    if (state !== "listening") return;
    let running = true;
    let frame = 0;
    const step = () => {
      if (!running) return;
      const next = stepBars(smoothed.current, level.current, Date.now());
      smoothed.current = next.smoothed;
      setShown(next.shown);
      frame = requestAnimationFrame(step);
    };
    step();
    return () => {
      running = false;
      cancelAnimationFrame(frame);
      smoothed.current = initialScales();
      setShown(initialScales());
    };
  }, [state]);

  return (
    <div className="flex items-center justify-center" style={{ gap: kBarGapPx, height: kBarRowHeightPx }} data-testid="level-bars">
      {shown.map((scale, bar) => {
        const height = state === "listening" ? kBaseBarHeightPx * scale : kBaseBarHeightPx;
        const opacity = state === "transcribing" ? [kRestOpacity, 0.4, kRestOpacity] : kRestOpacity;
        return (
          <motion.div
            key={bar}
            data-testid="level-bar"
            data-scale={state === "listening" ? scale : 1}
            className="rounded-full bg-white"
            style={{ width: kBarWidthPx }}
            initial={false}
            animate={{ height, opacity }}
            transition={{
              height: state === "listening" ? { duration: 0 } : { duration: 0.3, ease: kEaseOut },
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
        );
      })}
    </div>
  );
}
