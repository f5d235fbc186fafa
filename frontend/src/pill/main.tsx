import { mountPage } from "@/lib/mount";
import { RecordingPill } from "@/pill/RecordingPill";

mountPage(
  <div className="h-screen w-screen overflow-hidden bg-transparent">
    <RecordingPill />
  </div>,
);
