export type PillLook = "idle" | "listening" | "transcribing";

const kLooks: Record<string, PillLook> = {
  recording: "listening",
  transcribing: "transcribing",
  stopping: "transcribing",
  executingAction: "transcribing",
};

export function lookOf(recordingState: string): PillLook {
  return kLooks[recordingState] ?? "idle";
}
