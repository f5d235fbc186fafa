import { useEffect, useRef } from "react";
import { ListenerSet } from "@/lib/bridge";
import { LevelBars } from "@/pill/LevelBars";
import { lookOf } from "@/pill/look";
import { useRecordingState } from "@/pill/useRecordingState";

export function RecordingPill() {
  const look = lookOf(useRecordingState());
  // Read by the bars at each frame: a level event draws nothing by itself.
  const audioLevel = useRef(0);

  // The level is followed only while listening; any other look draws the bars at rest.
  useEffect(() => {
    if (look !== "listening") return;
    const listeners = new ListenerSet();
    void listeners.add<unknown>("audio-level", ({ payload }) => {
      if (typeof payload === "number") audioLevel.current = payload;
    });
    return () => {
      listeners.dispose();
      audioLevel.current = 0;
    };
  }, [look]);

  return (
    <div className="flex h-full w-full items-center justify-center" data-look={look} data-testid="recording-pill">
      <div className="flex items-center justify-center rounded-full bg-black px-2.5 py-[5px] shadow-lg select-none">
        <LevelBars state={look} level={audioLevel} />
      </div>
    </div>
  );
}
