// The dashboard's one screen: account status, the recording cards, start at login, About and
// the reset options; it also shows the start-up hotkey warning and the no-speech notices.
import { AlertCircle, Loader2, RefreshCw, Workflow } from "lucide-react";
import { useEffect, type ReactNode } from "react";
import { ErrorBoundary } from "react-error-boundary";
import { KeyCap } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { Card, CardContent, CardHeader, CardTitle } from "@/components/ui/card";
import { toast } from "@/components/ui/toaster";
import { useSettings } from "@/contexts/SettingsContext";
import { useAuthStatus } from "@/hooks/useAuthStatus";
import { errorText, invoke, listen, type Unlisten } from "@/lib/bridge";
import { asSentence, breakable } from "@/lib/userText";
import { AboutSection } from "@/dashboard/AboutSection";
import { LaunchAtStartupCard } from "@/dashboard/LaunchAtStartupCard";
import { RecordingCard } from "@/dashboard/RecordingCard";
import { ResetOptions } from "@/dashboard/ResetOptions";

interface HotkeyRegistrationFailure {
  hotkey?: string;
  error?: string;
  suggestion?: string;
}

interface NoSpeechNotice {
  severity?: string;
  title?: string;
  message?: string;
}

export function showHotkeyRegistrationFailure(payload: HotkeyRegistrationFailure | null) {
  console.error("Hotkey registration failed:", payload);
  toast.error("Hotkey Registration Failed", {
    description: payload?.suggestion || "The hotkey is in use by another application",
    duration: 10000,
  });
}

export function showNoSpeech(payload: NoSpeechNotice | null) {
  console.log("No speech detected:", payload);
  const asError = payload?.severity === "error";
  const notice = {
    description: payload?.message || "Please check your microphone and speak clearly",
    duration: asError ? 8000 : 5000,
  };
  const title = payload?.title || "No Speech Detected";
  if (asError) toast.error(title, notice);
  else toast.warning(title, notice);
}

// Registers the page's two listeners, then tells the native side, which sends again the
// start-up hotkey failure that went out before anyone was listening.
function usePageNotices() {
  useEffect(() => {
    let live = true;
    const registrations: Promise<Unlisten>[] = [];
    const follow = <T,>(event: string, show: (payload: T | null) => void) => {
      const registration = listen<T | null>(event, ({ payload }) => {
        if (live) show(payload);
      });
      registrations.push(registration);
      return registration;
    };
    (async () => {
      await follow("hotkey-registration-failed", showHotkeyRegistrationFailure);
      await follow("no-speech-detected", showNoSpeech);
    })().then(
      () => {
        if (!live) return;
        invoke("dashboard_ready").catch((failure) => console.error("Failed to report the dashboard ready:", failure));
      },
      (failure) => console.error("Failed to initialize settings tab:", failure),
    );
    return () => {
      live = false;
      for (const registration of registrations) registration.then((unlisten) => unlisten(), () => {});
    };
  }, []);
}

function VoiceCommandsCard() {
  return (
    <Card>
      <CardHeader>
        <CardTitle>
          <Workflow className="size-4" aria-hidden />
          Voice Commands
        </CardTitle>
      </CardHeader>
      <CardContent>
        <p className="text-sm text-neutral-700">
          Start your recording with <KeyCap>"Hey Yix"</KeyCap> to trigger actions. All other recordings are
          transcribed as text.
        </p>
      </CardContent>
    </Card>
  );
}

function AccountCards() {
  const { hasMcpCredentials } = useAuthStatus();
  if (hasMcpCredentials === null) {
    return (
      <Card>
        <CardContent className="flex-row items-center gap-2 text-sm text-neutral-600">
          <Loader2 className="size-4 animate-spin" aria-hidden />
          Checking account status...
        </CardContent>
      </Card>
    );
  }
  return (
    <>
      {!hasMcpCredentials && (
        <div role="status" className="flex items-start gap-2 rounded-md border border-amber-300 bg-amber-50 p-3 text-sm text-amber-900">
          <AlertCircle className="mt-0.5 size-4 shrink-0" aria-hidden />
          Enable TavrinYix AI in your Tavrin workspace settings to access voice features.
        </div>
      )}
      <RecordingCard />
      <VoiceCommandsCard />
    </>
  );
}

function SettingsFailure({ resetErrorBoundary }: { resetErrorBoundary: () => void }) {
  return (
    <div role="alert" className="flex h-full flex-col items-center justify-center gap-3 p-8 text-center">
      <AlertCircle className="size-10 text-red-600" aria-hidden />
      <h1 className="text-lg font-semibold">Something went wrong</h1>
      <p className="text-sm text-neutral-600">Failed to check system permissions</p>
      <Button variant="outline" onClick={resetErrorBoundary}>
        Try Again
      </Button>
    </div>
  );
}

// A first load that failed: what failed, the native side's reason, and a way to load again.
function SettingsLoadFailure() {
  const { error, isLoading, refreshSettings } = useSettings();
  const reason = error?.cause === undefined ? "" : asSentence(errorText(error.cause));
  return (
    <div role="alert" className="flex h-full flex-col items-center justify-center gap-3 p-8 text-center" data-testid="settings-load-failure">
      <AlertCircle className="size-10 text-red-600" aria-hidden />
      <h1 className="text-lg font-semibold">{error?.message || "Failed to load settings"}</h1>
      {reason && <p className="max-w-md text-sm break-words text-neutral-600">{breakable(reason)}</p>}
      <Button variant="outline" disabled={isLoading} onClick={() => void refreshSettings()}>
        <RefreshCw className={isLoading ? "animate-spin" : undefined} />
        Retry
      </Button>
    </div>
  );
}

function SettingsBody({ onCheckForUpdates }: { onCheckForUpdates: () => Promise<void> }) {
  const { settings, error } = useSettings();
  usePageNotices();
  if (!settings) return error ? <SettingsLoadFailure /> : null;
  return (
    <div className="flex h-full flex-col">
      <header className="border-b border-neutral-200 bg-white px-8 py-5">
        <h1 className="text-xl font-semibold">Settings</h1>
        <p className="text-sm text-neutral-500">Configure your recording preferences and app behavior</p>
      </header>
      <div className="flex-1 overflow-y-auto">
        <div className="mx-auto flex max-w-2xl flex-col gap-5 px-8 py-6">
          <AccountCards />
          <LaunchAtStartupCard />
          <AboutSection onCheckForUpdates={onCheckForUpdates} />
          <ResetOptions />
        </div>
      </div>
    </div>
  );
}

export function SettingsPage({ onCheckForUpdates }: { onCheckForUpdates: () => Promise<void> }): ReactNode {
  return (
    <ErrorBoundary
      fallbackRender={({ resetErrorBoundary }) => <SettingsFailure resetErrorBoundary={resetErrorBoundary} />}
      onError={(error) => console.error("Permission component error:", error)}
    >
      <SettingsBody onCheckForUpdates={onCheckForUpdates} />
    </ErrorBoundary>
  );
}
