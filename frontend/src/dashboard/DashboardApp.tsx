// The dashboard page as composed in its window, outermost first.
import { PageErrorBoundary } from "@/components/ErrorBoundaries";
import { Toaster } from "@/components/ui/toaster";
import { ReadinessProvider } from "@/contexts/ReadinessContext";
import { SettingsProvider } from "@/contexts/SettingsContext";
import { DashboardRoot } from "@/dashboard/DashboardRoot";
import type { ManualUpdateChecker } from "@/dashboard/manualUpdateCheck";

export function DashboardApp({ updates }: { updates: ManualUpdateChecker }) {
  return (
    <PageErrorBoundary root>
      <PageErrorBoundary>
        <SettingsProvider>
          <ReadinessProvider>
            <DashboardRoot updates={updates} />
            <Toaster position="top-center" />
          </ReadinessProvider>
        </SettingsProvider>
      </PageErrorBoundary>
    </PageErrorBoundary>
  );
}
