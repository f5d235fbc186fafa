// The dashboard page as composed in its window, outermost first.
import { PageErrorBoundary } from "@/components/ErrorBoundaries";
import { Toaster } from "@/components/ui/toaster";
import { ReadinessProvider } from "@/contexts/ReadinessContext";
import { SettingsProvider } from "@/contexts/SettingsContext";
import { DashboardRoot } from "@/dashboard/DashboardRoot";
import { UpdateProvider } from "@/update/UpdateProvider";

export function DashboardApp() {
  return (
    <PageErrorBoundary root>
      <PageErrorBoundary>
        <SettingsProvider>
          <UpdateProvider>
            <ReadinessProvider>
              <DashboardRoot />
              <Toaster position="top-center" />
            </ReadinessProvider>
          </UpdateProvider>
        </SettingsProvider>
      </PageErrorBoundary>
    </PageErrorBoundary>
  );
}
