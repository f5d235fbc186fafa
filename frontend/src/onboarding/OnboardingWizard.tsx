// The first-launch setup: welcome, the recording hotkey, then the hand-over to the main
// window. The hotkey is registered and saved (with the onboarding marked done) when the user
// leaves its step; everything after the last step is the native side's work.
import { motion } from "motion/react";
import { useEffect, useRef, useState } from "react";
import { toast } from "@/components/ui/toaster";
import { useSettings } from "@/contexts/SettingsContext";
import { errorText, invoke } from "@/lib/bridge";
import { asSentence } from "@/lib/userText";
import { FeaturesStep } from "@/onboarding/steps/FeaturesStep";
import { SuccessStep } from "@/onboarding/steps/SuccessStep";
import { WelcomeStep } from "@/onboarding/steps/WelcomeStep";

export const kDefaultHotkey = "CommandOrControl+Shift+Space";

// The steps off macOS; macOS adds its permissions step before the last one.
const kSteps = ["welcome", "features", "success"] as const;
type Step = (typeof kSteps)[number];

export interface OnboardingWizardProps {
  onComplete: () => void;
}

export function OnboardingWizard({ onComplete }: OnboardingWizardProps) {
  const { settings, updateSettings, refreshSettings } = useSettings();
  const [step, setStep] = useState<Step>("welcome");
  const [hotkey, setHotkey] = useState(kDefaultHotkey);
  const [editingHotkey, setEditingHotkey] = useState(false);
  const hotkeyChosen = useRef(false);

  // The field shows the stored hotkey, also after the record was reloaded (another window may
  // have changed it meanwhile), until the user picks one in the recorder.
  useEffect(() => {
    if (!settings || hotkeyChosen.current) return;
    if (settings.hotkey) setHotkey(settings.hotkey);
  }, [settings]);

  const chooseHotkey = (chosen: string) => {
    hotkeyChosen.current = true;
    setHotkey(chosen);
  };

  const move = (by: 1 | -1) => {
    const next = kSteps[kSteps.indexOf(step) + by];
    if (next) setStep(next);
  };

  const saveHotkeyAndContinue = async () => {
    try {
      await invoke("set_global_shortcut", { shortcut: hotkey });
      await updateSettings({ hotkey, onboarding_completed: true });
    } catch (error) {
      console.error("Failed to save settings:", error);
      toast.error(asSentence(errorText(error)) || "Failed to save settings. Please try again.");
      // The field goes back to the hotkey that works.
      hotkeyChosen.current = false;
      await refreshSettings();
      return;
    }
    move(1);
  };

  const completeOnboarding = async () => {
    try {
      await invoke("complete_onboarding");
      onComplete();
    } catch (error) {
      console.error("Failed to complete onboarding:", error);
      toast.error("Failed to complete setup. Please try again.");
    }
  };

  return (
    <div className="flex h-screen w-screen items-center justify-center overflow-hidden bg-white p-6 text-neutral-900">
      {/* A new key per step: each step fades in from the right as it is shown. */}
      <motion.div
          key={step}
          className="flex w-full justify-center"
          initial={{ opacity: 0, x: 20 }}
          animate={{ opacity: 1, x: 0 }}
          transition={{ duration: 0.3, ease: "easeOut" }}
          data-testid={`step-${step}`}
        >
          {step === "welcome" && <WelcomeStep onContinue={() => move(1)} />}
          {step === "features" && (
            <FeaturesStep
              hotkey={hotkey}
              onHotkeyChange={chooseHotkey}
              onEditingChange={setEditingHotkey}
              editing={editingHotkey}
              onBack={() => move(-1)}
              onContinue={() => void saveHotkeyAndContinue()}
            />
          )}
          {step === "success" && <SuccessStep onFinish={() => void completeOnboarding()} />}
        </motion.div>
    </div>
  );
}
