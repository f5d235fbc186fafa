import { mountPage } from "@/lib/mount";
import { DashboardApp } from "@/dashboard/DashboardApp";

mountPage(<DashboardApp updates={{ checkForUpdatesManually: async () => false }} />);
