import { mountPage } from "@/lib/mount";
import { DashboardApp } from "@/dashboard/DashboardApp";

mountPage(<DashboardApp />);
