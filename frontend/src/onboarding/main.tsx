import { Toaster } from "@/components/ui/toaster";
import { SettingsProvider } from "@/contexts/SettingsContext";
import { mountPage } from "@/lib/mount";
import { OnboardingWizard } from "@/onboarding/OnboardingWizard";

// After the last step the native side closes this window and shows the main one.
const nothingMoreToDo = () => {};

mountPage(
  <SettingsProvider>
    <OnboardingWizard onComplete={nothingMoreToDo} />
    <Toaster position="top-center" />
  </SettingsProvider>,
);
