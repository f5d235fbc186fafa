import { SettingsProvider } from "@/contexts/SettingsContext";
import { mountPage } from "@/lib/mount";

mountPage(
  <SettingsProvider>
    <main className="flex h-screen flex-col items-center justify-center gap-4 p-8 text-neutral-900">
      <h1 className="text-2xl font-semibold">Welcome to Tavrin</h1>
    </main>
  </SettingsProvider>,
);
