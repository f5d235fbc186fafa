import { ChevronRight } from "lucide-react";
import { Button } from "@/components/ui/button";

const kCards = [
  { title: "Unified App", text: "Your whole business in one place: clients, projects, invoices and messages." },
  { title: "Automation", text: "Built-in workflows run across your business, so routine work gets done by itself." },
  {
    title: "Meet Yix",
    text: "Yix is the AI that knows your business and acts for you, like sending invoices, updating clients and following up.",
  },
  { title: "Natural Interaction", text: "Simply ask for what you need instead of filling in forms." },
];

export function WelcomeStep({ onContinue }: { onContinue: () => void }) {
  return (
    <div className="flex w-full max-w-3xl flex-col items-center gap-8 text-center">
      <div className="flex flex-col gap-3">
        <h1 className="text-4xl font-bold tracking-tight">Welcome to Tavrin</h1>
        <p className="text-lg text-neutral-600">Your business, run by voice.</p>
        <p className="text-neutral-500">Tavrin replaces your stack of separate tools with one app.</p>
      </div>
      <div className="grid w-full grid-cols-2 gap-4">
        {kCards.map((card) => (
          <div key={card.title} className="rounded-2xl border border-neutral-200 bg-white p-5 text-left shadow-sm">
            <h2 className="text-sm font-bold capitalize">{card.title}</h2>
            <p className="mt-1 text-sm leading-relaxed text-neutral-500">{card.text}</p>
          </div>
        ))}
      </div>
      <Button size="lg" onClick={onContinue}>
        Get Started
        <ChevronRight />
      </Button>
    </div>
  );
}
