import { mountPage } from "@/lib/mount";
import { FeedbackToast } from "@/toast/FeedbackToast";

mountPage(
  <div className="h-screen w-screen overflow-hidden bg-transparent">
    <FeedbackToast />
  </div>,
);
