import { Toaster } from "@/components/ui/toaster";
import { SettingsProvider } from "@/contexts/SettingsContext";
import { mountPage } from "@/lib/mount";
import { DashboardPage } from "@/dashboard/DashboardPage";

mountPage(
  <SettingsProvider>
    <Toaster position="top-center" />
    <DashboardPage />
  </SettingsProvider>,
);
