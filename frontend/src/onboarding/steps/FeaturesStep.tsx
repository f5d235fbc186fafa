import { ChevronLeft, ChevronRight, Info, Keyboard } from "lucide-react";
import { HotkeyRecorder } from "@/components/HotkeyRecorder";
import { Button } from "@/components/ui/button";

export interface FeaturesStepProps {
  hotkey: string;
  editing: boolean;
  onHotkeyChange: (hotkey: string) => void;
  onEditingChange: (editing: boolean) => void;
  onBack: () => void;
  onContinue: () => void;
}

const kFeatures = [
  { title: "Voice-to-Text", text: "Turn your voice into polished replies, emails and notes across any app." },
  { title: "Voice-to-Action", text: 'Say "Hey Yix" and ask it to create invoices, send messages, and schedule meetings.' },
];

export function FeaturesStep({ hotkey, editing, onHotkeyChange, onEditingChange, onBack, onContinue }: FeaturesStepProps) {
  return (
    <div className="flex w-full max-w-3xl flex-col items-center gap-7 text-center">
      <div className="flex flex-col gap-3">
        <h1 className="text-3xl font-bold tracking-tight">One shortcut, two superpowers</h1>
        <p className="text-neutral-500">
          Type faster with your voice in any app, or say "Hey Yix" to get the busywork done.
        </p>
      </div>
      <div className="flex w-full max-w-md flex-col gap-2 text-left">
        <label className="flex items-center gap-2 text-sm font-medium">
          <Keyboard className="size-4" />
          Recording Hotkey
        </label>
        <HotkeyRecorder value={hotkey} onChange={onHotkeyChange} onEditingChange={onEditingChange} />
        <p className="flex items-center gap-1.5 text-xs text-neutral-500">
          <Info className="size-3.5" />
          Double tap ESC to cancel recording
        </p>
      </div>
      <div className="grid w-full grid-cols-2 gap-4">
        {kFeatures.map((feature) => (
          <div key={feature.title} className="rounded-2xl border border-neutral-200 bg-white p-5 text-left shadow-sm">
            <h2 className="text-sm font-bold">{feature.title}</h2>
            <p className="mt-1 text-sm leading-relaxed text-neutral-500">{feature.text}</p>
          </div>
        ))}
      </div>
      <div className="flex gap-3">
        <Button variant="outline" disabled={editing} onClick={onBack}>
          <ChevronLeft />
          Back
        </Button>
        <Button disabled={editing} onClick={onContinue}>
          Continue
          <ChevronRight />
        </Button>
      </div>
    </div>
  );
}
