import { Check } from "lucide-react";
import { motion } from "motion/react";
import { Button } from "@/components/ui/button";

export function SuccessStep({ onFinish }: { onFinish: () => void }) {
  return (
    <div className="flex w-full max-w-md flex-col items-center gap-6 text-center">
      <motion.div
        className="flex size-20 items-center justify-center rounded-2xl bg-green-100"
        animate={{ scale: [1, 1.1, 1] }}
        transition={{ duration: 0.5, ease: "easeInOut" }}
        data-testid="success-mark"
      >
        <Check className="size-12 text-green-600" strokeWidth={2.5} />
      </motion.div>
      <div className="flex flex-col gap-2">
        <h1 className="text-3xl font-bold tracking-tight">You're all set!</h1>
        <p className="text-neutral-500">One app now runs your whole business.</p>
      </div>
      <Button size="lg" className="min-w-[200px]" onClick={onFinish}>
        Go to dashboard
      </Button>
    </div>
  );
}
